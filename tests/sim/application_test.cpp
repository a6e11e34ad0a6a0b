// The simulated application driven through its client-facing calls, with time moved by hand:
// pages, captures and their phases, reports and exports, replies, and faults.
#include "src/application.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

namespace zentho::sim {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class ManualClock final : public Clock {
  public:
    Duration now() const override { return Duration(nanoseconds_.load()); }
    void advance(Duration by) { nanoseconds_ += by.count(); }

  private:
    std::atomic<std::int64_t> nanoseconds_{1'000'000'000};
};

// What one command came to, as a client sees it.
struct Ran {
    std::int32_t written = 0;  // the status of the write; 0 accepted
    std::int32_t state = 0;    // the last command result
    std::int32_t code = 0;
    std::string reply;
    Duration took{};  // time on the application's clock until it finished

    bool ok() const { return written == 0 && (state == 0 || state == 1); }
};

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path example(std::string_view name) {
    return fs::path(SIM_EXAMPLES) / name;
}

std::string load(std::string_view name) {
    return "*FILE:LOAD \"" + example(name).generic_string() + "\"";
}

class ApplicationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("zentho-sim-unit-" + std::to_string(platform::process_id()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        start({});
    }

    void TearDown() override {
        app_.reset();
        writer_.finish();
        fs::remove_all(folder_);
    }

    void start(Settings settings) {
        app_.reset();
        auto type = settings.type.number;
        settings.capture_time = milliseconds(1000);
        app_ = std::make_unique<Application>(
            std::move(settings), clock_, writer_,
            [this](std::string_view line) { log_.emplace_back(line); });
        client_ = *app_->connect(type);
    }

    // Sends a command and moves time on in small steps until it ends; loads and exports run on
    // threads of their own, so real time passes too, at least `pause` a step.
    Ran run(std::string_view command, Duration step = milliseconds(1),
            std::chrono::microseconds pause = std::chrono::microseconds(50)) {
        Ran ran;
        ran.written = app_->write(client_, command).status;
        if (ran.written != 0) return ran;
        auto started = clock_.now();
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            auto state = app_->result(client_);
            ran.state = state.state;
            ran.code = state.code;
            if (ran.state != 3) break;
            clock_.advance(step);
            std::this_thread::sleep_for(pause);
        }
        ran.took = clock_.now() - started;
        if (ran.state == 1) ran.reply = app_->read(client_, 1 << 24).reply;
        return ran;
    }

    std::string reply(std::string_view command) {
        auto ran = run(command);
        EXPECT_EQ(ran.state, 1) << command << " failed with " << ran.code;
        return ran.reply;
    }

    std::int32_t failure(std::string_view command) {
        auto ran = run(command);
        EXPECT_EQ(ran.state, 2) << command;
        return ran.code;
    }

    void expect_done(std::string_view command) {
        auto ran = run(command);
        EXPECT_TRUE(ran.ok() && ran.state == 0) << command << ": written " << ran.written
                                                << ", state " << ran.state << ", code " << ran.code;
    }

    fs::path out(std::string_view name) const { return folder_ / name; }

    // Exports a report and waits until the file is written.
    std::string exported(std::string_view command_head, std::string_view name,
                         std::string_view options = {}) {
        std::string command = std::string(command_head) + " \"" + out(name).generic_string() + "\"";
        if (!options.empty()) command.append(" ").append(options);
        expect_done(command);
        writer_.finish();
        return file_text(out(name));
    }

