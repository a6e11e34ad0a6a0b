// Binding the client library's seven exports, and choosing which file to bind.
#include "core/loader.hpp"

#include <array>

#include "core/platform.hpp"

namespace zentho {

// Turns a library file into a DynVisa whose calls go directly through bound function pointers.
// discover takes the files to try from candidate_paths and hands them to load, which returns an
// object only once all seven pointers are filled. The forwarding methods call their pointers
// untested, so they may be used only on an object that load or discover returned.
Result<DynVisa> DynVisa::load(const std::filesystem::path& path) {
    const std::string shown = platform::display_path(path);
    auto library = platform::open_library(path);
    if (!library) return fail(Error::LibraryLoad{shown, std::move(library.error())});

    DynVisa visa;
    // In the order they are looked up; the first one missing is the one reported.
    const std::array<std::pair<const char*, void**>, 7> exports{{
        {"viSelectAppType", reinterpret_cast<void**>(&visa.select_app_type_)},
        {"viOpenRM", reinterpret_cast<void**>(&visa.open_rm_)},
        {"viCloseRM", reinterpret_cast<void**>(&visa.close_rm_)},
        {"viWrite", reinterpret_cast<void**>(&visa.write_)},
        {"viRead", reinterpret_cast<void**>(&visa.read_)},
        {"viErrCode", reinterpret_cast<void**>(&visa.err_code_)},
        {"viGetCommandResult", reinterpret_cast<void**>(&visa.get_command_result_)},
    }};
    for (const auto& [name, slot] : exports) {
        *slot = platform::find_symbol(*library, name);
        if (!*slot) {
            // visa may already point into the library here, but it is dropped on return, so no
            // pointer outlives the unload.
            platform::close_library(*library);
            return fail(Error::MissingSymbol{shown, name});
        }
    }
    // The handle is dropped on purpose: the library stays loaded for the life of the process.
    return visa;
}

Result<DynVisa> DynVisa::discover(const std::optional<std::filesystem::path>& explicit_path) {
    const auto candidates = candidate_paths(explicit_path, path_from_env());
    // candidate_paths puts the explicit path first, so front() is that path; its failure is
    // returned, and no other library quietly takes its place.
    if (explicit_path) return load(candidates.front());

    std::optional<Error> first_failure;
    for (const auto& candidate : candidates) {
        auto visa = load(candidate);
        if (visa) return visa;
        // Later failures are dropped: if the environment's path and the default name both fail,
        // the caller hears about the environment's path.
        if (!first_failure) first_failure = std::move(visa.error());
    }
    if (first_failure) return fail(std::move(*first_failure));
    return fail(Error::LibraryNotFound{});
}

std::int32_t DynVisa::select_app_type(std::int32_t app_type) {
    return select_app_type_(app_type);
}
std::int32_t DynVisa::open_rm() {
    return open_rm_();
}
std::int32_t DynVisa::close_rm() {
    return close_rm_();
}
std::int32_t DynVisa::write(const char* command) {
    return write_(command);
}
std::int32_t DynVisa::read(char* buffer, std::int32_t size) {
    return read_(buffer, size);
}
std::int32_t DynVisa::err_code() {
    return err_code_();
}
std::int32_t DynVisa::get_command_result() {
    return get_command_result_();
}

std::optional<std::filesystem::path> path_from_env() {
    return platform::env_path("ZENTHO_LIBRARY");
}

std::vector<std::filesystem::path> candidate_paths(
    const std::optional<std::filesystem::path>& explicit_path,
    const std::optional<std::filesystem::path>& from_env) {
    std::vector<std::filesystem::path> paths;
    if (explicit_path) paths.push_back(*explicit_path);
    if (from_env) paths.push_back(*from_env);
    // Added unconditionally, so the list is never empty; a bare file name leaves the search to the
    // platform's loader.
    paths.push_back(platform::default_library_name());
    return paths;
}

}  // namespace zentho
