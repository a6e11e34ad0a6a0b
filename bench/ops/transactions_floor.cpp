// The same-protocol lower bound of `zentho transactions --filter Type=Private --filter RW=Wr`
// on the decode report: the same commands through the same client library, then one pass over
// the mapped export that checks it holds the announced rows while it splits, filters and prints,
// without a field table; a file still short of its rows is mapped and read again a millisecond
// later. It prints what zentho prints, so the two can be compared byte for byte. Linux only; the
// library comes from ZENTHO_LIBRARY.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command.hpp"
#include "loader.hpp"
#include "platform.hpp"
#include "session.hpp"

namespace {

using namespace zentho;

constexpr std::size_t kPage = 500;

std::uint64_t number(const Result<std::optional<std::string>>& reply) {
    return reply && *reply ? std::stoull(**reply) : 0;
}

// ASCII-only folding: the report's values and the two filters are ASCII.
bool contains_folded(std::string_view field, std::string_view lower) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (std::size_t at = 0; at + lower.size() <= field.size(); ++at) {
        std::size_t i = 0;
        while (i < lower.size() && fold(field[at + i]) == lower[i]) ++i;
        if (i == lower.size()) return true;
    }
    return false;
}

// The fields of a data line, written into `fields` (reused); false when the line is unreadable.
bool split(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    std::size_t at = 0;
    while (at < line.size()) {
        if (line.size() - at < 2 || line[at] != '=' || line[at + 1] != '"') return false;
        std::size_t end = at + 2;
        for (;; ++end) {
            end = line.find('"', end);
            if (end == std::string_view::npos || end + 1 == line.size() || line[end + 1] == ',')
                break;
        }
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(at + 2, end - at - 2));
        at = end + 2;
    }
    return true;
}

// Splits, filters and prints the export `text` into `out`; false when it holds fewer than `rows`
// complete lines after the header (its writer has not finished).
bool scan(std::string_view text, std::uint64_t rows, std::string& out, std::uint64_t& matched,
          std::uint64_t& markers) {
    out.clear();
    matched = markers = 0;
    std::size_t at = 0;
    std::size_t type = SIZE_MAX, rw = SIZE_MAX, timestamp = SIZE_MAX;
    std::uint64_t lines = 0;
    std::vector<std::string_view> fields;
    bool header = true;
    while (lines < rows) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) return false;
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (header) {
            header = false;
            std::size_t index = 0;
            for (std::size_t from = 0; from < line.size(); ++index) {
                std::size_t comma = line.find(',', from);
                if (comma == std::string_view::npos) comma = line.size();
                const std::string_view name = line.substr(from, comma - from);
                if (name == "Type") type = index;
                if (name == "RW") rw = index;
                if (name.starts_with("Timestamp") && timestamp == SIZE_MAX) timestamp = index;
                if (index) out += '\t';
                out += name;
                from = comma + 1;
            }
            out += '\n';
            continue;
        }
        ++lines;
        if (!split(line, fields)) continue;
        const bool marker = timestamp < fields.size() &&
                            fields[timestamp].find_first_not_of(' ') == std::string_view::npos;
        markers += marker ? 1 : 0;
        if (type >= fields.size() || rw >= fields.size() ||
            !contains_folded(fields[type], "private") || !contains_folded(fields[rw], "wr"))
            continue;
        if (matched++ < kPage) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (i) out += '\t';
                out += fields[i];
            }
            out += '\n';
        }
    }
    return true;
}

}  // namespace

int main() {
    auto api = DynVisa::discover(std::nullopt);
    if (!api) return 1;
    auto session =
        Session::open_with(std::make_unique<DynVisa>(*api), std::make_unique<SystemClock>(), 0,
                           SessionConfig::standard(std::chrono::seconds(30)));
    if (!session) return 1;
    const std::uint64_t rows = number(session->command(command::kLaRowCount));
    const std::uint64_t columns = number(session->command(command::kLaColumnCount));
    if (rows == 0 || columns == 0) return 1;
    const auto directory = platform::private_temp_directory();
    if (!directory) return 1;
    const auto path =
        *directory / ("zentho-floor-" + std::to_string(platform::process_id()) + ".csv");
    const std::string file = path.string();
    ::unlink(file.c_str());
    const auto save = command::save_range(ReportSource::La, platform::command_path(path), 0,
                                          rows - 1, columns - 1);
    if (!save || !session->command(*save)) return 1;

    // The page and the counts, or nothing while the export is still short of its rows.
    std::string out;
    std::uint64_t matched = 0, markers = 0;
    for (;;) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_size > 0) {
            const auto length = static_cast<std::size_t>(info.st_size);
            void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
            ::close(fd);
            if (mapped == MAP_FAILED) return 1;
            const bool whole = scan(std::string_view(static_cast<const char*>(mapped), length),
                                    rows, out, matched, markers);
            ::munmap(mapped, length);
            if (whole) break;
        } else if (fd >= 0) {
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::unlink(file.c_str());
    std::fwrite(out.data(), 1, out.size(), stdout);
    const std::uint64_t shown = matched < kPage ? matched : kPage;
    std::fprintf(stderr,
                 "# rows 0-%llu of %llu matched (%llu scanned) from the logic analyzer report, "
                 "%llu annotation rows\n",
                 static_cast<unsigned long long>(shown - 1),
                 static_cast<unsigned long long>(matched), static_cast<unsigned long long>(rows),
                 static_cast<unsigned long long>(markers));
    return 0;
}
