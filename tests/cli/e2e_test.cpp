// zentho's analyzer subcommands run as processes against a zentho-sim of the test's own, with
// standard output, standard error and exit status compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "core/adapter.hpp"
#include "core/clock.hpp"
#include "core/loader.hpp"
#include "core/platform.hpp"
#include "core/session.hpp"
#include "core/text.hpp"
#include "plain_rows.hpp"
#include "process.hpp"
#include "src/report.hpp"

namespace zentho {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;

const std::string kLibrary = test::native_path(ZENTHO_SIM_LIBRARY);

std::string example(std::string_view name) {
    return test::native_path(std::string(SIM_EXAMPLES) + "/" + std::string(name));
}

// A zentho-sim on an endpoint of its own, stopped when the test ends.
class Sim {
  public:
    explicit Sim(std::vector<std::string> options = {}, test::EnvChanges extra_env = {})
        : extra_env_(std::move(extra_env)) {
        static std::atomic<int> counter{0};
        endpoint_ =
            "ops-" + std::to_string(platform::process_id()) + "-" + std::to_string(counter++);
        options.insert(options.begin(), {"--detach", "--quiet"});
        const auto started = test::run_process(ZENTHO_SIM, options, env());
        EXPECT_EQ(started.exit_code, 0) << started.err;
    }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;
    ~Sim() { test::run_process(ZENTHO_SIM, {"--stop"}, env()); }

    const std::string& endpoint() const { return endpoint_; }

    ProcessResult zentho(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--library", kLibrary});
        return test::run_process(ZENTHO_CLI, args, env());
    }
    // zentho-mcp given `input` and then the end of its input.
    ProcessResult mcp(std::vector<std::string> args, std::string_view input) const {
        args.insert(args.begin(), {"--library", kLibrary});
        return test::run_process(ZENTHO_MCP, args, env(), input);
    }
    // The reply of a command sent with raw, without its line end.
    std::string raw(const std::string& command) const {
        auto run = zentho({"raw", command});
        EXPECT_EQ(run.exit_code, 0) << command << ": " << run.err;
        if (!run.out.empty()) run.out.pop_back();
        return run.out;
    }

  private:
    test::EnvChanges env() const {
        test::EnvChanges env{{"ZENTHO_SIM_ENDPOINT", endpoint_}, {"ZENTHO_LIBRARY", std::nullopt}};
        env.insert(env.end(), extra_env_.begin(), extra_env_.end());
        return env;
    }
    test::EnvChanges extra_env_;
    std::string endpoint_;
};

void expect_run(const ProcessResult& run, int status, std::string_view out, std::string_view err) {
    EXPECT_EQ(run.exit_code, status);
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, err);
}

