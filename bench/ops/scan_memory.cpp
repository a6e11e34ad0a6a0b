// Peak memory of a filtered query (two column filters and transactions_only) over a whole
// decode export, run through the adapter with the real file reader.
// Usage: scan_memory EXPORT.csv [ROWS]   (writes a generated 200,000-row export there if missing)
//        scan_memory --long-line MIB EXPORT.csv   (writes an export of 2,000 rows with a line
//                                                  of MIB mebibytes amid them, and prints the time)
// ROWS is the row count the application announces (default the file's): a smaller one plays a
// report that grew between the count and the export.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/adapter.hpp"
#include "decode_export.hpp"
#include "fake_visa.hpp"

namespace {

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zentho;
    const bool long_line = argc == 4 && std::string_view(argv[1]) == "--long-line";
    if ((argc != 2 && argc != 3) && !long_line) {
        std::fprintf(stderr,
                     "usage: scan_memory EXPORT.csv [ROWS]\n"
                     "       scan_memory --long-line MIB EXPORT.csv\n");
        return 2;
    }
    const std::filesystem::path file = argv[long_line ? 3 : 1];
    if (long_line) {
        // A row whose Data field is one long text: past the longest line kept, it is counted
        // as unreadable as it passes.
        const std::string rows = bench::decode_export(1000);
        const std::size_t body = rows.find('\n') + 1;
        std::ofstream out(file, std::ios::binary);
        out << rows << "=\"1\",=\"Private\",=\"0x08\",=\"Wr\",=\"";
        const std::string block(1 << 20, 'x');
        for (long i = std::stol(argv[2]); i > 0; --i) out << block;
        out << "\",=\"ACK\"\r\n" << rows.substr(body);
    } else if (!std::filesystem::exists(file)) {
        std::ofstream(file, std::ios::binary) << bench::decode_export(200000);
    }
    const auto size = std::filesystem::file_size(file);
    std::uint64_t rows = 2001;  // with the long line
    if (!long_line) {
        rows = 0;
        std::ifstream in(file, std::ios::binary);
        for (std::string line; std::getline(in, line);) ++rows;
        rows -= 1;  // the header
    }
    if (argc == 3) rows = std::stoull(argv[2]);

    auto visa = std::make_shared<test::FakeVisa>();
    visa->answers = {{"*LA:DECODEREPORT:ROWCOUNT?", std::to_string(rows)},
                     {"*LA:DECODEREPORT:COLUMNCOUNT?", "6"}};
    auto session =
        Session::open_with(std::make_unique<SharedVisaApi>(visa), std::make_unique<SystemClock>(),
                           0, SessionConfig::standard(std::chrono::seconds(30)));
    if (!session) return 1;
    // The application "writes" the temporary export: whatever path is asked for, this file.
    struct ThisFile final : ExportFiles {
        std::filesystem::path file;
        std::unique_ptr<platform::FileWatch> watch(const std::filesystem::path&) override {
            return nullptr;
        }
        // Written whole before the query: nobody holds it.
        std::optional<platform::FileState> state(const std::filesystem::path&,
                                                 platform::FileWatch*) override {
            auto state = system().state(file, nullptr);
            if (state) state->holder = platform::FileHolder::None;
            return state;
        }
        std::optional<std::uint64_t> read(const std::filesystem::path&, std::uint64_t offset,
                                          std::uint64_t size, std::string& out) override {
            return system().read(file, offset, size, out);
        }
    } files;
    files.file = file;
    ZenthoAdapter adapter(std::move(*session), files);

    const auto before = static_cast<double>(peak_kib());
    TransactionQuery query;
    query.filters = {{"Type", "Private"}, {"RW", "Wr"}};
    query.transactions_only = true;
    const auto start = std::chrono::steady_clock::now();
    const auto page = adapter.query_transactions(query);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!page) {
        std::fprintf(stderr, "query failed: %s\n", page.error().message().c_str());
        return 1;
    }
    const auto after = static_cast<double>(peak_kib());
    if (long_line && page->unreadable_rows != 1) {
        std::fprintf(stderr, "the long line was not counted as unreadable\n");
        return 1;
    }
    std::printf("query           %.3f s\n", took.count());
    const double mib = 1024.0 * 1024.0;
    std::printf("export          %.1f MiB, %llu rows\n", static_cast<double>(size) / mib,
                static_cast<unsigned long long>(rows));
    std::printf("matched         %llu rows\n",
                static_cast<unsigned long long>(page->total_matched));
    std::printf("peak RSS        %.1f MiB (%.2f x the export)\n", after / 1024.0,
                after * 1024.0 / static_cast<double>(size));
    std::printf("peak for query  %.1f MiB (%.2f x the export)\n", (after - before) / 1024.0,
                (after - before) * 1024.0 / static_cast<double>(size));
    return 0;
}
