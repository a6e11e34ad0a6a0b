// Fault settings: how they are written, which commands they touch and how long they last.
#include "src/faults.hpp"

#include <gtest/gtest.h>

namespace zentho::sim {
namespace {

using std::chrono::milliseconds;

TEST(FaultText, ReadsEachKindAndListsItBackInTheSameSyntax) {
    struct Case {
        std::string_view text;
        std::string_view listed;
    };
    const Case cases[] = {
        {"fail *IDN? code=1004", "fail *IDN? code=1004 count=1"},
        {"fail \"*FILE:CLOSE -ALL\" code=-7 count=always",
         "fail \"*FILE:CLOSE -ALL\" code=-7 count=always"},
        {"refuse *LA: count=3", "refuse *LA: code=6 count=3"},
        {"delay * ms=250 count=2", "delay * ms=250 count=2"},
        {"hang *LA:CAPTURE:STOP", "hang *LA:CAPTURE:STOP count=1"},
        {"not-utf8 *IDN?", "not-utf8 *IDN? count=1"},
        {"reply-size *IDN? bytes=70000", "reply-size *IDN? bytes=70000 count=1"},
        {"line-end *STB? end=crlf count=always", "line-end *STB? end=crlf count=always"},
        {"line-end *STB?", "line-end *STB? end=lf count=1"},
        {"export-missing", "export-missing count=1"},
        {"export-growing *PX:", "export-growing *PX: count=1"},
        {"export-pause ms=40", "export-pause ms=40 count=1"},
        {"export-pause *LA: ms=40 rows=1000 count=always",
         "export-pause *LA: ms=40 rows=1000 count=always"},
        {"export-slow ms=3000", "export-slow ms=3000 count=1"},
        {"export-dies", "export-dies count=1"},
        {"export-dies rows=0 count=2", "export-dies rows=0 count=2"},
        {"export-busy", "export-busy count=1"},
        {"export-bom *LA:", "export-bom *LA: count=1"},
        {"export-row-comma count=always", "export-row-comma count=always"},
        {"export-busy *PX: count=always", "export-busy *PX: count=always"},
        {"crash *IDN? ms=100", "crash *IDN? ms=100"},
        {"not-ready ms=5000", "not-ready ms=5000"},
    };
    for (const auto& c : cases) {
        auto fault = parse_fault(c.text);
        ASSERT_TRUE(fault) << c.text << ": " << fault.error();
        Faults faults;
        faults.add(*fault, Duration{});
        auto listed = faults.list(Duration{});
        ASSERT_EQ(listed.size(), 1u) << c.text;
        EXPECT_EQ(listed[0], c.listed);
        EXPECT_TRUE(parse_fault(listed[0])) << listed[0];
    }
}

TEST(FaultText, ExplainsWhatIsWrong) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {"", "a fault is written as KIND [PREFIX] [key=value ...]"},
        {"explode *IDN?", "unknown fault kind \"explode\""},
        {"fail *IDN?", "usage: fail PREFIX code=N [count=N]"},
        {"fail code=1004", "usage: fail PREFIX code=N [count=N]"},
        {"fail *IDN? code=0", "code= takes a non-zero status code"},
        {"fail *IDN? code=x", "code= takes a non-zero status code"},
        {"fail *IDN? code=1 count=0", "count= takes a whole number from 1 up, or always"},
        {"fail *IDN? *STB? code=1", "fail PREFIX code=N [count=N]: unexpected \"*STB?\""},
        {"fail *IDN? code=1 ms=5", "fail PREFIX code=N [count=N]: unexpected \"ms=5\""},
        {"fail *IDN? code=1 code=2", "fail PREFIX code=N [count=N]: unexpected \"code=2\""},
        {"delay *IDN? ms=3600001", "ms= takes milliseconds from 0 to 3600000"},
        {"export-pause rows=10", "usage: export-pause [PREFIX] ms=N [rows=N] [count=N]"},
        {"export-slow ms=10 rows=5", "export-slow [PREFIX] ms=N [count=N]: unexpected \"rows=5\""},
        {"export-dies rows=half", "rows= takes a whole number of rows"},
        {"export-busy ms=5", "export-busy [PREFIX] [count=N]: unexpected \"ms=5\""},
        {"reply-size *IDN? bytes=268435457", "bytes= takes a size from 0 to 268435456"},
        {"line-end *IDN? end=cr", "end= takes lf or crlf"},
        {"not-ready *IDN? ms=5", "not-ready ms=N: unexpected \"*IDN?\""},
        {"fail \"\" code=1", "the prefix must not be empty"},
    };
    for (const auto& c : cases) {
        auto fault = parse_fault(c.text);
        ASSERT_FALSE(fault) << c.text;
        EXPECT_EQ(fault.error(), c.message) << c.text;
    }
}

TEST(FaultEffectsOnCommands, CountsDownAndTouchesOnlyMatchingCommands) {
    Faults faults;
    faults.add(*parse_fault("fail *LA: code=1004 count=2"), Duration{});
    EXPECT_FALSE(faults.take("*IDN?", false, false).fail);
    EXPECT_EQ(faults.take("*LA:CAPTURE:START", false, false).fail, 1004);
    EXPECT_EQ(faults.take("*LA:CAPTURE:STOP", false, false).fail, 1004);
    EXPECT_FALSE(faults.take("*LA:CAPTURE:START", false, false).fail);
    EXPECT_TRUE(faults.list(Duration{}).empty());
}