// A fresh folder for a test's output files.
fs::path scratch(std::string_view name) {
    auto folder =
        fs::temp_directory_path() /
        ("zentho-ops-" + std::to_string(platform::process_id()) + "-" + std::string(name));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// The file once two looks 20 ms apart see the same non-zero size (the application writes
// exports in chunks after the command has returned).
std::string complete_file(const fs::path& path) {
    std::uintmax_t last = 0;
    for (int i = 0; i < 500; ++i) {
        std::error_code error;
        const auto size = fs::file_size(path, error);
        if (!error && size != 0 && size == last) break;
        last = error ? 0 : size;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string without_cr(std::string text) {
    std::erase(text, '\r');
    return text;
}

// The temporary exports in a folder, by default the one this user's processes use; with a
// prefix of "zentho-page-PID-", those of one process.
std::set<fs::path> temporary_exports(std::optional<fs::path> folder = std::nullopt,
                                     std::string_view prefix = "zentho-page-") {
    std::set<fs::path> found;
    if (!folder) {
        const auto dir = platform::private_temp_directory();
        if (!dir) return found;
        folder = *dir;
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(*folder, error))
        if (entry.path().filename().string().starts_with(prefix)) found.insert(entry.path());
    return found;
}

// The temporary exports once they are back to `expected`, or after 10 s. On Windows a file
// deleted while the application still has it open stays listed until the application closes
// it, which a stopped simulator does a moment after it answered the stop.
std::set<fs::path> temporary_exports_settled(const std::set<fs::path>& expected,
                                             std::optional<fs::path> folder = std::nullopt,
                                             std::string_view prefix = "zentho-page-") {
    auto found = temporary_exports(folder, prefix);
    for (int i = 0; i < 200 && found != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        found = temporary_exports(folder, prefix);
    }
    return found;
}

// Where the programs of a test put their temporary exports: a folder of the test's own, so that
// other tests' exports do not come and go in it. Linux makes the private folder under
// XDG_RUNTIME_DIR; Windows uses the temporary folder itself, which TMP and TEMP name.
struct ExportFolder {
    explicit ExportFolder(std::string_view name) : runtime(scratch(name)) {
#ifndef _WIN32
        env = {{"XDG_RUNTIME_DIR", runtime.string()}};
        folder = runtime / ("zentho-" + std::to_string(geteuid()));
#else
        const std::string native = test::native_path(runtime.string());
        env = {{"TMP", native}, {"TEMP", native}};
        folder = runtime;
#endif
    }
    ExportFolder(const ExportFolder&) = delete;
    ExportFolder& operator=(const ExportFolder&) = delete;
    ~ExportFolder() {
        std::error_code ignored;
        fs::remove_all(runtime, ignored);
    }

    std::set<fs::path> exports() const {
        return temporary_exports(folder);
    }
    std::set<fs::path> settled(const std::set<fs::path>& expected) const {
        return temporary_exports_settled(expected, folder);
    }

    fs::path runtime;
    fs::path folder;
    test::EnvChanges env;
};

std::size_t lines(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count(text, '\n'));
}

TEST(CliEndToEnd, NoPageOpen) {
    Sim sim;
    const auto identity = sim.raw("*IDN?");
    EXPECT_TRUE(identity.starts_with("Orlex,")) << identity;
    expect_run(sim.zentho({"idn"}), 0, identity + "\n", "");
    const std::string no_page = "Error: command needs the any page to be open first\n";
    expect_run(sim.zentho({"transactions"}), 1, "", no_page);
    expect_run(sim.zentho({"export-report", "out.csv"}), 1, "", no_page);
    expect_run(sim.zentho({"transactions", "--source", "la"}), 1, "", no_page);
    expect_run(sim.zentho({"open", example("no-such-capture.json")}), 1, "",
               "Error: command failed: InputFileDirInvalid\n");
    expect_run(sim.zentho({"open", "a\"b.json"}), 1, "",
               "Error: parameter cannot be expressed in a command: parameter contains a double "
               "quote, which the command parser cannot escape\n");
}

// The capture's shape in one run: groups largest first, ties in the order of their first rows,
// their first rows and timestamps; the column names as the export has them.
TEST(CliEndToEnd, SummaryCountsTheCaptureByItsValues) {
    const ExportFolder exports("summary-exports");
    Sim sim({}, exports.env);
    const auto before = exports.exports();
    expect_run(sim.zentho({"open", example("i3c-basic.json")}), 0, "", "");
    expect_run(sim.zentho({"summary", "--group-by", "type"}), 0,
               "Type\tcount\tfirst_row\tfirst_timestamp\tlast_timestamp\n"
               "Private\t6\t1\t-3100000\t5200000\n"
               "Broadcast CCC\t3\t0\t-4200000\t7750000\n"
               "** Trigger\t1\t3\t\t\n",
               "# 3 of 3 groups, 10 rows matched (10 scanned) from the logic analyzer report, 1 "
               "annotation rows\n");
    expect_run(sim.zentho({"summary", "--group-by", "Type", "--group-by", "ACK", "--filter",
                           "Address=0x0", "--top", "1", "--transactions-only"}),
               0,
               "Type\tACK\tcount\tfirst_row\tfirst_timestamp\tlast_timestamp\n"
               "Private\tACK\t5\t0\t-3100000\t5200000\n",
               "# 1 of 2 groups (1 rows in the other 1), 6 rows matched (10 scanned) from the "
               "logic analyzer report, 1 annotation rows\n");
    expect_run(sim.zentho({"summary", "--group-by", "Speed"}), 1, "",
               "Error: no column named Speed; the report has Timestamp(ps), Type, Address, RW, "
               "Data, ACK\n");

    // Twenty groups unless --top says otherwise, and timestamps past what a double holds
    // printed as the export has them.
    const auto folder = scratch("summary-captures");
    std::string transactions;
    for (int i = 0; i < 25; ++i)
        transactions += std::string(i ? "," : "") + R"({"time_ps": )" +
                        std::to_string(12345678901234567 + 2 * i) + R"(, "type": "T)" +
                        std::to_string(i) + R"(", "address": "0x08", "rw": "Wr", "data": "0x01"})";
    const fs::path many = folder / "many-types.json";
    std::ofstream(many) << R"({"format": "zentho-sim-capture", "version": 1, "page": "LA", )"
                        << R"("transactions": [)" << transactions << "]}";
    expect_run(sim.zentho({"close", "--all"}), 0, "", "");
    expect_run(sim.zentho({"open", test::native_path(many.string())}), 0, "", "");
    const auto by_type = sim.zentho({"summary", "--group-by", "Type"});
    EXPECT_EQ(by_type.exit_code, 0) << by_type.err;
    EXPECT_EQ(lines(by_type.out), 21u) << by_type.out;
    EXPECT_NE(by_type.out.find("\nT1\t1\t1\t12345678901234569\t12345678901234569\n"),
              std::string::npos)
        << by_type.out;
    EXPECT_EQ(by_type.err,
              "# 20 of 25 groups (5 rows in the other 5), 25 rows matched (25 scanned) from the "
              "logic analyzer report\n");
    EXPECT_EQ(lines(sim.zentho({"summary", "--group-by", "Type", "--top", "21"}).out), 22u);
    EXPECT_EQ(exports.exports(), before);  // no export left behind
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

