// ZenthoAdapter over the fake library and a manual clock: the commands each operation sends,
// how replies are read, report detection, exports, and transaction pages.
#include "core/adapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/picture.hpp"
#include "core/platform.hpp"
#include "fake_export_files.hpp"
#include "fake_visa.hpp"
#include "plain_rows.hpp"
#include "process.hpp"

using namespace std::chrono_literals;

namespace zentho {
namespace {

using test::FakeVisa;
using test::ManualClock;
using test::Step;
using Strings = std::vector<std::string>;

constexpr std::int32_t kSubWndInvalid = 1002;
constexpr std::int32_t kLaSubWndInvalid = 1005;
constexpr std::int32_t kPxSubWndInvalid = 1034;
constexpr std::int32_t kSwBusy = 1004;

class AdapterTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeVisa> visa = std::make_shared<FakeVisa>();
    ManualClock clock;
    test::FakeExportFiles files{clock};
    SessionConfig config = SessionConfig::standard(30s);

    ZenthoAdapter adapter(std::int32_t app_type = 0) {
        auto session =
            Session::open_with(std::make_unique<SharedVisaApi>(visa),
                               std::make_unique<test::ClockRef>(clock), app_type, config);
        EXPECT_TRUE(session);
        visa->calls.clear();
        return ZenthoAdapter(std::move(*session), files);
    }

    void answer(std::string command, std::string reply) {
        visa->answers.emplace_back(std::move(command), std::move(reply));
    }
    void refuse(std::string command, std::int32_t code) {
        visa->refusals.emplace_back(std::move(command), code);
    }
};

TEST_F(AdapterTest, IdentityAndPageCommands) {
    auto a = adapter();
    answer("*IDN?", "Orlex,RQ5K,0042,1.0\n");
    EXPECT_EQ(*a.identify(), "Orlex,RQ5K,0042,1.0\n");
    EXPECT_EQ(*a.list_devices(), Strings{"Orlex,RQ5K,0042,1.0\n"});
    EXPECT_TRUE(a.open_capture("C:/caps/run 1.zcap"));
    EXPECT_TRUE(a.close_capture(true));
    EXPECT_TRUE(a.close_capture(false));
    EXPECT_TRUE(a.start_capture());
    EXPECT_TRUE(a.stop_capture());
    EXPECT_TRUE(a.export_waveform_image("D:/shots/run1.png"));
    EXPECT_EQ(visa->commands,
              (Strings{"*IDN?", "*IDN?", "*FILE:LOAD \"C:/caps/run 1.zcap\"", "*FILE:CLOSE -ALL",
                       "*FILE:CLOSE -CURRENT", "*LA:CAPTURE:START", "*LA:CAPTURE:STOP",
                       "*FILE:SAVEIMAGE \"D:/shots/run1.png\" -WAVEAREA"}));

    // Refused parameters send nothing.
    visa->commands.clear();
    EXPECT_TRUE(a.open_capture("a\"b").error().is<Error::UnquotableParameter>());
    EXPECT_TRUE(a.export_waveform_image("shot").error().is<Error::MissingFileExtension>());
    EXPECT_TRUE(visa->commands.empty());

    // Commands that only act may answer nothing; a query may not.
    visa->result_default = {0};
    EXPECT_TRUE(a.start_capture());
    for (auto failed : {a.identify().error(), a.list_devices().error()}) {
        ASSERT_TRUE(failed.is<Error::Command>());
        EXPECT_EQ(failed.message(), "command failed: NoReturnData");
    }

    // Session failures come back unchanged.
    visa->result_default = {1};
    refuse("*LA:CAPTURE:START", kLaSubWndInvalid);
    EXPECT_EQ(a.start_capture().error().message(), "command needs the LA page to be open first");
}

TEST_F(AdapterTest, CaptureStatusReadsFlagsAndPercent) {
    auto a = adapter();
    const struct {
        const char* stb;
        const char* triggered;
        const char* progress;
        bool ready;
        bool fired;
        std::optional<double> percent;
    } cases[] = {
        {"1", "1", "45.5%", true, true, 45.5},
        {" 1\r\n", "0", "40 %", true, false, 40.0},
        {"01", "true", "40", false, false, std::nullopt},
        {"1.0", "11", "abc%", false, false, std::nullopt},
        {"0", " 1 ", "100%", false, true, 100.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stb);
        visa->commands.clear();
        visa->replies = {"Capturing", c.stb, c.triggered, c.progress};
        const auto status = a.capture_status();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, "Capturing");
        EXPECT_EQ(status->ready, c.ready);
        EXPECT_EQ(status->triggered, c.fired);
        EXPECT_EQ(status->progress_percent, c.percent);
        EXPECT_EQ(visa->commands, (Strings{"*LA:CAPTURE:STATUS?", "*STB?", "*LA:CAPTURE:TRIGGERED?",
                                           "*LA:CAPTURE:PROGRESS?"}));
    }
    // A failure stops the sequence where it happened.
    visa->commands.clear();
    visa->replies = {"Capturing"};
    visa->result_steps = {{1}, {2, kSwBusy}};
    EXPECT_TRUE(a.capture_status().error().is<Error::Busy>());
    EXPECT_EQ(visa->commands, (Strings{"*LA:CAPTURE:STATUS?", "*STB?"}));
}

TEST_F(AdapterTest, WaitForCapturePollsWithDoublingSleeps) {
    auto a = adapter();
    const Strings tail{"*LA:CAPTURE:STATUS?", "*LA:CAPTURE:TRIGGERED?", "*LA:CAPTURE:PROGRESS?"};

    // Settles on the third poll.
    visa->replies = {"0", "0", " 1\n", "Analysis Finished", "1", "100%"};
    auto wait = a.wait_for_capture(30s);
    ASSERT_TRUE(wait);
    EXPECT_TRUE(wait->settled);
    EXPECT_TRUE(wait->status.ready);
    EXPECT_EQ(wait->polls, 3u);
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{100ms, 200ms}));
    EXPECT_EQ(wait->waited, 300ms);
    EXPECT_EQ(wait->status.state, "Analysis Finished");
    EXPECT_EQ(wait->status.progress_percent, 100.0);
    Strings expected{"*STB?", "*STB?", "*STB?"};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(visa->commands, expected);

    // Zero wait against a busy application: one poll, still the three status queries.
    visa->commands.clear();
    clock.sleeps.clear();
    visa->replies = {"0", "Capturing", "0", "12%"};
    wait = a.wait_for_capture(0s);
    ASSERT_TRUE(wait);
    EXPECT_FALSE(wait->settled);
    EXPECT_FALSE(wait->status.ready);
    EXPECT_EQ(wait->polls, 1u);
    EXPECT_EQ(wait->waited, 0s);
    EXPECT_TRUE(clock.sleeps.empty());
    expected = {"*STB?"};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(visa->commands, expected);

    // A long wait: the interval doubles to 1 s and stays there; the deadline is tested before
    // each sleep.
    clock.sleeps.clear();
    visa->replies.clear();
    answer("*STB?", "0");
    wait = a.wait_for_capture(4s);
    ASSERT_TRUE(wait);
    EXPECT_FALSE(wait->settled);
    EXPECT_EQ(clock.sleeps,
              (std::vector<std::chrono::nanoseconds>{100ms, 200ms, 400ms, 800ms, 1s, 1s, 1s}));
    EXPECT_EQ(wait->polls, 8u);
    EXPECT_EQ(wait->waited, 4500ms);

    // A refused poll ends the wait with its error.
    refuse("*STB?", kSubWndInvalid);
    EXPECT_TRUE(a.wait_for_capture(10s).error().is<Error::PreconditionFailed>());
}

