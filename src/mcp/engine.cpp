// The connection holder and its lock.
#include "mcp/engine.hpp"

#include "core/loader.hpp"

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

namespace {

// A connection the library calls lost cannot serve the next call either.
bool shows_connection_dead(const Error::Command& command) {
    return command.status == StatusName::ConnectionNotValid ||
           command.status == StatusName::ConnectionLost;
}

// The write itself found the connection dead: the application never saw this command.
bool refused_on_dead_connection(const Error& error) {
    const auto* command = error.as<Error::Command>();
    return command && command->unsent && shows_connection_dead(*command);
}

}  // namespace

void Engine::note_failure(const Error& error) {
    const auto* command = error.as<Error::Command>();
    if (error.is<Error::ApplicationNotStarted>() || error.is<Error::FailedToConnect>() ||
        (command && shows_connection_dead(*command)))
        adapter_.reset();
}

std::expected<void, McpError> SharedEngine::run(
    bool changes_state, const std::function<Result<void>(ZenthoAdapter&)>& operation,
    std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(engine_poisoned());
    if (stop.stop_requested()) return std::unexpected(to_mcp_error(Error::Cancelled{}, false));
    try {
        // A connection kept from an earlier call may have died with the application since. An
        // operation that met it dead before any of its commands reached the application runs
        // once more, on a new connection; a new connection's failure is the call's answer.
        for (bool kept = engine_.connected();; kept = false) {
            auto adapter = engine_.adapter();
            if (!adapter) {
                engine_.note_failure(adapter.error());
                return std::unexpected(to_mcp_error(adapter.error(), false));
            }
            const Session& session = (*adapter)->session();
            const std::uint64_t sent = session.commands_sent();
            auto done = operation(**adapter);
            if (done) return {};
            const Error& failure = done.error();
            const bool again =
                kept && refused_on_dead_connection(failure) && session.commands_sent() == sent;
            engine_.note_failure(failure);  // drops the dead connection before another try
            if (!again || stop.stop_requested())
                return std::unexpected(to_mcp_error(failure, changes_state));
        }
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

}  // namespace zentho::mcp
