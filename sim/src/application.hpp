// The simulated analyzer application: its pages, captures and reports, the commands that act on
// them, and the per-connection state of the command that is running. Thread-safe: every
// operation takes the one lock, so connections may call from their own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_type.hpp"
#include "capture_file.hpp"
#include "clock.hpp"
#include "command.hpp"
#include "export_writer.hpp"
#include "faults.hpp"

namespace zentho::sim {

struct Settings {
    AppType type = *find_app_type(0);
    Duration latency{};  // added to every command
    // How long a capture takes to fill its buffer, once triggered.
    Duration capture_time = std::chrono::seconds(5);
    Duration trigger_wait = std::chrono::milliseconds(200);
    Duration analysis_time = std::chrono::milliseconds(300);
    std::vector<Fault> faults;
};

// How a finished command ended.
struct Outcome {
    enum class Kind { NoReply, Reply, Failed };
    Kind kind = Kind::NoReply;
    std::string reply;
    std::int32_t code = 0;
};

struct WriteResult {
    std::int32_t status = 0;              // 0 when the command was accepted
    std::optional<Duration> crash_after;  // a crash fault asks the process to die then
};

struct ReadResult {
    std::int32_t status = 0;
    std::string reply;
};

using LogLine = std::function<void(std::string_view)>;

class Application {
  public:
    Application(Settings settings, const Clock& clock, ExportWriter& writer, LogLine log);
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    ~Application();

    // Whether viSelectAppType may succeed now: 0, or DllNotReady while a fault says so.
    std::int32_t probe();

    // Opens a client's command slot; ApplicationNotStarted when the client wants another type.
    std::expected<std::uint64_t, std::int32_t> connect(std::int32_t app_type);
    void disconnect(std::uint64_t client);

    WriteResult write(std::uint64_t client, std::string_view command);
    CommandState result(std::uint64_t client);
    // The result, handing a waiting reply of at most limit bytes over into reply: it then
    // counts as read.
    CommandState poll(std::uint64_t client, std::size_t limit, std::optional<std::string>* reply);
    // size is the caller's buffer; a reply that does not fit stays for the next read.
    ReadResult read(std::uint64_t client, std::int32_t size);

  private:
    struct CaptureRun {
        Duration started{};
        std::optional<Duration> stopped;
        std::uint64_t number = 0;
    };

    struct Page {
        std::string path;
        std::shared_ptr<const Capture> capture;
        std::optional<CaptureRun> run;
        bool triggered = true;
        std::uint64_t captures = 0;
    };

    enum class Phase { WaitForTrigger, Capturing, Analyzing, Finished };

    struct Pending {
        std::string text;
        std::optional<Command> command;
        std::optional<Outcome> fixed;  // decided when written (a refusal or a fault)
        std::string note;              // why, for the log
        Duration ready_at{};
        bool never = false;
        std::future<std::expected<Capture, std::string>> loading;
        std::optional<std::expected<Capture, std::string>> loaded;
        FaultEffects effects;
    };

    struct Client {
        std::optional<Pending> pending;
        std::optional<Outcome> finished;
        bool reply_read = false;
    };

    void settle(Duration now);
    void finish(std::uint64_t id, Client& client, Duration now);
    Outcome execute(const Command& command, Pending& pending, Duration now);
    Outcome load(Pending& pending);
    Outcome save_image(const Command& command);
    Outcome export_report(const Command& command, const Page& page, const FaultEffects& effects);
    Outcome sim_command(const Command& command, Duration now);

    // The front page if it exists and is of the kind the command needs.
    std::expected<Page*, std::int32_t> front(std::optional<PageKind> kind);
    Phase phase(const Page& page, Duration now) const;
    Duration trigger_at(const CaptureRun& run) const {
        return run.started + settings_.trigger_wait;
    }
    double progress(const Page& page, Duration now) const;
    void complete_capture(Page& page);
    std::string identity() const;

    void log_outcome(std::uint64_t id, std::string_view text, const Outcome& outcome,
                     std::string_view note = {});

    Settings settings_;
    const Clock& clock_;
    ExportWriter& writer_;
    LogLine log_;
    std::mutex mutex_;
    Faults faults_;
    std::vector<Page> pages_;  // the last is the page in front
    std::map<std::uint64_t, Client> clients_;
    std::uint64_t next_client_ = 1;
    std::string note_;  // why the last command failed, for the log
};

}  // namespace zentho::sim