TEST_F(AdapterTest, AWatchedWaitReportsEachPollAndStopsAtTheNext) {
    auto a = adapter();
    std::vector<WaitProgress> seen;
    std::stop_source stop;
    const WaitControl control{[t = stop.get_token()] { return t.stop_requested(); },
                              [&](const WaitProgress& p) { seen.push_back(p); }};

    // Each poll that finds the application busy reports its phase and percentage.
    visa->replies = {"0", "Wait For Trigger",  "n/a", "0",   "Capturing", "40 %",
                     "1", "Analysis Finished", "1",   "100%"};
    auto wait = a.wait_for_capture(30s, control);
    ASSERT_TRUE(wait);
    EXPECT_TRUE(wait->settled);
    EXPECT_EQ(wait->polls, 3u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, "Wait For Trigger");
    EXPECT_EQ(seen[0].percent, std::nullopt);
    EXPECT_EQ(seen[1].message, "Capturing");
    EXPECT_EQ(seen[1].percent, 40.0);
    EXPECT_EQ(visa->commands,
              (Strings{"*STB?", "*LA:CAPTURE:STATUS?", "*LA:CAPTURE:PROGRESS?", "*STB?",
                       "*LA:CAPTURE:STATUS?", "*LA:CAPTURE:PROGRESS?", "*STB?",
                       "*LA:CAPTURE:STATUS?", "*LA:CAPTURE:TRIGGERED?", "*LA:CAPTURE:PROGRESS?"}));

    // A stop asked for during a poll ends the wait before the next one: nothing more is sent.
    visa->commands.clear();
    visa->replies.clear();
    answer("*STB?", "0");
    answer("*LA:CAPTURE:STATUS?", "Capturing");
    answer("*LA:CAPTURE:PROGRESS?", "10%");
    seen.clear();
    const WaitControl stopping{[t = stop.get_token()] { return t.stop_requested(); },
                               [&](const WaitProgress& p) {
                                   seen.push_back(p);
                                   if (seen.size() == 3) stop.request_stop();
                               }};
    wait = a.wait_for_capture(600s, stopping);
    ASSERT_FALSE(wait);
    EXPECT_TRUE(wait.error().is<Error::Cancelled>());
    EXPECT_EQ(visa->commands.size(), 9u) << "three polls of three commands, then nothing";

    // Already stopped: the first poll is the only command; nobody watching costs no queries.
    visa->commands.clear();
    wait = a.wait_for_capture(
        600s, WaitControl{[t = stop.get_token()] { return t.stop_requested(); }, {}});
    ASSERT_FALSE(wait);
    EXPECT_TRUE(wait.error().is<Error::Cancelled>());
    EXPECT_EQ(visa->commands, (Strings{"*STB?"}));
}

// The extra queries of a watched wait only inform its reports: when they fail, the wait goes on
// and ends as an unwatched one would. "*STB?" alone can end it.
TEST_F(AdapterTest, AWatchedWaitOutlivesItsProgressQueries) {
    constexpr std::string_view kPhaseUnknown =
        "the capture has not settled; its phase could not be read";
    const Step ok{1}, busy{2, kSwBusy}, no_reply{0};
    const struct {
        const char* name;
        Step status, progress;
        std::string_view message;
        std::optional<double> percent;
    } cases[] = {
        {"status refused", busy, ok, kPhaseUnknown, 40.0},
        {"progress unanswered", ok, no_reply, "Capturing", std::nullopt},
        {"both fail", busy, no_reply, kPhaseUnknown, std::nullopt},
    };
    auto a = adapter();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        visa->commands.clear();
        clock.sleeps.clear();
        // A reply is taken by every command written, answered or not.
        visa->replies = {"0", "Capturing", "40%", "1", "Analysis Finished", "1", "100%"};
        visa->result_steps = {ok, c.status, c.progress, ok, ok, ok, ok};
        std::vector<WaitProgress> seen;
        const auto wait = a.wait_for_capture(
            30s, WaitControl{{}, [&](const WaitProgress& p) { seen.push_back(p); }});
        ASSERT_TRUE(wait) << wait.error().message();
        EXPECT_TRUE(wait->settled);
        EXPECT_EQ(wait->polls, 2u);
        EXPECT_EQ(wait->status.state, "Analysis Finished");
        EXPECT_EQ(wait->status.progress_percent, 100.0);
        EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{100ms}));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].message, c.message);
        EXPECT_EQ(seen[0].percent, c.percent);
        EXPECT_EQ(visa->commands, (Strings{"*STB?", "*LA:CAPTURE:STATUS?", "*LA:CAPTURE:PROGRESS?",
                                           "*STB?", "*LA:CAPTURE:STATUS?", "*LA:CAPTURE:TRIGGERED?",
                                           "*LA:CAPTURE:PROGRESS?"}));
    }

    // A refused "*STB?" still ends a watched wait with its error.
    visa->replies = {"0", "", "", ""};
    visa->result_steps = {ok, busy, busy, {2, kSubWndInvalid}};
    const auto wait = a.wait_for_capture(30s, WaitControl{{}, [](const WaitProgress&) {}});
    ASSERT_FALSE(wait);
    EXPECT_TRUE(wait.error().is<Error::PreconditionFailed>());
}

TEST_F(AdapterTest, CountRepliesMustBeUnsignedDecimals) {
    auto a = adapter();
    const struct {
        const char* reply;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"812", 812},
        {" +42 \r\n", 42},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"1 2", std::nullopt},
        {"++1", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        visa->replies = {c.reply};
        const auto counted = a.count("*LA:DECODEREPORT:ROWCOUNT?");
        if (c.value) {
            ASSERT_TRUE(counted);
            EXPECT_EQ(*counted, *c.value);
        } else {
            ASSERT_FALSE(counted);
            EXPECT_EQ(counted.error().message(), "could not make sense of a row or column count");
        }
    }
    visa->result_default = {0};
    EXPECT_EQ(a.count("*PX:REPORT:ROWCOUNT?").error().message(), "command failed: NoReturnData");
}

TEST_F(AdapterTest, DetectionOrderDependsOnTheApplicationType) {
    {
        // The Exerciser application asks its own report first.
        auto a = adapter(4);
        answer("*PX:REPORT:ROWCOUNT?", "1200");
        const auto found = a.resolve_source(std::nullopt);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->first, ReportSource::Exerciser);
        EXPECT_EQ(found->second, 1200u);
        EXPECT_EQ(visa->commands, Strings{"*PX:REPORT:ROWCOUNT?"});
    }
    for (const std::int32_t unavailable : {kLaSubWndInvalid, kSubWndInvalid, 1000, 1007, 9998}) {
        SCOPED_TRACE(unavailable);
        visa = std::make_shared<FakeVisa>();
        auto a = adapter(0);
        refuse("*LA:DECODEREPORT:ROWCOUNT?", unavailable);
        answer("*PX:REPORT:ROWCOUNT?", "7");
        const auto found = a.resolve_source(std::nullopt);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->first, ReportSource::Exerciser);
        EXPECT_EQ(visa->commands, (Strings{"*LA:DECODEREPORT:ROWCOUNT?", "*PX:REPORT:ROWCOUNT?"}));
    }
    {
        // Neither open: the second query's error.
        visa = std::make_shared<FakeVisa>();
        auto a = adapter(0);
        refuse("*LA:DECODEREPORT:ROWCOUNT?", kLaSubWndInvalid);
        refuse("*PX:REPORT:ROWCOUNT?", kPxSubWndInvalid);
        EXPECT_EQ(a.resolve_source(std::nullopt).error().message(),
                  "command needs the PX page to be open first");
        // A requested report that is closed fails alone.
        visa->commands.clear();
        EXPECT_EQ(a.resolve_source(ReportSource::La).error().message(),
                  "command needs the LA page to be open first");
        EXPECT_EQ(visa->commands, Strings{"*LA:DECODEREPORT:ROWCOUNT?"});
    }
    {
        // Other failures end detection at once.
        visa = std::make_shared<FakeVisa>();
        auto a = adapter(0);
        refuse("*LA:DECODEREPORT:ROWCOUNT?", kSwBusy);
        EXPECT_TRUE(a.resolve_source(std::nullopt).error().is<Error::Busy>());
        visa->refusals.clear();
        answer("*LA:DECODEREPORT:ROWCOUNT?", "many");
        EXPECT_TRUE(a.resolve_source(std::nullopt).error().is<Error::UnexpectedReply>());
        EXPECT_EQ(visa->count("write *PX"), 0u);
    }
}

TEST_F(AdapterTest, ExportReport) {
    auto a = adapter();
    answer("*LA:DECODEREPORT:ROWCOUNT?", "812");
    auto exported = a.export_report({"out.csv", std::nullopt, {.timestamp_in_seconds = true}});
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->path, "out.csv");
    EXPECT_EQ(exported->source, ReportSource::La);
    EXPECT_EQ(exported->rows, 812u);
    EXPECT_EQ(visa->commands.back(), "*LA:DECODEREPORT:SAVE \"out.csv\" -USESEC");
    EXPECT_TRUE(
        a.export_report({"out", ReportSource::La, {}}).error().is<Error::MissingFileExtension>());

    answer("*PX:REPORT:ROWCOUNT?", "5");
    exported = a.export_report({"D:/r.csv", ReportSource::Exerciser, {}});
    ASSERT_TRUE(exported);
    EXPECT_EQ(visa->commands.back(), "*PX:REPORT:SAVE \"D:/r.csv\" -SAVEALL");
    visa->commands.clear();
    const auto refused =
        a.export_report({"D:/r.csv", ReportSource::Exerciser, {true, false, false}});
    EXPECT_EQ(refused.error().message(),
              "export_report is not available over Zentho: the Exerciser report has no layout "
              "flags; *PX:REPORT:SAVE accepts only -SAVEALL, -SAVESPLIT, -SAVERANGE, -ADVRPT and "
              "-SPLITDUR");
    EXPECT_EQ(visa->commands, Strings{"*PX:REPORT:ROWCOUNT?"});

    // An empty report is refused before the path is looked at.
    visa->answers.clear();
    answer("*LA:DECODEREPORT:ROWCOUNT?", "0");
    EXPECT_EQ(a.export_report({"", std::nullopt, {}}).error().message(),
              "the Logic Analyzer decode report has no rows, so there is nothing to export");
}