    ManualClock clock_;
    ExportWriter writer_;
    std::vector<std::string> log_;
    std::unique_ptr<Application> app_;
    std::uint64_t client_ = 0;
    fs::path folder_;
};

constexpr std::int32_t code(Code c) {
    return code_number(c);
}

TEST_F(ApplicationTest, AnswersIdentityAndStatusWithNoPageOpen) {
    EXPECT_EQ(reply("*IDN?"),
              std::string("Orlex,Orlex_RQ5K,SIM000-0001,") + ZENTHO_SIM_VERSION + " (zentho-sim)");
    EXPECT_EQ(reply("*STB?"), "1");
    expect_done("*FILE:CLOSE -ALL");
    for (std::string_view command :
         {"*LA:CAPTURE:START", "*LA:CAPTURE:STOP", "*LA:CAPTURE:STATUS?", "*LA:CAPTURE:TRIGGERED?",
          "*LA:CAPTURE:PROGRESS?", "*LA:DECODEREPORT:ROWCOUNT?", "*LA:DECODEREPORT:COLUMNCOUNT?",
          "*LA:DECODEREPORT:SAVE \"x.csv\"", "*PX:REPORT:ROWCOUNT?", "*PX:REPORT:COLUMNCOUNT?",
          "*PX:REPORT:SAVE \"x.csv\" -SAVEALL", "*FILE:SAVEIMAGE \"x.png\" -WAVEAREA",
          "*FILE:CLOSE -CURRENT"}) {
        EXPECT_EQ(failure(command), code(Code::SubWndInvalid)) << command;
    }
}

TEST_F(ApplicationTest, EachApplicationTypeNamesItsModel) {
    for (const auto& type : app_types()) {
        Settings settings;
        settings.type = type;
        start(settings);
        auto identity = reply("*IDN?");
        EXPECT_EQ(identity.substr(6, type.model.size() + 1), std::string(type.model) + ",")
            << identity;
        EXPECT_EQ(app_->connect(type.number == 0 ? 1 : 0).error(),
                  code(Code::ApplicationNotStarted));
    }
}

TEST_F(ApplicationTest, CommandsAddressThePageInFrontByItsKind) {
    expect_done(load("i3c-basic.json"));
    EXPECT_EQ(reply("*LA:DECODEREPORT:ROWCOUNT?"), "10");
    EXPECT_EQ(reply("*LA:DECODEREPORT:COLUMNCOUNT?"), "6");
    for (std::string_view command : {"*PX:REPORT:ROWCOUNT?", "*PX:REPORT:COLUMNCOUNT?",
                                     "*PX:REPORT:SAVE \"x.csv\" -SAVEALL"}) {
        EXPECT_EQ(failure(command), code(Code::PxSubWndInvalid)) << command;
    }
    expect_done(load("exerciser-1200.json"));
    EXPECT_EQ(reply("*PX:REPORT:ROWCOUNT?"), "1200");
    EXPECT_EQ(reply("*PX:REPORT:COLUMNCOUNT?"), "7");
    for (std::string_view command : {"*LA:DECODEREPORT:ROWCOUNT?", "*LA:CAPTURE:START",
                                     "*LA:CAPTURE:STATUS?", "*LA:DECODEREPORT:SAVE \"x.csv\""}) {
        EXPECT_EQ(failure(command), code(Code::LaSubWndInvalid)) << command;
    }
    expect_done("*FILE:CLOSE -CURRENT");
    EXPECT_EQ(reply("*LA:DECODEREPORT:ROWCOUNT?"), "10");
}

TEST_F(ApplicationTest, HoldsEightPagesAtMost) {
    for (int i = 0; i < 8; ++i) expect_done(load("exerciser-small.json"));
    EXPECT_EQ(failure(load("exerciser-small.json")), code(Code::SubWndCntExceed));
    expect_done("*FILE:CLOSE -CURRENT");
    expect_done(load("i3c-basic.json"));
    EXPECT_EQ(failure(load("i3c-basic.json")), code(Code::SubWndCntExceed));
    expect_done("*FILE:CLOSE -ALL");
    EXPECT_EQ(failure("*FILE:CLOSE -CURRENT"), code(Code::SubWndInvalid));
}

TEST_F(ApplicationTest, RefusesCaptureFilesItCannotOpen) {
    std::ofstream(out("broken.json")) << "{\"format\": \"zentho-sim-capture\"";
    EXPECT_EQ(failure("*FILE:LOAD \"" + out("missing.json").generic_string() + "\""),
              code(Code::InputFileDirInvalid));
    EXPECT_EQ(failure("*FILE:LOAD \"" + out("broken.json").generic_string() + "\""),
              code(Code::InputFileDirInvalid));
    EXPECT_NE(log_.back().find("[not valid JSON]"), std::string::npos) << log_.back();

    Settings analyzer_only;
    analyzer_only.type = *find_app_type("dwn");
    start(analyzer_only);
    EXPECT_EQ(failure(load("exerciser-small.json")), code(Code::NotSupported));
    expect_done(load("i3c-basic.json"));
}

// The application's time to open a capture, 5 ms and 200 ns a row: generated rows are not made
// at opening, but the page still takes the time its rows would. Reading the file takes real
// time, which passes on this clock too while the test waits, so the clock goes no faster than
// real time here.
TEST_F(ApplicationTest, OpeningTakesLongerForALargerCapture) {
    std::ofstream(out("large.json"))
        << R"({"format": "zentho-sim-capture", "version": 1, "page": "LA", )"
        << R"("generator": {"rows": 2000000}})";
    auto small = run(load("exerciser-small.json"), milliseconds(1), milliseconds(1));
    auto large = run("*FILE:LOAD \"" + out("large.json").generic_string() + "\"", milliseconds(1),
                     milliseconds(1));
    ASSERT_TRUE(small.ok() && large.ok());
    EXPECT_GE(small.took, milliseconds(5));
    EXPECT_GE(large.took, milliseconds(405));
    EXPECT_GT(large.took, small.took + milliseconds(300));
}

TEST_F(ApplicationTest, CaptureMovesThroughItsPhasesAndAddsWhatItRecorded) {
    expect_done(load("i3c-basic.json"));
    EXPECT_EQ(reply("*LA:CAPTURE:STATUS?"), "Analysis Finished");
    EXPECT_EQ(reply("*LA:CAPTURE:PROGRESS?"), "100%");

    expect_done("*LA:CAPTURE:START");
    EXPECT_EQ(reply("*LA:CAPTURE:STATUS?"), "Wait For Trigger");
    EXPECT_EQ(reply("*LA:CAPTURE:TRIGGERED?"), "0");
    EXPECT_EQ(reply("*LA:CAPTURE:PROGRESS?"), "0%");
    EXPECT_EQ(reply("*STB?"), "0");
    EXPECT_EQ(failure("*LA:CAPTURE:START"), code(Code::CaptureAlreadyRunning));
    EXPECT_EQ(failure("*LA:DECODEREPORT:ROWCOUNT?"), code(Code::SwBusy));
    EXPECT_EQ(failure("*LA:DECODEREPORT:COLUMNCOUNT?"), code(Code::SwBusy));
    EXPECT_EQ(failure("*LA:DECODEREPORT:SAVE \"x.csv\""), code(Code::DecodeExportNotReady));
    EXPECT_EQ(failure("*FILE:SAVEIMAGE \"x.png\" -WAVEAREA"), code(Code::WaveformNotReady));

    clock_.advance(milliseconds(200));
    EXPECT_EQ(reply("*LA:CAPTURE:STATUS?"), "Capturing");
    EXPECT_EQ(reply("*LA:CAPTURE:TRIGGERED?"), "1");
    clock_.advance(milliseconds(100));
    auto progress = reply("*LA:CAPTURE:PROGRESS?");
    EXPECT_TRUE(progress.ends_with("%")) << progress;
    EXPECT_GT(std::stod(progress), 0.0);

    expect_done("*LA:CAPTURE:STOP");
    EXPECT_EQ(reply("*LA:CAPTURE:STATUS?"), "Analyzing");
    EXPECT_EQ(reply("*LA:CAPTURE:PROGRESS?"), progress);
    EXPECT_EQ(failure("*LA:CAPTURE:STOP"), code(Code::CaptureNotRunning));
    EXPECT_EQ(failure("*LA:DECODEREPORT:ROWCOUNT?"), code(Code::SwBusy));

    clock_.advance(milliseconds(300));
    EXPECT_EQ(reply("*LA:CAPTURE:STATUS?"), "Analysis Finished");
    EXPECT_EQ(reply("*STB?"), "1");
    EXPECT_EQ(reply("*LA:CAPTURE:TRIGGERED?"), "1");
    EXPECT_EQ(reply("*LA:DECODEREPORT:ROWCOUNT?"), std::to_string(10 + 16 + 1));
    auto csv = exported("*LA:DECODEREPORT:SAVE", "after.csv");
    EXPECT_TRUE(csv.ends_with("=\"\",=\"** Capture Stopped\",=\"\",=\"\",=\"\",=\"\"\r\n")) << csv;
    EXPECT_EQ(failure("*LA:CAPTURE:STOP"), code(Code::CaptureNotRunning));
}

TEST_F(ApplicationTest, ProgressRisesWithTheBufferAndACaptureEndsWhenItIsFull) {
    expect_done(load("i3c-basic.json"));
    expect_done("*LA:CAPTURE:START");
    clock_.advance(milliseconds(200 + 455));
    // The commands themselves took a few steps of a millisecond.
    auto progress = std::stod(reply("*LA:CAPTURE:PROGRESS?"));
    EXPECT_GE(progress, 45.5);
    EXPECT_LE(progress, 47.0);
    clock_.advance(milliseconds(600));
    EXPECT_EQ(reply("*LA:CAPTURE:STATUS?"), "Analyzing");
    EXPECT_EQ(reply("*LA:CAPTURE:PROGRESS?"), "100%");
    clock_.advance(milliseconds(300));
    EXPECT_EQ(reply("*STB?"), "1");
    EXPECT_EQ(reply("*LA:DECODEREPORT:ROWCOUNT?"), "27");
}

TEST_F(ApplicationTest, CaptureStoppedBeforeItsTriggerRecordsNothing) {
    expect_done(load("i3c-basic.json"));
    expect_done("*LA:CAPTURE:START");
    expect_done("*LA:CAPTURE:STOP");
    clock_.advance(milliseconds(300));
    EXPECT_EQ(reply("*LA:CAPTURE:TRIGGERED?"), "0");
    EXPECT_EQ(reply("*LA:DECODEREPORT:ROWCOUNT?"), "11");
}

TEST_F(ApplicationTest, ExportsTheDecodeReportInEachLayout) {
    expect_done(load("i3c-basic.json"));
    auto csv = exported("*LA:DECODEREPORT:SAVE", "whole.csv");
    EXPECT_TRUE(csv.starts_with(
        "Timestamp(ps),Type,Address,RW,Data,ACK,\r\n"
        "=\"-4200000\",=\"Broadcast CCC\",=\"0x7E\",=\"Wr\",=\"0x07\",=\"ACK\"\r\n"))
        << csv;
    EXPECT_NE(csv.find("\r\n=\"\",=\"** Trigger\",=\"\",=\"\",=\"\",=\"\"\r\n"), std::string::npos);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 11);

