// Any bytes as a --filter argument, and as the numbers of a page summary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cli/transactions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const zentho::ColumnFilter filter = zentho::cli::parse_filter(text);
    if (filter.column) {
        // Name, "=", text: nothing lost but the white space around the name.
        if (filter.column->empty() || !text.ends_with(filter.contains)) std::abort();
        if (text.find('=') + 1 + filter.contains.size() != text.size()) std::abort();
    } else if (filter.contains != text) {
        std::abort();
    }

    std::uint64_t numbers[4] = {};
    std::memcpy(numbers, data, std::min(size, sizeof numbers));
    const auto summary = zentho::cli::page_summary(numbers[0], numbers[1] % 1000, numbers[2],
                                                   numbers[3], size % 2 == 0);
    if (summary.empty()) std::abort();
    return 0;
}
