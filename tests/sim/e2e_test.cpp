// The simulator as users meet it: zentho raw against a running zentho-sim, one program run per
// command, and the client library called directly where a single run cannot show a behaviour.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/loader.hpp"
#include "simulator.hpp"

namespace zentho::sim::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// ZENTHO_VERSION must be a string literal, since it is joined to its neighbours at compile time.
// The text has no line end; tests add the line feed that the program prints after a reply.
const std::string kIdentity = "Orlex,Orlex_RQ5K,SIM000-0001," ZENTHO_VERSION " (zentho-sim)";

// Keeps a path with spaces together as one command argument. Quotes inside the path are not
// escaped, so the path must not contain any.
std::string quoted(const fs::path& path) {
    return "\"" + path.string() + "\"";
}

// Leaving out the second argument is a check too: the command must then print nothing at all, not
// even an empty line.
void expect_ok(const ProcessResult& run, std::string_view out = {}) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, "");
}

// Compares standard error as a whole, so an extra line such as a list of causes would fail the
// check.
void expect_error(const ProcessResult& run, std::string_view message) {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: " + std::string(message) + "\n");
}

// One simulator serves the whole suite, and SetUp brings it back to a known state before each
// test. The derived ClientLibraryTest is a suite of its own to GoogleTest, so these suite
// functions run again for it and give it a new simulator through the same static pointer.
class SimulatorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The pointer is set before the start is checked, so after a failed start the object is
        // still there to supply the error text and to be deleted.
        simulator_ = new Simulator({"--capture-time", "60000"});
        ASSERT_EQ(simulator_->started().exit_code, 0) << simulator_->started().err;
    }

    static void TearDownTestSuite() {
        delete simulator_;
        simulator_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(simulator_, nullptr);
        folder_ = scratch_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Faults are cleared before the pages are closed, because a fault left by an earlier test,
        // such as one with count=always, stays in the simulator and should not be active during
        // the commands that follow.
        expect_ok(raw("SIM:CLEAR"));
        expect_ok(raw("*FILE:CLOSE -ALL"));
    }

    void TearDown() override {
        // The log goes out only for a failed test. The removal below uses the error_code form, so
        // a folder that cannot be deleted neither throws nor fails the test.
        if (HasFailure()) std::cerr << "simulator log:\n" << simulator_->log();
        std::error_code error;
        fs::remove_all(folder_, error);
    }

    // Runs the program once. Whatever carries over from one call to the next, such as open pages,
    // a capture or a fault, is therefore held by the simulator.
    static ProcessResult raw(const std::string& command, std::vector<std::string> options = {}) {
        return simulator_->raw(command, std::move(options));
    }

    // Adds a page and makes it the current one; pages opened earlier stay open and count towards
    // the page limit.
    static void open(std::string_view name) {
        expect_ok(raw("*FILE:LOAD " + quoted(example(name))));
    }

    static inline Simulator* simulator_ = nullptr;
    fs::path folder_;
};

TEST_F(SimulatorTest, AnswersIdentityAndStatusWithNoPageOpen) {
    expect_ok(raw("*IDN?"), kIdentity + "\n");
    expect_ok(raw("*STB?"), "1\n");
    expect_ok(raw("SIM:ECHO"), "\n");
    // Closing the current page needs a page, whereas SetUp relies on -ALL succeeding when there is
    // none.
    for (std::string command : {"*LA:CAPTURE:STATUS?", "*LA:DECODEREPORT:ROWCOUNT?",
                                "*PX:REPORT:ROWCOUNT?", "*FILE:CLOSE -CURRENT"}) {
        expect_error(raw(command), "command needs the any page to be open first");
    }
}