    auto bare = exported("*LA:DECODEREPORT:SAVE", "bare.csv", "-NOTS -USESEC -NOHEADER");
    EXPECT_TRUE(bare.starts_with("=\"Broadcast CCC\",=\"0x7E\",=\"Wr\",=\"0x07\",=\"ACK\"\r\n"))
        << bare;
    auto seconds = exported("*LA:DECODEREPORT:SAVE", "seconds.csv", "-USESEC");
    EXPECT_TRUE(
        seconds.starts_with("Timestamp(s),Type,Address,RW,Data,ACK,\r\n=\"-0.000004200000\","))
        << seconds;
    auto text = exported("*LA:DECODEREPORT:SAVE", "whole.txt");
    EXPECT_TRUE(
        text.starts_with("Timestamp(ps)\tType\tAddress\tRW\tData\tACK\r\n"
                         "-4200000\tBroadcast CCC\t0x7E\tWr\t0x07\tACK\r\n"))
        << text;
}

TEST_F(ApplicationTest, ExportsExerciserRowsAndColumnsByRange) {
    expect_done(load("exerciser-small.json"));
    auto all = exported("*PX:REPORT:SAVE", "all.csv", "-SAVEALL");
    EXPECT_TRUE(all.starts_with(
        "Index,Timestamp(ps),Type,Address,RW,Data,ACK,\r\n"
        "=\"0\",=\"1000000\",=\"Broadcast CCC\",=\"0x7E\",=\"Wr\",=\"0x07\",=\"ACK\"\r\n"))
        << all;
    EXPECT_TRUE(all.ends_with("=\"5\",=\"\",=\"** Script End\",=\"\",=\"\",=\"\",=\"\"\r\n"))
        << all;
    EXPECT_EQ(exported("*PX:REPORT:SAVE", "part.csv", "-SAVERANGE 1 2 2 3"),
              "Type,Address,\r\n=\"Private\",=\"0x08\"\r\n=\"Private\",=\"0x08\"\r\n");
    EXPECT_EQ(exported("*PX:REPORT:SAVE", "one.csv", "-SAVERANGE 5 5 0 6"),
              "Index,Timestamp(ps),Type,Address,RW,Data,ACK,\r\n"
              "=\"5\",=\"\",=\"** Script End\",=\"\",=\"\",=\"\",=\"\"\r\n");
    for (std::string_view range : {"6 6 0 6", "0 5 0 7", "3 2 0 1", "0 1 4 3"}) {
        auto command = "*PX:REPORT:SAVE \"" + out("bad.csv").generic_string() + "\" -SAVERANGE " +
                       std::string(range);
        EXPECT_EQ(failure(command), code(Code::RowColIndexInvalid)) << range;
    }
    EXPECT_FALSE(fs::exists(out("bad.csv")));
}

