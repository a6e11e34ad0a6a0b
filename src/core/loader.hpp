// DynVisa: the client library bound at run time, and the rules that decide which file is opened.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/ffi.hpp"

namespace zentho {

// The seven entry points of one loaded library file. The file stays loaded until the process
// ends, so a DynVisa may be copied and shared freely, and read from any thread.
class DynVisa final : public VisaApi {
  public:
    // Opens the file with the platform's ordinary search rules and binds the seven exports.
    // Fails with LibraryLoad, or MissingSymbol naming the first export not found (the file is
    // then unloaded again).
    static Result<DynVisa> load(const std::filesystem::path& path);

    // Loads the explicit path alone when given; otherwise "ZENTHO_LIBRARY" and then the
    // default name, in that order, returning the first that loads or the first failure.
    static Result<DynVisa> discover(const std::optional<std::filesystem::path>& explicit_path);

    std::int32_t select_app_type(std::int32_t app_type) override;
    std::int32_t open_rm() override;
    std::int32_t close_rm() override;
    std::int32_t write(const char* command) override;
    std::int32_t read(char* buffer, std::int32_t size) override;
    std::int32_t err_code() override;
    std::int32_t get_command_result() override;

  private:
    using IntFn = std::int32_t (*)(std::int32_t);
    using VoidFn = std::int32_t (*)();
    using WriteFn = std::int32_t (*)(const char*);
    using ReadFn = std::int32_t (*)(char*, std::int32_t);

    IntFn select_app_type_ = nullptr;
    VoidFn open_rm_ = nullptr;
    VoidFn close_rm_ = nullptr;
    WriteFn write_ = nullptr;
    ReadFn read_ = nullptr;
    VoidFn err_code_ = nullptr;
    VoidFn get_command_result_ = nullptr;
};

// "ZENTHO_LIBRARY" as an operating-system string; unset or empty gives nothing.
std::optional<std::filesystem::path> path_from_env();

// The files to try, in order: the explicit path, the environment's path, the default name.
// Nothing is merged, even when two are equal.
std::vector<std::filesystem::path> candidate_paths(
    const std::optional<std::filesystem::path>& explicit_path,
    const std::optional<std::filesystem::path>& from_env);

}  // namespace zentho
