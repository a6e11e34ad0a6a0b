// A Logic Analyzer decode export of the simulator's shape, for the benchmarks: a header
// ending in a comma, fields written as ="text", CR LF line ends, an annotation row now and then;
// with `trailing_comma`, every row ends in a comma too, as the header does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zentho::bench {

inline std::string decode_export(std::size_t rows, bool trailing_comma = false) {
    static constexpr const char* kTypes[] = {"Private",    "Private", "Broadcast CCC",
                                             "Direct CCC", "IBI",     "Private"};
    static constexpr const char* kHex = "0123456789ABCDEF";
    std::string text = "Timestamp(ps),Type,Address,RW,Data,ACK,\r\n";
    text.reserve(rows * 64);
    std::uint64_t state = 20000;
    const auto next = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::uint32_t>(state >> 33);
    };
    const char* const end = trailing_comma ? "\",\r\n" : "\"\r\n";
    std::uint64_t time = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        if (i % 997 == 500) {
            text += "=\"\",=\"** Trigger\",=\"\",=\"\",=\"\",=\"";
            text += end;
            continue;
        }
        time += 1000 + next() % 90000;
        const std::uint32_t r = next();
        text += "=\"" + std::to_string(time) + "\",=\"" + kTypes[r % 6] + "\",=\"0x";
        text += kHex[(r >> 4) % 8];
        text += kHex[(r >> 8) % 16];
        text += (r >> 12) % 2 ? "\",=\"Wr\",=\"" : "\",=\"Rd\",=\"";
        const std::uint32_t bytes = 1 + (r >> 13) % 6;
        for (std::uint32_t b = 0; b < bytes; ++b) {
            const std::uint32_t v = next();
            if (b) text += ' ';
            text += "0x";
            text += kHex[v % 16];
            text += kHex[(v >> 4) % 16];
        }
        text += (r >> 16) % 9 ? "\",=\"ACK" : "\",=\"NACK";
        text += end;
    }
    return text;
}

}  // namespace zentho::bench
