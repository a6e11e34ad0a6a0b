// The same-protocol lower bound of `zentho transactions --filter Type=Private --filter RW=Wr`
// on the decode report: the same commands through the same client library, then one pass over
// the mapped export that checks it holds the announced rows while it splits, filters and prints,
// without a field table; a file still short of its rows is mapped and read again a millisecond
// later. The export is mapped 16 MiB at a time, each window let go before the next, so a report
// of millions of rows costs no more memory than the 200,000-row one, which fits in one window.
// It prints what zentho prints, so the two can be compared byte for byte. Linux only; the
// library comes from ZENTHO_LIBRARY.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/command.hpp"
#include "core/loader.hpp"
#include "core/platform.hpp"
#include "core/session.hpp"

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

// Splits, filters and prints the lines of an export, fed one at a time, until it has seen the
// announced rows.
class Scan {
  public:
    explicit Scan(std::uint64_t rows) : rows_(rows) {}

    bool done() const { return lines_ >= rows_; }
    const std::string& out() const { return out_; }
    std::uint64_t matched() const { return matched_; }
    std::uint64_t markers() const { return markers_; }

    // One line without its line feed.
    void line(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return;
        if (header_) {
            header_ = false;
            std::size_t index = 0;
            for (std::size_t from = 0; from < line.size(); ++index) {
                std::size_t comma = line.find(',', from);
                if (comma == std::string_view::npos) comma = line.size();
                const std::string_view name = line.substr(from, comma - from);
                if (name == "Type") type_ = index;
                if (name == "RW") rw_ = index;
                if (name.starts_with("Timestamp") && timestamp_ == SIZE_MAX) timestamp_ = index;
                if (index) out_ += '\t';
                out_ += name;
                from = comma + 1;
            }
            out_ += '\n';
            return;
        }
        ++lines_;
        if (!split(line, fields_)) return;
        const bool marker = timestamp_ < fields_.size() &&
                            fields_[timestamp_].find_first_not_of(' ') == std::string_view::npos;
        markers_ += marker ? 1 : 0;
        if (type_ >= fields_.size() || rw_ >= fields_.size() ||
            !contains_folded(fields_[type_], "private") || !contains_folded(fields_[rw_], "wr"))
            return;
        if (matched_++ < kPage) {
            for (std::size_t i = 0; i < fields_.size(); ++i) {
                if (i) out_ += '\t';
                out_ += fields_[i];
            }
            out_ += '\n';
        }
    }

  private:
    std::uint64_t rows_;
    std::uint64_t lines_ = 0, matched_ = 0, markers_ = 0;
    std::size_t type_ = SIZE_MAX, rw_ = SIZE_MAX, timestamp_ = SIZE_MAX;
    bool header_ = true;
    std::string out_;
    std::vector<std::string_view> fields_;
};

constexpr std::size_t kWindow = std::size_t{16} << 20;

// Feeds the complete lines of the export at `file` to `scan` until it is done, mapping a window
// at a time; false when the file ends first (its writer has not finished) or cannot be opened.
bool scan_file(const std::string& file, Scan& scan) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    const std::size_t size =
        ::fstat(fd, &info) == 0 ? static_cast<std::size_t>(info.st_size) : std::size_t{0};
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t window = kWindow;
    for (std::size_t at = 0; !scan.done() && at < size;) {  // at: where the next line starts
        const std::size_t base = at / page * page;
        const std::size_t length = std::min(window, size - base);
        void* mapped =
            ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(base));
        if (mapped == MAP_FAILED) {
            std::perror("transactions_floor: mmap");
            std::exit(1);
        }
        const std::string_view text(static_cast<const char*>(mapped), length);
        std::size_t from = at - base;
        for (std::size_t end; !scan.done() && (end = text.find('\n', from)) != text.npos;
             from = end + 1)
            scan.line(text.substr(from, end - from));
        ::munmap(mapped, length);
        if (base + length == size) break;    // what is left is not a whole line yet
        if (base + from == at) window *= 2;  // a line longer than the window
        at = base + from;
    }
    ::close(fd);
    return scan.done();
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

    // The page and the counts, read again while the export is still short of its rows.
    Scan scan(rows);
    while (!scan_file(file, scan)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        scan = Scan(rows);
    }
    ::unlink(file.c_str());
    const std::uint64_t matched = scan.matched(), markers = scan.markers();
    std::fwrite(scan.out().data(), 1, scan.out().size(), stdout);
    const std::uint64_t shown = matched < kPage ? matched : kPage;
    std::fprintf(stderr,
                 "# rows 0-%llu of %llu matched (%llu scanned) from the logic analyzer report, "
                 "%llu annotation rows\n",
                 static_cast<unsigned long long>(shown - 1),
                 static_cast<unsigned long long>(matched), static_cast<unsigned long long>(rows),
                 static_cast<unsigned long long>(markers));
    return 0;
}