TEST(CliEndToEnd, DecodeReportPagesAndExports) {
    const ExportFolder exports("decode-exports");
    Sim sim({}, exports.env);
    const auto before = exports.exports();
    const auto folder = scratch("decode");
    expect_run(sim.zentho({"open", example("i3c-basic.json")}), 0, "", "");
    const auto rows = std::stoull(sim.raw("*LA:DECODEREPORT:ROWCOUNT?"));
    ASSERT_GT(rows, 5u);
    ASSERT_LT(rows, 500u);

    // The page is the application's own text export, tab for tab.
    const auto text = folder / "report.txt";
    expect_run(sim.zentho({"export-report", text.string()}), 0, "",
               "# wrote " + std::to_string(rows) + " rows of the logic analyzer report to " +
                   text.string() + "\n");
    const std::string whole = without_cr(complete_file(text));
    const auto page = sim.zentho({"transactions"});
    EXPECT_EQ(page.exit_code, 0);
    EXPECT_EQ(page.out, whole);
    // Annotation rows are those with an empty first (timestamp) cell.
    std::size_t markers = 0;
    for (std::size_t at = whole.find('\n'); at + 1 < whole.size(); at = whole.find('\n', at + 1))
        markers += whole[at + 1] == '\t' ? 1 : 0;
    ASSERT_GT(markers, 0u);
    const std::string annotations = ", " + std::to_string(markers) + " annotation rows";
    const std::string last = std::to_string(rows - 1);
    EXPECT_EQ(page.err, "# rows 0-" + last + " of " + std::to_string(rows) +
                            " from the logic analyzer report" + annotations + "\n");

    // Further on, and past the end.
    const auto further = sim.zentho({"transactions", "--offset", "2", "--limit=3"});
    EXPECT_EQ(lines(further.out), 4u);
    EXPECT_EQ(further.err, "# rows 2-4 of " + std::to_string(rows) +
                               " from the logic analyzer report" + annotations + "\n");
    expect_run(sim.zentho({"transactions", "--offset", "6000"}), 0, "\n",
               "# no rows at offset 6000 of " + std::to_string(rows) +
                   " from the logic analyzer report\n");

    // Annotation rows dropped: the matched forms.
    const auto only = sim.zentho({"transactions", "--transactions-only"});
    EXPECT_EQ(lines(only.out), rows - markers + 1);
    EXPECT_EQ(only.out.find("\n\t"), std::string::npos);
    EXPECT_EQ(only.err, "# rows 0-" + std::to_string(rows - markers - 1) + " of " +
                            std::to_string(rows - markers) + " matched (" + std::to_string(rows) +
                            " scanned) from the logic analyzer report" + annotations + "\n");

    // Two filters; the column names in any ASCII case.
    const auto filtered =
        sim.zentho({"transactions", "--filter", "type=Private", "--filter", "RW=wr"});
    EXPECT_EQ(filtered.exit_code, 0);
    const auto shown = lines(filtered.out) - 1;
    ASSERT_GT(shown, 0u);
    std::size_t at = filtered.out.find('\n') + 1;
    for (std::size_t i = 0; i < shown; ++i) {
        const auto end = filtered.out.find('\n', at);
        const auto row = filtered.out.substr(at, end - at);
        EXPECT_NE(row.find("\tPrivate\t"), std::string::npos) << row;
        EXPECT_NE(row.find("\tWr\t"), std::string::npos) << row;
        at = end + 1;
    }
    EXPECT_EQ(filtered.err, "# rows 0-" + std::to_string(shown - 1) + " of " +
                                std::to_string(shown) + " matched (" + std::to_string(rows) +
                                " scanned) from the logic analyzer report" + annotations + "\n");
    const auto none = sim.zentho({"transactions", "--filter", "Type=nothing like this"});
    expect_run(none, 0, whole.substr(0, whole.find('\n') + 1),
               "# no rows matched of " + std::to_string(rows) +
                   " scanned from the logic analyzer report" + annotations + "\n");
    const auto header = whole.substr(0, whole.find('\n'));
    std::string columns = header;
    for (std::size_t tab; (tab = columns.find('\t')) != std::string::npos;)
        columns.replace(tab, 1, ", ");
    expect_run(sim.zentho({"transactions", "--filter", "Adress=0x"}), 1, "",
               "Error: no column named Adress; the report has " + columns + "\n");

    // CSV export without its header; a path without extension; the wrong report.
    const auto csv = folder / "out.csv";
    expect_run(sim.zentho({"export-report", csv.string(), "--no-header", "--source", "la"}), 0, "",
               "# wrote " + std::to_string(rows) + " rows of the logic analyzer report to " +
                   csv.string() + "\n");
    const auto exported = complete_file(csv);
    EXPECT_TRUE(exported.starts_with("=\"")) << exported.substr(0, 40);
    expect_run(sim.zentho({"export-report", (folder / "out").string()}), 1, "",
               "Error: the report path must name a file with an extension, such as .csv\n");
    expect_run(sim.zentho({"export-report", csv.string(), "--source", "exerciser"}), 1, "",
               "Error: command needs the PX page to be open first\n");
    expect_run(sim.zentho({"transactions", "--source", "exerciser"}), 1, "",
               "Error: command needs the PX page to be open first\n");

    // A screenshot, then the pages closed.
    const auto shot = folder / "shot.png";
    expect_run(sim.zentho({"export-image", shot.string()}), 0, "", "");
    EXPECT_TRUE(complete_file(shot).starts_with("\x89PNG\r\n\x1a\n"));
    expect_run(sim.zentho({"export-image", (folder / "shot").string()}), 1, "",
               "Error: the image path must name a file with an extension, such as .png\n");
    expect_run(sim.zentho({"open", example("i3c-basic.json")}), 0, "", "");
    expect_run(sim.zentho({"close"}), 0, "", "");
    EXPECT_EQ(sim.zentho({"transactions"}).exit_code, 0);  // the first page is still open
    expect_run(sim.zentho({"close", "--all"}), 0, "", "");
    expect_run(sim.zentho({"transactions"}), 1, "",
               "Error: command needs the any page to be open first\n");

    EXPECT_EQ(exports.exports(), before);
    fs::remove_all(folder);
}