// A picture's type by its first bytes, and whether it is whole by its format's own ending.
TEST(PictureType, BySignatureAndEnding) {
    using namespace std::string_literals;
    const std::string png = "\x89PNG\r\n\x1a\n";
    const std::string iend("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    const std::string bmp_header = std::string("BM\x0a\0\0\0", 6) + "xxxx";  // a size of 10
    const struct {
        const char* name;
        std::string bytes;
        std::optional<PictureType> type;
    } cases[] = {
        {"nothing yet", "", PictureType{}},
        {"part of a signature", png.substr(0, 5), PictureType{}},
        {"a PNG being written", png + "\0\0\0\rIHDR", PictureType{"image/png", false}},
        {"a whole PNG", png + "\0\0\0\rIHDR" + iend, PictureType{"image/png", true}},
        {"a JPEG being written", "\xff\xd8\xff\xe0\0\x10JFIF"s, PictureType{"image/jpeg", false}},
        {"a whole JPEG", "\xff\xd8\xff\xe0\0\x10JFIF\xff\xd9"s, PictureType{"image/jpeg", true}},
        {"a whole GIF", "GIF89a\x01\0\x01\0;"s, PictureType{"image/gif", true}},
        {"a GIF signature alone", "GIF87a", PictureType{"image/gif", false}},
        {"a whole BMP", bmp_header, PictureType{"image/bmp", true}},
        {"a BMP being written", bmp_header.substr(0, 8), PictureType{"image/bmp", false}},
        {"text", "hello", std::nullopt},
        {"almost BMP", "BX", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto type = picture_type(c.bytes);
        ASSERT_EQ(type.has_value(), c.type.has_value());
        if (!type) continue;
        EXPECT_EQ(type->mime_type, c.type->mime_type);
        EXPECT_EQ(type->whole, c.type->whole);
    }
}

// The picture the application writes is read back once whole; a file that was there before is
// never read as it; too large, not a picture, relative or late, the result says why.
TEST_F(AdapterTest, AWaveformPictureIsReadBackOnceWhole) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const std::string whole = png + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    // Absolute on every platform; the fake files stand for whatever it names.
    const std::string path = (std::filesystem::temp_directory_path() / "run1.png").string();
    using platform::FileHolder;
    auto a = adapter();
    files.stages = {{0ms, png, FileHolder::Held}, {40ms, whole, FileHolder::None}};
    auto read = a.export_waveform_picture(path, 1000);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->bytes, whole);
    EXPECT_EQ(read->mime_type, "image/png");
    EXPECT_EQ(read->not_read, "");
    EXPECT_EQ(clock.now, 40ms);
    EXPECT_EQ(visa->count("write *FILE:SAVEIMAGE"), 1u);

    // Bytes that end as a picture does are not its end while its writer may still be writing:
    // a JPEG's data can hold FF D9. Taken once the writer is done, or quiet that long where
    // nobody can tell.
    const std::string jpeg_start = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\xFF\xD9";
    const std::string jpeg = jpeg_start + "more\xFF\xD9";
    for (const FileHolder holder : {FileHolder::Held, FileHolder::Unknown}) {
        SCOPED_TRACE(static_cast<int>(holder));
        clock.now = 0ns;
        files.stages = {{0ms, jpeg_start, holder},
                        {1500ms, jpeg, holder == FileHolder::Held ? FileHolder::None : holder}};
        read = a.export_waveform_picture(path, 1000);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->bytes, jpeg);
        const auto taken = holder == FileHolder::Held ? 1500ms : 3500ms;
        EXPECT_GE(clock.now, taken);
        EXPECT_LE(clock.now, taken + 100ms);
    }

    const auto refused = [&](std::vector<test::FakeExportFiles::Stage> stages, std::uint64_t most,
                             std::string path_text = {}) {
        if (path_text.empty()) path_text = path;
        clock.now = 0ns;
        files.stages = std::move(stages);
        auto result = a.export_waveform_picture(path_text, most);
        EXPECT_TRUE(result);
        EXPECT_EQ(result->bytes, "");
        return result->not_read;
    };
    EXPECT_EQ(refused({{1ms, whole}}, 27),
              "the picture is 28 bytes, more than the 27 that are attached");
    EXPECT_EQ(refused({{1ms, "not a picture"}}, 1000),
              "the file the application wrote is not a whole PNG, JPEG, GIF or BMP picture");
    EXPECT_EQ(refused({{1ms, png, FileHolder::None}}, 1000),
              "the file the application wrote is not a whole PNG, JPEG, GIF or BMP picture");
    EXPECT_EQ(refused({{1ms, png, FileHolder::Held}}, 1000),
              "the picture was still being written after 30 s");
    EXPECT_EQ(refused({}, 1000), "the application had not written the picture after 30 s");
    // A picture already at the path, which the application left as it was, is not read.
    EXPECT_EQ(refused({{0ms, whole}}, 1000),
              "the application had not written the picture after 30 s");
    EXPECT_EQ(refused({{1ms, whole}}, 1000, "shots/run1.png"),
              "the path is relative, so where the application wrote the picture is not known "
              "here");
    EXPECT_EQ(visa->count("write *FILE:SAVEIMAGE"), 10u);
}

// A decode report with a timestamp column: `rows` rows numbered from 0, every tenth of them
// an annotation row, and every third a Private write.
std::string decode_export(std::size_t rows) {
    std::string text = "Timestamp (ps),Type,RW,Data,\r\n";
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string n = std::to_string(i);
        if (i % 10 == 9)
            text += "=\"\",=\"** Note " + n + "\",=\"\",=\"\",\r\n";
        else
            text += "=\"" + n + "\",=\"" + (i % 3 == 0 ? "Private" : "IBI") + "\",=\"" +
                    (i % 2 == 0 ? "Wr" : "Rd") + "\",=\"0x" + n + "\",\r\n";
    }
    return text;
}

TransactionQuery query(std::uint64_t offset = 0, std::uint64_t limit = 0,
                       std::vector<ColumnFilter> filters = {}, bool transactions_only = false) {
    return {offset, limit, std::move(filters), transactions_only, std::nullopt};
}

class PageTest : public AdapterTest {
  protected:
    // Sets the report's size as the application reports it.
    void report(ReportSource source, std::uint64_t rows, std::uint64_t columns) {
        const bool la = source == ReportSource::La;
        answer(la ? "*LA:DECODEREPORT:ROWCOUNT?" : "*PX:REPORT:ROWCOUNT?", std::to_string(rows));
        answer(la ? "*LA:DECODEREPORT:COLUMNCOUNT?" : "*PX:REPORT:COLUMNCOUNT?",
               std::to_string(columns));
        if (la)
            refuse("*PX:REPORT:ROWCOUNT?", kPxSubWndInvalid);
        else
            refuse("*LA:DECODEREPORT:ROWCOUNT?", kLaSubWndInvalid);
    }
    // A fresh library and adapter, at time 0, over a decode report of this size.
    ZenthoAdapter decode_adapter(std::uint64_t rows, std::uint64_t columns) {
        visa = std::make_shared<FakeVisa>();
        auto a = adapter();
        report(ReportSource::La, rows, columns);
        clock.now = 0ns;
        return a;
    }
    std::size_t exports() const {
        return visa->count("write *LA:DECODEREPORT:SAVE") + visa->count("write *PX:REPORT:SAVE");
    }
};

