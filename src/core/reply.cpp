// percent and flag.
#include "core/reply.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/text.hpp"

namespace zentho {
namespace {

// A decimal number in the usual notation: optional sign, digits with an optional fraction
// (at least one digit in all), optional exponent; or inf, infinity, nan in any case.
std::optional<double> parse_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (ascii_iequal(text, "inf") || ascii_iequal(text, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    if (ascii_iequal(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

    std::size_t i = 0, digits = 0;
    const auto skip_digits = [&] {
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    };
    skip_digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        skip_digits();
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t before = digits;
        skip_digits();
        if (digits == before) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;

    // The grammar is checked above; strtod (in the C locale, which the programs never change)
    // then rounds correctly and turns overflow into infinity and underflow into zero.
    const std::string copy(text);
    const double value = std::strtod(copy.c_str(), nullptr);
    return negative ? -value : value;
}

}  // namespace

std::optional<double> percent(std::string_view text) {
    text = trim(text);
    if (!text.ends_with('%')) return std::nullopt;
    text.remove_suffix(1);
    return parse_decimal(trim(text));
}

bool flag(std::string_view text) {
    return trim(text) == "1";
}

}  // namespace zentho