TEST(FaultEffectsOnCommands, OneFaultOfAKindActsAtATimeAndKindsCombine) {
    Faults faults;
    faults.add(*parse_fault("fail * code=1"), Duration{});
    faults.add(*parse_fault("fail * code=2"), Duration{});
    faults.add(*parse_fault("delay *IDN? ms=40 count=always"), Duration{});
    auto first = faults.take("*IDN?", false, false);
    EXPECT_EQ(first.fail, 1);
    EXPECT_EQ(first.delay, milliseconds(40));
    EXPECT_EQ(faults.take("*IDN?", false, false).fail, 2);
    EXPECT_FALSE(faults.take("*IDN?", false, false).fail);
    EXPECT_EQ(faults.take("*IDN?", false, false).delay, milliseconds(40));
}

TEST(FaultEffectsOnCommands, ExportFaultsWaitForAnExport) {
    Faults faults;
    faults.add(*parse_fault("export-missing"), Duration{});
    faults.add(*parse_fault("export-growing *"), Duration{});
    faults.add(*parse_fault("export-pause ms=40 rows=7"), Duration{});
    faults.add(*parse_fault("export-slow * ms=900"), Duration{});
    faults.add(*parse_fault("export-dies"), Duration{});
    EXPECT_FALSE(faults.take("*LA:DECODEREPORT:ROWCOUNT?", false, false).export_missing);
    EXPECT_FALSE(faults.take("*IDN?", false, false).export_growing);
    EXPECT_FALSE(faults.take("*IDN?", false, false).writer.any());
    auto effects = faults.take("*PX:REPORT:SAVE \"a.csv\" -SAVEALL", true, false);
    EXPECT_TRUE(effects.export_missing);
    EXPECT_TRUE(effects.export_growing);
    EXPECT_EQ(effects.writer.pause, milliseconds(40));
    EXPECT_EQ(effects.writer.pause_after, 7u);
    EXPECT_EQ(effects.writer.spread, milliseconds(900));
    EXPECT_TRUE(effects.writer.dies);
    EXPECT_FALSE(effects.writer.dies_after);  // halfway
    EXPECT_TRUE(faults.list(Duration{}).empty());
}

// export-busy refuses a save only while an export is being written, and only then uses a count.
TEST(FaultEffectsOnCommands, ExportBusyActsOnASaveWhileAnExportIsWritten) {
    struct Case {
        std::string_view fault;
        std::string_view command;
        bool exporting;
        bool refused;
    };
    const Case cases[] = {
        {"export-busy", "*LA:DECODEREPORT:SAVE \"a.csv\"", true, true},
        {"export-busy", "*PX:REPORT:SAVE \"a.csv\" -SAVEALL", true, true},
        {"export-busy", "*LA:DECODEREPORT:SAVE \"a.csv\"", false, false},
        {"export-busy", "*LA:DECODEREPORT:ROWCOUNT?", true, false},
        {"export-busy *PX:", "*LA:DECODEREPORT:SAVE \"a.csv\"", true, false},
        {"export-busy *PX:", "*PX:REPORT:SAVE \"a.csv\" -SAVEALL", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " / " + std::string(c.command));
        Faults faults;
        faults.add(*parse_fault(c.fault), Duration{});
        const bool is_export = c.command.find(":SAVE ") != std::string_view::npos;
        EXPECT_EQ(faults.take(c.command, is_export, c.exporting).export_busy, c.refused);
        EXPECT_EQ(faults.list(Duration{}).empty(), c.refused);
    }
}

TEST(FaultEffectsOnCommands, NotReadyLastsItsTime) {
    Faults faults;
    faults.add(*parse_fault("not-ready ms=300"), milliseconds(1000));
    EXPECT_TRUE(faults.not_ready(milliseconds(1000)));
    EXPECT_EQ(faults.list(milliseconds(1100)), std::vector<std::string>{"not-ready ms=200"});
    EXPECT_TRUE(faults.not_ready(milliseconds(1299)));
    EXPECT_FALSE(faults.not_ready(milliseconds(1300)));
    EXPECT_TRUE(faults.list(milliseconds(1300)).empty());
    // It concerns selecting the application, never a command.
    auto effects = faults.take("*IDN?", false, false);
    EXPECT_FALSE(effects.fail || effects.refuse || effects.hang);
}

TEST(FaultText, HelpListsEveryKind) {
    auto help = fault_help();
    for (std::string_view kind :
         {"fail PREFIX code=N", "refuse PREFIX", "delay PREFIX ms=N", "hang PREFIX",
          "not-ready ms=N", "not-utf8 PREFIX", "reply-size PREFIX bytes=N", "line-end PREFIX",
          "export-missing", "export-growing", "export-pause", "export-slow", "export-dies",
          "export-busy", "export-bom", "export-row-comma", "crash PREFIX"}) {
        EXPECT_NE(help.find(kind), std::string::npos) << kind;
    }
}

}  // namespace
}  // namespace zentho::sim