TEST_F(ApplicationTest, ExportsAndPicturesNeedAWritablePath) {
    expect_done(load("i3c-basic.json"));
    auto nowhere = out("no-such-folder").generic_string();
    EXPECT_EQ(failure("*LA:DECODEREPORT:SAVE \"" + nowhere + "/r.csv\""),
              code(Code::FileAccessError));
    EXPECT_EQ(failure("*LA:DECODEREPORT:SAVE \"" + folder_.generic_string() + "\""),
              code(Code::FileAccessError));
    EXPECT_EQ(failure("*FILE:SAVEIMAGE \"" + nowhere + "/s.png\" -WAVEAREA"),
              code(Code::FileAccessError));
    EXPECT_EQ(failure("*FILE:SAVEIMAGE \"" + out("s.gif").generic_string() + "\" -WAVEAREA"),
              code(Code::InputFileDirInvalid));
    EXPECT_FALSE(fs::exists(out("s.gif")));
}

TEST_F(ApplicationTest, PicturesAreRealImagesOfEachFormat) {
    expect_done(load("i3c-ibi-storm.json"));
    struct Case {
        std::string_view name;
        std::string_view magic;
    };
    const Case cases[] = {{"shot.png", "\x89PNG\r\n\x1a\n"},
                          {"shot.BMP", "BM"},
                          {"shot.jpg", "\xFF\xD8\xFF"},
                          {"shot.jpeg", "\xFF\xD8\xFF"}};
    for (const auto& c : cases) {
        expect_done("*FILE:SAVEIMAGE \"" + out(c.name).generic_string() + "\" -WAVEAREA");
        auto bytes = file_text(out(c.name));
        EXPECT_TRUE(bytes.starts_with(c.magic)) << c.name;
        EXPECT_GT(bytes.size(), 1000u) << c.name;
    }
    // The PNG header names the picture's size: 1280 wide, three signal lanes high.
    auto png = file_text(out("shot.png"));
    auto be32 = [&png](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) |
               (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) |
               std::uint32_t(std::uint8_t(png[at + 3]));
    };
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(16), 1280u);
    EXPECT_EQ(be32(20), 48u + 3 * 90 + 72);
}

