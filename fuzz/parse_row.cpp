// Any bytes as one data line: the fields are views into the line, in order, and a readable
// line reads the same inside a report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto fields = zentho::parse_row(line);
    const char* at = line.data();
    for (const auto field : fields) {
        if (field.data() < at + 2 || field.data() + field.size() > line.data() + line.size())
            std::abort();
        if (field.data()[-2] != '=' || field.data()[-1] != '"') std::abort();
        at = field.data() + field.size();
    }
    if (!fields.empty() && line.find('\n') == std::string_view::npos) {
        const zentho::Report report = zentho::parse_export("H\n" + std::string(line));
        if (report.row_count() == 1) {
            const auto row = report.row(0);
            if (row.size() != fields.size()) std::abort();
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (row[i] != fields[i]) std::abort();
        }
    }
    return 0;
}
