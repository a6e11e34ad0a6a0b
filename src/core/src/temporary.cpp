// The registry of temporary paths. It is never destroyed, so a thread still running at exit can
// use it after the exit handler ran.
#include "temporary.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace zentho {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::filesystem::path> paths;  // in the order they were made
    bool closed = false;
};

Registry& registry() {
    static Registry* const instance = [] {
        auto* created = new Registry;
        std::atexit(remove_temporaries);
        return created;
    }();
    return *instance;
}

}  // namespace

void track_temporary(const std::filesystem::path& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.closed) r.paths.push_back(path);
}

void forget_temporary(const std::filesystem::path& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto found = std::ranges::find(r.paths, path); found != r.paths.end()) r.paths.erase(found);
}

void remove_temporaries() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.closed = true;
    // Newest first: the files inside a folder go before the folder, which must be empty.
    std::error_code ignored;
    for (auto path = r.paths.rbegin(); path != r.paths.rend(); ++path)
        std::filesystem::remove(*path, ignored);
    r.paths.clear();
}

}  // namespace zentho