TEST(CliEndToEnd, CaptureControlAndTheTiedTimeout) {
    Sim sim({"--capture-time", "60000"});
    expect_run(sim.zentho({"open", example("i3c-basic.json")}), 0, "", "");
    const auto idle = sim.zentho({"capture-status"});
    EXPECT_EQ(idle.exit_code, 0);
    EXPECT_EQ(idle.out, "state\t" + sim.raw("*LA:CAPTURE:STATUS?") +
                            "\nready\ttrue\ntriggered\ttrue\nprogress\t100%\n");
    expect_run(sim.zentho({"start-capture"}), 0, "", "");
    expect_run(sim.zentho({"start-capture"}), 1, "",
               "Error: command failed: CaptureAlreadyRunning\n");

    const auto busy = sim.zentho({"wait-capture", "--timeout", "0"});
    EXPECT_EQ(busy.exit_code, 0);
    EXPECT_TRUE(busy.out.starts_with("settled\tfalse\nstate\t")) << busy.out;
    EXPECT_TRUE(busy.out.ends_with("\nwaited\t0.0s\npolls\t1\n")) << busy.out;
    EXPECT_EQ(busy.err, "# still busy after 0s\n");

    // The global --timeout is wait-capture's too, and the later one wins.
    EXPECT_EQ(sim.zentho({"--timeout", "1", "wait-capture"}).err, "# still busy after 1s\n");
    EXPECT_EQ(sim.zentho({"--timeout", "3", "wait-capture", "--timeout", "0"}).err,
              "# still busy after 0s\n");
    // ... and wait-capture's --timeout is every command's: a status poll slower than the global
    // one still finishes.
    sim.raw("SIM:FAULT delay *STB? ms=1500 count=1");
    EXPECT_EQ(sim.zentho({"--timeout", "1", "wait-capture", "--timeout", "2"}).exit_code, 0);
    sim.raw("SIM:FAULT delay *IDN? ms=1500 count=1");
    expect_run(sim.zentho({"--timeout", "1", "idn"}), 1, "",
               "Error: command did not finish within 1s\n");

    const auto running = sim.zentho({"capture-status"});
    EXPECT_TRUE(running.out.find("\nready\tfalse\n") != std::string::npos) << running.out;
    const auto progress = running.out.substr(running.out.find("progress\t") + 9);
    EXPECT_TRUE(progress.ends_with("%\n")) << progress;
    EXPECT_EQ(progress.find('e'), std::string::npos);

    expect_run(sim.zentho({"stop-capture"}), 0, "", "");
    const auto settled = sim.zentho({"wait-capture"});
    EXPECT_EQ(settled.exit_code, 0);
    EXPECT_TRUE(settled.out.starts_with("settled\ttrue\nstate\t")) << settled.out;
    EXPECT_EQ(settled.err, "");
    expect_run(sim.zentho({"stop-capture"}), 1, "", "Error: command failed: CaptureNotRunning\n");
    const auto after = sim.zentho({"transactions"});
    EXPECT_NE(after.out.find("** Capture Stopped"), std::string::npos);
}

TEST(CliEndToEnd, ExerciserReportPagesByRange) {
    Sim sim({"--app-type", "zj"});
    expect_run(sim.zentho({"--app-type", "zj", "open", example("exerciser-1200.json")}), 0, "", "");
    const auto page =
        sim.zentho({"--app-type", "zj", "transactions", "--offset", "1000", "--limit", "500"});
    EXPECT_EQ(page.exit_code, 0);
    EXPECT_EQ(lines(page.out), 201u);
    EXPECT_TRUE(page.out.starts_with("Index\t")) << page.out.substr(0, 80);
    EXPECT_NE(page.out.find("\n1000\t"), std::string::npos);
    EXPECT_TRUE(page.err.starts_with("# rows 1000-1199 of 1200 from the exerciser report"))
        << page.err;

    // A range the application ends early is marked by the rows asked for, with where to read on;
    // the summary stays the last line.
    expect_run(sim.zentho({"--app-type", "zj", "raw", "SIM:FAULT export-dies rows=50"}), 0, "", "");
    const auto cut =
        sim.zentho({"--app-type", "zj", "transactions", "--offset", "1000", "--limit", "200"});
    EXPECT_EQ(cut.exit_code, 0) << cut.err;
    EXPECT_EQ(lines(cut.out), 51u);
    EXPECT_EQ(cut.err,
              "# the application wrote 50 of the 200 rows asked for; read on with --offset 1050\n"
              "# rows 1000-1049 of 1200 from the exerciser report\n");
    expect_run(sim.zentho({"--app-type", "zj", "export-report", "x.csv", "--seconds"}), 1, "",
               "Error: export_report is not available over Zentho: the Exerciser report has no "
               "layout flags; *PX:REPORT:SAVE accepts only -SAVEALL, -SAVESPLIT, -SAVERANGE, "
               "-ADVRPT and -SPLITDUR\n");
    expect_run(sim.zentho({"--app-type", "zj", "transactions", "--source", "la"}), 1, "",
               "Error: command needs the LA page to be open first\n");
}

TEST(CliEndToEnd, ExportsThatNeverComplete) {
    const ExportFolder exports("never-complete");
    const auto before = exports.exports();
    {
        Sim sim({}, exports.env);
        expect_run(sim.zentho({"open", example("i3c-basic.json")}), 0, "", "");
        // Never there; and one still being written, slowly or with a pause, when time is up.
        for (const char* fault : {"SIM:FAULT export-missing", "SIM:FAULT export-slow ms=60000",
                                  "SIM:FAULT export-pause ms=60000 rows=3"}) {
            SCOPED_TRACE(fault);
            sim.raw(fault);
            expect_run(sim.zentho({"--timeout", "1", "transactions"}), 1, "",
                       "Error: could not make sense of an export file the application never "
                       "finished writing\n");
            sim.raw("SIM:CLEAR");
        }
    }
    EXPECT_EQ(exports.settled(before), before);
}

