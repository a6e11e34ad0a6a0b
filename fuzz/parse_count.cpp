// Any bytes as a row or column count reply, checked against a plain reading of the rule.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/adapter.hpp"
#include "core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const auto count = zentho::parse_count(reply);

    std::string_view digits = zentho::trim(reply);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t expected = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), expected);
    const bool valid = !digits.empty() && digits.front() != '-' && error == std::errc{} &&
                       end == digits.data() + digits.size();
    if (count.has_value() != valid || (valid && *count != expected)) std::abort();
    return 0;
}