TEST_F(SimulatorTest, AnswersEveryCommandOnALogicAnalyzerPage) {
    open("i3c-basic.json");
    expect_ok(raw("*LA:DECODEREPORT:ROWCOUNT?"), "10\n");
    // Six columns, as in the header below: the comma after ACK does not start a seventh.
    expect_ok(raw("*LA:DECODEREPORT:COLUMNCOUNT?"), "6\n");
    expect_ok(raw("*LA:CAPTURE:STATUS?"), "Analysis Finished\n");
    expect_ok(raw("*LA:CAPTURE:TRIGGERED?"), "1\n");
    expect_ok(raw("*LA:CAPTURE:PROGRESS?"), "100%\n");
    expect_ok(raw("*STB?"), "1\n");
    struct Export {
        std::string options;
        std::string name;
        std::string_view starts;
    };
    // The extension picks the format: .csv gives quoted fields and a comma after the last header
    // name, .txt or no extension gives tabs and no trailing separator. -USESEC writes seconds with
    // twelve decimals, so -4200000 ps becomes -0.000004200000. When -NOTS is given as well there
    // is no timestamp column left to convert. The options carry their own leading space because
    // they are appended directly to the quoted path.
    const Export exports[] = {
        {"", "whole.csv",
         "Timestamp(ps),Type,Address,RW,Data,ACK,\r\n=\"-4200000\",=\"Broadcast CCC\","},
        {" -NOTS", "nots.csv", "Type,Address,RW,Data,ACK,\r\n=\"Broadcast CCC\","},
        {" -USESEC", "sec.csv", "Timestamp(s),Type,Address,RW,Data,ACK,\r\n=\"-0.000004200000\","},
        {" -NOHEADER", "bare.csv", "=\"-4200000\",=\"Broadcast CCC\","},
        {" -NOTS -USESEC -NOHEADER", "all.csv", "=\"Broadcast CCC\",=\"0x7E\","},
        {"", "text.txt",
         "Timestamp(ps)\tType\tAddress\tRW\tData\tACK\r\n-4200000\tBroadcast CCC\t"},
        {"", "no-extension", "Timestamp(ps)\tType\t"},
    };
    for (const auto& e : exports) {
        auto path = folder_ / e.name;
        expect_ok(raw("*LA:DECODEREPORT:SAVE " + quoted(path) + e.options));
        // The command returns while the export is still being written, so reading the file without
        // this wait could find it missing or cut short.
        wait_until_complete(path);
        EXPECT_TRUE(file_bytes(path).starts_with(e.starts)) << e.name << ":\n" << file_bytes(path);
    }
    auto shot = folder_ / "shot.png";
    expect_ok(raw("*FILE:SAVEIMAGE " + quoted(shot) + " -WAVEAREA"));
    EXPECT_TRUE(file_bytes(shot).starts_with("\x89PNG\r\n\x1a\n"));
    expect_ok(raw("*FILE:CLOSE -CURRENT"));
    expect_error(raw("*LA:DECODEREPORT:ROWCOUNT?"), "command needs the any page to be open first");
}

TEST_F(SimulatorTest, AnswersEveryCommandOnAnExerciserPage) {
    open("exerciser-1200.json");
    expect_ok(raw("*PX:REPORT:ROWCOUNT?"), "1200\n");
    expect_ok(raw("*PX:REPORT:COLUMNCOUNT?"), "7\n");
    auto all = folder_ / "all.csv";
    expect_ok(raw("*PX:REPORT:SAVE " + quoted(all) + " -SAVEALL"));
    wait_until_complete(all);
    auto whole = file_bytes(all);
    EXPECT_TRUE(whole.starts_with("Index,Timestamp(ps),Type,Address,RW,Data,ACK,\r\n=\"0\","))
        << whole;
    // 1200 rows and one header line. The last row ends in a line feed too, otherwise the count
    // would be 1200.
    EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 1201);

    auto page = folder_ / "page.csv";
    // The four numbers are first row, last row, first column and last column, with both ends
    // included: rows 1000 to 1199 are 200 lines, and the header makes 201.
    expect_ok(raw("*PX:REPORT:SAVE " + quoted(page) + " -SAVERANGE 1000 1199 0 6"));
    wait_until_complete(page);
    auto part = file_bytes(page);
    EXPECT_EQ(std::count(part.begin(), part.end(), '\n'), 201);
    EXPECT_NE(part.find("\r\n=\"1000\","), std::string::npos);
    // With its header line cut off, the partial export must equal the tail of the full one byte
    // for byte, so a range changes neither the row numbers nor the formatting.
    EXPECT_TRUE(whole.ends_with(part.substr(part.find("\r\n") + 2)));
    expect_ok(raw("*FILE:CLOSE -ALL"));
}