TEST_F(ApplicationTest, SameCaptureGivesByteIdenticalExports) {
    expect_done(load("i3c-200k.json"));
    auto first = exported("*LA:DECODEREPORT:SAVE", "first.csv");
    expect_done(load("i3c-200k.json"));
    auto second = exported("*LA:DECODEREPORT:SAVE", "second.csv");
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 200'001);
    EXPECT_TRUE(first == second);
    // The generator's arithmetic is the same on every platform: a fingerprint of the export
    // catches any drift between builds.
    std::uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : first) hash = (hash ^ c) * 1099511628211ULL;
    EXPECT_EQ(hash, 11525315781885029760ULL) << "fingerprint " << hash;
}

// Captures of millions of generated rows: opened without making their rows, then exported
// whole and by range, each export the rows the same generator gives read from the start.
TEST_F(ApplicationTest, LargeGeneratedCapturesExportTheGeneratorsRows) {
    struct Case {
        std::string_view page;
        std::uint64_t rows;
        std::uint64_t trigger_row;
        std::string_view save;
        std::vector<std::array<std::uint64_t, 4>> ranges;  // first row, last row, columns
    };
    const Case cases[] = {
        {"LA", 2'000'000, 1'999'000, "*LA:DECODEREPORT:SAVE", {}},
        {"PX",
         5'000'000,
         2'500'000,
         "*PX:REPORT:SAVE",
         {{4'999'990, 4'999'999, 0, 6}, {2'499'998, 2'500'002, 1, 2}, {0, 2, 3, 6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        const std::string document =
            R"({"format": "zentho-sim-capture", "version": 1, "page": ")" + std::string(c.page) +
            R"(", "generator": {"seed": 77, "rows": )" + std::to_string(c.rows) +
            R"(, "trigger_row": )" + std::to_string(c.trigger_row) + "}}";
        std::ofstream(out("large.json"), std::ios::binary) << document;
        const auto capture = parse_capture(document);
        ASSERT_TRUE(capture) << capture.error();
        ASSERT_TRUE(capture->held.empty());
        ASSERT_EQ(capture->generated->size(), c.rows);
        expect_done("*FILE:LOAD \"" + out("large.json").generic_string() + "\"");
        EXPECT_EQ(reply(c.page == "LA" ? "*LA:DECODEREPORT:ROWCOUNT?" : "*PX:REPORT:ROWCOUNT?"),
                  std::to_string(c.rows));

        const auto columns = report_columns(capture->kind);
        // The export's lines, CR LF and all, against the generator's rows from `first` on.
        const auto expect_export = [&](const fs::path& path, std::uint64_t first,
                                       std::uint64_t count, ExportLayout layout) {
            std::ifstream in(path, std::ios::binary);
            std::string line, expected;
            append_header(expected, layout, ExportFormat::Csv);
            ASSERT_TRUE(std::getline(in, line));
            ASSERT_EQ(line + '\n', expected);
            CaptureReader rows(*capture, first);
            for (auto row = first; row < first + count; ++row) {
                expected.clear();
                append_row(expected, rows.next(), row, layout, ExportFormat::Csv);
                ASSERT_TRUE(std::getline(in, line)) << "the export ends before row " << row;
                ASSERT_EQ(line + '\n', expected) << "row " << row;
            }
            EXPECT_FALSE(std::getline(in, line)) << "more after the last row: " << line;
        };
        ExportLayout whole{{columns.begin(), columns.end()}};
        if (c.ranges.empty()) {
            expect_done(std::string(c.save) + " \"" + out("whole.csv").generic_string() + "\"");
            writer_.finish();
            expect_export(out("whole.csv"), 0, c.rows, whole);
        }
        for (const auto& [first, last, first_column, last_column] : c.ranges) {
            SCOPED_TRACE(first);
            const auto range = std::to_string(first) + " " + std::to_string(last) + " " +
                               std::to_string(first_column) + " " + std::to_string(last_column);
            exported(c.save, "range.csv", "-SAVERANGE " + range);
            ExportLayout part{{columns.begin() + static_cast<long>(first_column),
                               columns.begin() + static_cast<long>(last_column) + 1}};
            expect_export(out("range.csv"), first, last - first + 1, part);
        }
        expect_done("*FILE:CLOSE -ALL");
    }
}

TEST_F(ApplicationTest, RepliesAreReadOnceAndKeptWhenTheBufferIsTooSmall) {
    auto written = app_->write(client_, "SIM:ECHO twelve bytes").status;
    ASSERT_EQ(written, 0);
    EXPECT_EQ(app_->result(client_).state, 1);
    EXPECT_EQ(app_->read(client_, 11).status, code(Code::DataBufferTooSmall));
    auto read = app_->read(client_, 12);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.reply, "twelve bytes");
    EXPECT_EQ(app_->result(client_).state, 0);
    EXPECT_EQ(app_->read(client_, 100).status, code(Code::NoReturnData));

    ASSERT_EQ(app_->write(client_, "SIM:ECHO").status, 0);
    EXPECT_EQ(app_->result(client_).state, 1);
    read = app_->read(client_, 0);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.reply, "");

    ASSERT_EQ(app_->write(client_, "*FILE:CLOSE -ALL").status, 0);
    EXPECT_EQ(app_->result(client_).state, 0);
    EXPECT_EQ(app_->read(client_, 100).status, code(Code::NoReturnData));

    // A reply handed over with the result counts as read; a longer one waits for a read.
    std::optional<std::string> handed;
    ASSERT_EQ(app_->write(client_, "SIM:ECHO abc").status, 0);
    EXPECT_EQ(app_->poll(client_, 2, &handed).state, 1);
    EXPECT_FALSE(handed);
    EXPECT_EQ(app_->poll(client_, 3, &handed).state, 1);
    EXPECT_EQ(handed, "abc");
    EXPECT_EQ(app_->result(client_).state, 0);
    EXPECT_EQ(app_->read(client_, 100).status, code(Code::NoReturnData));
}