TEST_F(PageTest, PlanTable) {
    const ColumnFilter rd{"rw", "rd"};
    const struct {
        const char* name;
        ReportSource source;
        std::uint64_t rows, columns;
        TransactionQuery query;
        std::size_t file_rows;  // rows in the exported file
        bool exported;
        std::optional<std::uint64_t> too_large;  // fails with ReportTooLargeToScan
        std::size_t shown;
        std::uint64_t matched;
        bool filtered;
    } cases[] = {
        {"filters, no rows", ReportSource::La, 0, 4, query(0, 0, {rd}), 0, false, {}, 0, 0, true},
        {"filters, no columns",
         ReportSource::La,
         5,
         0,
         query(0, 0, {rd}),
         0,
         false,
         {},
         0,
         0,
         true},
        {"filters, too large", ReportSource::Exerciser, 200001, 4, query(0, 0, {rd}), 0, false,
         200001, 0, 0, true},
        {"filters scan", ReportSource::La, 100, 4, query(0, 0, {rd}), 100, true, {}, 40, 40, true},
        {"no filters, no rows", ReportSource::La, 0, 4, query(), 0, false, {}, 0, 0, false},
        {"no filters, no columns", ReportSource::La, 5, 0, query(), 0, false, {}, 0, 5, false},
        {"transactions only, no columns",
         ReportSource::La,
         5,
         0,
         query(0, 0, {}, true),
         0,
         false,
         {},
         0,
         0,
         true},
        {"offset past the end",
         ReportSource::Exerciser,
         1200,
         4,
         query(1200),
         0,
         false,
         {},
         0,
         1200,
         false},
        {"transactions only, too large", ReportSource::Exerciser, 200001, 4, query(0, 0, {}, true),
         0, false, 200001, 0, 0, true},
        {"transactions only past the end",
         ReportSource::La,
         1200,
         4,
         query(1200, 0, {}, true),
         1200,
         true,
         {},
         0,
         1080,
         true},
        {"decode whole, too large", ReportSource::La, 200001, 4, query(), 0, false, 200001, 0, 0,
         false},
        {"decode whole",
         ReportSource::La,
         1200,
         4,
         query(1000, 500),
         1200,
         true,
         {},
         200,
         1200,
         false},
        {"exerciser range",
         ReportSource::Exerciser,
         1200,
         4,
         query(1000, 500),
         200,
         true,
         {},
         200,
         1200,
         false},
        {"exerciser range of a huge report",
         ReportSource::Exerciser,
         300000,
         4,
         query(0, 10),
         10,
         true,
         {},
         10,
         300000,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        visa = std::make_shared<FakeVisa>();
        auto a = adapter();
        report(c.source, c.rows, c.columns);
        files.complete(decode_export(c.file_rows));
        const auto page = a.query_transactions(c.query);
        EXPECT_EQ(exports(), c.exported ? 1u : 0u);
        if (c.too_large) {
            ASSERT_FALSE(page);
            EXPECT_EQ(page.error().message(), "the report holds " + std::to_string(*c.too_large) +
                                                  " rows, more than the 200000 that can be read "
                                                  "in one go; narrow the capture");
            continue;
        }
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_EQ(page->rows.size(), c.shown);
        EXPECT_EQ(page->total_matched, c.matched);
        EXPECT_EQ(page->filtered, c.filtered);
        EXPECT_EQ(page->total_rows, c.rows);
        EXPECT_EQ(page->offset, c.query.offset);
        EXPECT_EQ(page->source, c.source);
        EXPECT_EQ(page->headers.empty(), !c.exported);
    }
}

TEST_F(PageTest, RangesPagesAndLimits) {
    auto a = adapter();
    report(ReportSource::Exerciser, 1200, 8);
    files.complete(decode_export(200));
    auto page = a.query_transactions(query(1000, 500));
    ASSERT_TRUE(page);
    ASSERT_EQ(visa->commands.size(), 4u);
    const std::string& save = visa->commands.back();
    EXPECT_TRUE(save.starts_with("*PX:REPORT:SAVE \"")) << save;
    EXPECT_TRUE(save.ends_with(".csv\" -SAVERANGE 1000 1199 0 7")) << save;
    EXPECT_EQ(save.find('\\'), std::string::npos) << save;  // forward slashes only
    EXPECT_NE(save.find("zentho-page-" + std::to_string(platform::process_id()) + "-"),
              std::string::npos);
    EXPECT_EQ(page->rows.front()[0], "0");  // the range's rows are the page
    EXPECT_EQ(page->headers, (Strings{"Timestamp (ps)", "Type", "RW", "Data"}));
    EXPECT_EQ(page->marker_rows, 20u);

    // The decode report is exported whole, and the page cut from it.
    visa = std::make_shared<FakeVisa>();
    auto la = adapter();
    report(ReportSource::La, 1200, 4);
    files.complete(decode_export(1200));
    page = la.query_transactions(query(1000, 500));
    ASSERT_TRUE(page);
    EXPECT_TRUE(visa->commands.back().starts_with("*LA:DECODEREPORT:SAVE \""));
    EXPECT_TRUE(visa->commands.back().ends_with(".csv\""));
    EXPECT_EQ(page->rows.size(), 200u);
    EXPECT_EQ(page->rows.front()[0], "1000");
    EXPECT_EQ(page->rows.back()[0], "");  // row 1199 is an annotation row
    EXPECT_EQ(page->marker_rows, 120u);   // counted whether or not dropped

    for (const auto& [limit, shown] : std::vector<std::pair<std::uint64_t, std::size_t>>{
             {0, 500}, {10000, 500}, {499, 499}, {1, 1}}) {
        SCOPED_TRACE(limit);
        page = la.query_transactions(query(0, limit));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->rows.size(), shown);
    }

    // A file longer than asked is cut to the rows asked for.
    files.complete(decode_export(1500));
    page = la.query_transactions(query(0, 0, {}, true));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total_matched, 1080u);
    EXPECT_EQ(page->marker_rows, 120u);
}

TEST_F(PageTest, FiltersNarrowInTheirOrderAndOffsetCountsWithinThem) {
    auto a = adapter();
    report(ReportSource::La, 300, 4);
    files.complete(decode_export(300));
    // Private (i % 3 == 0) and Wr (i even): i % 6 == 0, and no annotation rows among them.
    auto page = a.query_transactions(query(5, 3, {{"TYPE", "private"}, {"rw", "WR"}}));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total_matched, 50u);
    EXPECT_TRUE(page->filtered);
    ASSERT_EQ(page->rows.size(), 3u);
    EXPECT_EQ(page->rows[0][0], "30");
    EXPECT_EQ(page->rows[2][0], "42");
    EXPECT_EQ(page->marker_rows, 30u);

    // A filter without a column searches every field.
    page = a.query_transactions(query(0, 0, {{std::nullopt, "note"}}));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total_matched, 30u);
    page = a.query_transactions(query(0, 0, {{std::nullopt, "note"}}, true));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total_matched, 0u);
    EXPECT_TRUE(page->rows.empty());
    EXPECT_FALSE(page->headers.empty());

    const auto unknown = a.query_transactions(query(0, 0, {{"Adress", "0x"}}));
    ASSERT_FALSE(unknown);
    const auto* column = unknown.error().as<Error::UnknownColumn>();
    ASSERT_TRUE(column);
    EXPECT_EQ(unknown.error().message(),
              "no column named Adress; the report has Timestamp (ps), Type, RW, Data");
}

// The wait for the export: done once the file holds the announced rows, however long the
// writer pauses before that; each byte read once. Looks come 10 ms apart at first, then about a
// tenth of the time waited so far apart, at most 100 ms.
TEST_F(PageTest, WaitsForTheAnnouncedRows) {
    config = SessionConfig::standard(5s);
    auto a = adapter();
    report(ReportSource::La, 20, 4);
    const std::string whole = decode_export(20);
    const std::size_t ten_rows = whole.find("=\"10\"");
    // Absent, then growing, then stopped for 1.5 s (far past any two looks), then complete.
    files.stages = {{20ms, whole.substr(0, 40)},
                    {30ms, whole.substr(0, 90)},
                    {40ms, whole.substr(0, ten_rows)},
                    {1540ms, whole}};
    const auto page = a.query_transactions(query());
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->rows.size(), 20u);
    EXPECT_FALSE(page->short_export);
    EXPECT_GE(clock.now, 1540ms);
    EXPECT_LE(clock.now, 1540ms + 1540ms / 10);
    EXPECT_EQ(files.bytes_read(), whole.size());
    EXPECT_EQ(files.onward_reads().size(), 4u);  // reads only when the file grew
    EXPECT_EQ(clock.sleeps.front(), 10ms);
    EXPECT_EQ(std::ranges::max(clock.sleeps), 100ms);
    EXPECT_LT(clock.sleeps.size(), 50u);

    // A file far longer than announced is read no further than the piece holding the rows.
    files.complete(whole + decode_export(100000));
    files.reads.clear();
    ASSERT_TRUE(a.query_transactions(query()));
    EXPECT_LE(files.bytes_read(), 1u << 20);
}

// A file whose lines cannot be read, once they start more than twice the rows, is read no
// further while it still grows; once its writer is done, it is read to its end, where the rows
// may still be.
TEST_F(PageTest, AnOverrunFileIsReadToItsEndOnceFinal) {
    using platform::FileHolder;
    config = SessionConfig::standard(5s);
    auto a = adapter();
    report(ReportSource::La, 1, 1);
    files.stages = {{0ms, "H,\n=\"a\",b\"\n=\"a\",b\"\n=\"a\",b\"\n=\"r1\"\n", FileHolder::None}};
    auto page = a.query_transactions(query());
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->rows.size(), 1u);
    EXPECT_EQ(page->rows[0][0], "r1");
    EXPECT_EQ(page->unreadable_rows, 3u);
    EXPECT_FALSE(page->short_export);

    a = decode_adapter(20, 1);
    std::string unreadable = "Type\n";
    for (int i = 0; i < 100000; ++i) unreadable += "=\"a\",b\"\n";
    const std::string rows = decode_export(20).substr(decode_export(20).find('\n') + 1);
    files.stages = {{0ms, unreadable, FileHolder::Held},
                    {1s, unreadable + "=\"x\",b\"\n", FileHolder::Held},
                    {2s, unreadable + rows, FileHolder::None}};
    files.reads.clear();
    bool bounded = true;  // while it grows
    WaitControl control{[&] {
                            bounded =
                                bounded && (clock.now >= 2s || files.bytes_read() <= 1u << 20);
                            return false;
                        },
                        {}};
    page = a.query_transactions(query(), control);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(bounded);
    EXPECT_EQ(page->rows.size(), 20u);
    EXPECT_EQ(page->unreadable_rows, 100000u);
    EXPECT_EQ(files.bytes_read(), unreadable.size() + rows.size());
    EXPECT_GE(clock.now, 2s);
    EXPECT_LE(clock.now, 2100ms);
}

