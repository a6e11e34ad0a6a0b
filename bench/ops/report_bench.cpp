// On a 200,000-row decode export: check_utf8 and parse_export throughput, the filtered scan
// through the report operations, and the one-pass scan a filtered page uses, with the
// allocations it makes per row it drops, and that pass grouping the rows a summary counts; the
// scans also over rows that end in a comma. Beneath
// them, the row splitting alone on either row shape and line end, and a filter's test of one
// short field.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/report.hpp"
#include "core/scan.hpp"
#include "core/text.hpp"
#include "decode_export.hpp"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

// Not inlined, so the compiler never pairs the malloc inside with a delete outside.
[[gnu::noinline]] void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// The simulator's own export when ZENTHO_BENCH_EXPORT names one, else a generated one; with
// `trailing_comma`, always a generated one whose rows end in a comma.
const std::string& export_text(bool trailing_comma = false) {
    static const std::string text = [] {
        if (const char* path = std::getenv("ZENTHO_BENCH_EXPORT"); path && *path) {
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }
        return zentho::bench::decode_export(200000);
    }();
    static const std::string with_commas = zentho::bench::decode_export(200000, true);
    return trailing_comma ? with_commas : text;
}

// The export with its lines ended by LF alone.
std::string without_cr(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (c != '\r') out += c;
    return out;
}

void ParseExport(benchmark::State& state, bool trailing_comma) {
    const std::string& text = export_text(trailing_comma);
    for (auto _ : state) {
        state.PauseTiming();  // parse_export takes its text; the copy is not part of parsing
        std::string copy = text;
        state.ResumeTiming();
        auto report = zentho::parse_export(std::move(copy));
        benchmark::DoNotOptimize(report);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(ParseExport, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ParseExport, trailing_comma, true)->Unit(benchmark::kMillisecond);

void CheckUtf8(benchmark::State& state) {
    const std::string& text = export_text();
    for (auto _ : state) benchmark::DoNotOptimize(zentho::check_utf8(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(CheckUtf8)->Unit(benchmark::kMillisecond);

// The report operations one after another: a field table for every row, then copies.
void FilteredScan(benchmark::State& state, bool trailing_comma) {
    const std::string& text = export_text(trailing_comma);
    for (auto _ : state) {
        auto report = zentho::parse_export(text)
                          .without_markers()
                          .filter_contains("Private", 1)
                          .filter_contains("Wr", 3);
        benchmark::DoNotOptimize(report);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(FilteredScan, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FilteredScan, trailing_comma, true)->Unit(benchmark::kMillisecond);

// What a filtered page does: one pass, rows tested as they are split, the page's rows copied.
void SelectRows(benchmark::State& state, bool trailing_comma) {
    const std::string& text = export_text(trailing_comma);
    const zentho::ExportHeader header = zentho::read_header(text);
    const zentho::RowSelection selection{
        .drop_markers = true, .filters = {{1, "Private"}, {3, "Wr"}}, .take = 500};
    std::size_t made = 0;
    zentho::SelectedRows selected;
    for (auto _ : state) {
        const std::size_t before = allocations.load(std::memory_order_relaxed);
        selected = *zentho::select_rows(text, header, selection);
        made += allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(selected);
    }
    state.counters["allocs"] = static_cast<double>(made) / static_cast<double>(state.iterations());
    // With no row kept, every row is dropped: what the scan then allocates is all it spends on
    // them.
    zentho::RowSelection none = selection;
    none.take = 0;
    const std::size_t before = allocations.load(std::memory_order_relaxed);
    selected = *zentho::select_rows(text, header, none);
    const std::size_t dropping = allocations.load(std::memory_order_relaxed) - before;
    const std::size_t rows = zentho::parse_export(text).row_count();
    state.counters["allocs_per_dropped_row"] =
        static_cast<double>(dropping) / static_cast<double>(rows);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(SelectRows, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SelectRows, trailing_comma, true)->Unit(benchmark::kMillisecond);

// The same pass counting the rows that pass by type and address, as a summary does.
void GroupRows(benchmark::State& state) {
    const std::string& text = export_text();
    const zentho::ExportHeader header = zentho::read_header(text);
    const zentho::RowSelection selection{
        .drop_markers = true, .filters = {{1, "Private"}, {3, "Wr"}}, .group_by = {1, 2}};
    zentho::SelectedRows selected;
    for (auto _ : state) {
        selected = *zentho::select_rows(text, header, selection);
        benchmark::DoNotOptimize(selected);
    }
    state.counters["groups"] = static_cast<double>(selected.groups.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(GroupRows)->Unit(benchmark::kMillisecond);

// The rows split and dropped, as a filtered page splits them before it tests them.
void SplitRows(benchmark::State& state, bool trailing_comma, bool crlf) {
    const std::string& exported = export_text(trailing_comma);
    const std::string text = crlf ? exported : without_cr(exported);
    const std::size_t body = zentho::read_header(text).body;
    zentho::FieldEnds ends;
    std::size_t rows = 0;
    for (auto _ : state) {
        zentho::split_rows(
            text, body, ends,
            [&](std::size_t, std::size_t) {
                ends.truncate(0);
                return ++rows != 0;
            },
            [](std::size_t) {});
        benchmark::DoNotOptimize(rows);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(SplitRows, crlf, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SplitRows, crlf_trailing_comma, true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SplitRows, lf, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SplitRows, lf_trailing_comma, true, false)->Unit(benchmark::kMillisecond);

// A filter's test of one field, over a column's fields of the export: "Private" among the types,
// "Wr" among the reads and writes.
void FoundIn(benchmark::State& state, std::size_t column, const char* needle) {
    const std::string& text = export_text();
    std::vector<std::string_view> fields;
    zentho::FieldEnds ends;
    zentho::split_rows(
        text, zentho::read_header(text).body, ends,
        [&](std::size_t line, std::size_t mark) {
            const zentho::RowView row(text.data() + line, ends.data() + mark, ends.size() - mark);
            if (column < row.size()) fields.push_back(row[column]);
            return true;
        },
        [](std::size_t) {});
    const zentho::LowerNeedle lower(needle);
    std::string scratch;
    std::size_t found = 0;
    for (auto _ : state) {
        for (const std::string_view field : fields)
            found += lower.found_in(field, scratch, text.data() + text.size()) ? 1 : 0;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fields.size()));
}
BENCHMARK_CAPTURE(FoundIn, type_private, 1, "Private")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FoundIn, rw_wr, 3, "Wr")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FoundIn, data_x7, 4, "x7")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