// The whole 200,000-row decode export, whose writer stops for a while, writes slowly, keeps
// going past the announced rows, or dies: the count is right, or the answer says it is short.
TEST(CliEndToEnd, ExportsWithAWriterThatPausesSlowsOrDies) {
    Sim sim;
    expect_run(sim.zentho({"open", example("i3c-200k.json")}), 0, "", "");
    const std::string complete =
        "# rows 0-0 of 120025 matched (200000 scanned) from the logic analyzer report, 1 "
        "annotation rows\n";
    for (const char* fault : {"", "SIM:FAULT export-pause ms=400", "SIM:FAULT export-slow ms=1500",
                              "SIM:FAULT export-growing"}) {
        SCOPED_TRACE(fault);
        if (*fault) sim.raw(fault);
        const auto page = sim.zentho({"transactions", "--filter", "Type=Private", "--limit", "1"});
        EXPECT_EQ(page.exit_code, 0);
        EXPECT_EQ(lines(page.out), 2u);
        EXPECT_EQ(page.err, complete);
        sim.raw("SIM:CLEAR");
    }
    sim.raw("SIM:FAULT export-dies rows=150000");
    const auto page = sim.zentho({"transactions", "--filter", "Type=Private", "--limit", "1"});
    EXPECT_EQ(page.exit_code, 0);
    // The note comes before the summary, which stays the last line.
    EXPECT_TRUE(page.err.starts_with(
        "# the export held 150000 of the 200000 rows the application announced; read on with "
        "--offset 1\n# rows 0-0 of "))
        << page.err;
}

// A query cancelled while the application still writes its export leaves the application as it
// found it: the next query first waits until that export is written, as an application busy
// writing refuses another (export-busy), and the cancelled export is removed. Over the adapter
// itself, so the cancel lands while the export is being written.
TEST(CliEndToEnd, AQueryAfterACancelledOneWaitsForItsExport) {
    Sim sim({"--fault", "export-busy count=always"});
    expect_run(sim.zentho({"open", example("i3c-200k.json")}), 0, "", "");
    sim.raw("SIM:FAULT export-slow ms=1500");
    const test::ScopedEnv endpoint("ZENTHO_SIM_ENDPOINT", sim.endpoint());
    auto library = DynVisa::load(kLibrary);
    ASSERT_TRUE(library) << library.error().message();
    auto session =
        Session::open_with(std::make_unique<DynVisa>(*library), std::make_unique<SystemClock>(), 0,
                           SessionConfig::standard(std::chrono::seconds(30)));
    ASSERT_TRUE(session) << session.error().message();
    ZenthoAdapter adapter(std::move(*session));
    const std::string own = "zentho-page-" + std::to_string(platform::process_id()) + "-";
    // Wine gives process ids again, so an earlier process's leftovers may carry ours.
    const auto before = temporary_exports(std::nullopt, own);

    bool writing = false;  // the export holds some of its rows: the wait is stopped then
    const WaitControl control{
        .stop_requested = [&] { return writing; },
        .on_progress =
            [&](const WaitProgress& progress) { writing = progress.percent.value_or(0) > 0; }};
    TransactionQuery first_row;
    first_row.limit = 1;
    const auto cancelled = adapter.query_transactions(first_row, control);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is<Error::Cancelled>()) << cancelled.error().message();
    EXPECT_EQ(temporary_exports(std::nullopt, own).size(),
              before.size() + 1);  // kept while written

    const auto page = adapter.query_transactions(first_row);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->rows.size(), 1u);
    EXPECT_EQ(page->total_rows, 200000u);
    EXPECT_FALSE(page->short_export);
    EXPECT_EQ(temporary_exports_settled(before, std::nullopt, own), before);

    // Stopped before its export is asked for, a query asks for none: none is kept to wait for.
    const auto early = adapter.query_transactions(
        first_row, WaitControl{.stop_requested = [] { return true; }, .on_progress = {}});
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().is<Error::Cancelled>()) << early.error().message();
    EXPECT_EQ(temporary_exports(std::nullopt, own), before);
}

#ifndef _WIN32
// Someone else holds the name of the private folder for temporary exports (a link, another
// user's folder): queries still work, through a folder of the process's own that goes with it.
TEST(CliEndToEnd, AFolderNameTakenByOthersDoesNotBlockQueries) {
    const auto runtime = scratch("runtime");
    const auto taken = runtime / ("zentho-" + std::to_string(geteuid()));
    std::vector<std::function<void()>> plants{
        [&] { fs::create_directory_symlink(runtime / "elsewhere", taken); }};
    if (geteuid() == 0)
        plants.push_back([&] {
            fs::create_directory(taken);
            ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);
        });
    for (const auto& plant : plants) {
        fs::remove_all(taken);
        fs::create_directories(runtime / "elsewhere");
        plant();
        Sim sim({}, {{"XDG_RUNTIME_DIR", runtime.string()}});
        expect_run(sim.zentho({"open", example("i3c-basic.json")}), 0, "", "");
        const auto page = sim.zentho({"transactions", "--limit", "1"});
        EXPECT_EQ(page.exit_code, 0) << page.err;
        EXPECT_EQ(lines(page.out), 2u);
        EXPECT_TRUE(fs::is_empty(runtime / "elsewhere"));
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(runtime))
            left.insert(entry.path().filename().string());
        // Nothing of ours is left beside the taken name: the fresh folder went with the process.
        EXPECT_EQ(left, (std::set<std::string>{"elsewhere", taken.filename().string()}));
    }
    fs::remove_all(runtime);
}
#endif