// The rows of a page are read line by line, and so is the count that says the export holds them:
// whatever a field holds, the page is the one the finished file gives. Each case is shown first
// one row short, held by its writer (not taken in the 1.5 s it shows), and then whole: taken at
// once when its lines hold the rows and none ended inside a field, else once its writer closed
// it (an unreadable line may be a row or the rest of a field), and marked only where a field
// that held a line feed leaves the lines holding other than the rows announced. Also amid runs
// of plain rows.
TEST_F(PageTest, CountsRowsAsTheyAreRead) {
    const std::string header = "Timestamp (ps),Type,\r\n";
    const std::string row = "=\"1\",=\"IBI\"\r\n";
    const struct {
        const char* name;
        std::string early;  // one row short of the announced rows
        std::string whole;
    } cases[] = {
        // A line feed inside a field: two lines, the second unreadable.
        {"quote and line feed in a field", header + "=\"2\",=\"a\"\r\n",
         header + "=\"2\",=\"a\"\nb\"\r\n" + row},
        {"line feed in a field", header + "=\"2\",=\"two\n",
         header + "=\"2\",=\"two\nlines\"\r\n" + row},
        // A field that breaks its line's reading: a row the application wrote, unreadable.
        {"quote and comma in a field", header + row, header + row + "=\"2\",=\"a\",b\"\r\n"},
        {"lone CR after a quote", header + row, header + row + "=\"2\",=\"a\"\rb\"\r\n"},
        {"last field without its closing quote", "Type\n=\"a\n", "Type\n=\"a\n=\"b\"\n"},
        {"blank lines of all kinds", header + "\r\n \v\f\r\n" + row + "\xc2\xa0\n\xc2\x85\n",
         header + "\r\n \v\f\r\n" + row + "\xc2\xa0\n\xc2\x85\n\xe2\x80\xa8\n\xe3\x80\x80\n" + row},
        {"header that starts like a field", "=\"Type\",\n=\"a\"\n", "=\"Type\",\n=\"a\"\n=\"b\"\n"},
        {"header with an odd number of quotes", "Ty\"pe,\n=\"a\"\n", "Ty\"pe,\n=\"a\"\n=\"b\"\n"},
        {"byte-order mark", "\xef\xbb\xbfType\n=\"a\"\n", "\xef\xbb\xbfType\n=\"a\"\n=\"b\"\n"},
    };
    std::string plain_rows;
    for (int i = 0; i < 9; ++i) plain_rows += "=\"" + std::to_string(i) + "\",=\"Private\"\r\n";
    // Puts the plain rows after the first line.
    const auto after_plain_rows = [&](std::string text) {
        return text.insert(text.find('\n') + 1, plain_rows);
    };
    for (const bool padded : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (padded ? ", after plain rows" : ""));
            const std::string whole = padded ? after_plain_rows(c.whole) : c.whole;
            const std::uint64_t rows = padded ? 11 : 2;
            auto a = decode_adapter(rows, 2);
            const auto plain = test::plain_rows(whole, read_header(whole).body, rows);
            const auto count = test::plain_count(whole, rows, true);
            const bool rows_in = count.taken.has_value();
            files.stages = {
                {0ms, padded ? after_plain_rows(c.early) : c.early, platform::FileHolder::Held},
                {1500ms, whole, rows_in ? platform::FileHolder::Held : platform::FileHolder::None}};
            const auto page = a.query_transactions(query());
            ASSERT_TRUE(page) << page.error().message();
            EXPECT_GE(clock.now, 1500ms);
            EXPECT_LE(clock.now, 1600ms);
            // Lines that hold other than the rows announced, after a field that held a line
            // feed, are told.
            const bool told = count.doubt && (count.rows > rows || count.records < rows);
            EXPECT_EQ(page->short_export.has_value(), told);
            if (told) {
                EXPECT_EQ(page->short_export->cause, ShortExport::Cause::LineFeedField);
            }
            EXPECT_EQ(page->rows, plain.rows);
            EXPECT_EQ(page->unreadable_rows, plain.unreadable);
        }
    }
}

// The same over random exports whose fields hold quotes, =", ", commas, line feeds and CR LF,
// growing in uneven pieces: taken at the first piece whose whole lines hold the rows (none of them
// ending inside a field), else once the finished file has been quiet for two seconds, and the
// page is always the plain reading of the finished file, marked where its lines do not hold the
// rows announced after a field that held a line feed.
TEST_F(PageTest, CountsRandomFieldsAsTheyAreRead) {
    std::mt19937 random(7);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const std::vector<std::string> pieces{"a",   "Z", " ",  "\xc3\xa9", "\"", "=\"",
                                          "\",", ",", "\n", "\r\n",     "\r"};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        std::string file = "Timestamp,Type,Data,\r\n";
        constexpr std::uint64_t kRows = 30;
        for (std::uint64_t row = 0; row < kRows; ++row) {
            for (int field = 0; field < 3; ++field) {
                file += "=\"";
                for (std::size_t n = pick(3) == 0 ? pick(8) : 0; n > 0; --n)
                    file += pieces[pick(pieces.size())];
                file += pick(4) == 0 ? "x" : "";
                file += field < 2 ? "\"," : "\"\r\n";
            }
        }
        std::vector<std::size_t> cuts;
        for (int i = 0; i < 6; ++i) cuts.push_back(pick(file.size()));
        std::ranges::sort(cuts);
        cuts.push_back(file.size());
        files.stages.clear();
        std::optional<std::chrono::nanoseconds> taken;
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            const std::string shown = file.substr(0, cuts[i]);
            const auto at = std::chrono::milliseconds(10 * static_cast<int>(i));
            files.stages.push_back({at, shown});
            if (!taken && test::plain_count(shown, kRows).taken) taken = at;
        }
        auto a = decode_adapter(kRows, 3);
        const auto page = a.query_transactions(query());
        ASSERT_TRUE(page) << page.error().message();
        const auto count = test::plain_count(file, kRows, true);
        EXPECT_EQ(page->short_export.has_value(),
                  !taken && count.doubt && (count.rows > kRows || count.records < kRows));
        if (taken)
            EXPECT_EQ(clock.now, *taken);
        else
            EXPECT_GE(clock.now, files.stages.back().from + 2s);
        const auto plain = test::plain_rows(file, read_header(file).body, kRows);
        EXPECT_EQ(page->rows, plain.rows);
        EXPECT_EQ(page->unreadable_rows, plain.unreadable);
    }
}

