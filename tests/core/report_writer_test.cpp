// Exports as a writer that pauses, rewrites or replaces its file leaves them, through the real
// library binding and the real files: a page is the reading of the file its writer left, or it
// says that it is short, never a cut row reported complete. On Linux the writer's close is seen,
// so a whole file is never taken short; where nothing can tell (Wine), two quiet seconds do.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/adapter.hpp"
#include "core/clock.hpp"
#include "core/loader.hpp"
#include "core/platform.hpp"
#include "core/session.hpp"
#include "plain_rows.hpp"
#include "plan_text.hpp"
#include "process.hpp"

namespace zentho {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef _WIN32
constexpr bool kWriterSeen = false;  // under Wine, which cannot say who holds a file
#else
constexpr bool kWriterSeen = true;
#endif

// Writers that go on after the page was read (past the quiet period, where the writer cannot be
// seen) make their files again once zentho has removed them: the test program removes what its
// writers leave before it ends, as the writers' last steps allow.
class LeftExports : public ::testing::Environment {
  public:
    void TearDown() override {
        const auto folder = platform::private_temp_directory();
        if (!folder) return;
        const std::string own = "zentho-page-" + std::to_string(platform::process_id()) + "-";
        for (int quiet = 0, tries = 0; quiet < 3 && tries < 100; ++tries) {
            bool found = false;
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(*folder, error))
                if (entry.path().filename().string().starts_with(own)) {
                    found = true;
                    fs::remove(entry.path(), error);
                }
            quiet = found ? 0 : quiet + 1;
            std::this_thread::sleep_for(100ms);
        }
    }
};
const auto* const kLeftExports = ::testing::AddGlobalTestEnvironment(new LeftExports);

// A plan for the writer library, and the file it leaves.
struct Plan {
    std::uint64_t rows = 0;
    std::vector<std::string> steps;

    std::string text() const {
        std::string rows_line = "rows " + std::to_string(rows) + "\n";
        for (const std::string& step : steps) rows_line += step + "\n";
        return rows_line;
    }
    // What the file holds once the plan has run.
    std::string final_file() const {
        std::string file;
        for (const std::string& step : steps) {
            if (step.rfind("write ", 0) == 0) file += test::unescape_plan_text(step.substr(6));
            if (step == "truncate" || step == "unlink") file.clear();
        }
        return file;
    }
};