// A query_transactions call, after the handshake, as zentho-mcp's whole input.
std::string mcp_query(std::string_view arguments) {
    return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
           R"("2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
           "\n"
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
           "\n"
           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
           R"("query_transactions","arguments":)" +
           std::string(arguments) + "}}\n";
}

// Over MCP, a page from an export whose writer died says so in the result, with where to read
// on, in structuredContent and so in the one text item; a complete page does not.
TEST(CliEndToEnd, McpMarksAShortExport) {
    Sim sim;
    expect_run(sim.zentho({"open", example("i3c-basic.json")}), 0, "", "");
    const auto rows = sim.raw("*LA:DECODEREPORT:ROWCOUNT?");
    const auto complete = sim.mcp({}, mcp_query(R"({"limit":1})"));
    EXPECT_EQ(complete.exit_code, 0) << complete.err;
    EXPECT_NE(complete.out.find(R"("isError":false)"), std::string::npos) << complete.out;
    EXPECT_EQ(complete.out.find("short_export"), std::string::npos) << complete.out;

    sim.raw("SIM:FAULT export-dies rows=5");
    const auto cut = sim.mcp({}, mcp_query(R"({"limit":1})"));
    EXPECT_EQ(cut.exit_code, 0) << cut.err;
    EXPECT_NE(cut.out.find(R"("isError":false)"), std::string::npos) << cut.out;
    const std::string mark =
        R"("short_export":{"next_offset":1,"note":"the export held 5 of the )" + rows +
        R"( rows the application announced; its writer stopped before the end, so this page )"
        R"(covers only part of the report: read on from offset 1","rows_announced":)" +
        rows + R"(,"rows_held":5})";
    EXPECT_NE(cut.out.find(mark), std::string::npos) << cut.out;
    // One text item, the result's own JSON.
    EXPECT_EQ(cut.out.find(R"("type":"text"},{)"), std::string::npos) << cut.out;
    EXPECT_NE(cut.out.find(R"(\"short_export\":{\"next_offset\":1,)"), std::string::npos)
        << cut.out;
}

// The scan limit is the user's to raise, in both programs. A report one row above the default
// is refused, and 0 reads it. A limit one row below a small report refuses each kind of whole
// read (the same path as 200,000 against 200,001, cheaply); a limit at its rows, or 0, reads it
// as the default does. An unfiltered Exerciser page is not a whole read.
TEST(CliEndToEnd, TheScanLimitIsTheUsersToRaise) {
    const auto folder = scratch("scan-limit");
    const auto beyond = folder / "i3c-200001.json";
    std::ofstream(beyond, std::ios::binary)
        << R"({"format":"zentho-sim-capture","version":1,"page":"LA",)"
           R"("generator":{"seed":7,"rows":200001}})";
    const auto refused = [](std::uint64_t rows, std::uint64_t limit) {
        return "the report holds " + std::to_string(rows) + " rows, more than the " +
               std::to_string(limit) + " that can be read in one go";
    };
    const std::string private_rows = R"({"filters":[{"column":"Type","contains":"Private"}]})";
    Sim sim;

    expect_run(sim.zentho({"open", example("i3c-basic.json")}), 0, "", "");
    const auto rows = std::stoull(sim.raw("*LA:DECODEREPORT:ROWCOUNT?"));
    const std::string below = std::to_string(rows - 1);
    const std::vector<std::vector<std::string>> reads{
        {"transactions", "--filter", "Type=Private"},
        {"transactions", "--transactions-only"},
        {"transactions"},
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.back());
        const auto by_default = sim.zentho(read);
        ASSERT_EQ(by_default.exit_code, 0) << by_default.err;
        auto before = read;
        before.insert(before.begin(), {"--max-scan-rows", below});
        expect_run(sim.zentho(before), 1, "",
                   "Error: " + refused(rows, rows - 1) + "; narrow the capture\n");
        for (const auto& limit : {std::to_string(rows), std::string("0")}) {
            auto after = read;
            after.push_back("--max-scan-rows=" + limit);
            expect_run(sim.zentho(after), 0, by_default.out, by_default.err);
        }
    }
    const auto mcp_refused = sim.mcp({"--max-scan-rows", below}, mcp_query(private_rows));
    EXPECT_NE(mcp_refused.out.find(R"("kind":"report_too_large_to_scan","reason":")" +
                                   refused(rows, rows - 1)),
              std::string::npos)
        << mcp_refused.out;
    for (const char* limit : {"0", "10000000"}) {
        const auto read = sim.mcp({"--max-scan-rows", limit}, mcp_query(private_rows));
        EXPECT_NE(read.out.find(R"("isError":false)"), std::string::npos) << read.out;
        EXPECT_NE(read.out.find(R"("total_rows":)" + std::to_string(rows) + ","), std::string::npos)
            << read.out;
    }

    expect_run(sim.zentho({"open", test::native_path(beyond.string())}), 0, "", "");
    const std::string too_many = refused(200001, 200000);
    expect_run(sim.zentho({"transactions", "--filter", "Type=Private", "--limit", "1"}), 1, "",
               "Error: " + too_many + "; narrow the capture\n");
    expect_run(sim.zentho({"transactions", "--limit", "1"}), 1, "",
               "Error: " + too_many + "; narrow the capture\n");
    const auto mcp_default = sim.mcp({}, mcp_query(private_rows));
    EXPECT_NE(mcp_default.out.find(R"("reason":")" + too_many), std::string::npos)
        << mcp_default.out;
    const auto unlimited = sim.zentho(
        {"--max-scan-rows", "0", "transactions", "--filter", "Type=Private", "--limit", "1"});
    EXPECT_EQ(unlimited.exit_code, 0) << unlimited.err;
    EXPECT_EQ(lines(unlimited.out), 2u);
    EXPECT_TRUE(unlimited.err.starts_with("# rows 0-0 of ")) << unlimited.err;
    EXPECT_NE(unlimited.err.find(" matched (200001 scanned)"), std::string::npos) << unlimited.err;
    fs::remove_all(folder);

    Sim exerciser({"--app-type", "zj"});
    expect_run(exerciser.zentho({"--app-type", "zj", "open", example("exerciser-1200.json")}), 0,
               "", "");
    const auto page = exerciser.zentho({"--app-type", "zj", "--max-scan-rows", "1", "transactions",
                                        "--offset", "5", "--limit", "2"});
    EXPECT_EQ(page.exit_code, 0) << page.err;
    EXPECT_EQ(page.err, "# rows 5-6 of 1200 from the exerciser report\n");
    EXPECT_EQ(exerciser
                  .zentho({"--app-type", "zj", "--max-scan-rows", "1", "transactions",
                           "--transactions-only"})
                  .exit_code,
              1);
}

