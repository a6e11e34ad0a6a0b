// Deterministic bus traffic: the rows of a generated capture file and of each live capture.
// The same settings always give the same rows, on every platform.
#pragma once

#include <cstdint>
#include <mutex>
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

// A generated capture of `count` rows, made as they are read instead of held, so that a capture
// of millions of rows costs next to nothing to open. With a trigger row, that row is the
// "** Trigger" annotation and timestamps count from it (earlier rows are negative); without one
// they start one gap after zero.
//
// Each row draws a varying number of pseudo-random numbers, so row i needs the draws of the rows
// before it. Getting there skips those rows without making them (only the numbers that decide
// how many draws a row takes are drawn), from a position remembered every few thousand rows.
// Thread-safe: readers may start from any thread.
class GeneratedRows {
  public:
    GeneratedRows(GeneratorSettings settings, std::uint64_t count,
                  std::optional<std::uint64_t> trigger_row);
    GeneratedRows(const GeneratedRows&) = delete;
    GeneratedRows& operator=(const GeneratedRows&) = delete;

    std::uint64_t size() const { return count_; }

    // The last row's timestamp; 0 when there are no rows.
    std::int64_t last_time_ps() const;

    // Where the rows before a row leave the numbers and the clock.
    struct Position {
        std::uint64_t random = 0;  // the generator's state
        std::int64_t time_ps = 0;  // before the row's gap, from the first row's start
    };

    // Reads rows in order. It borrows the rows it reads: they must outlive it.
    class Reader {
      public:
        // The next row, valid until the next call; only while rows remain.
        const Row& next();

      private:
        friend class GeneratedRows;
        Reader(const GeneratedRows& rows, std::uint64_t index, Position at, std::int64_t origin)
            : rows_(&rows), index_(index), at_(at), origin_(origin) {}

        const GeneratedRows* rows_;
        std::uint64_t index_;
        Position at_;
        std::int64_t origin_;  // the trigger row's time, which timestamps count from
        Row row_;
    };

    // A reader from row `first`; at most size(), where there is nothing left to read.
    Reader read_from(std::uint64_t first) const;

  private:
    // Moves one row on from `at`, making it into `row` unless that is null.
    void step(std::uint64_t index, Position& at, Row* row) const;
    // The position before row `index`, remembering positions on the way. Under mutex_.
    Position position(std::uint64_t index) const;
    std::int64_t origin() const;

    GeneratorSettings settings_;
    std::uint64_t count_;
    std::optional<std::uint64_t> trigger_row_;
    std::uint64_t total_weight_;

    mutable std::mutex mutex_;
    mutable std::vector<Position> marks_;  // before rows 0, kMarkRows, 2 kMarkRows, ...
    mutable std::optional<std::int64_t> origin_;
};

// The transactions a live capture adds: count rows after start_ps, varied by capture number.
std::vector<Row> generate_capture(const GeneratorSettings& settings, std::uint64_t capture_number,
                                  std::int64_t start_ps, std::uint64_t count);

}  // namespace zentho::sim
