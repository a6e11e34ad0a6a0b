// Readers for the short replies the application gives to status queries.
#pragma once

#include <optional>
#include <string_view>

namespace zentho {

// A percentage such as "45.5%" (white space allowed around the number and the sign);
// nothing when the text is not one.
std::optional<double> percent(std::string_view text);

// True exactly when the text, trimmed of white space, is "1".
bool flag(std::string_view text);

}  // namespace zentho