TEST_F(ApplicationTest, ACommandThatRunsBlocksTheNextOne) {
    Settings slow;
    slow.latency = milliseconds(50);
    start(slow);
    ASSERT_EQ(app_->write(client_, "*IDN?").status, 0);
    EXPECT_EQ(app_->result(client_).state, 3);
    EXPECT_EQ(app_->write(client_, "*STB?").status, code(Code::PreviousCmdProcessing));
    EXPECT_EQ(app_->read(client_, 100).status, code(Code::PreviousCmdProcessing));
    clock_.advance(milliseconds(50));
    EXPECT_EQ(app_->result(client_).state, 1);
    // Another client is not held up by it, and the simulator's own commands take no time.
    auto other = *app_->connect(0);
    ASSERT_EQ(app_->write(other, "SIM:ECHO hi").status, 0);
    EXPECT_EQ(app_->result(other).state, 1);
}

TEST_F(ApplicationTest, FaultsChangeWhatCommandsDo) {
    expect_done(load("i3c-basic.json"));
    struct Case {
        std::string_view fault;
        std::string_view command;
        std::int32_t written;
        std::int32_t state;
        std::int32_t code;
        std::string reply;
    };
    const std::string identity = reply("*IDN?");
    const Case cases[] = {
        {"fail *LA:DECODEREPORT: code=1007", "*LA:DECODEREPORT:ROWCOUNT?", 0, 2, 1007, ""},
        {"refuse *IDN? code=6", "*IDN?", 6, 0, 0, ""},
        {"not-utf8 *STB?", "*STB?", 0, 1, 0, "1\xFF\xFE"},
        {"not-utf8 *FILE:CLOSE", "*FILE:CLOSE -CURRENT", 0, 1, 0, "\xFF\xFE"},
        {"reply-size *IDN? bytes=5000", "*IDN?", 0, 1, 0, std::string()},
        {"reply-size *STB? bytes=0", "*STB?", 0, 1, 0, ""},
        {"line-end *STB? end=crlf", "*STB?", 0, 1, 0, "1\r\n"},
        {"line-end *IDN?", "*IDN?", 0, 1, 0, identity + "\n"},
        {"fail * code=1004", "SIM:ECHO untouched", 0, 1, 0, "untouched"},
    };
    for (const auto& c : cases) {
        expect_done("SIM:CLEAR");
        expect_done("*FILE:CLOSE -ALL");
        expect_done(load("i3c-basic.json"));
        expect_done("SIM:FAULT " + std::string(c.fault));
        auto ran = run(c.command);
        EXPECT_EQ(ran.written, c.written) << c.fault;
        if (c.written != 0) continue;
        EXPECT_EQ(ran.state, c.state) << c.fault;
        EXPECT_EQ(ran.code, c.code) << c.fault;
        if (c.fault.starts_with("reply-size *IDN?")) {
            EXPECT_EQ(ran.reply.size(), 5000u);
            EXPECT_TRUE(ran.reply.starts_with("0123456789abcdefghijklmnopqrstuvwxyz0123"));
        } else {
            EXPECT_EQ(ran.reply, c.reply) << c.fault;
        }
    }
    expect_done("SIM:CLEAR");
    EXPECT_EQ(reply("SIM:FAULT?"), "");
}

