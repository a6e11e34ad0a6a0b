// zentho run as a process: help, version, usage errors, failure reports and raw.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "cli/main.hpp"
#include "core/platform.hpp"
#include "process.hpp"

namespace zentho {
namespace {

namespace fs = std::filesystem;
using test::EnvChanges;
using test::ProcessResult;

// Starts the built zentho program as a child process and compares its exit status, standard output
// and standard error with fixed texts. Cases go through zentho(), which sets up the environment,
// or raw(), which also names the complete test library, and expect_run() compares the three
// results at once. Status 2 with "error:" means the command line was refused, status 1 with
// "Error:" means the run itself failed. The test for unpaired surrogates calls cli::main in
// process, and the one for unwritable output calls run_process directly to redirect the output.
const std::string kComplete = test::native_path(TEST_LIBRARY_COMPLETE);
// This one can be loaded but has no viOpenRM, so it reaches the check of exported functions, which
// a missing file never gets to.
const std::string kNoOpenRead = test::native_path(TEST_LIBRARY_NO_OPEN_READ);
const std::string kMissing = test::native_path(TEST_MISSING_LIBRARY);

// Gives the child a known starting point: the three variables that steer library discovery and the
// test library's failures are listed without a value first, so that a test sees only the settings
// it passes in env.
ProcessResult zentho(std::vector<std::string> args, EnvChanges env = {}) {
    EnvChanges base{{"ZENTHO_LIBRARY", std::nullopt},
                    {"TEST_LIBRARY_OPEN_ERROR", std::nullopt},
                    {"TEST_LIBRARY_SELECT_ERROR", std::nullopt}};
    // The caller's entries go after the base ones. A test that sets ZENTHO_LIBRARY therefore has
    // two entries for it, and relies on the later one winning.
    base.insert(base.end(), env.begin(), env.end());
    return test::run_process(ZENTHO_CLI, args, base);
}

// Runs raw against the complete test library.
ProcessResult raw(std::vector<std::string> args, EnvChanges env = {}) {
    // The three words go in front, so options in args land after the subcommand: raw({"--timeout",
    // "0", "SLOW"}) runs zentho --library <complete> raw --timeout 0 SLOW.
    args.insert(args.begin(), {"--library", kComplete, "raw"});
    return zentho(std::move(args), std::move(env));
}

// Uses EXPECT rather than ASSERT, so a wrong status does not hide the error text that explains it.
void expect_run(const ProcessResult& run, int status, std::string_view out, std::string_view err) {
    EXPECT_EQ(run.exit_code, status);
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, err);
}

TEST(CliFrame, VersionAndHelpNeedNoLibrary) {
    // ZENTHO_VERSION is joined to its neighbours by the compiler, so the macro must expand to a
    // string literal.
    expect_run(zentho({"--version"}), 0, "zentho " ZENTHO_VERSION "\n", "");
    expect_run(zentho({"-V"}), 0, "zentho " ZENTHO_VERSION "\n", "");

    const auto help = zentho({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // Only the first line and chosen pieces are fixed here, which leaves the rest of the wording
    // free to change. The pieces with "=" also pin default values, such as 30 for --timeout.
    EXPECT_TRUE(help.out.starts_with("Drive a running Orlex application over Zentho\n"));
    for (const char* piece :
         {"--library LIBRARY", "--app-type APP_TYPE:{rq,dwn,hve,gyc,zj,nw4k,nw6k}=rq",
          "--timeout TIMEOUT=30", "Send a command verbatim and print any reply",
          "Seconds to wait for one command. Raise it for a large *FILE:LOAD",
          "--max-scan-rows MAX_SCAN_ROWS=200000", "0 means no limit",
          "A larger limit costs time, not memory"})
        EXPECT_NE(help.out.find(piece), std::string::npos) << piece;
    EXPECT_EQ(help.err, "");

    const auto sub = zentho({"help", "raw"});
    EXPECT_EQ(sub.exit_code, 0);
    // Both spellings must print the same text, so the pieces checked below hold for raw --help as
    // well.
    EXPECT_EQ(sub.out, zentho({"raw", "--help"}).out);
    EXPECT_NE(sub.out.find("Usage: zentho raw [OPTIONS] COMMAND"), std::string::npos);
    EXPECT_NE(sub.out.find("The full command, for example '*LA:CAPTURE:STATUS?'"),
              std::string::npos);
}

// The help option describes what it follows: the program, or the subcommand named before it.
TEST(CliFrame, HelpOptionDescribesWhatItFollows) {
    const std::string program = zentho({"--help"}).out;
    const std::string idn = zentho({"help", "idn"}).out;
    // If the two texts were equal, the table below could not tell which help was printed, so the
    // test stops here.
    ASSERT_NE(program, idn);
    EXPECT_NE(idn.find("Usage: zentho idn"), std::string::npos) << idn;
    // The help option acts as soon as it is read: frobnicate after --help still gives status 0,
    // though as a subcommand it is a usage error. The last case also shows that a global option
    // may be given on both sides of the subcommand.
    const struct {
        std::vector<std::string> args;
        // A reference to program or idn above, which must outlive the table.
        const std::string& help;
    } cases[] = {
        {{"--help", "idn"}, program},
        {{"-h", "raw", "*IDN?"}, program},
        {{"--timeout", "5", "--help", "frobnicate"}, program},
        {{"idn", "--help"}, idn},
        {{"idn", "-h"}, idn},
        {{"--timeout", "5", "idn", "--timeout", "6", "--help"}, idn},
    };
    for (const auto& c : cases) {
        expect_run(zentho(c.args), 0, c.help, "");
    }
}

// The text is the same as for --help, but the stream and the status differ, so a script that left
// out its subcommand does not mistake the help for results.
TEST(CliFrame, NoArgumentsPrintsHelpOnStandardError) {
    const auto run = zentho({});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, zentho({"--help"}).out);
}

TEST(CliFrame, UsageErrorsExitTwoBeforeLoadingAnything) {
    // The faults are bad option values on either side of the subcommand, missing or surplus words,
    // and unknown names. 99999999999999999999 does not fit in 64 bits, whereas
    // 18446744073709551615, the largest value that does, is accepted as a time-out in
    // CliRaw.RepliesAndFailures. Options without a subcommand, as in --timeout 5, are an error too
    // and do not print the full help.
    const std::vector<std::vector<std::string>> cases{
        {"--app-type", "RQ", "raw", "*IDN?"},
        {"--timeout", "-1", "raw", "*IDN?"},
        {"--timeout", "2.5", "raw", "*IDN?"},
        {"--timeout", "", "raw", "*IDN?"},
        {"--timeout", "99999999999999999999", "raw", "*IDN?"},
        {"raw", "*IDN?", "--timeout", "x"},
        {"frobnicate"},
        {"raw"},
        {"raw", "a", "b"},
        {"--no-such-option", "raw", "x"},
        {"--timeout", "5"},
        {"help", "frobnicate"},
        {"idn", "extra"},
        {"open"},
        {"export-image"},
        {"export-report"},
        {"close", "--all", "x"},
        {"transactions", "--offset", "-1"},
        {"transactions", "--limit", "ten"},
        {"transactions", "--source", "LA"},
        {"transactions", "--filter"},
        {"export-report", "out.csv", "--source", "both"},
        {"wait-capture", "--timeout", "-5"},
        {"wait-capture", "--timeout", "1.5"},
        {"--timeout", "x", "wait-capture"},
        {"--max-scan-rows", "-1", "transactions"},
        {"transactions", "--max-scan-rows", "ten"},
        {"transactions", "--max-scan-rows=2.5"},
        {"--max-scan-rows", "99999999999999999999", "transactions"},
        {"summary"},
        {"summary", "--top", "1"},
        {"summary", "--group-by"},
        {"summary", "--group-by", "Type", "--top", "-1"},
        {"summary", "--group-by", "Type", "--top", "ten"},
        {"summary", "--group-by", "Type", "--source", "both"},
    };
    for (const auto& args : cases) {
        // The library would fail to load; a usage error never gets that far.
        auto with_library = args;
        // Placed first, where it is valid as a global option, so the only fault in the command
        // line is the case's own.
        with_library.insert(with_library.begin(), {"--library", kMissing});
        const auto run = zentho(with_library);
        EXPECT_EQ(run.exit_code, 2) << args.front();
        EXPECT_EQ(run.out, "");
        // The lower-case "error: " marks a usage error; failures of a run start with "Error: ".
        EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
        EXPECT_NE(run.err.find("Usage: zentho"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("could not load"), std::string::npos) << run.err;
    }
}

// Each is refused before the library is loaded, with the message and the usage line of the
// command line's own level.
TEST(CliFrame, CommandLineCornersAreUsageErrors) {
    // The usage line for faults found before a subcommand is recognised, which includes a misspelt
    // subcommand.
    const std::string program = "zentho [OPTIONS] SUBCOMMAND";
    // A wrong reading would show as a different status. If "--timeout=" took the next word, the
    // time-out would be 1 and idn would go on to load the missing library, ending with status 1
    // instead of 2.
    const struct {
        std::vector<std::string> args;
        // The text after "error: ". Byte positions in it count from the start of the argument's
        // value: in "Type=\xed\xa0\x80" the five bytes of "Type=" are 0 to 4, so the bad sequence
        // is at index 5. A lone \xc3 is called incomplete rather than invalid, because it could
        // begin a two-byte character.
        std::string message;
        // The text after "Usage: ", for the level at which the fault was found.
        std::string usage;
    } cases[] = {
        // An empty value after "=" does not take the next word.
        {{"--timeout=", "1", "idn"},
         "a value is required for '--timeout' but none was given after '='",
         program},
        {{"transactions", "--max-scan-rows=", "0"},
         "a value is required for '--max-scan-rows' but none was given after '='",
         "zentho transactions [OPTIONS]"},
        {{"transactions", "--filter=", "Type=x"},
         "a value is required for '--filter' but none was given after '='",
         "zentho transactions [OPTIONS]"},
        {{"raw", "*IDN?", "--library="},
         "a value is required for '--library' but none was given after '='",
         "zentho raw [OPTIONS] COMMAND"},
        // A flag takes no value, whatever the value says.
        {{"close", "--all=false"},
         "unexpected value 'false' for '--all'; it is a flag and takes none",
         "zentho close [OPTIONS]"},
        {{"close", "--all=yes"},
         "unexpected value 'yes' for '--all'; it is a flag and takes none",
         "zentho close [OPTIONS]"},
        {{"close", "--all="},
         "unexpected value '' for '--all'; it is a flag and takes none",
         "zentho close [OPTIONS]"},
        {{"export-report", "f.csv", "--no-header=off"},
         "unexpected value 'off' for '--no-header'; it is a flag and takes none",
         "zentho export-report [OPTIONS] PATH"},
        {{"--help=idn"},
         "unexpected value 'idn' for '--help'; it is a flag and takes none",
         program},
        // A word where the subcommand belongs names one.
        {{"transaction"}, "no subcommand named transaction", program},
        {{"--timeout", "5", "Idn", "--all"}, "no subcommand named Idn", program},
        // Text arguments must be valid text (--library is a path and may hold any bytes).
        {{"open", "a\xff.json"},
         "PATH: not valid text: invalid utf-8 sequence of 1 bytes from index 1",
         "zentho open [OPTIONS] PATH"},
        {{"raw", "\xc3"},
         "COMMAND: not valid text: incomplete utf-8 byte sequence from index 0",
         "zentho raw [OPTIONS] COMMAND"},
        {{"transactions", "--filter", "Type=\xed\xa0\x80"},
         "--filter: not valid text: invalid utf-8 sequence of 1 bytes from index 5",
         "zentho transactions [OPTIONS]"},
        // What a summary cannot count.
        {{"summary", "--group-by", "Type", "--top", "0"},
         "--top: must be from 1 to 500",
         "zentho summary [OPTIONS]"},
        {{"summary", "--group-by", "Type", "--top", "501"},
         "--top: must be from 1 to 500",
         "zentho summary [OPTIONS]"},
        {{"summary", "--group-by", "a", "--group-by", "b", "--group-by", "c", "--group-by", "d"},
         "--group-by: at most 3 columns can be counted together",
         "zentho summary [OPTIONS]"},
        {{"summary", "--filter", "Type=x"}, "--group-by is required", "zentho summary [OPTIONS]"},
    };
    for (const auto& c : cases) {
#ifdef _WIN32
        // Windows arguments are UTF-16, so bytes that are not UTF-8 never arrive; see
        // CliFrame.UnpairedSurrogatesAreNotText.
        if (c.message.find("not valid text") != std::string::npos) continue;
#endif
        auto with_library = c.args;
        with_library.insert(with_library.begin(), {"--library", kMissing});
        // Compares the whole report, so a second message or a change in the blank lines fails the
        // case as well.
        expect_run(zentho(with_library), 2, "",
                   "error: " + c.message + "\n\nUsage: " + c.usage +
                       "\n\nFor more information, try '--help'.\n");
    }
}

// As many filters as a query may have get past the command line (to the missing library); one
// more is a usage error.
TEST(CliFrame, MoreFiltersThanAQueryMayHaveAreAUsageError) {
    std::vector<std::string> args{"--library", kMissing, "transactions"};
    for (std::size_t i = 0; i < MAX_FILTERS; ++i) args.insert(args.end(), {"--filter", "Type=x"});
    const auto allowed = zentho(args);
    // Status 1 together with the load failure proves that the command line was accepted, since a
    // usage error would have given 2.
    EXPECT_EQ(allowed.exit_code, 1);
    EXPECT_NE(allowed.err.find("could not load"), std::string::npos) << allowed.err;
    // The extra filter names no column, yet it counts like the others. The expected message spells
    // out 257 and 256, so it has to change together with MAX_FILTERS.
    args.insert(args.end(), {"--filter", "x"});
    expect_run(zentho(args), 2, "",
               "error: --filter: the query has 257 filters, more than the 256 one query may "
               "have\n\nUsage: zentho transactions [OPTIONS]\n\nFor more information, try "
               "'--help'.\n");
}

TEST(CliFrame, LibraryFailuresAreReportedWithTheirCauses) {
#ifdef _WIN32
    const std::string call = "LoadLibraryExW failed";
#else
    const std::string call = "dlopen failed";
#endif
    const auto missing = zentho({"--library", kMissing, "raw", "*IDN?"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    // The causes run from the outermost to the innermost, and the name of the system call appears
    // in both of the first two. Cause 2 is the system's own wording, which varies, so the
    // comparison stops right before it.
    const std::string head =
        "Error: could not load the Zentho client library\n\nCaused by:\n"
        "    0: could not load the Zentho client library from " +
        kMissing + ": " + call + "\n    1: " + call + "\n    2: ";
    EXPECT_TRUE(missing.err.starts_with(head)) << missing.err;
    EXPECT_TRUE(missing.err.ends_with("\n"));
    // Six line ends: the error line, a blank line, "Caused by:" and the three numbered causes.
    // This also shows that the system's text was kept to one line.
    EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 6);

    // An explicit path that fails is not rescued by a usable ZENTHO_LIBRARY.
    const auto explicit_wins =
        zentho({"--library", kMissing, "raw", "*IDN?"}, {{"ZENTHO_LIBRARY", kComplete}});
    EXPECT_EQ(explicit_wins.exit_code, 1);
    // The report still names the explicit path, not the file from the environment.
    EXPECT_TRUE(explicit_wins.err.starts_with(head));

    // A single cause is indented without a number; numbering from 0 appears only when there are
    // several, as above.
    expect_run(zentho({"--library", kNoOpenRead, "raw", "*IDN?"}), 1, "",
               "Error: could not load the Zentho client library\n\nCaused by:\n"
               "    the Zentho client library at " +
                   kNoOpenRead + " does not export viOpenRM\n");
}

// Unlike --library, a ZENTHO_LIBRARY that cannot be loaded, or is empty, does not end the search:
// the default name is still tried.
TEST(CliFrame, DiscoveryFallsBackToTheEnvironmentAndTheDefaultName) {
    expect_run(zentho({"raw", "*IDN?"}, {{"ZENTHO_LIBRARY", kComplete}}), 0,
               "Orlex,Test Library,SN0001,2.0\n", "");

    // The default name is found by the ordinary search, here through the search path.
#ifdef _WIN32
    const test::EnvChanges search{{"PATH", test::native_path(TEST_DEFAULT_NAME_DIR)}};
#else
    // The dynamic loader reads this variable when a process starts, so it has to be in the child's
    // environment from the beginning.
    const test::EnvChanges search{{"LD_LIBRARY_PATH", TEST_DEFAULT_NAME_DIR}};
#endif
    auto env = search;
    // Added last, so that env.back() below can replace its value and leave the search path alone.
    env.emplace_back("ZENTHO_LIBRARY", kMissing);
    expect_run(zentho({"raw", "*IDN?"}, env), 0, "Orlex,Test Library,SN0001,2.0\n", "");
    env.back().second = "";
    expect_run(zentho({"raw", "*IDN?"}, env), 0, "Orlex,Test Library,SN0001,2.0\n", "");

    // Both fail: the report names the environment's file.
    const auto both = zentho({"raw", "*IDN?"}, {{"ZENTHO_LIBRARY", kMissing}});
    EXPECT_EQ(both.exit_code, 1);
    EXPECT_NE(both.err.find("from " + kMissing + ": "), std::string::npos) << both.err;
}

TEST(CliFrame, LibraryPathWithNonAsciiLetters) {
    // A folder of the test's own in the folder it runs in (the build tree): the system's
    // temporary folder need not exist, nor be creatable, on a freshly made machine.
    const fs::path dir = fs::current_path() / fs::path(u8"zentho-bibliothèque-тест");
    // Clears what an interrupted earlier run may have left under this fixed name.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path copy = dir / fs::path(u8"клиент.lib");
    fs::copy_file(fs::path(TEST_LIBRARY_COMPLETE), copy, fs::copy_options::overwrite_existing);
    // u8string gives char8_t, while the arguments are plain char strings, so the UTF-8 bytes are
    // copied over unchanged below.
    const auto text = copy.u8string();
    const auto run = zentho({"--library", std::string(text.begin(), text.end()), "raw", "*IDN?"});
    // The child has ended, so the copy is no longer loaded and Windows allows its removal. The
    // check after this needs only the captured result.
    fs::remove_all(dir);
    expect_run(run, 0, "Orlex,Test Library,SN0001,2.0\n", "");
}

// The two variables make the test library fail with the given code. Open error 2 is reported as an
// application that is not running, and names the server that belongs to the application type:
// Orlex_RQ5K for the default rq, Orlex_GYC for gyc. Open error 3 is reported by its name instead.
TEST(CliFrame, ConnectionFailures) {
    expect_run(zentho({"--library", kComplete, "raw", "*IDN?"}, {{"TEST_LIBRARY_OPEN_ERROR", "2"}}),
               1, "",
               "Error: could not connect to the application\n\nCaused by:\n"
               "    the application is not running (no Orlex_RQ5K server)\n");
    expect_run(zentho({"--library", kComplete, "--app-type", "gyc", "raw", "*IDN?"},
                      {{"TEST_LIBRARY_OPEN_ERROR", "2"}}),
               1, "",
               "Error: could not connect to the application\n\nCaused by:\n"
               "    the application is not running (no Orlex_GYC server)\n");
    expect_run(zentho({"--library", kComplete, "raw", "*IDN?"}, {{"TEST_LIBRARY_OPEN_ERROR", "3"}}),
               1, "",
               "Error: could not connect to the application\n\nCaused by:\n"
               "    could not connect to the running application: FailedToConnect\n");
    // Here opening succeeds and choosing the application type fails, yet the outer message is the
    // same and only the cause differs.
    expect_run(
        zentho({"--library", kComplete, "raw", "*IDN?"}, {{"TEST_LIBRARY_SELECT_ERROR", "11"}}), 1,
        "",
        "Error: could not connect to the application\n\nCaused by:\n"
        "    command failed: SelAppTypeInvalid\n");
}

TEST(CliRaw, RepliesAndFailures) {
    // An empty reply prints a bare line end, while no reply prints nothing. The second space and
    // the trailing one in the ECHO case must survive, since replies are not trimmed. The largest
    // 64-bit time-out must not overflow into one that has already passed.
    const struct {
        std::vector<std::string> args;
        int status;
        // Null leaves the output unchecked in the loop; the BIG case uses it and has its text
        // compared after the loop.
        const char* out;
        const char* err;
    } cases[] = {
        {{"*IDN?"}, 0, "Orlex,Test Library,SN0001,2.0\n", ""},
        {{"ECHO  spaced\ttext "}, 0, " spaced\ttext \n", ""},
        {{"NOREPLY"}, 0, "", ""},
        {{"EMPTY"}, 0, "\n", ""},
        {{"FAIL 1009"}, 1, "", "Error: command failed: InputCommandFormatError\n"},
        {{"FAIL 1005"}, 1, "", "Error: command needs the LA page to be open first\n"},
        {{"FAIL 1004"}, 1, "", "Error: the application is busy; retry the command\n"},
        {{"BADUTF8"},
         1,
         "",
         "Error: the response is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3\n"
         "\nCaused by:\n    invalid utf-8 sequence of 1 bytes from index 3\n"},
        {{"--timeout", "0", "SLOW"}, 1, "", "Error: command did not finish within 0ns\n"},
        {{"SLOW", "--timeout=1"}, 1, "", "Error: command did not finish within 1s\n"},
        {{"--timeout", "18446744073709551615", "*IDN?"}, 0, "Orlex,Test Library,SN0001,2.0\n", ""},
        {{"BIG 100000"}, 0, nullptr, ""},
    };
    for (const auto& c : cases) {
        const auto run = raw(c.args);
        EXPECT_EQ(run.exit_code, c.status) << c.args.back();
        if (c.out) {
            EXPECT_EQ(run.out, c.out) << c.args.back();
        }
        EXPECT_EQ(run.err, c.err) << c.args.back();
    }
    // Compares the complete long reply, so one that was cut short or lost its line end is caught.
    EXPECT_EQ(raw({"BIG 100000"}).out, std::string(100000, 'x') + "\n");
}

#ifdef _WIN32
// Windows hands the program UTF-16, where an unpaired surrogate is not text either. The
// conversion keeps it (as WTF-8) so that --library can still name such a file.
TEST(CliFrame, UnpairedSurrogatesAreNotText) {
    const struct {
        // The first word is the program name, as in the argument list the system passes.
        std::vector<std::wstring> args;
        int status;
        std::string err_start;
    } cases[] = {
        {{L"zentho", L"open", L"a\xD800.json"},
         2,
         "error: PATH: not valid text: invalid utf-8 sequence of 1 bytes from index 1\n"},
        {{L"zentho", L"raw", L"\xDC00"},
         2,
         "error: COMMAND: not valid text: invalid utf-8 sequence of 1 bytes from index 0\n"},
        {{L"zentho", L"--library", L"Z:\\no-such-dir\\\xD800.dll", L"raw", L"*IDN?"},
         1,
         "Error: could not load the Zentho client library\n"},
    };
    for (const auto& c : cases) {
        std::vector<wchar_t*> argv;
        // A copy, because argv needs pointers to writable text and c is const. It must live until
        // cli::main returns, as argv points into it.
        auto args = c.args;
        for (auto& arg : args) argv.push_back(arg.data());
        std::ostringstream out, err;
        // Called in process because the helper above takes narrow strings, which cannot carry
        // these UTF-16 units as they are.
        const int status =
            cli::main(platform::utf8_args(static_cast<int>(argv.size()), argv.data()), out, err);
        EXPECT_EQ(status, c.status) << err.str();
        EXPECT_EQ(out.str(), "");
        // Only the start is compared. In the last case that is enough to show that the path passed
        // the text check and reached the loader.
        EXPECT_TRUE(err.str().starts_with(c.err_start)) << err.str();
    }
}
#endif

// Output that did not reach its file is a failure, reported with the system's reason.
TEST(CliFrame, OutputThatCannotBeWrittenFails) {
    // Writing to /dev/full fails with ENOSPC, and the system's text for it is looked up here
    // instead of being spelled out.
    const std::string full = "Error: could not write to standard output\n\nCaused by:\n    " +
                             std::generic_category().message(ENOSPC) + "\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--library", kComplete, "raw", "*IDN?"}, 1, full},
        {{"--library", kComplete, "idn"}, 1, full},
        // More than any buffer holds: the write fails before the final flush.
        {{"--library", kComplete, "raw", "BIG 1000000"}, 1, full},
        {{"--version"}, 1, full},
        {{"--help"}, 1, full},
        {{"help", "raw"}, 1, full},
        {{"raw", "--help"}, 1, full},
        // Nothing to write, nothing lost.
        {{"--library", kComplete, "raw", "NOREPLY"}, 0, ""},
        // The command's own failure comes first.
        {{"--library", kComplete, "raw", "FAIL 1009"},
         1,
         "Error: command failed: InputCommandFormatError\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        // Calls run_process itself, because zentho() has no parameter for where the output goes.
        // Since it goes to the device, the captured output is expected to be empty in every case.
        expect_run(test::run_process(ZENTHO_CLI, c.args, {}, {}, "/dev/full"), c.status, "", c.err);
    }
}

// A line break in a built parameter would end the command and run the rest as another; such
// parameters are refused before anything is sent. raw sends what it is given.
TEST(CliCommands, ControlCharactersAreRefusedBeforeSending) {
    const std::string line_break =
        "Error: parameter cannot be expressed in a command: parameter contains a line break, "
        "which would end the command\n";
    // Sent as it stands, the first parameter would save the image and then close every capture. A
    // bare line feed and a CR LF are both refused as line breaks, and a tab gets the message for
    // other control characters. These are failures of the run, with status 1 and no usage line.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"export-image", "a.png\n*FILE:CLOSE -ALL\n"}, 1, "", line_break},
        {{"open", "run.zcap\r\n*LA:CAPTURE:START"}, 1, "", line_break},
        {{"open", "a\tb.zcap"},
         1,
         "",
         "Error: parameter cannot be expressed in a command: parameter contains a control "
         "character\n"},
        // The test library knows no *FILE:LOAD: a path that passes reaches it and is refused there.
        {{"open", "a b.zcap"}, 1, "", "Error: command failed: InputCommandFormatError\n"},
        {{"raw", "ECHO two\nlines"}, 0, "two\nlines\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto args = c.args;
        args.insert(args.begin(), {"--library", kComplete});
        expect_run(zentho(args), c.status, c.out, c.err);
    }
}

TEST(CliFrame, HelpListsTheSubcommandsInOrder) {
    const auto help = zentho({"--help"}).out;
    std::size_t at = 0;
    for (const char* name :
         {"idn", "open", "export-image", "close", "transactions", "export-report", "start-capture",
          "stop-capture", "capture-status", "wait-capture", "raw"}) {
        // The line break, the two spaces and the space after the name tie the match to an entry of
        // the list, not to the same word inside a description. Searching from the previous match
        // enforces the order, and other entries may stand in between.
        const auto found = help.find("\n  " + std::string(name) + " ", at);
        // Must stop the test: npos + 1 wraps to 0, and the search for the next name would start
        // again from the top.
        ASSERT_NE(found, std::string::npos) << name;
        at = found + 1;
    }
    const auto transactions = zentho({"help", "transactions"}).out;
    for (const char* piece : {"--offset OFFSET=0", "--limit LIMIT=0", "--filter COLUMN=TEXT",
                              "--transactions-only", "--source SOURCE:{exerciser,la}",
                              "exerciser: `*PX:REPORT:*`", "la: `*LA:DECODEREPORT:*`"})
        EXPECT_NE(transactions.find(piece), std::string::npos) << piece;
    const auto wait = zentho({"help", "wait-capture"}).out;
    // wait-capture gives --timeout a meaning of its own, the whole wait, where the global option
    // limits one command. The run of spaces also fixes the column in which descriptions begin.
    EXPECT_NE(wait.find("--timeout TIMEOUT=30        Seconds to wait before giving up"),
              std::string::npos)
        << wait;
}

TEST(CliRaw, GlobalOptionsBeforeOrAfterTheSubcommand) {
    // The reply is the numeric code of the application type that was selected, which shows that
    // the option reached the library: 101 for nw6k, 4 for zj, and 0 for the default rq.
    expect_run(zentho({"--library", kComplete, "--app-type", "nw6k", "raw", "APPTYPE?"}), 0,
               "101\n", "");
    expect_run(zentho({"raw", "APPTYPE?", "--app-type", "zj", "--library", kComplete}), 0, "4\n",
               "");
    expect_run(zentho({"raw", "APPTYPE?", "--library=" + kComplete}), 0, "0\n", "");
}

}  // namespace
}  // namespace zentho
