// ZenthoMcpServer: the server's self-description, its tools with their parameter and result
// types, and the engine queue through which every tool reaches the application.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/adapter.hpp"
#include "core/path_rules.hpp"
#include "mcp/engine.hpp"
#include "mcp/mcp_error.hpp"

namespace zentho::mcp {

inline constexpr std::string_view kServerName = "zentho-mcp";
inline constexpr std::string_view kServerVersion = ZENTHO_VERSION;
inline constexpr std::uint64_t kMaxWaitSeconds = 600;

// Parameter and result types of the tools.
struct NoParams {};

struct Ack {
    bool ok = true;
    std::string detail;
};

struct DevicesResult {
    std::vector<std::string> devices;
};

struct OpenCaptureParams {
    std::string path;
};

struct ExportWaveformImageParams {
    std::string path;
};

enum class CloseScopeParam { Current, All };

struct CloseCaptureParams {
    CloseScopeParam scope = CloseScopeParam::Current;
};

struct WaitForCaptureParams {
    std::uint64_t timeout_seconds = 0;
};

struct WaitForCaptureResult {
    bool settled = false;
    std::string state;
    bool triggered = false;
    std::optional<double> progress_percent;
    double waited_seconds = 0;
    std::uint32_t polls = 0;
};

struct CaptureStatusResult {
    std::string state;
    bool ready = false;
    bool triggered = false;
    std::optional<double> progress_percent;
};

struct ExportReportParams {
    std::string path;
    std::optional<ReportSource> source;
    bool include_timestamp = true;
    bool timestamp_in_seconds = false;
    bool include_header = true;
};

struct ExportReportResult {
    std::string path;
    std::string source;
    std::uint64_t rows = 0;
};

struct QueryTransactionsParams {
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    std::vector<ColumnFilter> filters;
    bool transactions_only = false;
    std::optional<ReportSource> source;
};

// A page read from an export that held fewer rows than expected once final, and how to read on.
struct ShortExportResult {
    std::uint64_t next_offset = 0;
    std::string note;
    std::uint64_t rows_held = 0;
    // Exactly one: the count the application announced, or the rows of the range asked for.
    std::optional<std::uint64_t> rows_announced;
    std::optional<std::uint64_t> rows_asked;
};

struct TransactionsResult {
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    std::uint64_t offset = 0;
    std::uint64_t total_rows = 0;
    std::uint64_t unreadable_rows = 0;
    std::uint64_t total_matched = 0;
    bool filtered = false;
    std::uint64_t marker_rows = 0;
    std::string source;
    std::uint64_t max_rows_per_page = 0;
    std::optional<ShortExportResult> short_export = std::nullopt;  // only when it was short
};

// Whether the picture came with the result, and why not when it did not.
struct ImageAttachment {
    bool attached = false;
    std::optional<std::string> mime_type = std::nullopt;
    std::optional<std::uint64_t> size_bytes = std::nullopt;
    std::optional<std::string> reason = std::nullopt;
};

// export_waveform_image's result when pictures are attached: the acknowledgement, what became
// of the picture, and the picture itself, which goes into an image content item.
struct WaveformImageResult {
    bool ok = true;
    std::string detail;
    ImageAttachment image;
    std::string picture;  // the bytes, not part of the structured result
};

// The largest picture attached to a result.
inline constexpr std::uint64_t kMaxAttachedImage = std::uint64_t{4} << 20;

struct SummarizeTransactionsParams {
    std::vector<std::string> group_by;
    std::vector<ColumnFilter> filters;
    bool transactions_only = false;
    std::int64_t top = 20;  // signed, so that the tool's check can say what it takes
    std::optional<ReportSource> source;
};

struct SummaryGroupResult {
    std::vector<std::string> values;
    std::uint64_t count = 0;
    std::uint64_t first_row = 0;
    // The export's texts, written as numbers.
    std::optional<std::string> first_timestamp = std::nullopt;
    std::optional<std::string> last_timestamp = std::nullopt;
};

struct SummaryResult {
    std::vector<std::string> headers;
    std::vector<std::string> group_by;
    std::vector<SummaryGroupResult> groups;
    std::uint64_t other_groups = 0;
    std::uint64_t other_rows = 0;
    std::uint64_t total_rows = 0;
    std::uint64_t total_matched = 0;
    std::uint64_t marker_rows = 0;
    std::uint64_t unreadable_rows = 0;
    std::string source;
    std::optional<std::string> first_timestamp = std::nullopt;
    std::optional<std::string> last_timestamp = std::nullopt;
    std::optional<ShortExportResult> short_export = std::nullopt;  // only when it was short
};

// What a running call is given by whoever runs it: a stop request that ends its long waits at
// the next poll, a sink for their progress (empty when nobody listens), and its turn at the
// engine, from the engine queue's worker.
struct CallContext {
    std::stop_token stop;
    std::function<void(const WaitProgress&)> progress;
    EngineQueue::Turn* engine = nullptr;

