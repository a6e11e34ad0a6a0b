// Writes a 200,000-row decode export for the end-to-end benchmark and prints its row and column
// counts, as the report would announce them.
// Usage: make_decode_export PATH [--row-comma]   (--row-comma: every row ends in a comma)
#include <cstdio>
#include <fstream>
#include <string_view>

#include "decode_export.hpp"

int main(int argc, char** argv) {
    constexpr std::size_t kRows = 200000;
    constexpr int kColumns = 6;
    const bool row_comma = argc == 3 && std::string_view(argv[2]) == "--row-comma";
    if (argc != 2 && !row_comma) {
        std::fprintf(stderr, "usage: make_decode_export PATH [--row-comma]\n");
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary);
    out << zentho::bench::decode_export(kRows, row_comma);
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_decode_export: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%zu %d\n", kRows, kColumns);
    return 0;
}