TEST_F(SimulatorTest, RefusesWithTheStatusTheProgramsExpect) {
    expect_error(raw("*FILE:LOAD " + quoted(folder_ / "missing.json")),
                 "command failed: InputFileDirInvalid");
    expect_error(raw("*IDN"), "command failed: InputCommandFormatError");
    expect_error(raw("*FILE:CLOSE -SOME"), "command failed: InputParameterInvalid");

    open("exerciser-small.json");
    expect_error(raw("*LA:DECODEREPORT:ROWCOUNT?"), "command needs the LA page to be open first");
    expect_error(raw("*LA:CAPTURE:START"), "command needs the LA page to be open first");
    expect_error(raw("*PX:REPORT:SAVE " + quoted(folder_ / "x.csv") + " -SAVERANGE 0 6 0 6"),
                 "command failed: RowColIndexInvalid");
    // A missing folder for an export is a file access error, while a missing input file, in the
    // first check of this test, is an invalid input path.
    expect_error(raw("*PX:REPORT:SAVE " + quoted(folder_ / "no-folder" / "x.csv") + " -SAVEALL"),
                 "command failed: FileAccessError");

    // The exerciser page is still open below this one. The PX command is refused all the same,
    // because the current page decides which commands are accepted.
    open("i3c-basic.json");
    expect_error(raw("*PX:REPORT:ROWCOUNT?"), "command needs the PX page to be open first");
    expect_error(raw("*FILE:SAVEIMAGE " + quoted(folder_ / "shot.gif") + " -WAVEAREA"),
                 "command failed: InputFileDirInvalid");
    // Two pages are open here. The loop runs for 2 to 7 and adds six, which makes eight, and the
    // ninth load is the one refused.
    for (int pages = 2; pages < 8; ++pages) open("i3c-basic.json");
    expect_error(raw("*FILE:LOAD " + quoted(example("i3c-basic.json"))),
                 "the application is holding its maximum number of pages; close one first");
}

