// Writes a decode export for the end-to-end benchmark, 200,000 rows unless told, and prints its
// row and column counts, as the report would announce them.
// Usage: make_decode_export PATH [--row-comma] [--rows N]   (--row-comma: every row ends in a
// comma)
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "decode_export.hpp"

int main(int argc, char** argv) {
    constexpr int kColumns = 6;
    std::size_t rows = 200000;
    bool row_comma = false;
    bool usage = argc < 2;
    for (int i = 2; i < argc && !usage; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--row-comma") {
            row_comma = true;
        } else if (arg == "--rows" && i + 1 < argc) {
            const std::string_view count = argv[++i];
            const auto [end, error] = std::from_chars(count.begin(), count.end(), rows);
            usage = error != std::errc{} || end != count.end() || rows == 0;
        } else {
            usage = true;
        }
    }
    if (usage) {
        std::fprintf(stderr, "usage: make_decode_export PATH [--row-comma] [--rows N]\n");
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary);
    out << zentho::bench::decode_export(rows, row_comma);
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_decode_export: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%zu %d\n", rows, kColumns);
    return 0;
}
