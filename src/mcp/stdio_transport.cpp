// The stdio session: lines read into messages for the protocol, and everything the protocol
// answers written by the one output queue.
#include "mcp/stdio_transport.hpp"

#include <new>

#include "core/text.hpp"

namespace zentho::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// A call's messages go out on the session's one output: progress when it need not wait, the
// answer whenever.
class OutputSink final : public CallSink {
  public:
    explicit OutputSink(std::shared_ptr<OutputQueue> output) : output_(std::move(output)) {}
    bool offer(std::string line) override { return output_->offer(std::move(line)); }
    void finish(std::optional<std::string> answer) override {
        if (answer) output_->push(std::move(*answer));
    }

  private:
    std::shared_ptr<OutputQueue> output_;
};

class StdioSession final : public Peer {
  public:
    StdioSession(const ZenthoMcpServer& server, std::ostream& out, const ServeOptions& options)
        : options_(options),
          output_(std::make_shared<OutputQueue>(out, options.max_queued_output)),
          sink_(std::make_shared<OutputSink>(output_)),
          protocol_(server, {.heartbeat = options.heartbeat,
                             .max_waiting_calls = options.max_waiting_calls}) {
        // One connection, one caller: its tasks are its own.
        owner = "connection";
    }

    ServeOutcome run(std::istream& in) {
        LineReader reader(in, options_.max_line_bytes);
        while (auto line = reader.next()) {
            if (trim(line->text).empty() && !line->too_long) continue;
            take(*line);
            if (handshake_failure_) return end(std::move(handshake_failure_));
            if (auto failure = output_->failure())
                return end(ServeFailure{"could not write to standard output", {*failure}});
        }
        if (const auto& failure = reader.failure())
            return end(ServeFailure{"could not read standard input", {*failure}});
        if (std::holds_alternative<AwaitingFirst>(state) && !answered_)
            return end(ServeFailure{"the input ended before the initialize request", {}});
        return end(std::nullopt);
    }

    void reply(std::string line, const McpError* error) override {
        output_->push(std::move(line));
        if (!error) answered_ = true;
    }
    std::shared_ptr<CallSink> call_sink() override { return sink_; }
    std::shared_ptr<CallSink> lasting_sink() override { return sink_; }
    bool sync() override {
        auto synced = output_->sync();
        if (!synced)
            handshake_failure_ =
                ServeFailure{"could not write the initialize reply", {std::move(synced.error())}};
        return synced.has_value();
    }

  private:
    // One line, whatever it holds: nothing a client sends may end the reading thread.
    void take(const LineReader::Line& line) {
        try {
            std::optional<Message> m;
            try {
                m = line.too_long ? oversized_message(options_.max_line_bytes)
                                  : read_message(line.text);
            } catch (const std::bad_alloc&) {
                // A line too big to take apart in memory; the next one may fit.
                output_->push(error_line(
                    "null",
                    {kParseError, "parse error: out of memory reading the line", std::nullopt}));
                return;
            }
            protocol_.handle(*m, *this);
        } catch (...) {
            // Not even the error answer could be built; the client hears nothing of this line.
        }
    }

    // Gives calls in flight until the drain deadline, then lets the writer finish by then.
    ServeOutcome end(std::optional<ServeFailure> failure) {
        const auto deadline = Clock::now() + options_.drain_limit;
        const bool ended = protocol_.close(deadline);
        const bool written = output_->finish(deadline);
        return {std::move(failure), !written || !ended};
    }

    ServeOptions options_;
    std::shared_ptr<OutputQueue> output_;
    std::shared_ptr<OutputSink> sink_;
    Protocol protocol_;
    bool answered_ = false;  // a request got a result
    std::optional<ServeFailure> handshake_failure_;
};

}  // namespace

ServeOutcome serve(const ZenthoMcpServer& server, std::istream& in, std::ostream& out,
                   const ServeOptions& options) {
    return StdioSession(server, out, options).run(in);
}

}  // namespace zentho::mcp
