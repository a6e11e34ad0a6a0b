// JSON-RPC messages of the MCP session and the life of the session.
#include "protocol.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "text.hpp"

namespace zentho::mcp {
namespace {

constexpr std::string_view kInvalidRequestPrefix = "invalid request: ";

// One line read as a JSON-RPC message.
struct Message {
    enum class Type { Request, Notification, Response, Invalid };
    Type type = Type::Invalid;
    Json id;  // of a request; for an invalid message, the id to answer with (maybe null)
    std::string method;
    Json params;
    McpError error{kInvalidRequest, "", std::nullopt};  // why it is invalid
};

Message invalid(std::int32_t code, std::string message, Json id = nullptr) {
    Message m;
    m.id = std::move(id);
    m.error = {code, std::move(message), std::nullopt};
    return m;
}

bool usable_id(const Json& id) {
    return id.is_string() || id.is_number();
}

// nlohmann's message without its "[json.exception.parse_error.101] " prefix.
std::string parse_message(const Json::parse_error& e) {
    std::string_view what = e.what();
    if (const auto end = what.find("] "); what.starts_with("[") && end != std::string_view::npos)
        what.remove_prefix(end + 2);
    return std::string(what);
}

Message classify(const LineReader::Line& line, std::size_t limit) {
    if (line.too_long)
        return invalid(kParseError, "parse error: the line is longer than the limit of " +
                                        std::to_string(limit) + " bytes");
    if (const auto bad = check_utf8(line.text))
        return invalid(kParseError,
                       "parse error: the line is not valid UTF-8: " + bad->description());
    Json json;
    try {
        json = Json::parse(line.text);
    } catch (const Json::parse_error& e) {
        return invalid(kParseError, parse_message(e));
    }
    if (json.is_array())
        return invalid(kInvalidRequest, std::string(kInvalidRequestPrefix) +
                                            "batches are not supported; send one message per line");
    if (!json.is_object())
        return invalid(kInvalidRequest,
                       std::string(kInvalidRequestPrefix) + "a message is a JSON object");

    const auto id = json.find("id");
    const Json usable = id != json.end() && usable_id(*id) ? *id : Json(nullptr);
    const auto version = json.find("jsonrpc");
    if (version == json.end() || *version != "2.0")
        return invalid(kInvalidRequest,
                       std::string(kInvalidRequestPrefix) + "\"jsonrpc\" must be \"2.0\"", usable);

    const auto method = json.find("method");
    if (method == json.end()) {
        if (id != json.end() && (json.contains("result") || json.contains("error"))) {
            Message m = invalid(kInvalidRequest,
                                std::string(kInvalidRequestPrefix) +
                                    "this server sends no requests, so it takes no responses");
            m.type = Message::Type::Response;
            return m;
        }
        return invalid(kInvalidRequest,
                       std::string(kInvalidRequestPrefix) + "a request needs a \"method\"", usable);
    }
    if (!method->is_string())
        return invalid(kInvalidRequest,
                       std::string(kInvalidRequestPrefix) + "\"method\" must be a string", usable);
    if (id != json.end() && !usable_id(*id))
        return invalid(kInvalidRequest,
                       std::string(kInvalidRequestPrefix) + "\"id\" must be a string or a number");

    Message m;
    m.type = id == json.end() ? Message::Type::Notification : Message::Type::Request;
    m.id = usable;
    m.method = method->get<std::string>();
    if (const auto params = json.find("params"); params != json.end()) m.params = *params;
    return m;
}

std::string line_of(const Json& message) {
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string result_line(const Json& id, Json result) {
    return line_of({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string error_line(const Json& id, const McpError& error) {
    return line_of({{"jsonrpc", "2.0"}, {"id", id}, {"error", error.to_json()}});
}

// How a message that is not allowed before initialization is named in the error report.
std::string describe(const Message& m) {
    switch (m.type) {
        case Message::Type::Request:
            return "a \"" + m.method + "\" request";
        case Message::Type::Notification:
            return "a \"" + m.method + "\" notification";
        case Message::Type::Response:
            return "a response";
        case Message::Type::Invalid:
            break;
    }
    return "a line that is not a JSON-RPC message";
}

// A tool call running on its own thread.
struct Call {
    Json id;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::future<void> done;
    std::thread thread;

    bool finished() const {
        return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
};

class McpSession {
  public:
    McpSession(const ZenthoMcpServer& server, std::ostream& out, const ServeOptions& options)
        : server_(server), output_(std::make_shared<OutputQueue>(out)), options_(options) {}

    ServeOutcome run(std::istream& in) {
        LineReader reader(in, options_.max_line_bytes);
        while (auto line = reader.next()) {
            if (trim(line->text).empty() && !line->too_long) continue;
            Message message = classify(*line, options_.max_line_bytes);
            if (!initialized_) {
                if (auto failure = before_initialization(message)) return end(std::move(failure));
            } else {
                serving(message);
            }
            if (auto failure = output_->failure())
                return end(ServeFailure{"could not write to standard output", {*failure}});
        }
        if (!initialized_)
            return end(ServeFailure{"the input ended before the initialize request", {}});
        return end(std::nullopt);
    }

  private:
    // The handshake: "initialize" and "ping" are answered, cancellations ignored, anything
    // else ends the session.
    std::optional<ServeFailure> before_initialization(const Message& m) {
        if (m.type == Message::Type::Request && m.method == "initialize") {
            output_->push(result_line(m.id, initialize(m.params)));
            if (auto failure = output_->sync())
                return ServeFailure{"could not write the initialize reply", {*failure}};
            initialized_ = true;
            return std::nullopt;
        }
        if (m.type == Message::Type::Request && m.method == "ping") {
            output_->push(result_line(m.id, Json::object()));
            return std::nullopt;
        }
        if (m.type == Message::Type::Notification && m.method == "notifications/cancelled")
            return std::nullopt;
        ServeFailure failure{"expected the initialize request, but the client sent " + describe(m),
                             {}};
        if (m.type == Message::Type::Invalid) failure.causes.push_back(m.error.message);
        return failure;
    }

    static Json initialize(const Json& params) {
        const auto version = params.is_object() ? params.find("protocolVersion") : params.end();
        const bool given = params.is_object() && version != params.end() && version->is_string();
        return ZenthoMcpServer::get_info(given ? version->get_ref<const std::string&>() : "");
    }

    void serving(const Message& m) {
        prune();
        switch (m.type) {
            case Message::Type::Invalid:
            case Message::Type::Response:
                output_->push(error_line(m.id, m.error));
                return;
            case Message::Type::Notification:
                if (m.method == "notifications/cancelled") cancel(m.params);
                return;
            case Message::Type::Request:
                break;
        }
        if (in_flight(m.id)) {
            output_->push(error_line(m.id, {kInvalidRequest,
                                            std::string(kInvalidRequestPrefix) +
                                                "the id is already in use by a request in flight",
                                            std::nullopt}));
        } else if (m.method == "ping") {
            output_->push(result_line(m.id, Json::object()));
        } else if (m.method == "tools/list") {
            output_->push(result_line(m.id, server_.list_tools()));
        } else if (m.method == "tools/call") {
            call_tool(m);
        } else if (m.method == "initialize") {
            output_->push(error_line(
                m.id, {kInvalidRequest,
                       std::string(kInvalidRequestPrefix) + "the session is already initialized",
                       std::nullopt}));
        } else {
            output_->push(
                error_line(m.id, {kMethodNotFound, "method not found: " + m.method, std::nullopt}));
        }
    }

    void call_tool(const Message& m) {
        const auto name = m.params.is_object() ? m.params.find("name") : m.params.end();
        if (!m.params.is_object() || name == m.params.end() || !name->is_string()) {
            output_->push(error_line(
                m.id, {kInvalidParams, "invalid params: tools/call needs the tool's \"name\"",
                       std::nullopt}));
            return;
        }
        const auto arguments = m.params.find("arguments");
        auto job = server_.prepare_call(name->get_ref<const std::string&>(),
                                        arguments == m.params.end() ? Json(nullptr) : *arguments);
        if (!job) {
            output_->push(error_line(m.id, job.error()));
            return;
        }
        Call call{m.id, std::make_shared<std::atomic<bool>>(false), {}, {}};
        std::promise<void> promise;
        call.done = promise.get_future();
        try {
            call.thread =
                std::thread([job = std::move(*job), id = m.id, output = output_,
                             cancelled = call.cancelled, promise = std::move(promise)]() mutable {
                    std::expected<Json, McpError> answer;
                    try {
                        answer = job();
                    } catch (const std::exception& e) {
                        answer =
                            std::unexpected(task_failed(std::string("the tool threw ") + e.what()));
                    }
                    if (!cancelled->load())
                        output->push(answer ? result_line(id, std::move(*answer))
                                            : error_line(id, answer.error()));
                    promise.set_value();
                });
        } catch (const std::system_error& e) {
            output_->push(error_line(
                m.id, task_failed(std::string("could not start a thread: ") + e.what())));
            return;
        }
        calls_.push_back(std::move(call));
    }

    void cancel(const Json& params) {
        if (!params.is_object()) return;
        const auto id = params.find("requestId");
        if (id == params.end()) return;
        for (auto& call : calls_)
            if (call.id == *id) call.cancelled->store(true);
    }

    // A request id is taken while a call that has not been cancelled still runs with it.
    bool in_flight(const Json& id) const {
        for (const auto& call : calls_)
            if (call.id == id && !call.cancelled->load() && !call.finished()) return true;
        return false;
    }

    void prune() {
        std::erase_if(calls_, [](Call& call) {
            if (!call.finished()) return false;
            call.thread.join();
            return true;
        });
    }

    // Gives calls in flight (not cancelled ones) until the deadline to answer, then lets the
    // writer finish by the same deadline.
    ServeOutcome end(std::optional<ServeFailure> failure) {
        const auto deadline = std::chrono::steady_clock::now() + options_.drain_limit;
        for (auto& call : calls_)
            if (!call.cancelled->load()) call.done.wait_until(deadline);
        const bool written = output_->finish(deadline);
        bool abandoned = !written;
        for (auto& call : calls_) {
            if (call.finished()) {
                call.thread.join();
            } else {
                call.thread.detach();
                abandoned = true;
            }
        }
        calls_.clear();
        return {std::move(failure), abandoned};
    }

    const ZenthoMcpServer& server_;
    std::shared_ptr<OutputQueue> output_;
    ServeOptions options_;
    bool initialized_ = false;
    std::vector<Call> calls_;
};

}  // namespace

ServeOutcome serve(const ZenthoMcpServer& server, std::istream& in, std::ostream& out,
                   const ServeOptions& options) {
    return McpSession(server, out, options).run(in);
}

}  // namespace zentho::mcp