// An export that starts with a byte-order mark, as Windows programs often write: the first
// column is found by its name, and annotation rows are told apart by it.
TEST(CliEndToEnd, AByteOrderMarkIsNotPartOfAColumnName) {
    Sim sim;
    expect_run(sim.zentho({"open", example("i3c-basic.json")}), 0, "", "");
    const auto plain =
        sim.zentho({"transactions", "--filter", "Timestamp(ps)=-", "--transactions-only"});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    sim.raw("SIM:FAULT export-bom");
    const auto marked =
        sim.zentho({"transactions", "--filter", "Timestamp(ps)=-", "--transactions-only"});
    EXPECT_EQ(marked.exit_code, 0) << marked.err;
    EXPECT_EQ(marked.out, plain.out);
    EXPECT_EQ(marked.err, plain.err);
    EXPECT_TRUE(marked.out.starts_with("Timestamp")) << marked.out;
}

// Filters compare full Unicode lower case, in which any sigma finds any other: a final sigma finds
// the capital at a word's end and elsewhere.
TEST(CliEndToEnd, FiltersMatchUnicodeLowerCase) {
    const auto folder = scratch("lower-case");
    const auto capture = folder / "greek.json";
    std::ofstream(capture, std::ios::binary)
        << R"({"format":"zentho-sim-capture","version":1,)"
           R"("page":"LA","transactions":[)"
           R"({"time_ps":1,"type":"Private","data":"ΣΊΣΥΦΟΣ"},)"
           R"({"time_ps":2,"type":"Private","data":"ΣΟΦΙΑ"}]})";
    Sim sim;
    expect_run(sim.zentho({"open", test::native_path(capture.string())}), 0, "", "");
    const struct {
        std::string needle;
        std::size_t rows;
        std::string first_row;
    } cases[] = {{"ς", 2, "1"}, {"ος", 1, "1"}, {"σί", 1, "1"}, {"σο", 1, "2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.needle);
        const auto page = sim.zentho({"transactions", "--filter", "Data=" + c.needle});
        EXPECT_EQ(page.exit_code, 0) << page.err;
        ASSERT_EQ(lines(page.out), c.rows + 1) << page.out;
        EXPECT_TRUE(page.out.substr(page.out.find('\n') + 1).starts_with(c.first_row + "\t"))
            << page.out;
    }
    fs::remove_all(folder);
}

// The structuredContent of the answer to request 1 in zentho-mcp's output.
nlohmann::json answer_to_call(const std::string& out) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto message = nlohmann::json::parse(line, nullptr, false);
        if (message.is_object() && message.value("id", -1) == 1)
            return message["result"]["structuredContent"];
    }
    ADD_FAILURE() << "no answer to the call in: " << out;
    return {};
}

// The rows of a page as expected, or where they first differ.
void expect_rows(const nlohmann::json& rows,
                 const std::vector<std::vector<std::string>>& expected) {
    const auto got = rows.get<std::vector<std::vector<std::string>>>();
    std::size_t same = 0;
    while (same < got.size() && same < expected.size() && got[same] == expected[same]) ++same;
    EXPECT_TRUE(same == got.size() && same == expected.size())
        << got.size() << " rows, " << expected.size() << " expected; they differ from row " << same
        << (same < got.size() ? ", which is " + nlohmann::json(got[same]).dump() : "")
        << (same < expected.size() ? ", expected " + nlohmann::json(expected[same]).dump() : "");
}

