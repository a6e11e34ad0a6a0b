// The pieces of `zentho transactions` that read its arguments and word its note.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/adapter.hpp"

namespace zentho::cli {

// One --filter argument: "Column=text" names a column (the name trimmed of white space, the
// text kept as given); without a name before the first "=", the whole argument is the text.
ColumnFilter parse_filter(std::string_view text);

// The summary of a page, without "# " and without a line end, e.g.
// "rows 0-49 of 120 matched (5000 scanned)".
std::string page_summary(std::uint64_t offset, std::uint64_t shown, std::uint64_t total_rows,
                         std::uint64_t total_matched, bool filtered);

}  // namespace zentho::cli