// An export that is final short of its rows gives its page marked short: at once when its writer
// has closed it, after two quiet seconds where nobody can tell whether it is still open, at the
// deadline when its writer keeps it open. A last line without its line end counts only once the
// writer is known to be done.
TEST_F(PageTest, AShortExportIsMarked) {
    using platform::FileHolder;
    config = SessionConfig::standard(5s);
    const std::string whole = decode_export(20);
    const std::size_t twelve = whole.find("=\"12\"");
    const struct {
        const char* name;
        std::string text;
        FileHolder holder;
        std::chrono::nanoseconds taken;
        std::optional<std::uint64_t> rows_held;  // absent: complete
        std::uint64_t matched;
    } cases[] = {
        {"writer died", whole.substr(0, twelve), FileHolder::Unknown, 2100ms, 12, 12},
        {"writer closed it", whole.substr(0, twelve), FileHolder::None, 100ms, 12, 12},
        // Kept open after writing: taken at the deadline, not failed.
        {"still held, quiet", whole.substr(0, twelve), FileHolder::Held, 5s, 12, 12},
        // Quiet, its writer perhaps only paused: the line it was writing is not a row yet.
        {"cut inside a field", whole.substr(0, twelve + 3), FileHolder::Unknown, 2100ms, 12, 12},
        {"cut inside a character", whole.substr(0, twelve) + "=\"\xc3", FileHolder::Unknown, 2100ms,
         12, 12},
        {"last line end missing", whole.substr(0, whole.size() - 3), FileHolder::Unknown, 2100ms,
         19, 19},
        // Once its writer is done, a last line without its line end counts.
        {"last line end missing, closed", whole.substr(0, whole.size() - 3), FileHolder::None,
         100ms, std::nullopt, 20},
        {"cut inside a field, closed", whole.substr(0, twelve + 3), FileHolder::None, 100ms, 13,
         12},
        {"only the header", whole.substr(0, whole.find('\n') + 1), FileHolder::None, 100ms, 0, 0},
        // The rows held are the rows read, not the lines that started one.
        {"an unreadable row among them, closed", whole.substr(0, twelve) + "=\"x\",y\r\n",
         FileHolder::None, 100ms, 12, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = decode_adapter(20, 4);
        files.stages = {{100ms, c.text, c.holder}};
        const auto page = a.query_transactions(query(0, 0, {{"Type", ""}}));
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_EQ(clock.now, c.taken);
        if (c.rows_held) {
            ASSERT_TRUE(page->short_export);
            EXPECT_EQ(page->short_export->rows_held, *c.rows_held);
            EXPECT_EQ(page->short_export->rows_expected, 20u);
            EXPECT_EQ(page->short_export->basis, ShortExport::Basis::Announced);
        } else {
            EXPECT_FALSE(page->short_export);
        }
        EXPECT_EQ(page->total_matched, c.matched);
    }
}

// An export read while the application still holds it is waited out before the next command
// reaches the application: until nobody holds it, or it has been quiet for two seconds. Once
// settled, nothing more is waited for.
TEST_F(PageTest, TheNextCommandWaitsForAnExportStillHeld) {
    using platform::FileHolder;
    const std::string whole = decode_export(20);
    const struct {
        const char* name;
        std::vector<test::FakeExportFiles::Stage> stages;
        std::chrono::nanoseconds settled;
    } cases[] = {
        {"closed later", {{0ms, whole, FileHolder::Held}, {700ms, whole, FileHolder::None}}, 700ms},
        {"held and quiet", {{0ms, whole, FileHolder::Held}}, 2s},
        {"closed already", {{0ms, whole, FileHolder::None}}, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = decode_adapter(20, 4);
        files.stages = c.stages;
        const auto page = a.query_transactions(query());
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_EQ(page->rows.size(), 20u);
        EXPECT_LT(clock.now, 50ms);
        answer("*IDN?", "Orlex,RQ5K,0042,1.0\n");
        ASSERT_TRUE(a.identify());
        EXPECT_GE(clock.now, c.settled);
        EXPECT_LT(clock.now, c.settled + 150ms);
        const auto settled = clock.now;
        ASSERT_TRUE(a.identify());
        EXPECT_LT(clock.now, settled + 50ms);
    }
}

// A range of rows the application cut short is marked by what was asked, not announced.
TEST_F(PageTest, AShortRangeIsMarkedAsAsked) {
    auto a = adapter();
    report(ReportSource::Exerciser, 1200, 4);
    files.stages = {{0ms, decode_export(150), platform::FileHolder::None}};
    const auto page = a.query_transactions(query(1000, 500));
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_TRUE(page->short_export);
    EXPECT_EQ(page->short_export->basis, ShortExport::Basis::Asked);
    EXPECT_EQ(describe(*page->short_export), "the application wrote 150 of the 200 rows asked for");
    EXPECT_EQ(page->rows.size(), 150u);
    EXPECT_EQ(describe({12, 20, ShortExport::Basis::Announced}),
              "the export held 12 of the 20 rows the application announced");
}

TEST_F(PageTest, ExportsThatNeverComplete) {
    config = SessionConfig::standard(1s);
    const std::string whole = decode_export(20);
    std::vector<test::FakeExportFiles::Stage> growing;
    for (std::size_t i = 1; i < 200; ++i)
        growing.push_back({i * 10ms, whole.substr(0, whole.size() * i / 400)});
    const struct {
        const char* name;
        std::vector<test::FakeExportFiles::Stage> stages;
    } never[] = {
        {"never appears", {}},
        {"stays empty", {{0ms, ""}}},
        {"keeps growing", growing},
    };
    for (const auto& c : never) {
        SCOPED_TRACE(c.name);
        auto a = decode_adapter(20, 4);
        files.stages = c.stages;
        clock.sleeps.clear();
        const auto page = a.query_transactions(query());
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().message(),
                  "could not make sense of an export file the application never finished writing");
        EXPECT_EQ(clock.now, 1s);
        EXPECT_LT(clock.sleeps.size(), 40u);
    }

    // Complete but not text: the file and its first bad byte are named.
    auto a = decode_adapter(1, 4);
    files.complete("Type,\r\n=\"\xff\"\r\n");
    const auto page = a.query_transactions(query());
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().is<Error::UnexpectedReply>());
    EXPECT_TRUE(page.error().message().starts_with("could not make sense of the export file "))
        << page.error().message();
    EXPECT_TRUE(page.error().message().ends_with(".csv, whose byte 0xFF at offset 9 is not UTF-8"))
        << page.error().message();
}

// The wait says how far the export has got, at most every 100 ms, and ends at the next look once
// the caller asks it to stop.
TEST_F(PageTest, ExportWaitReportsProgressAndStops) {
    config = SessionConfig::standard(1s);
    auto a = adapter();
    report(ReportSource::La, 20, 4);
    const std::string whole = decode_export(20);
    files.stages = {{0ms, whole.substr(0, whole.find("=\"5\""))}};
    std::vector<WaitProgress> seen;
    std::vector<std::chrono::nanoseconds> when;
    std::stop_source stop;
    const WaitControl control{[t = stop.get_token()] { return t.stop_requested(); },
                              [&](const WaitProgress& progress) {
                                  seen.push_back(progress);
                                  when.push_back(clock.now);
                                  if (seen.size() == 4) stop.request_stop();
                              }};
    const std::size_t looks_before = files.looks;
    clock.sleeps.clear();
    const auto page = a.query_transactions(query(), control);
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().is<Error::Cancelled>());
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].message, "the export file is still growing (5 rows of 20)");
    EXPECT_EQ(seen[0].percent, 25.0);
    EXPECT_EQ(when[0], 0ms);
    for (std::size_t i = 1; i < when.size(); ++i) EXPECT_GE(when[i] - when[i - 1], 100ms);
    // The wait ended at the look after the stop request, before looking at the file.
    EXPECT_EQ(files.looks - looks_before, clock.sleeps.size());
    EXPECT_EQ(clock.now - clock.sleeps.back(), when.back());

    // Before the file exists, the message says so.
    seen.clear();
    files.stages.clear();
    const WaitControl watch{{}, [&](const WaitProgress& progress) { seen.push_back(progress); }};
    EXPECT_FALSE(a.query_transactions(query(), watch));
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen.back().message, "the application has not started the export file yet");
}

// However many filters, the scan of the export keeps asking whether to stop, ends at the first
// look after the request, and ends at the command time-out counted from its own start.
TEST_F(PageTest, ALongScanStopsWhenAskedAndAtTheTimeOut) {
    config = SessionConfig::standard(5s);
    const std::string whole = decode_export(2000);
    // All but the annotation rows pass every filter, so each is tested against all of them.
    const auto many = query(0, 0, std::vector<ColumnFilter>(MAX_FILTERS, {"Data", "x"}));
    // The looks made once the whole export is read: the scan's.
    std::size_t looks = 0;
    const auto scan_look = [&] { return files.bytes_read() == whole.size() ? ++looks : 0; };

    auto a = decode_adapter(2000, 4);
    files.complete(whole);
    const WaitControl counting{[&] {
                                   scan_look();
                                   return false;
                               },
                               {}};
    const auto page = a.query_transactions(many, counting);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->total_matched, 1800u);
    const std::size_t scan_looks = looks;
    EXPECT_GE(scan_looks, 10u);

    looks = 0;
    a = decode_adapter(2000, 4);
    files.reads.clear();
    const auto stopped =
        a.query_transactions(many, WaitControl{[&] { return scan_look() == scan_looks / 2; }, {}});
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is<Error::Cancelled>());
    EXPECT_EQ(looks, scan_looks / 2);

    // The export appears at 3 s and the scan then has 5 s: each of its looks here takes 1 s.
    a = decode_adapter(2000, 4);
    files.stages = {{3s, whole}};
    files.reads.clear();
    const WaitControl slow{[&] {
                               if (scan_look()) clock.now += 1s;
                               return false;
                           },
                           {}};
    const auto late = a.query_transactions(many, slow);
    ASSERT_FALSE(late);
    const auto* timeout = late.error().as<Error::Timeout>();
    ASSERT_TRUE(timeout) << late.error().message();
    EXPECT_EQ(timeout->duration, 5s);
    EXPECT_GE(clock.now, 8s);
    EXPECT_LT(clock.now, 9s);
}