TEST_F(ApplicationTest, FaultsOnTimeDelayOrHoldCommands) {
    expect_done("SIM:FAULT delay *IDN? ms=250 count=2");
    EXPECT_GE(run("*IDN?").took, milliseconds(250));
    EXPECT_GE(run("*IDN?").took, milliseconds(250));
    EXPECT_LT(run("*IDN?").took, milliseconds(5));

    expect_done("SIM:FAULT hang *STB?");
    ASSERT_EQ(app_->write(client_, "*STB?").status, 0);
    clock_.advance(std::chrono::hours(1));
    EXPECT_EQ(app_->result(client_).state, 3);
    EXPECT_EQ(app_->write(client_, "*IDN?").status, code(Code::PreviousCmdProcessing));
    // A client that gives up and reconnects starts afresh.
    app_->disconnect(client_);
    client_ = *app_->connect(0);
    EXPECT_EQ(reply("*STB?"), "1");
    EXPECT_NE(log_.back().find("*STB? -> \"1\""), std::string::npos) << log_.back();
}

TEST_F(ApplicationTest, FaultsOnSelectionAndExports) {
    expect_done("SIM:FAULT not-ready ms=300");
    EXPECT_EQ(app_->probe(), code(Code::DllNotReady));
    clock_.advance(milliseconds(300));
    EXPECT_EQ(app_->probe(), 0);

    expect_done(load("exerciser-small.json"));
    expect_done("SIM:FAULT export-missing");
    expect_done("*PX:REPORT:SAVE \"" + out("missing.csv").generic_string() + "\" -SAVEALL");
    expect_done("SIM:FAULT export-growing");
    expect_done("*PX:REPORT:SAVE \"" + out("growing.csv").generic_string() + "\" -SAVEALL");
    std::this_thread::sleep_for(milliseconds(100));
    auto before = fs::file_size(out("growing.csv"));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_GT(fs::file_size(out("growing.csv")), before);
    writer_.finish();
    EXPECT_FALSE(fs::exists(out("missing.csv")));
    auto grown = file_text(out("growing.csv"));
    EXPECT_NE(grown.find("=\"** Still Writing\""), std::string::npos);
}

