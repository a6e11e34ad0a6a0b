// The connection holder and its lock.
#include "engine.hpp"

#include "loader.hpp"

namespace zentho::mcp {

Result<std::shared_ptr<VisaApi>> discover_library(
    const std::optional<std::filesystem::path>& library) {
    auto api = DynVisa::discover(library);
    if (!api) return fail(std::move(api.error()));
    return std::make_shared<DynVisa>(std::move(*api));
}

Engine::Engine(std::optional<std::filesystem::path> library, std::int32_t app_type,
               SessionConfig config, Discover discover, MakeClock make_clock)
    : library_(std::move(library)),
      config_(config),
      app_type_(app_type),
      discover_(std::move(discover)),
      make_clock_(std::move(make_clock)) {}

Result<ZenthoAdapter*> Engine::adapter() {
    if (!api_) {
        auto api = discover_(library_);
        if (!api) return fail(std::move(api.error()));
        api_ = std::move(*api);
    }
    if (!adapter_) {
        auto session = Session::open_with(std::make_unique<SharedVisaApi>(api_), make_clock_(),
                                          app_type_, config_);
        if (!session) return fail(std::move(session.error()));
        adapter_.emplace(std::move(*session));
    }
    return &*adapter_;
}

void Engine::note_failure(const Error& error) {
    const auto* command = error.as<Error::Command>();
    // A connection the library calls lost cannot serve the next call either.
    if (error.is<Error::ApplicationNotStarted>() || error.is<Error::FailedToConnect>() ||
        (command && (command->status == StatusName::ConnectionNotValid ||
                     command->status == StatusName::ConnectionLost)))
        adapter_.reset();
}

std::optional<McpError> SharedEngine::run(
    bool changes_state, const std::function<std::optional<Error>(ZenthoAdapter&)>& operation,
    std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return engine_poisoned();
    if (stop.stop_requested()) return to_mcp_error(Error::Cancelled{}, false);
    try {
        auto adapter = engine_.adapter();
        if (!adapter) {
            engine_.note_failure(adapter.error());
            return to_mcp_error(adapter.error(), false);
        }
        auto failure = operation(**adapter);
        if (!failure) return std::nullopt;
        engine_.note_failure(*failure);
        return to_mcp_error(*failure, changes_state);
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

}  // namespace zentho::mcp