// As many filters as a query may have are taken; one more is refused before anything is sent.
TEST_F(PageTest, MoreFiltersThanAQueryMayHaveAreRefused) {
    auto a = decode_adapter(20, 4);
    files.complete(decode_export(20));
    std::vector<ColumnFilter> filters(MAX_FILTERS, {std::nullopt, "x"});
    EXPECT_TRUE(a.query_transactions(query(0, 0, filters)));
    visa->commands.clear();
    filters.push_back({std::nullopt, "x"});
    const auto refused = a.query_transactions(query(0, 0, filters));
    ASSERT_FALSE(refused);
    const auto* too_many = refused.error().as<Error::TooManyFilters>();
    ASSERT_TRUE(too_many);
    EXPECT_EQ(too_many->count, MAX_FILTERS + 1);
    EXPECT_EQ(too_many->limit, MAX_FILTERS);
    EXPECT_TRUE(visa->commands.empty());
}

TEST_F(PageTest, FailuresBeforeTheExport) {
    auto a = adapter();
    refuse("*LA:DECODEREPORT:ROWCOUNT?", kLaSubWndInvalid);
    refuse("*PX:REPORT:ROWCOUNT?", kPxSubWndInvalid);
    EXPECT_TRUE(a.query_transactions(query()).error().is<Error::PreconditionFailed>());
    visa->refusals.clear();
    answer("*LA:DECODEREPORT:ROWCOUNT?", "10");
    answer("*LA:DECODEREPORT:COLUMNCOUNT?", "four");
    EXPECT_TRUE(a.query_transactions(query()).error().is<Error::UnexpectedReply>());
    visa->answers.clear();
    answer("*LA:DECODEREPORT:ROWCOUNT?", "10");
    answer("*LA:DECODEREPORT:COLUMNCOUNT?", "4");
    visa->result_steps = {{1}, {1}, {2, kSwBusy}};
    EXPECT_TRUE(a.query_transactions(query()).error().is<Error::Busy>());
    EXPECT_EQ(files.looks, 0u);
}