// export-row-comma ends each CSV data row in a comma, as the header names end; a text export
// keeps its shape but uses up the fault like any export.
TEST_F(ApplicationTest, ARowCommaFaultEndsEachCsvRowInAComma) {
    expect_done(load("exerciser-small.json"));
    const auto plain = exported("*PX:REPORT:SAVE", "plain.csv", "-SAVEALL");
    const auto text = exported("*PX:REPORT:SAVE", "plain.txt", "-SAVEALL");
    // The header line as it was, then each row with a comma before its CR LF.
    std::string expected = plain.substr(0, plain.find('\n') + 1);
    for (auto at = expected.size(); at < plain.size();) {
        const auto end = plain.find("\r\n", at);
        expected.append(plain, at, end - at).append(",\r\n");
        at = end + 2;
    }
    ASSERT_EQ(std::count(expected.begin(), expected.end(), ','), 7 + 6 * (6 + 1));

    expect_done("SIM:FAULT export-row-comma count=2");
    EXPECT_EQ(exported("*PX:REPORT:SAVE", "comma.csv", "-SAVEALL"), expected);
    EXPECT_EQ(exported("*PX:REPORT:SAVE", "comma.txt", "-SAVEALL"), text);
    EXPECT_EQ(exported("*PX:REPORT:SAVE", "after.csv", "-SAVEALL"), plain);
}

// A save that arrives while the writer still writes another export is refused, as the
// application may refuse it; other commands, and saves once the fault is used up, go ahead.
TEST_F(ApplicationTest, AnExportBusyFaultRefusesASaveWhileAnExportIsWritten) {
    expect_done(load("i3c-basic.json"));
    const auto save = [this](std::string_view name) {
        return "*LA:DECODEREPORT:SAVE \"" + out(name).generic_string() + "\"";
    };
    expect_done("SIM:FAULT export-busy");
    expect_done(save("first.csv"));  // nothing else was being written
    writer_.finish();
    EXPECT_EQ(reply("SIM:FAULT?"), "export-busy count=1");

    expect_done("SIM:FAULT export-pause ms=60000 rows=3");
    expect_done(save("paused.csv"));
    EXPECT_EQ(reply("*LA:DECODEREPORT:COLUMNCOUNT?"), "6");
    EXPECT_EQ(failure(save("refused.csv")), code(Code::DecodeExportNotReady));
    EXPECT_NE(log_.back().find(" -> DecodeExportNotReady (1037) [an export is still being "
                               "written (fault)]"),
              std::string::npos)
        << log_.back();
    expect_done(save("accepted.csv"));
    EXPECT_EQ(reply("SIM:FAULT?"), "");
    writer_.finish();
    EXPECT_FALSE(fs::exists(out("refused.csv")));
    EXPECT_EQ(file_text(out("accepted.csv")), file_text(out("first.csv")));
}

TEST_F(ApplicationTest, FaultsGivenAtStartActFromTheFirstCommand) {
    Settings settings;
    settings.faults.push_back(*parse_fault("fail *IDN? code=1004 count=2"));
    start(settings);
    EXPECT_EQ(failure("*IDN?"), 1004);
    EXPECT_EQ(reply("SIM:FAULT?"), "fail *IDN? code=1004 count=1");
    EXPECT_EQ(failure("*IDN?"), 1004);
    EXPECT_FALSE(reply("*IDN?").empty());
    EXPECT_EQ(failure("SIM:FAULT explode"), code(Code::InputParameterInvalid));
    EXPECT_NE(log_.back().find("unknown fault kind \"explode\""), std::string::npos);
}

TEST_F(ApplicationTest, LogsOneLinePerCommand) {
    log_.clear();
    run("*IDN?");
    run("*NOPE");
    run("SIM:ECHO a\x01z");
    ASSERT_EQ(log_.size(), 3u);
    EXPECT_TRUE(log_[0].starts_with("client 1: *IDN? -> \"Orlex,")) << log_[0];
    EXPECT_EQ(log_[1], "client 1: *NOPE -> InputCommandFormatError (1009)");
    EXPECT_EQ(log_[2], "client 1: SIM:ECHO a\\x01z -> \"a\\x01z\"");
}

}  // namespace
}  // namespace zentho::sim