TEST_F(SimulatorTest, CaptureStartsRefusesReportsWhileRunningAndAddsItsRowsWhenStopped) {
    open("i3c-basic.json");
    expect_ok(raw("*LA:CAPTURE:START"));
    // During a capture the ready status is 0 and the report and image commands are refused, but
    // the status, trigger and progress queries below still have to answer.
    expect_ok(raw("*STB?"), "0\n");
    expect_error(raw("*LA:CAPTURE:START"), "command failed: CaptureAlreadyRunning");
    expect_error(raw("*LA:DECODEREPORT:ROWCOUNT?"), "the application is busy; retry the command");
    expect_error(raw("*LA:DECODEREPORT:SAVE " + quoted(folder_ / "busy.csv")),
                 "the application is busy; retry the command");
    expect_error(raw("*FILE:SAVEIMAGE " + quoted(folder_ / "busy.png") + " -WAVEAREA"),
                 "the application is busy; retry the command");
    // The trigger fires 200 ms after the start.
    std::string state;
    // Sleeps at most 100 times 50 ms, so about 5 s plus the time of the runs. If the state never
    // comes, the loop ends and the assertion below shows the last one seen.
    for (int i = 0; i < 100 && state != "Capturing\n"; ++i) {
        state = raw("*LA:CAPTURE:STATUS?").out;
        if (state == "Wait For Trigger\n") std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_EQ(state, "Capturing\n");
    expect_ok(raw("*LA:CAPTURE:TRIGGERED?"), "1\n");
    // The percentage depends on timing, so only the form of the reply is checked.
    EXPECT_TRUE(raw("*LA:CAPTURE:PROGRESS?").out.ends_with("%\n"));
    expect_ok(raw("*LA:CAPTURE:STOP"));
    std::string ready;
    // Stopping does not make the page ready at once. The checks below need the analysis to be
    // over; before that, the row count would be answered with busy.
    for (int i = 0; i < 100 && ready != "1\n"; ++i) {
        ready = raw("*STB?").out;
        if (ready != "1\n") std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_EQ(ready, "1\n");
    expect_error(raw("*LA:CAPTURE:STOP"), "command failed: CaptureNotRunning");
    expect_ok(raw("*LA:CAPTURE:STATUS?"), "Analysis Finished\n");
    // The loaded file alone has 10 rows, as the logic analyzer test shows, so the capture added
    // 17. They are appended, and the last one is the stop marker checked below.
    expect_ok(raw("*LA:DECODEREPORT:ROWCOUNT?"), "27\n");
    auto report = folder_ / "after.csv";
    expect_ok(raw("*LA:DECODEREPORT:SAVE " + quoted(report)));
    wait_until_complete(report);
    // A marker row has the full six fields with an empty timestamp. Unlike the header, a data row
    // has no comma at its end.
    EXPECT_TRUE(
        file_bytes(report).ends_with("=\"\",=\"** Capture Stopped\",=\"\",=\"\",=\"\",=\"\"\r\n"));
}

TEST_F(SimulatorTest, SameCaptureOpenedTwiceExportsTheSameBytes) {
    for (std::string name : {"i3c-ibi-storm.json", "exerciser-1200.json"}) {
        std::string bytes[2];
        for (int i = 0; i < 2; ++i) {
            open(name);
            // The index keeps the two exports in separate files, so the second cannot be mistaken
            // for a leftover of the first.
            auto path = folder_ / (std::to_string(i) + name + ".csv");
            auto save = name.starts_with("exerciser")
                            ? "*PX:REPORT:SAVE " + quoted(path) + " -SAVEALL"
                            : "*LA:DECODEREPORT:SAVE " + quoted(path);
            expect_ok(raw(save));
            wait_until_complete(path);
            bytes[i] = file_bytes(path);
            // Closing the page makes the second round load the capture anew instead of exporting
            // the same page twice.
            expect_ok(raw("*FILE:CLOSE -CURRENT"));
        }
        // Two empty files would be equal as well, so this has to hold for the comparison below to
        // mean anything. That one compares inside EXPECT_TRUE, which keeps the file contents out
        // of a failure message.
        EXPECT_FALSE(bytes[0].empty());
        EXPECT_TRUE(bytes[0] == bytes[1]) << name;
    }
}

TEST_F(SimulatorTest, ScreenshotsAreImagesOfTheChosenFormat) {
    open("i3c-ibi-storm.json");
    struct Case {
        std::string name;
        std::string_view magic;
    };
    // The signatures contain no zero byte. One inside a literal would end the string_view early
    // and shorten the comparison.
    for (const Case& c : {Case{"wave.png", "\x89PNG\r\n\x1a\n"}, Case{"wave.bmp", "BM"},
                          Case{"wave.jpg", "\xFF\xD8\xFF"}}) {
        expect_ok(raw("*FILE:SAVEIMAGE " + quoted(folder_ / c.name) + " -WAVEAREA"));
        auto bytes = file_bytes(folder_ / c.name);
        EXPECT_TRUE(bytes.starts_with(c.magic)) << c.name;
        // A matching signature alone could come from a file with hardly any content; the size
        // check rules that out.
        EXPECT_GT(bytes.size(), 2000u) << c.name;
    }
    auto png = file_bytes(folder_ / "wave.png");
    // A PNG starts with an 8-byte signature, then a 4-byte chunk length and the chunk type at
    // offset 12; width and height follow and end at byte 24. The assertion also keeps substr from
    // throwing on a short file.
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(12, 4), "IHDR");
}

TEST_F(SimulatorTest, FaultsShowThroughZentho) {
    struct Case {
        std::string fault;
        std::vector<std::string> options;
        int status;
        std::string out;
        std::string err;
    };
    const std::string busy = "Error: the application is busy; retry the command\n";
    // Each fault is set by one program run and met by the next. For code=6, count=3 leaves the
    // fourth attempt to succeed and count=4 uses up all four. The program prints a reply unchanged
    // and then adds its own line feed, which is why the crlf case ends in \r\n\n and a reply of 0
    // bytes still prints one line.
    const Case cases[] = {
        {"fail *IDN? code=1009", {}, 1, "", "Error: command failed: InputCommandFormatError\n"},
        {"fail *IDN? code=1003",
         {},
         1,
         "",
         "Error: the application is holding its maximum number of pages; close one first\n"},
        {"fail *IDN? code=12345", {}, 1, "", "Error: command failed: Other(12345)\n"},
        {"refuse *IDN? code=1004", {}, 1, "", busy},
        // The session sends a command up to four times while the library cannot communicate.
        {"refuse *IDN? code=6 count=3", {}, 0, kIdentity + "\n", ""},
        {"refuse *IDN? code=6 count=4", {}, 1, "", busy},
        {"hang *IDN?", {"--timeout", "1"}, 1, "", "Error: command did not finish within 1s\n"},
        {"reply-size *IDN? bytes=70000", {}, 0, std::string(70000, '?') + "\n", ""},
        {"reply-size *IDN? bytes=0", {}, 0, "\n", ""},
        {"line-end *IDN? end=crlf", {}, 0, kIdentity + "\r\n\n", ""},
        {"not-ready ms=500", {}, 0, kIdentity + "\n", ""},
    };
    for (const auto& c : cases) {
        expect_ok(raw("SIM:FAULT " + c.fault));
        auto run = raw("*IDN?", c.options);
        EXPECT_EQ(run.exit_code, c.status) << c.fault;
        // Compares only the length, 70000 bytes plus the line feed, so a failure does not print
        // the whole reply.
        if (c.fault.starts_with("reply-size *IDN? bytes=70000")) {
            EXPECT_EQ(run.out.size(), 70001u) << c.fault;
        } else {
            EXPECT_EQ(run.out, c.out) << c.fault;
        }
        EXPECT_EQ(run.err, c.err) << c.fault;
        // A fault may still be active after its case, so it is cleared, and the plain query that
        // follows proves that the simulator answers again, even after the hang case left a command
        // unfinished.
        expect_ok(raw("SIM:CLEAR"));
        expect_ok(raw("*IDN?"), kIdentity + "\n");
    }
}

TEST_F(SimulatorTest, FaultsOnRepliesAndTimingShowThroughZentho) {
    expect_ok(raw("SIM:FAULT not-utf8 *IDN?"));
    auto bad = raw("*IDN?");
    EXPECT_EQ(bad.exit_code, 1);
    // With a five-character ZENTHO_VERSION, kIdentity is 29 + 5 + 13 = 47 bytes long, so index 47
    // is the first position after it. A version of another length changes that sum and this number
    // has to follow.
    EXPECT_TRUE(
        bad.err.starts_with("Error: the response is not valid UTF-8: invalid utf-8 "
                            "sequence of 1 bytes from index 47\n"))
        << bad.err;

    expect_ok(raw("SIM:FAULT delay *STB? ms=400"));
    // The clock starts before the program does, so the measured time includes the start. Only the
    // lower limit can be checked reliably.
    auto started = std::chrono::steady_clock::now();
    expect_ok(raw("*STB?"), "1\n");
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(400));

    // The session waits up to 5 s for the library to become ready; this fault outlasts that even
    // when starting the program takes seconds (Wine on a busy host), and holds off every client,
    // so the next call waits for it to end.
    expect_ok(raw("SIM:FAULT not-ready ms=8000"));
    auto not_ready = raw("*IDN?");
    EXPECT_EQ(not_ready.exit_code, 1);
    EXPECT_EQ(not_ready.err,
              "Error: could not connect to the application\n\nCaused by:\n"
              "    the application is busy; retry the command\n");
    // Up to 5 s of the fault's 8 s pass in the failed run. This pause and the next run's own wait
    // of up to 5 s together cover the remaining 3 s.
    std::this_thread::sleep_for(milliseconds(800));
    expect_ok(raw("*IDN?"), kIdentity + "\n");
}