// A summary reads the whole report as a filtered query does and counts its matched rows by
// their values: largest groups first, the rest summed up, with first rows and timestamps.
TEST_F(PageTest, SummaryCountsTheMatchedRowsByTheirValues) {
    const std::string whole = decode_export(30);  // 9 Private, 18 IBI, 3 annotation rows
    const auto summarize = [&](SummaryQuery q) {
        auto a = decode_adapter(30, 4);
        files.complete(whole);
        return a.summarize_transactions(q);
    };
    auto by_type = summarize({.group_by = {"type"}, .top = 2});
    ASSERT_TRUE(by_type) << by_type.error().message();
    EXPECT_EQ(exports(), 1u);
    ASSERT_EQ(by_type->groups.size(), 2u);
    const SummaryGroup& ibi = by_type->groups[0];
    const SummaryGroup& private_writes = by_type->groups[1];
    EXPECT_EQ(ibi.values, std::vector<std::string>{"IBI"});
    EXPECT_EQ(ibi.count, 18u);
    EXPECT_EQ(ibi.first_row, 1u);
    EXPECT_EQ(ibi.first_timestamp, "1");
    EXPECT_EQ(ibi.last_timestamp, "28");
    EXPECT_EQ(private_writes.values, std::vector<std::string>{"Private"});
    EXPECT_EQ(private_writes.count, 9u);
    EXPECT_EQ(private_writes.first_row, 0u);
    EXPECT_EQ(private_writes.last_timestamp, "27");
    EXPECT_EQ(by_type->other_groups, 3u);  // one per annotation row, each its own text
    EXPECT_EQ(by_type->other_rows, 3u);
    EXPECT_EQ(by_type->total_rows, 30u);
    EXPECT_EQ(by_type->total_matched, 30u);
    EXPECT_EQ(by_type->marker_rows, 3u);
    EXPECT_EQ(by_type->first_timestamp, "0");
    EXPECT_EQ(by_type->last_timestamp, "28");
    EXPECT_EQ(by_type->headers, (std::vector<std::string>{"Timestamp (ps)", "Type", "RW", "Data"}));
    EXPECT_FALSE(by_type->short_export);

    // The ties of the annotation rows stay in the order of their rows; transactions only drops
    // them; the first row counts among the matched rows, as query_transactions' offset does.
    auto all = summarize({.group_by = {"Type"}});
    ASSERT_TRUE(all);
    ASSERT_EQ(all->groups.size(), 5u);
    EXPECT_EQ(all->groups[2].values, std::vector<std::string>{"** Note 9"});
    EXPECT_EQ(all->groups[4].values, std::vector<std::string>{"** Note 29"});
    EXPECT_FALSE(all->groups[2].first_timestamp);
    auto writes = summarize(
        {.group_by = {"Type", "RW"}, .filters = {{"rw", "wr"}}, .transactions_only = true});
    ASSERT_TRUE(writes);
    EXPECT_EQ(writes->total_matched, 15u);  // the even rows, 0 to 28
    ASSERT_EQ(writes->groups.size(), 2u);
    EXPECT_EQ(writes->groups[0].values, (std::vector<std::string>{"IBI", "Wr"}));
    EXPECT_EQ(writes->groups[0].first_row, 1u);  // row 2, the second write
    EXPECT_EQ(writes->groups[1].values, (std::vector<std::string>{"Private", "Wr"}));
    EXPECT_EQ(writes->groups[0].count + writes->groups[1].count, 15u);

    // Errors as a filtered query's: an unknown column, too many rows; an empty report needs no
    // export.
    auto unknown = summarize({.group_by = {"Type", "Speed"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(),
              "no column named Speed; the report has Timestamp (ps), Type, RW, Data");
    auto large = decode_adapter(200001, 4);
    const auto too_large = large.summarize_transactions({.group_by = {"Type"}});
    ASSERT_FALSE(too_large);
    EXPECT_TRUE(too_large.error().is<Error::ReportTooLargeToScan>());
    auto empty = decode_adapter(0, 4);
    const auto nothing = empty.summarize_transactions({.group_by = {"Type"}});
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->groups.empty());
    EXPECT_EQ(exports(), 0u);
}

// A summary's timestamps are the export's texts, past what a double holds exactly; and rows that
// fall into more groups than fit in a summary's memory are refused, naming the limit, however
// few groups are asked for.
TEST_F(PageTest, SummaryTimestampsStayExactAndItsGroupsBounded) {
    const std::string timed =
        "Timestamp (ps),Type,\r\n"
        "=\"12345678901234567\",=\"IBI\",\r\n"
        "=\"-9007199254740993\",=\"IBI\",\r\n"
        "=\"2.5e-3\",=\"Private\",\r\n";
    auto a = decode_adapter(3, 2);
    files.complete(timed);
    const auto summary = a.summarize_transactions({.group_by = {"Type"}});
    ASSERT_TRUE(summary) << summary.error().message();
    ASSERT_EQ(summary->groups.size(), 2u);
    EXPECT_EQ(summary->groups[0].first_timestamp, "12345678901234567");
    EXPECT_EQ(summary->groups[0].last_timestamp, "-9007199254740993");
    EXPECT_EQ(summary->groups[1].first_timestamp, "2.5e-3");
    EXPECT_EQ(summary->last_timestamp, "2.5e-3");

    // A row per group, each value its own.
    constexpr std::size_t kRows = 150000;
    std::string distinct = "Timestamp (ps),Data,\r\n";
    for (std::size_t i = 0; i < kRows; ++i)
        distinct += "=\"" + std::to_string(i) + "\",=\"" + std::to_string(i) + "\",\r\n";
    auto b = decode_adapter(kRows, 2);
    files.complete(distinct);
    const auto refused =
        b.summarize_transactions({.group_by = {"Timestamp (ps)"}, .top = 1, .max_scan_rows = 0});
    ASSERT_FALSE(refused);
    const auto* too_many = refused.error().as<Error::TooManyGroups>();
    ASSERT_TRUE(too_many) << refused.error().message();
    EXPECT_EQ(too_many->limit_bytes, MAX_GROUP_MEMORY);
    EXPECT_GT(too_many->groups, 10000u);
    EXPECT_LT(too_many->groups, kRows);
    EXPECT_NE(refused.error().message().find("64 MiB"), std::string::npos);
    EXPECT_NE(refused.error().message().find("group by other or fewer columns"), std::string::npos);
}

// Plays the application over the real files: writes the export when the wait first looks.
class WritingFiles final : public ExportFiles {
  public:
    std::vector<std::filesystem::path> seen;
    bool planted_was_gone = false;

    std::unique_ptr<platform::FileWatch> watch(const std::filesystem::path& path) override {
        return system().watch(path);
    }
    std::optional<platform::FileState> state(const std::filesystem::path& path,
                                             platform::FileWatch* watch) override {
        if (seen.empty() || seen.back() != path) {
            planted_was_gone = !std::filesystem::exists(path);
            std::ofstream(path, std::ios::binary) << decode_export(30);
        }
        seen.push_back(path);
        return system().state(path, watch);
    }
    std::optional<std::uint64_t> read(const std::filesystem::path& path, std::uint64_t offset,
                                      std::uint64_t size, std::string& out) override {
        return system().read(path, offset, size, out);
    }
};

// With the real files: nothing planted at the path is read back, and no temporary file
// survives the query, whatever its outcome.
TEST_F(PageTest, TemporaryFilesNeverSurvive) {
    const auto directory = platform::private_temp_directory();
    ASSERT_TRUE(directory);
    auto session = Session::open_with(std::make_unique<SharedVisaApi>(visa),
                                      std::make_unique<test::ClockRef>(clock), 0, config);
    ASSERT_TRUE(session);
    WritingFiles writing;
    ZenthoAdapter a(std::move(*session), writing);
    report(ReportSource::La, 30, 4);

    for (const auto& q : std::vector<TransactionQuery>{query(), query(0, 0, {{"Missing", "x"}})}) {
        const std::uint64_t next = next_page_counter() + 1;
        const auto planted = *directory / ("zentho-page-" + std::to_string(platform::process_id()) +
                                           "-" + std::to_string(next) + ".csv");
        std::ofstream(planted) << "Planted\n=\"x\"\n";
        const auto page = a.query_transactions(q);
        EXPECT_EQ(writing.seen.back(), planted);
        EXPECT_TRUE(writing.planted_was_gone);
        EXPECT_FALSE(std::filesystem::exists(planted));
        if (page) {
            EXPECT_EQ(page->rows.size(), 30u);
        }
    }
}

#ifndef _WIN32

// Without a folder for its export, a query says which folder could not be made and why, and
// sends no export.
TEST_F(PageTest, AFolderForExportsThatCannotBeMadeIsNamed) {
    const auto missing = std::filesystem::temp_directory_path() /
                         ("zentho-missing-" + std::to_string(platform::process_id()));
    std::filesystem::remove_all(missing);
    auto a = decode_adapter(20, 4);
    const auto page = [&] {
        const test::ScopedEnv runtime("XDG_RUNTIME_DIR", missing.string());
        return a.query_transactions(query());
    }();
    ASSERT_FALSE(page);
    const auto* folder = page.error().as<Error::TemporaryFolder>();
    ASSERT_TRUE(folder) << page.error().message();
    // Appended piece by piece: g++ 12 warns falsely about "text" + std::string temporaries.
    std::string named(1, '"');
    named.append(platform::display_path(missing / ("zentho-" + std::to_string(geteuid()))))
        .append("\" cannot be created: ")
        .append(std::strerror(ENOENT));
    EXPECT_TRUE(folder->reason.starts_with(named)) << folder->reason;
    EXPECT_EQ(page.error().message().find("query_transactions"), std::string::npos);
    EXPECT_EQ(exports(), 0u);
}

TEST(PrivateTempDirectory, LeavesFoldersNotOursAlone) {
    const auto base = std::filesystem::temp_directory_path() /
                      ("zentho-dir-test-" + std::to_string(platform::process_id()));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "elsewhere");
    std::optional<test::ScopedEnv> runtime(std::in_place, "XDG_RUNTIME_DIR", base.string());
    const auto mine = base / ("zentho-" + std::to_string(geteuid()));

    auto dir = platform::private_temp_directory();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, mine);
    EXPECT_EQ(std::filesystem::status(mine).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    std::filesystem::permissions(mine, std::filesystem::perms::all);  // loosened: tightened again
    ASSERT_TRUE(platform::private_temp_directory());
    EXPECT_EQ(std::filesystem::status(mine).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // A name taken by something not ours is left alone: this process makes a folder of its own.
    std::filesystem::remove(mine);
    const auto own_folder = [&](const std::string& what) {
        SCOPED_TRACE(what);
        const auto own = platform::private_temp_directory();
        ASSERT_TRUE(own) << own.error();
        EXPECT_EQ(own->parent_path(), base);
        EXPECT_TRUE(own->filename().string().starts_with(mine.filename().string() + "-"));
        const auto status = std::filesystem::symlink_status(*own);
        EXPECT_EQ(status.type(), std::filesystem::file_type::directory);
        EXPECT_EQ(status.permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        EXPECT_TRUE(std::filesystem::is_empty(base / "elsewhere"));
    };
    std::filesystem::create_directory_symlink(base / "elsewhere", mine);
    own_folder("a link");
    std::filesystem::remove(mine);
    std::ofstream(mine) << "not a folder";
    own_folder("not a folder");
    std::filesystem::remove(mine);
    if (geteuid() == 0) {
        std::filesystem::create_directory(mine);
        ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
        own_folder("another user's");
    }

    // The error names the folder.
    runtime.emplace("XDG_RUNTIME_DIR", (base / "missing").string());
    const auto missing = platform::private_temp_directory();
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find(platform::display_path(base / "missing" / mine.filename())),
              std::string::npos)
        << missing.error();
    runtime.reset();
    std::filesystem::remove_all(base);
}
#endif

// The plan from the query and the report's size alone: which rows are exported, or the answer
// given without an export.
TEST(QueryPlan, FollowsTheTable) {
    using Read = QueryPlan::Read;
    using enum ReportSource;
    constexpr std::uint64_t kDefault = MAX_SCAN_ROWS;
    const struct {
        const char* name;
        bool filtered, transactions_only;
        std::uint64_t offset, limit, max_scan_rows;
        ReportSource source;
        std::uint64_t rows, columns;
        Read read;
        bool page_filtered;
        std::uint64_t matched, first, last;  // matched with None; first and last when exported
    } cases[] = {
        {"filtered, no rows", true, false, 0, 0, kDefault, La, 0, 6, Read::None, true, 0, 0, 0},
        {"filtered, no columns", true, false, 0, 0, kDefault, Exerciser, 9, 0, Read::None, true, 0,
         0, 0},
        {"filtered", true, false, 0, 0, kDefault, Exerciser, 100, 7, Read::Scan, true, 0, 0, 99},
        {"filtered past the offset", true, false, 500, 0, kDefault, La, 100, 6, Read::Scan, true, 0,
         0, 99},
        {"filtered, too many rows", true, false, 0, 0, kDefault, La, 200001, 6, Read::TooLarge,
         true, 0, 0, 0},
        {"filtered, the limit raised", true, false, 0, 0, 200001, La, 200001, 6, Read::Scan, true,
         0, 0, 200000},
        {"filtered, no limit", true, false, 0, 0, 0, La, 5000000, 6, Read::Scan, true, 0, 0,
         4999999},
        {"no rows", false, false, 0, 0, kDefault, La, 0, 6, Read::None, false, 0, 0, 0},
        {"no columns", false, false, 0, 0, kDefault, La, 12, 0, Read::None, false, 12, 0, 0},
        {"no columns, transactions only", false, true, 0, 0, kDefault, La, 12, 0, Read::None, true,
         0, 0, 0},
        {"transactions only", false, true, 0, 0, kDefault, Exerciser, 40, 7, Read::Scan, true, 0, 0,
         39},
        {"transactions only past the offset", false, true, 40, 0, kDefault, Exerciser, 40, 7,
         Read::Scan, true, 0, 0, 39},
        {"transactions only, too many rows", false, true, 0, 0, 39, Exerciser, 40, 7,
         Read::TooLarge, true, 0, 0, 0},
        {"past the offset", false, false, 40, 0, kDefault, La, 40, 6, Read::None, false, 40, 0, 0},
        {"logic analyzer", false, false, 3, 2, kDefault, La, 40, 6, Read::Whole, false, 0, 0, 39},
        {"logic analyzer, too many rows", false, false, 0, 0, kDefault, La, 200001, 6,
         Read::TooLarge, false, 0, 0, 0},
        {"exerciser", false, false, 10, 0, kDefault, Exerciser, 1200, 7, Read::Range, false, 0, 10,
         509},
        {"exerciser, the last rows", false, false, 1000, 500, kDefault, Exerciser, 1200, 7,
         Read::Range, false, 0, 1000, 1199},
        {"exerciser, a limit above the page", false, false, 0, 501, kDefault, Exerciser, 1200, 7,
         Read::Range, false, 0, 0, 499},
        {"exerciser, more rows than may be scanned", false, false, 299990, 20, 10, Exerciser,
         300000, 7, Read::Range, false, 0, 299990, 299999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransactionQuery query;
        query.offset = c.offset;
        query.limit = c.limit;
        if (c.filtered) query.filters = {{"Type", "Private"}};
        query.transactions_only = c.transactions_only;
        query.max_scan_rows = c.max_scan_rows;
        const QueryPlan plan = plan_query(query, c.source, c.rows, c.columns);
        EXPECT_EQ(plan.read, c.read);
        EXPECT_EQ(plan.filtered, c.page_filtered);
        if (plan.read == Read::None) {
            EXPECT_EQ(plan.matched, c.matched);
        }
        if (plan.read != Read::None && plan.read != Read::TooLarge) {
            EXPECT_EQ(plan.first_row, c.first);
            EXPECT_EQ(plan.last_row, c.last);
        }
    }
}

}  // namespace
}  // namespace zentho