    WaitControl control() const {
        return {[token = stop] { return token.stop_requested(); }, progress};
    }
};

// What a tool answers: its result object ("structuredContent"), also sent as the one text item.
struct ToolOutput {
    Json structured;
    std::vector<Json> more_content = {};  // items after the text item, such as a picture
};

// A tool call whose arguments have been read and checked: it blocks on the engine, so it runs
// on the engine's worker, given its turn there, and answers with its output or an error.
using ToolJob = std::function<std::expected<ToolOutput, McpError>(const CallContext&)>;

class ZenthoMcpServer;

// Whether a call of the tool may run as an MCP task, and when it becomes one by itself.
enum class Tasking : std::uint8_t {
    // Quick by nature: never asked for as a task (a stateless call still becomes one when it
    // has waited for the engine long enough).
    None,
    // May take long (reading a whole export, loading a file): a client may ask for a task.
    Optional,
    // Waits for the application by nature: a stateless client with the tasks extension gets a
    // task at once.
    AtOnce,
};

// One tool as the table holds it.
struct Tool {
    std::string name;
    std::string description;
    Json input_schema;
    Json output_schema;
    bool changes_state;
    // Whether it changes nothing on the application's host, so a read-only server offers it.
    bool only_reads;
    // Whether one of its parameters names a file on the application's host, which --allow-dir
    // limits.
    bool names_host_path;
    Tasking tasking;
    // Reads and checks the arguments; a misfit is the -32602 answer, and a value the tool
    // refuses before the engine is involved is its error.
    std::function<std::expected<ToolJob, McpError>(const ZenthoMcpServer&, const Json& arguments)>
        prepare;

    // The tool as "tools/list" shows it; with `task_support`, "execution.taskSupport" says
    // whether a client may call it as a task.
    Json listing(bool task_support = false) const;
};

// Every tool, in registration order (the order help lists them in); "tools/list" shows them
// sorted by name. With `inline_images`, export_waveform_image also attaches the picture it saved.
std::vector<Tool> tool_router(bool inline_images = false);

// What the server may do on the application's host, whichever transport carries its calls.
struct HostLimits {
    // Only the tools that change nothing there are offered; the others are refused by name.
    bool read_only = false;
    // When any: the paths tools hand to the application must lie inside one of them.
    std::vector<NormalPath> allowed_dirs = {};
};

// Copies are cheap and share the engine and the tool table; every call in flight holds one.
class ZenthoMcpServer {
  public:
    // `max_scan_rows` is every query_transactions call's scan limit (0 for no limit).
    // With `inline_images`, export_waveform_image attaches the picture (see tool_router).
    explicit ZenthoMcpServer(Engine engine, std::uint64_t max_scan_rows = MAX_SCAN_ROWS,
                             bool inline_images = false, HostLimits limits = {});

    // Who the server is: "capabilities", "instructions" and "serverInfo".
    static Json get_info();

    // The "tools/list" result: every tool, sorted by name; with `task_support`, each says
    // whether it may be called as a task.
    Json list_tools(bool task_support = false) const;

    // How the named tool runs as a task; None for an unknown one.
    Tasking tasking(std::string_view name) const;

    // The "tools/call" result for a tool's result object: the object and a text copy of it.
    static Json call_result(ToolOutput output);
    // The same result as compact JSON, written piece by piece (the structured result is written
    // once, its text copy escaped from that). Keys the stateless revision adds go where the
    // sorted keys put them: `meta` (compact JSON) as "_meta", `result_type` as "resultType".
    static std::string call_result_text(const ToolOutput& output, std::string_view meta = {},
                                        std::string_view result_type = {});

    // Looks the tool up and reads its arguments (absent counts as an empty object); the job
    // still has to run. A tool a read-only server does not offer is refused by name.
    std::expected<ToolJob, McpError> prepare_call(std::string_view name,
                                                  const Json& arguments) const;

    // Refuses, as an invalid parameter, a path for the application that is not judged to lie
    // inside an allowed folder; with no allowed folders every path passes.
    std::expected<void, McpError> check_host_path(std::string_view path) const;

    // The one queue in front of the engine, shared by every copy.
    const std::shared_ptr<EngineQueue>& engine() const { return engine_; }
    std::uint64_t max_scan_rows() const { return max_scan_rows_; }

  private:
    std::shared_ptr<EngineQueue> engine_;
    // The tool table, built at its first use rather than at every start.
    struct ToolTable {
        bool inline_images;
        std::once_flag built;
        std::vector<Tool> tools;
    };
    const std::vector<Tool>& tools() const;

    std::shared_ptr<ToolTable> tools_;
    std::uint64_t max_scan_rows_;
    HostLimits limits_;

    bool offered(const Tool& tool) const { return !limits_.read_only || tool.only_reads; }
};

}  // namespace zentho::mcp