TEST_F(SimulatorTest, ExportFaultsWithholdOrKeepGrowingTheFile) {
    open("i3c-basic.json");
    // The two faults are used in the order they were set: the first export meets export-missing,
    // the second export-growing. Swapping the SAVE commands below would swap their results.
    expect_ok(raw("SIM:FAULT export-missing"));
    expect_ok(raw("SIM:FAULT export-growing count=always"));
    auto missing = folder_ / "missing.csv";
    auto growing = folder_ / "growing.csv";
    expect_ok(raw("*LA:DECODEREPORT:SAVE " + quoted(missing)));
    expect_ok(raw("*LA:DECODEREPORT:SAVE " + quoted(growing)));
    // Gives an ordinary export time to appear, so that the missing file is the work of the fault
    // and not of a check made too early.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(fs::exists(missing));
    auto before = fs::file_size(growing);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_GT(fs::file_size(growing), before);
    // Only one fault is still listed: export-missing was used up by a single export, while
    // count=always keeps the other until SIM:CLEAR.
    expect_ok(raw("SIM:FAULT?"), "export-growing count=always\n");
    fs::remove(growing);
}

// The client library called directly, as the session does, for what one zentho run hides.
class ClientLibraryTest : public SimulatorTest {
  protected:
    void SetUp() override {
        SimulatorTest::SetUp();
        // The endpoint is set in the environment of this process before the library is loaded, so
        // it is in place whenever the library looks for it.
        zentho::test::set_env("ZENTHO_SIM_ENDPOINT", simulator_->endpoint());
        auto library = DynVisa::load(zentho::test::native_path(ZENTHO_SIM_LIBRARY));
        ASSERT_TRUE(library);
        api_ = *library;
    }

