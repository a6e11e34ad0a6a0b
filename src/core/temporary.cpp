// The registry of temporary paths. It is never destroyed, so a thread still running at exit can
// use it after the exit handler ran.
#include "core/temporary.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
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

// A file another process or thread has open without delete sharing (on Windows, an export the
// application is closing as the process ends) cannot be removed until it is closed, often
// milliseconds later.
constexpr int kRemoveTries = 50;
constexpr auto kRemoveRetry = std::chrono::milliseconds(10);

void remove_path(const std::filesystem::path& path) {
    for (int tries = 1;; ++tries) {
        std::error_code error;
        if (std::filesystem::remove(path, error) || !error || tries == kRemoveTries) return;
        // A folder still holding something stays: its files are not ours.
        if (std::filesystem::is_directory(path, error) || error) return;
        std::this_thread::sleep_for(kRemoveRetry);
    }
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
    for (auto path = r.paths.rbegin(); path != r.paths.rend(); ++path) remove_path(*path);
    r.paths.clear();
}

}  // namespace zentho
