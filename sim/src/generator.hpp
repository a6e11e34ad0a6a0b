// Deterministic bus traffic: the rows of a generated capture file and of each live capture.
// The same settings always give the same rows, on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report.hpp"

namespace zentho::sim {

struct MixEntry {
    std::string text;  // a transaction type, or an annotation's text
    bool annotation = false;
    std::uint32_t weight = 1;
};

struct GeneratorSettings {
    std::uint64_t seed = 1;
    std::vector<MixEntry> mix = {{"Private", false, 6},
                                 {"Broadcast CCC", false, 1},
                                 {"Direct CCC", false, 1},
                                 {"IBI", false, 2}};
    std::vector<std::string> addresses = {"0x08", "0x09", "0x0A", "0x50", "0x51"};
    std::int64_t gap_min_ps = 400'000;
    std::int64_t gap_max_ps = 4'000'000;
    std::uint32_t nack_per_mille = 15;
};

// A generated capture of count rows. With a trigger row, that row is the "** Trigger"
// annotation and timestamps count from it (earlier rows are negative); without one they start
// one gap after zero.
std::vector<Row> generate_rows(const GeneratorSettings& settings, std::uint64_t count,
                               std::optional<std::uint64_t> trigger_row);

// The transactions a live capture adds: count rows after start_ps, varied by capture number.
std::vector<Row> generate_capture(const GeneratorSettings& settings, std::uint64_t capture_number,
                                  std::int64_t start_ps, std::uint64_t count);

}  // namespace zentho::sim
