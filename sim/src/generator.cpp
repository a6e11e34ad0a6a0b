// Traffic generation with its own pseudo-random numbers (splitmix64): the standard library's
// distributions differ between implementations, and exports must not.
#include "generator.hpp"

#include <array>
#include <numeric>

namespace zentho::sim {

namespace {

class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // A number in [0, bound); bound > 0.
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }

  private:
    std::uint64_t state_;
};

constexpr std::array<std::uint8_t, 6> broadcast_cccs{0x00, 0x01, 0x06, 0x07, 0x08, 0x09};
constexpr std::array<std::uint8_t, 8> direct_cccs{0x80, 0x81, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x90};

void append_byte(std::string& data, std::uint64_t value) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    if (!data.empty()) data += ' ';
    data += "0x";
    data += hex[(value >> 4) & 0xF];
    data += hex[value & 0xF];
}

void append_bytes(std::string& data, Random& random, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) append_byte(data, random.below(256));
}

class Traffic {
  public:
    Traffic(const GeneratorSettings& settings, std::uint64_t seed)
        : settings_(settings),
          random_(seed),
          total_weight_(std::accumulate(
              settings.mix.begin(), settings.mix.end(), std::uint64_t{0},
              [](std::uint64_t sum, const MixEntry& entry) { return sum + entry.weight; })) {}

    std::int64_t gap() {
        auto span = static_cast<std::uint64_t>(settings_.gap_max_ps - settings_.gap_min_ps);
        return settings_.gap_min_ps + static_cast<std::int64_t>(random_.below(span + 1));
    }

    Row next(std::int64_t time_ps) {
        const MixEntry& entry = pick();
        Row row;
        row.time_ps = time_ps;
        row.type = entry.text;
        if (entry.annotation) {
            row.annotation = true;
            return row;
        }
        const auto& addresses = settings_.addresses;
        std::string target = addresses[random_.below(addresses.size())];
        if (entry.text == "Broadcast CCC") {
            row.address = "0x7E";
            row.rw = "Wr";
            append_byte(row.data, broadcast_cccs[random_.below(broadcast_cccs.size())]);
            append_bytes(row.data, random_, random_.below(2));
        } else if (entry.text == "Direct CCC") {
            row.address = target;
            row.rw = random_.below(2) == 0 ? "Wr" : "Rd";
            append_byte(row.data, direct_cccs[random_.below(direct_cccs.size())]);
            append_bytes(row.data, random_, 1 + random_.below(2));
        } else if (entry.text == "IBI") {
            row.address = target;
            row.rw = "Rd";
            append_bytes(row.data, random_, random_.below(3));
        } else {
            row.address = target;
            row.rw = random_.below(2) == 0 ? "Wr" : "Rd";
            append_bytes(row.data, random_, 1 + random_.below(8));
        }
        row.ack = random_.below(1000) < settings_.nack_per_mille ? "NACK" : "ACK";
        return row;
    }

  private:
    const MixEntry& pick() {
        auto ticket = random_.below(total_weight_);
        for (const auto& entry : settings_.mix) {
            if (ticket < entry.weight) return entry;
            ticket -= entry.weight;
        }
        return settings_.mix.back();
    }

    const GeneratorSettings& settings_;
    Random random_;
    std::uint64_t total_weight_;
};

}  // namespace

std::vector<Row> generate_rows(const GeneratorSettings& settings, std::uint64_t count,
                               std::optional<std::uint64_t> trigger_row) {
    Traffic traffic(settings, settings.seed);
    std::vector<Row> rows;
    rows.reserve(count);
    std::int64_t time = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        time += traffic.gap();
        if (trigger_row && *trigger_row == i) {
            Row trigger;
            trigger.annotation = true;
            trigger.time_ps = time;
            trigger.type = "** Trigger";
            rows.push_back(std::move(trigger));
        } else {
            rows.push_back(traffic.next(time));
        }
    }
    if (trigger_row && *trigger_row < count) {
        auto zero = rows[*trigger_row].time_ps;
        for (auto& row : rows) row.time_ps -= zero;
    }
    return rows;
}

std::vector<Row> generate_capture(const GeneratorSettings& settings, std::uint64_t capture_number,
                                  std::int64_t start_ps, std::uint64_t count) {
    Traffic traffic(settings, settings.seed ^ ((capture_number + 1) * 0xD1B54A32D192ED03ULL));
    std::vector<Row> rows;
    rows.reserve(count);
    std::int64_t time = start_ps;
    for (std::uint64_t i = 0; i < count; ++i) {
        time += traffic.gap();
        rows.push_back(traffic.next(time));
    }
    return rows;
}

}  // namespace zentho::sim