    void TearDown() override {
        // TearDown also runs after a failed SetUp, and api_ is then still empty. The connection is
        // closed before the base class cleans up.
        if (api_) api_->close_rm();
        SimulatorTest::TearDown();
    }

    // Writes a command and waits until it is no longer running; returns the result.
    std::int32_t finish(const std::string& command) {
        // A refused command gives the negated error code, for example -12, which cannot be
        // confused with the results 0 (done, no reply), 1 (reply waiting), 2 (failed) and 3
        // (running).
        if (api_->write(command.c_str()) == 0) return -api_->err_code();
        // 10000 waits of 200 microseconds make at least 2 s. After that the caller gets 3 and its
        // assertion fails instead of the test hanging.
        for (int i = 0; i < 10000; ++i) {
            auto state = api_->get_command_result();
            if (state != 3) return state;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return 3;
    }

    std::optional<DynVisa> api_;
};

TEST_F(ClientLibraryTest, FollowsTheVendorLibrarysContract) {
    EXPECT_EQ(api_->write("*IDN?"), 0);
    EXPECT_EQ(api_->err_code(), 4);  // ConnectionNotValid: nothing is open yet
    EXPECT_EQ(api_->select_app_type(7), 0);
    EXPECT_EQ(api_->err_code(), 11);
    // The order is fixed: select the application type, then open. After open_rm the same selection
    // is refused, as checked below.
    ASSERT_NE(api_->select_app_type(0), 0);
    ASSERT_NE(api_->open_rm(), 0);
    EXPECT_EQ(api_->select_app_type(0), 0);
    EXPECT_EQ(api_->err_code(), 10);  // SelAppAfterVmOpened

    ASSERT_EQ(finish("*IDN?"), 1);
    char small[8] = {};
    // The reply is far longer than 8 bytes. A failed read must not consume it, since the next read
    // fetches the same reply without sending the command again.
    EXPECT_LE(api_->read(small, sizeof small), 0);
    EXPECT_EQ(api_->err_code(), 9);  // DataBufferTooSmall, and the reply stays
    std::string buffer(4096, '\0');
    ASSERT_EQ(api_->read(buffer.data(), 4096), static_cast<int>(kIdentity.size()));
    EXPECT_EQ(buffer.substr(0, kIdentity.size()), kIdentity);
    EXPECT_EQ(buffer[kIdentity.size()], '\0');

    ASSERT_EQ(finish("SIM:ECHO"), 1);
    // A length of 0 is also what a failed read may return, so only the error code tells an empty
    // reply from a failure.
    EXPECT_EQ(api_->read(buffer.data(), 4096), 0);
    EXPECT_EQ(api_->err_code(), 0);  // an empty reply, present

    ASSERT_EQ(finish("*FILE:CLOSE -ALL"), 0);
    ASSERT_EQ(finish("*NOPE"), 2);
    EXPECT_EQ(api_->err_code(), 1009);

    // The 300 ms delay keeps *STB? running long enough for the next checks to see state 3 and the
    // refusal of a second command.
    ASSERT_EQ(finish("SIM:FAULT delay *STB? ms=300"), 0);
    ASSERT_NE(api_->write("*STB?"), 0);
    EXPECT_EQ(api_->get_command_result(), 3);
    EXPECT_EQ(api_->write("*IDN?"), 0);
    EXPECT_EQ(api_->err_code(), 12);  // PreviousCmdProcessing
    // A second viOpenRM reconnects; the command of the old connection is dropped.
    ASSERT_NE(api_->open_rm(), 0);
    // If the delayed command still counted after reconnecting, write would be refused with code 12
    // and finish would return -12 instead of 1.
    ASSERT_EQ(finish("*STB?"), 1);
    ASSERT_NE(api_->close_rm(), 0);
    // With the connection closed the result reads as failed, and the error is the same one as
    // before the first open.
    EXPECT_EQ(api_->get_command_result(), 2);
    EXPECT_EQ(api_->err_code(), 4);
}

TEST_F(ClientLibraryTest, ExportsAreStillGrowingWhenTheCommandFinishes) {
    ASSERT_NE(api_->select_app_type(0), 0);
    ASSERT_NE(api_->open_rm(), 0);
    for (std::string name : {"i3c-basic.json", "i3c-200k.json"}) {
        ASSERT_EQ(finish("*FILE:LOAD " + quoted(example(name))), 0);
        auto path = folder_ / (name + ".csv");
        ASSERT_EQ(finish("*LA:DECODEREPORT:SAVE " + quoted(path)), 0);
        std::error_code error;
        auto first = fs::file_size(path, error);
        // On failure file_size returns the largest possible value, which would break the
        // comparison below; a file that does not exist yet counts as 0 bytes.
        if (error) first = 0;
        auto complete = wait_until_complete(path);
        // The size must be strictly smaller than the final one, so it has to be taken directly
        // after the command; any slow step in between could let the export finish first.
        EXPECT_LT(first, complete) << name;
        auto bytes = file_bytes(path);
        EXPECT_EQ(bytes.size(), complete);
        EXPECT_TRUE(bytes.ends_with("\r\n"));
    }
    auto big = file_bytes(folder_ / "i3c-200k.json.csv");
    // 200,000 rows and the header line, each ending in a line feed.
    EXPECT_EQ(std::count(big.begin(), big.end(), '\n'), 200'001);
}

}  // namespace
}  // namespace zentho::sim::test