// Captures whose fields hold quotes, =", ", commas, line feeds, CR LF and text beyond ASCII, read
// through the whole path (the simulator writes the export, quickly or slowly, its rows ending in
// their last quote or in a trailing comma, and zentho-mcp pages it): every page is the
// line-by-line reading of the export the simulator wrote, complete, and never marked short.
TEST(CliEndToEnd, PagesAreTheLineReadingWhateverTheFieldsHold) {
    const std::vector<std::string> pieces{"a",   "Z",   " ",    "\xc3\xa9", "\xe6\x97\xa5", "\"",
                                          "=\"", "\",", ",=\"", ",",        "\n",           "\r\n"};
    const auto folder = scratch("differential");
    Sim sim;
    // Most of these exports hold unreadable lines, so where the platform cannot tell that the
    // writer is done (Linux, Wine) each page costs the two quiet seconds.
#ifdef _WIN32
    constexpr int kSeeds = 4;  // and each process start a second under Wine
#else
    constexpr int kSeeds = 8;
#endif
    for (int seed = 0; seed < kSeeds; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(static_cast<std::uint32_t>(seed));
        const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        const auto field = [&] {
            std::string text = pick(2) == 0 ? "x" : "";
            for (std::size_t n = pick(3) == 0 ? pick(10) : 0; n > 0; --n)
                text += pieces[pick(pieces.size())];
            return text;
        };
        // The capture, and the export the simulator writes of it: seeds 2, 3, 6 and 7 end each
        // row in a comma, so each shape meets both writing speeds.
        const bool row_comma = seed / 2 % 2 == 1;
        sim::ExportLayout layout{{sim::report_columns(sim::PageKind::La).begin(),
                                  sim::report_columns(sim::PageKind::La).end()}};
        layout.row_comma = row_comma;
        std::string written;
        sim::append_header(written, layout, sim::ExportFormat::Csv);
        nlohmann::json transactions = nlohmann::json::array();
        constexpr std::size_t kRows = 300;
        for (std::size_t i = 0; i < kRows; ++i) {
            const sim::Row row{.time_ps = static_cast<std::int64_t>(i) * 1000,
                               .type = field(),
                               .address = "0x08",
                               .rw = "Wr",
                               .data = field(),
                               .ack = field()};
            sim::append_row(written, row, i, layout, sim::ExportFormat::Csv);
            transactions.push_back({{"time_ps", row.time_ps},
                                    {"type", row.type},
                                    {"address", row.address},
                                    {"rw", row.rw},
                                    {"data", row.data},
                                    {"ack", row.ack}});
        }
        const auto capture = folder / ("capture-" + std::to_string(seed) + ".json");
        std::ofstream(capture, std::ios::binary) << nlohmann::json{
            {"format", "zentho-sim-capture"},
            {"version", 1},
            {"page", "LA"},
            {"transactions", transactions}}.dump();
        expect_run(sim.zentho({"open", test::native_path(capture.string())}), 0, "", "");
        if (row_comma) sim.raw("SIM:FAULT export-row-comma count=always");
        const auto saved = folder / ("export-" + std::to_string(seed) + ".csv");
        sim.raw("*LA:DECODEREPORT:SAVE \"" + test::native_path(saved.string()) + "\"");
        ASSERT_EQ(complete_file(saved), written) << "the simulator writes another export";
        // Half of them written slowly, so that the count meets the file as it grows.
        if (seed % 2 == 1) sim.raw("SIM:FAULT export-slow ms=300");

        const std::size_t body = read_header(written).body;
        const test::PlainRows plain = test::plain_rows(written, body, kRows);
        std::vector<std::vector<std::string>> with_a;  // the rows whose Data holds "a"
        for (const auto& row : plain.rows)
            if (row.size() > 4 && to_lower(row[4]).find('a') != std::string::npos)
                with_a.push_back(row);

        const auto whole = sim.mcp({}, mcp_query(R"({"limit":500})"));
        ASSERT_EQ(whole.exit_code, 0) << whole.err;
        const auto page = answer_to_call(whole.out);
        expect_rows(page["rows"], plain.rows);
        EXPECT_EQ(page["unreadable_rows"], plain.unreadable);
        EXPECT_EQ(page["total_matched"], kRows);
        EXPECT_FALSE(page.contains("short_export")) << page.dump();

        if (seed % 2 == 1) sim.raw("SIM:FAULT export-slow ms=300");
        const auto filtered =
            sim.mcp({}, mcp_query(R"({"filters":[{"column":"Data","contains":"A"}]})"));
        ASSERT_EQ(filtered.exit_code, 0) << filtered.err;
        const auto matched = answer_to_call(filtered.out);
        expect_rows(matched["rows"], with_a);
        EXPECT_EQ(matched["total_matched"], with_a.size());
        EXPECT_FALSE(matched.contains("short_export")) << matched.dump();
        sim.raw("SIM:CLEAR");
        expect_run(sim.zentho({"close"}), 0, "", "");
    }
    fs::remove_all(folder);
}

// zentho-mcp whose input ends while a query still waits on an export that will not finish in
// time gives up on the call after its drain, and leaves no temporary export behind.
TEST(CliEndToEnd, McpLeavesNoExportBehindWhenItsInputEnds) {
    const ExportFolder exports("input-ends");
    const auto before = exports.exports();
    {
        Sim sim({}, exports.env);
        expect_run(sim.zentho({"open", example("i3c-200k.json")}), 0, "", "");
        sim.raw("SIM:FAULT export-slow ms=60000");
        const auto run = sim.mcp({"--timeout", "60"}, mcp_query(R"({"limit":1})"));
        EXPECT_EQ(run.out.find(R"("id":1)"), std::string::npos) << run.out;  // never answered
        ASSERT_TRUE(fs::is_directory(exports.folder));  // the export was made there
    }  // the simulator stops, closing the file it was writing
    EXPECT_EQ(exports.settled(before), before);
}

}  // namespace
}  // namespace zentho
