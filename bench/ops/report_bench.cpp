// parse_export throughput on a 200,000-row decode export, and the filtered scan over it.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "decode_export.hpp"
#include "report.hpp"

namespace {

// The simulator's own export when ZENTHO_BENCH_EXPORT names one, else a generated one.
const std::string& export_text() {
    static const std::string text = [] {
        if (const char* path = std::getenv("ZENTHO_BENCH_EXPORT"); path && *path) {
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }
        return zentho::bench::decode_export(200000);
    }();
    return text;
}

void ParseExport(benchmark::State& state) {
    const std::string& text = export_text();
    for (auto _ : state) {
        state.PauseTiming();  // parse_export takes its text; the copy is not part of parsing
        std::string copy = text;
        state.ResumeTiming();
        auto report = zentho::parse_export(std::move(copy));
        benchmark::DoNotOptimize(report);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ParseExport)->Unit(benchmark::kMillisecond);

void FilteredScan(benchmark::State& state) {
    const std::string& text = export_text();
    for (auto _ : state) {
        auto report = zentho::parse_export(text)
                          .without_markers()
                          .filter_contains("Private", 1)
                          .filter_contains("Wr", 3);
        benchmark::DoNotOptimize(report);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(FilteredScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