// A copy of the writer library of its own, so writers on several threads do not share one, and
// an adapter over it.
class Writer {
  public:
    Writer(int number, std::chrono::seconds timeout) {
        folder_ =
            fs::temp_directory_path() / ("zentho-writer-" + std::to_string(platform::process_id()) +
                                         "-" + std::to_string(number));
        fs::create_directories(folder_);
        const fs::path library = test::native_path(TEST_WRITER_LIBRARY);
        const fs::path copy = folder_ / library.filename();
        fs::copy_file(library, copy, fs::copy_options::overwrite_existing);
        auto loaded = DynVisa::load(copy);
        EXPECT_TRUE(loaded) << loaded.error().message();
        auto session =
            Session::open_with(std::make_unique<DynVisa>(*loaded), std::make_unique<SystemClock>(),
                               0, SessionConfig::standard(timeout));
        EXPECT_TRUE(session) << session.error().message();
        adapter_.emplace(std::move(*session));
        plan_file_ = folder_ / "plan.txt";
        EXPECT_TRUE(adapter_->session().command("PLAN " + plan_file_.string()));
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() {
        adapter_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    ZenthoAdapter& adapter(const Plan& plan) {
        std::ofstream(plan_file_, std::ios::binary) << plan.text();
        return *adapter_;
    }
    const fs::path& folder() const { return folder_; }

  private:
    fs::path folder_;
    fs::path plan_file_;
    std::optional<ZenthoAdapter> adapter_;
};

// The page is the final file's reading, or a part of it marked short: never rows it does not
// hold, nor a cut row reported complete.
void expect_as_left(const Result<TransactionPage>& page, const Plan& plan) {
    // Where the writer cannot be seen, a header still cut when the file went quiet ends early.
    if (!kWriterSeen && !page &&
        page.error().message() ==
            "could not make sense of an export file whose writer stopped inside its header line")
        return;
    ASSERT_TRUE(page) << page.error().message();
    const std::string file = plan.final_file();
    const auto reading = test::plain_rows(file, read_header(file).body, plan.rows);
    const std::size_t shown = std::min<std::size_t>(reading.rows.size(), MAX_PAGE_ROWS);
    const std::vector<std::vector<std::string>> expected(reading.rows.begin(),
                                                         reading.rows.begin() + shown);
    if (!page->short_export) {
        EXPECT_EQ(page->rows, expected);
        EXPECT_EQ(page->unreadable_rows, reading.unreadable);
        return;
    }
    // Where the writer is seen, the whole lines it had written: a part of the final file. Where
    // it is not, a writer that paused past the quiet period and then wrote its file again is one
    // that stopped, as far as anyone can tell.
    if (!kWriterSeen) return;
    ASSERT_LE(page->rows.size(), expected.size());
    EXPECT_TRUE(std::equal(page->rows.begin(), page->rows.end(), expected.begin()))
        << describe(*page->short_export);
}

TransactionQuery filtered(std::string column, std::string text) {
    TransactionQuery query;
    query.filters.push_back({std::move(column), std::move(text)});
    return query;
}

// Runs `check(i)` for each case on a thread of its own: the cases wait seconds each.
void in_parallel(std::size_t count, const std::function<void(std::size_t)>& check) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back(check, i);
    for (auto& thread : threads) thread.join();
}

TEST(WriterTest, APageIsTheFileAsItsWriterLeftIt) {
    const std::string header = "Timestamp(ps),RW,\\r\\n";
    std::string doubled_rows;  // rows whose Data held a line feed, the writer gone after half
    for (int i = 0; i < 10; ++i)
        doubled_rows += "=\"" + std::to_string(i) + "\",=\"IBI\",=\"a\\n=\"b\",=\"ACK\"\\n";
    const struct Case {
        const char* name;
        Plan plan;
        TransactionQuery query;
        // On Linux, where the writer's close is seen: the rows, or the error.
        std::vector<std::string> first_fields = {};
        std::optional<ShortExport::Cause> marked = std::nullopt;
        const char* error_elsewhere = nullptr;  // what a quiet file may give instead
    } cases[] = {
        {"pause inside a row",
         {2,
          {"write " + header + "=\"1\",=\"Rd\",\\r\\n=\"12", "sleep 2500",
           "write 34\",=\"Wr\",\\r\\n"}},
         {},
         {"1", "1234"}},
        {"pause inside a row, filtered",
         {2,
          {"write " + header + "=\"1\",=\"Rd\",\\r\\n=\"12", "sleep 2500",
           "write 34\",=\"Wr\",\\r\\n"}},
         filtered("RW", "wr"),
         {"1234"}},
        {"pause inside the header",
         {1, {"write Timestamp(ps),Ty", "sleep 2500", "write pe,\\r\\n=\"1\",=\"Private\",\\r\\n"}},
         filtered("Type", "priv"),
         {"1"},
         std::nullopt,
         "could not make sense of an export file whose writer stopped inside its header line"},
        {"pause inside a character",
         {1, {"write H,\\r\\n=\"a\\xC3", "sleep 2500", "write \\xA9\",\\r\\n"}},
         {},
         {"a\xC3\xA9"}},
        {"truncated and written again",
         {2, {"write H,\\n=\"a1\"\\n", "sleep 300", "truncate", "write H,\\n=\"b1\"\\n=\"b2\"\\n"}},
         {},
         {"b1", "b2"}},
        {"truncated and written again at once",
         {2, {"write H,\\n=\"a1\"\\n", "truncate", "write H,\\n=\"b1\"\\n=\"b2\"\\n"}},
         {},
         {"b1", "b2"}},
        {"deleted and made anew",
         {2,
          {"write H,\\n=\"a1\"\\n", "sleep 300", "unlink", "sleep 100",
           "write H,\\n=\"b1\"\\n=\"b2\"\\n"}},
         {},
         {"b1", "b2"}},
        {"closed and opened again",
         {2, {"write H,\\n=\"a1\"\\n", "reopen", "sleep 300", "write =\"a2\"\\n"}},
         {},
         {"a1", "a2"}},
        {"lines far past the announced rows",
         {1, {"write H,\\n=\"a\",b\"\\n=\"a\",b\"\\n=\"a\",b\"\\n=\"r1\"\\n"}},
         {},
         {"r1"}},
        {"a field that held a line feed",
         {2,
          {"write Timestamp,Type,Data,ACK\\n=\"1\",=\"IBI\",=\"a\\n=\"b\",=\"ACK\"\\n"
           "=\"2\",=\"IBI\",=\"c\",=\"ACK\"\\n"}},
         filtered("Type", "IBI"),
         {"1"},
         ShortExport::Cause::LineFeedField},
        {"such rows, the writer gone halfway",
         {20, {"write Timestamp,Type,Data,ACK\\n" + doubled_rows}},
         {},
         {},
         ShortExport::Cause::LineFeedField},
        {"kept open after writing",
         {2, {"write H,\\n=\"a1\"\\n", "keep"}},
         {},
         {"a1"},
         ShortExport::Cause::Stopped},
    };
    in_parallel(std::size(cases), [&](std::size_t i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Writer writer(static_cast<int>(i), 4s);
        const auto page = writer.adapter(c.plan).query_transactions(c.query);
        if (!kWriterSeen && !page && c.error_elsewhere) {
            EXPECT_EQ(page.error().message(), c.error_elsewhere);
            return;
        }
        ASSERT_TRUE(page) << page.error().message();
        if (c.query.filters.empty()) expect_as_left(page, c.plan);
        if (!kWriterSeen && page->short_export && !c.marked) return;
        std::vector<std::string> first;
        for (const auto& row : page->rows) first.push_back(row.at(0));
        if (!c.first_fields.empty() || c.marked != ShortExport::Cause::LineFeedField) {
            EXPECT_EQ(first, c.first_fields);
        }
        ASSERT_EQ(page->short_export.has_value(), c.marked.has_value());
        if (c.marked) {
            EXPECT_EQ(page->short_export->cause, *c.marked);
        }
    });
}

#ifndef _WIN32
// A picture whose bytes end as a picture does while its writer pauses is not taken then.
TEST(WriterTest, APictureIsTakenOnceItsWriterIsDone) {
    Writer writer(100, 5s);
    const std::string start = "\\xFF\\xD8\\xFF\\xE0\\x00\\x10JFIF\\x00\\xFF\\xD9";
    const Plan plan{0, {"write " + start, "sleep 2500", "write more\\xFF\\xD9"}};
    const fs::path path = writer.folder() / "wave.jpg";
    const auto picture = writer.adapter(plan).export_waveform_picture(path.string(), 1 << 20);
    ASSERT_TRUE(picture) << picture.error().message();
    EXPECT_EQ(picture->not_read, "");
    EXPECT_EQ(picture->bytes, test::unescape_plan_text(start + "more\\xFF\\xD9"));
}
#endif

// Random writers: files of random fields written in random pieces, with pauses of up to three
// seconds, given up halfway, truncated or deleted and written again. No page differs from the
// final file's reading without saying it is short.
TEST(WriterTest, RandomWritersNeverGiveAWrongPageUnmarked) {
    constexpr std::size_t kThreads = 8, kWritersEach = 5;
    in_parallel(kThreads, [&](std::size_t thread) {
        std::mt19937 random(static_cast<unsigned>(thread) + 11);
        const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        static const char* const kPieces[] = {"a",   "Z", " ",  "\xc3\xa9", "\"", "=\"",
                                              "\",", ",", "\n", "\r\n",     "\r"};
        Writer writer(200 + static_cast<int>(thread), 30s);  // longer than any plan runs
        for (std::size_t n = 0; n < kWritersEach; ++n) {
            const std::uint64_t rows = 1 + pick(12);
            const auto make_file = [&] {
                std::string file = "Timestamp,Type,Data,\r\n";
                for (std::uint64_t row = 0; row < rows; ++row)
                    for (int field = 0; field < 3; ++field) {
                        file += "=\"";
                        for (std::size_t k = pick(4) == 0 ? pick(6) : 0; k > 0; --k)
                            file += kPieces[pick(std::size(kPieces))];
                        file += field < 2 ? "\"," : "\"\r\n";
                    }
                return file;
            };
            Plan plan{rows, {}};
            const auto write_in_pieces = [&](const std::string& file) {
                std::size_t at = 0;
                while (at < file.size()) {
                    const std::size_t piece = std::min(file.size() - at, 1 + pick(40));
                    plan.steps.push_back("write " + test::escape_plan_text(file.substr(at, piece)));
                    at += piece;
                    const std::size_t pause = pick(12);
                    if (pause == 0)
                        plan.steps.push_back("sleep " + std::to_string(2100 + pick(900)));
                    else if (pause < 4)
                        plan.steps.push_back("sleep " + std::to_string(pick(40)));
                }
            };
            const std::size_t kind = pick(4);
            if (kind > 0) {  // a first version given up halfway, then truncated or deleted
                const std::string first = make_file();
                write_in_pieces(first.substr(0, pick(first.size() / 2)));
                plan.steps.push_back(kind == 1 ? "truncate" : "unlink");
                if (pick(2) == 0) plan.steps.push_back("sleep " + std::to_string(pick(300)));
            }
            write_in_pieces(make_file());
            SCOPED_TRACE(plan.text());
            expect_as_left(writer.adapter(plan).query_transactions({}), plan);
        }
    });
}

}  // namespace
}  // namespace zentho
