// Reading exported reports. Fields are kept as offsets into the file's text, which is shared by
// every report filtered from it, so a whole report costs little more than its file.
#include "core/report.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/scan.hpp"
#include "core/text.hpp"

namespace zentho {
namespace {

[[gnu::noinline]] bool blank_after_first(std::string_view line) {
    return trim(line).empty();
}

// Inlined where rows are tested: nearly every line or field starts with a byte that decides.
[[gnu::always_inline]] inline bool is_blank(std::string_view line) {
    if (line.empty()) return true;
    const auto first = static_cast<unsigned char>(line.front());
    if (first < 0x80 && first != ' ' && (first < 0x09 || first > 0x0D)) return false;
    return blank_after_first(line);
}

// The fields of a data line, one closing quote at a time: the plain reading that parse_row
// gives and the structural scan must agree with. Appends the field ends (offsets from the line's
// start) to `ends`; false, with `ends` unchanged, when the line is unreadable.
bool read_fields(std::string_view line, std::vector<std::uint32_t>& ends) {
    const std::size_t size = line.size();
    if (size < 2 || size > std::numeric_limits<std::uint32_t>::max()) return false;
    const std::size_t mark = ends.size();
    std::size_t at = 0;
    for (;;) {
        if (line[at] != '=' || line[at + 1] != '"') {
            ends.resize(mark);
            return false;
        }
        const std::size_t begin = at + 2;
        // The text ends at the first quote that ends the line or stands before a comma.
        std::size_t end = begin;
        for (;;) {
            const void* quote = std::memchr(line.data() + end, '"', size - end);
            if (!quote) {
                end = size;
                break;
            }
            end = static_cast<std::size_t>(static_cast<const char*>(quote) - line.data());
            if (end + 1 == size || line[end + 1] == ',') break;
            ++end;
        }
        at = end + 1 < size ? end + 2 : size;  // past the quote and its comma
        ends.push_back(static_cast<std::uint32_t>(end));
        if (at == size) return true;
        if (size - at == 1) {
            ends.resize(mark);
            return false;
        }
    }
}

// Line feeds in the text, counted in byte-wide blocks so the compiler can use its widest
// vector compares.
std::size_t count_line_feeds(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.size(), at + 255);
        std::uint8_t block = 0;
        for (; at < end; ++at) block = static_cast<std::uint8_t>(block + (text[at] == '\n'));
        count += block;
    }
    return count;
}

std::vector<std::string> split_header(std::string_view line) {
    std::vector<std::string> names;
    for (std::size_t at = 0;;) {
        const std::size_t comma = line.find(',', at);
        names.emplace_back(
            trim(line.substr(at, comma == std::string_view::npos ? comma : comma - at)));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    if (names.back().empty()) names.pop_back();
    return names;
}

// An annotation row as seen from its timestamp column.
[[gnu::always_inline]] inline bool blank_at(RowView row, std::optional<std::size_t> timestamp) {
    return timestamp && *timestamp < row.size() && is_blank(row[*timestamp]);
}

// Rows an export's body can hold, estimated from its first 64 KiB, so the tables are reserved
// once for an ordinary file and never beyond what the bytes can hold: a row takes at least three
// bytes (=" and its line feed).
std::size_t estimated_rows(std::string_view body) {
    const std::size_t sample = std::min<std::size_t>(body.size(), std::size_t{1} << 16);
    const std::size_t feeds = count_line_feeds(body.substr(0, sample));
    const std::size_t most = body.size() / 3 + 1;
    if (sample == body.size()) return std::min(feeds + 1, most);
    const double scaled = static_cast<double>(feeds + 1) * static_cast<double>(body.size()) /
                          static_cast<double>(sample) * 1.0625;
    return scaled >= static_cast<double>(most) ? most : static_cast<std::size_t>(scaled);
}

// Copies a text of at most kRoom bytes to `out`, which has room for kRoom: the room's worth in a
// few moves where that much can be read from the text (`readable_end`, or null for none past
// it), else byte by byte; either costs less than a call to memcpy for so few bytes.
template <std::size_t kRoom>
[[gnu::always_inline]] inline void copy_short(char* out, std::string_view text,
                                              const char* readable_end) {
    if (text.empty()) return;  // a missing value may have no bytes at all
    if (readable_end && readable_end - text.data() >= static_cast<std::ptrdiff_t>(kRoom))
        std::memcpy(out, text.data(), kRoom);
    else
        for (std::size_t i = 0; i < text.size(); ++i) out[i] = text[i];
}

// Digits only, one to sixteen of them, tested at once where sixteen bytes are readable: most
// timestamps, the rest left to reads_as_number. The bytes are taken as unsigned, so that
// subtracting '0' wraps (a byte below it becomes large) instead of overflowing a signed lane.
bool whole_number(std::string_view text, const char* readable_end) {
    using Bytes [[gnu::vector_size(16)]] = unsigned char;
    if (text.empty() || text.size() > lanes::kWidth ||
        readable_end - text.data() < static_cast<std::ptrdiff_t>(lanes::kWidth))
        return false;
    Bytes bytes;
    std::memcpy(&bytes, text.data(), sizeof bytes);
    const Bytes digit = bytes - static_cast<unsigned char>('0');
    const std::uint32_t digits = lanes::high_bits(digit <= 9);
    const std::uint32_t all = lanes::low_bits(text.size());
    return (digits & all) == all;
}

// How much a scan looks at between two checks: about a quarter of a millisecond of ASCII, a
// few milliseconds at worst, where every field must be lowered as Unicode.
constexpr std::size_t kCheckWork = std::size_t{1} << 18;

}  // namespace

std::vector<std::string> RowView::texts() const {
    std::vector<std::string> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.emplace_back((*this)[i]);
    return out;
}

std::optional<std::size_t> column_index(const std::vector<std::string>& headers,
                                        std::string_view name) {
    for (std::size_t i = 0; i < headers.size(); ++i)
        if (ascii_iequal(headers[i], name)) return i;
    return std::nullopt;
}

std::optional<std::size_t> timestamp_index(const std::vector<std::string>& headers) {
    for (std::size_t i = 0; i < headers.size(); ++i)
        if (to_lower(headers[i]).starts_with("timestamp")) return i;
    return std::nullopt;
}

RowView Report::row(std::size_t index) const {
    const RowRef& ref = rows_[index];
    return {storage_->text.data() + ref.line, storage_->ends.data() + ref.first_field, ref.count};
}

std::optional<std::size_t> Report::column(std::string_view name) const {
    return column_index(headers, name);
}

std::optional<std::size_t> Report::timestamp_column() const {
    return timestamp_index(headers);
}

bool Report::is_marker(RowView row) const {
    return blank_at(row, timestamp_column());
}

std::uint64_t Report::marker_count() const {
    const auto timestamp = timestamp_column();
    if (!timestamp) return 0;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) count += blank_at(row(i), timestamp) ? 1 : 0;
    return count;
}

template <typename Keep>
Report Report::keep_rows(Keep keep) && {
    std::erase_if(rows_, [&](const RowRef& ref) {
        return !keep(RowView(storage_->text.data() + ref.line,
                             storage_->ends.data() + ref.first_field, ref.count));
    });
    return std::move(*this);
}

Report Report::without_markers() const& {
    return Report(*this).without_markers();
}

Report Report::without_markers() && {
    const auto timestamp = timestamp_column();
    if (!timestamp) return std::move(*this);
    return std::move(*this).keep_rows([&](RowView r) { return !blank_at(r, timestamp); });
}

Report Report::filter_contains(std::string_view text, std::optional<std::size_t> column) const& {
    return Report(*this).filter_contains(text, column);
}

Report Report::filter_contains(std::string_view text, std::optional<std::size_t> column) && {
    const std::string needle = to_caseless(text);
    std::string scratch;
    const auto contains = [&](std::string_view field) {
        if (needle.empty()) return true;
        scratch.clear();
        append_caseless(scratch, field);
        return scratch.find(needle) != std::string::npos;
    };
    return std::move(*this).keep_rows([&](RowView r) {
        if (column) return *column < r.size() && contains(r[*column]);
        for (std::size_t i = 0; i < r.size(); ++i)
            if (contains(r[i])) return true;
        return false;
    });
}

Report Report::first_rows(std::size_t count) && {
    if (rows_.size() > count) rows_.resize(count);
    return std::move(*this);
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The header of `text` from `at` on: its first non-blank line.
ExportHeader header_from(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos)
            end = text.size();
        else if (end > at && text[end - 1] == '\r')
            --end;
        const std::string_view line = text.substr(at, end - at);
        if (!is_blank(line)) return {split_header(line), next, true};
        at = next;
    }
    return {{}, text.size(), false};
}

}  // namespace

ExportHeader read_header(std::string_view text) {
    return header_from(text, text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
}

Report parse_export(std::string text, std::size_t max_rows) {
    auto storage = std::make_shared<Report::Storage>();
    storage->text = std::move(text);
    Report report;
    const std::string_view all = storage->text;
    ExportHeader header = read_header(all);
    report.headers = std::move(header.headers);
    const std::string_view body = all.substr(header.body);
    if (!body.empty() && max_rows > 0) {
        // Rows mostly hold one field per header; a field takes at least two bytes (its =").
        const std::size_t estimate = std::min(estimated_rows(body), max_rows);
        const std::size_t columns = std::max<std::size_t>(report.headers.size(), 1);
        const std::size_t most_fields = body.size() / 2 + 1;
        // Filled as locals, so the scan's loop reaches them without going through the report.
        std::vector<Report::RowRef> rows;
        FieldEnds ends;
        rows.reserve(estimate);
        ends.reserve(columns <= most_fields / estimate ? estimate * columns : most_fields);
        std::uint64_t unreadable = 0;
        std::size_t left = max_rows;
        split_rows(
            all, header.body, ends,
            [&](std::size_t line, std::size_t mark) {
                rows.push_back({line, mark, ends.size() - mark});
                return --left > 0;
            },
            [&](std::size_t) { ++unreadable; });
        report.rows_ = std::move(rows);
        report.unreadable_rows = unreadable;
        storage->ends = std::move(ends);
    }
    report.storage_ = std::move(storage);
    return report;
}

// Group keys to group numbers: open addressing over a power-of-two table kept at most half
// full, each slot a group number plus one (0 for none). Looking a key up allocates nothing.
class GroupIndex {
  public:
    // The number of the group with this key, numbered in the order they were added; a key not
    // seen before is added and sets `added`. Eight bytes past the key must be readable.
    std::size_t find_or_add(std::string_view key, bool& added) {
        if (2 * (starts_.size() + 1) > slots_.size()) grow();
        const std::uint64_t hash = hash_of(key);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
            const std::size_t slot = slots_[at];
            if (slot == 0) {
                slots_[at] = starts_.size() + 1;
                starts_.push_back(keys_.size());
                sizes_.push_back(key.size());
                keys_.append(key).append(8, '\0');
                hashes_.push_back(hash);
                added = true;
                return starts_.size() - 1;
            }
            const std::size_t number = slot - 1;
            if (hashes_[number] == hash && sizes_[number] == key.size() &&
                same(keys_.data() + starts_[number], key.data(), key.size())) {
                added = false;
                return number;
            }
        }
    }

  private:
    // The bytes of the first `size` of two texts, eight past each readable: a word at a time, the
    // bytes past them masked off, as a call to memcmp would cost more than such short keys.
    static bool same(const char* a, const char* b, std::size_t size) {
        for (std::size_t at = 0; at < size; at += 8) {
            std::uint64_t x, y;
            std::memcpy(&x, a + at, 8);
            std::memcpy(&y, b + at, 8);
            if (((x ^ y) & low_bytes(size - at)) != 0) return false;
        }
        return true;
    }
    // The low `count` bytes of a word, all where count is 8 or more.
    static std::uint64_t low_bytes(std::size_t count) {
        return count >= 8 ? ~std::uint64_t{0} : ~std::uint64_t{0} >> (8 * (8 - count));
    }

    static std::uint64_t hash_of(std::string_view key) {
        std::uint64_t hash = 0x9E3779B97F4A7C15u ^ key.size();
        const auto mix = [&](std::uint64_t word) {
            hash = (hash ^ word) * 0xBF58476D1CE4E5B9u;
            hash ^= hash >> 31;
        };
        for (std::size_t at = 0; at < key.size(); at += 8) {
            std::uint64_t word;
            std::memcpy(&word, key.data() + at, 8);
            mix(word & low_bytes(key.size() - at));
        }
        return hash * 0x94D049BB133111EBu;
    }

    void grow() {
        std::vector<std::size_t> slots(slots_.empty() ? 64 : 2 * slots_.size(), 0);
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = 0; i < starts_.size(); ++i) {
            std::size_t at = static_cast<std::size_t>(hashes_[i]) & mask;
            while (slots[at] != 0) at = (at + 1) & mask;
            slots[at] = i + 1;
        }
        slots_ = std::move(slots);
    }

    std::vector<std::size_t> slots_;
    std::string keys_;  // the keys one after another, each followed by eight zero bytes
    std::vector<std::size_t> starts_, sizes_;
    std::vector<std::uint64_t> hashes_;
};

// Tests rows as they are split and copies only those a selection keeps.
class RowSelector {
  public:
    RowSelector(const std::vector<std::string>& headers, const RowSelection& selection,
                ScanCheck check)
        : check_(std::move(check)),
          timestamp_(timestamp_index(headers).value_or(kAny)),
          drop_markers_(selection.drop_markers),
          skip_(selection.skip),
          take_(selection.take),
          row_limit_(selection.row_limit),
          group_by_(selection.group_by),
          group_memory_(selection.group_memory),
          collecting_(!group_by_.empty() || take_ > 0) {
        bool quick = LowerNeedle::string_compare;
        for (const auto& filter : selection.filters) {
            if (!filter.column) {
                anywhere_.emplace_back(filter.contains);
                continue;
            }
            columns_.push_back({*filter.column, LowerNeedle(filter.contains)});
            quick = quick && columns_.back().needle.quick();
            widest_ = std::max(widest_, *filter.column);
        }
        test_ = pick_test(quick);
    }

    // Tests a data line, the row RowView(base, ends, count, first), in text readable up to
    // `end`; false once the scan must stop: the row limit is reached, or the check said so
    // (`stopped` holds why). Kept out of the splitting loop, which then keeps its own state in
    // registers.
    bool test(const char* base, const std::uint32_t* ends, std::size_t count, std::uint32_t first,
              const char* end) {
        return (this->*test_)(base, ends, count, first, end);
    }
    void unreadable() { ++out.unreadable; }
    // Keeps the last timestamps seen, and reckons the work to the next check afresh from the
    // next row on; due before the lines they stand in are let go.
    void settle() {
        for (const std::size_t number : seeing_) stamps_[number].last.settle(group_bytes_);
        seeing_.clear();
        all_.last.settle(group_bytes_);
        look_at_ = 0;
        if (group_bytes_ > group_memory_ && !stopped) stop_grouping();
    }

  private:
    using Test = bool (RowSelector::*)(const char*, const std::uint32_t*, std::size_t,
                                       std::uint32_t, const char*);
    // The row test is built several times, and picked once. Where the processor has the string
    // compare (SSE4.2), the compare is inlined, and one to three column filters whose needles
    // all have the quick test (a page query's usual few) get it with their loop unrolled; a
    // loop over a count known only at run time cost a tenth of the scan.
    Test pick_test(bool quick) const {
#if defined(__x86_64__)
        if (quick && columns_.size() == 1) return &RowSelector::test_compared<1>;
        if (quick && columns_.size() == 2) return &RowSelector::test_compared<2>;
        if (quick && columns_.size() == 3) return &RowSelector::test_compared<3>;
        if (LowerNeedle::string_compare) return &RowSelector::test_compared<0>;
#endif
        (void)quick;
        return &RowSelector::test_portable;
    }
    [[gnu::noinline]] bool test_portable(const char* base, const std::uint32_t* ends,
                                         std::size_t count, std::uint32_t first, const char* end) {
        return tested<0>(base, ends, count, first, end);
    }
#if defined(__x86_64__)
    template <std::size_t kQuick>
    [[gnu::noinline]] __attribute__((target("sse4.2"))) bool test_compared(
        const char* base, const std::uint32_t* ends, std::size_t count, std::uint32_t first,
        const char* end) {
        return tested<kQuick>(base, ends, count, first, end);
    }
#endif

    // With kQuick, the column filters are that many and take the quick test; else any number.
    // What is seldom needed (a field in doubt, a filter over any field, a row kept) is
    // called, and handed the row's parts rather than the row: a row copied for a call is
    // written to memory and read back in pieces, which stalls.
    template <std::size_t kQuick>
    [[gnu::always_inline]] bool tested(const char* base, const std::uint32_t* ends,
                                       std::size_t count, std::uint32_t first, const char* end) {
        const RowView row(base, ends, count, first);
        const bool marker = timestamp_ < count && is_blank(row[timestamp_]);
        out.markers += marker ? 1 : 0;
        bool pass = !(marker && drop_markers_);
        // A column's filter is tested whatever the others said: a branch on their answers would
        // be mispredicted about as often as rows differ. One over every field waits for them.
        if constexpr (kQuick > 0)
            pass &= found_quickly<kQuick>(base, ends, count, first, end);
        else
            pass &= found_in_columns(row, end);
        if (!anywhere_.empty()) [[unlikely]]
            pass = pass && found_anywhere(base, ends, count, first, end);
        if (reinterpret_cast<std::uintptr_t>(base + first) >= look_at_) [[unlikely]]
            if (!look(base + first)) return false;
        // Asked apart from whether the row passed, and first: it stays the same once the page is
        // full, so that a row that passes then only counts.
        if (collecting_) [[unlikely]]
            if (pass) keep(base, ends, count, first, end);
        out.matched += pass ? 1 : 0;
        return ++read_ < row_limit_;
    }

    // The column filters, each field tested without a branch on what it holds, and one branch
    // on whether any answer was in doubt, which is rare.
    template <std::size_t kColumns>
    [[gnu::always_inline]] bool found_quickly(const char* base, const std::uint32_t* ends,
                                              std::size_t count, std::uint32_t first,
                                              const char* end) {
        if (widest_ >= count) [[unlikely]]
            return found_in_doubt(base, ends, count, first, end);
        const RowView row(base, ends, count, first);
        bool pass = true, doubt = false;
#pragma GCC unroll 4
        for (std::size_t i = 0; i < kColumns; ++i) {
            const Filter& filter = columns_[i];
            const std::string_view text = row[filter.column];
            if (end - text.data() < 16) [[unlikely]]  // the bytes the quick test reads
                return found_in_doubt(base, ends, count, first, end);
            const LowerNeedle::Quick quick = filter.needle.quickly(text);
            pass &= quick.found;
            doubt |= quick.doubt;
        }
        if (doubt) [[unlikely]]
            return found_in_doubt(base, ends, count, first, end);
        return pass;
    }
    [[gnu::noinline]] bool found_in_doubt(const char* base, const std::uint32_t* ends,
                                          std::size_t count, std::uint32_t first, const char* end) {
        return found_in_columns(RowView(base, ends, count, first), end);
    }
    [[gnu::always_inline]] bool found_in_columns(RowView row, const char* end) {
        bool pass = true;
        for (const Filter& filter : columns_)
            pass &= filter.column < row.size() &&
                    filter.needle.found_in(row[filter.column], scratch_, end);
        return pass;
    }

    // The filters over any field, each tested while the row still passes.
    [[gnu::noinline]] bool found_anywhere(const char* base, const std::uint32_t* ends,
                                          std::size_t count, std::uint32_t first, const char* end) {
        const RowView row(base, ends, count, first);
        for (const LowerNeedle& needle : anywhere_) {
            bool found = false;
            for (std::size_t i = 0; i < count && !found; ++i)
                found = needle.found_in(row[i], scratch_, end);
            if (!found) return false;
        }
        return true;
    }

    // A row that passed while the page fills or groups are counted.
    [[gnu::noinline]] void keep(const char* base, const std::uint32_t* ends, std::size_t count,
                                std::uint32_t first, const char* end) {
        const RowView row(base, ends, count, first);
        if (!group_by_.empty()) {
            group(row, end);
        } else if (out.matched >= skip_) {
            out.rows.push_back(row.texts());
            collecting_ = out.rows.size() < take_;
        }
    }

  public:
    // What was kept, its timestamps written out.
    SelectedRows take() {
        settle();
        for (std::size_t i = 0; i < stamps_.size(); ++i) {
            out.groups[i].first_timestamp = stamps_[i].first.text();
            out.groups[i].last_timestamp = stamps_[i].last.text();
        }
        out.first_timestamp = all_.first.text();
        out.last_timestamp = all_.last.text();
        return std::move(out);
    }

    SelectedRows out;
    std::optional<Error> stopped;

  private:
    static constexpr std::size_t kAny = SIZE_MAX;  // no column
    struct Filter {
        std::size_t column;
        LowerNeedle needle;
    };

    // Counts a row that passed in its group; only a new group allocates.
    [[gnu::always_inline]] void group(RowView row, const char* end) {
        const auto value = [&](std::size_t column) {
            return column < row.size() ? row[column] : std::string_view();
        };
        // The key: each value after its length, written in place, with room for the sixteen
        // bytes a short value is copied as and the word the key's hash reads past its end.
        std::size_t size = 0;
        for (const std::size_t column : group_by_)
            size += sizeof(std::uint32_t) + value(column).size();
        if (key_.size() < size + 16) key_.resize(size + 16);
        char* at = key_.data();
        for (const std::size_t column : group_by_) {
            const std::string_view text = value(column);
            const auto length = static_cast<std::uint32_t>(text.size());
            std::memcpy(at, &length, sizeof length);
            if (text.size() <= 16)
                copy_short<16>(at + sizeof length, text, end);
            else
                std::memcpy(at + sizeof length, text.data(), text.size());
            at += sizeof length + text.size();
        }
        bool added = false;
        const std::size_t number = groups_.find_or_add(std::string_view(key_.data(), size), added);
        if (added) [[unlikely]]
            if (!add_group(row, size)) return;
        ++out.groups[number].count;
        if (timestamp_ >= row.size()) return;
        const std::string_view timestamp = row[timestamp_];
        if (!whole_number(timestamp, end) && !reads_as_number(timestamp)) return;
        Stamps& stamps = stamps_[number];
        if (stamps.first.empty()) stamps.first.keep(timestamp, end, group_bytes_);
        if (!stamps.last.seeing()) seeing_.push_back(number);
        stamps.last.see(timestamp);
        if (all_.first.empty()) all_.first.keep(timestamp, end, group_bytes_);
        all_.last.see(timestamp);
    }

    // Counts the group of the row just added to the index, if it fits in the memory groups may
    // use; else stops the scan, as its row limit does, before the groups grow past it.
    [[gnu::noinline]] bool add_group(RowView row, std::size_t key_size) {
        std::size_t bytes =
            kGroupCost + 2 * (key_size + 8) + 16 + group_by_.size() * sizeof(std::string);
        for (const std::size_t column : group_by_)
            bytes += column < row.size() ? heap_bytes(row[column].size()) : 0;
        if (group_bytes_ + bytes > group_memory_) {
            stop_grouping();
            return false;
        }
        group_bytes_ += bytes;
        RowGroup& fresh = out.groups.emplace_back();
        fresh.first_row = out.matched;
        for (const std::size_t column : group_by_)
            fresh.values.emplace_back(column < row.size() ? row[column] : std::string_view());
        stamps_.emplace_back();
        return true;
    }
    void stop_grouping() {
        stopped = Error::TooManyGroups{out.groups.size(), group_memory_};
        collecting_ = false;
        row_limit_ = 0;  // the next row test ends the scan
    }

    // The check is asked at the first row and then each time about kCheckWork more bytes have
    // been looked at, a row's bytes once for splitting it and again for each filter: reckoned
    // from where the rows start, so that a row costs one compare. A read of the clock behind the
    // check for each row would cost more than testing it.
    [[gnu::noinline]] bool look(const char* line) {
        look_at_ = reinterpret_cast<std::uintptr_t>(line) +
                   kCheckWork / (1 + columns_.size() + anywhere_.size());
        if (!check_) return true;
        auto go_on = check_();
        if (!go_on) stopped = std::move(go_on.error());
        return go_on.has_value();
    }

    // A timestamp's text, kept without a call into std::string while it fits.
    class Stamp {
      public:
        bool empty() const { return size_ == 0 && long_.empty(); }
        // `readable_end` as for the row test, or null where nothing past the text is readable.
        // What a long text takes on the heap is added to `heap`.
        [[gnu::always_inline]] void keep(std::string_view text, const char* readable_end,
                                         std::size_t& heap) {
            if (text.size() <= sizeof short_) {
                copy_short<sizeof short_>(short_, text, readable_end);
                size_ = static_cast<std::uint8_t>(text.size());
                long_.clear();
            } else {
                size_ = 0;
                const std::size_t held = long_.capacity();
                long_ = text;
                heap += long_.capacity() - held;
            }
        }
        std::string text() const { return size_ != 0 ? std::string(short_, size_) : long_; }
        // A text still in the lines being read, to be kept by settle() before they go: cheaper
        // than keeping each of many texts that later ones replace.
        void see(std::string_view text) { seen_ = text; }
        bool seeing() const { return seen_.data() != nullptr; }
        void settle(std::size_t& heap) {
            if (!seeing()) return;
            keep(seen_, nullptr, heap);
            seen_ = {};
        }

      private:
        std::string_view seen_;
        char short_[31];
        std::uint8_t size_ = 0;
        std::string long_;
    };
    struct Stamps {
        Stamp first, last;
    };

    // What a group costs beyond its key and its values' own text: its slots in the index (a
    // quarter of them used at worst) and its entries in the index's, the groups' and the
    // timestamps' vectors, counted twice, as a vector may have room for twice what it holds and
    // holds both while it grows; and its timestamps' texts once written out.
    static constexpr std::size_t kGroupCost =
        4 * sizeof(std::size_t) +
        2 * (4 * sizeof(std::uint64_t) + sizeof(RowGroup) + sizeof(Stamps) + sizeof(std::size_t)) +
        2 * 48;
    // The bytes a value of `size` holds on the heap beyond its string, with the allocator's own.
    static constexpr std::size_t heap_bytes(std::size_t size) {
        return size < sizeof(std::string) / 2 ? 0 : size + 1 + 16;
    }

    ScanCheck check_;
    std::size_t timestamp_;
    bool drop_markers_;
    std::size_t skip_, take_, row_limit_;
    std::vector<Filter> columns_;        // the filters on a column
    std::size_t widest_ = 0;             // the highest column they filter
    std::vector<LowerNeedle> anywhere_;  // the filters over any field
    Test test_;
    std::string scratch_;  // lower-case copies of fields that are not ASCII
    std::vector<std::size_t> group_by_;
    std::size_t group_memory_;     // the most the groups may take
    std::size_t group_bytes_ = 0;  // what they take
    std::string key_;    // the group_by values of the row being counted, each after its length
    GroupIndex groups_;  // keys to indexes into out.groups, which grows as it does
    std::vector<Stamps> stamps_;       // the groups' timestamps, as out.groups
    std::vector<std::size_t> seeing_;  // the groups whose last timestamp is only seen
    Stamps all_;
    bool collecting_;  // rows that pass are kept or counted in groups
    std::size_t read_ = 0;
    std::uintptr_t look_at_ = 0;  // where a row starts from which on the check is due
};

Result<SelectedRows> select_rows(std::string_view text, const ExportHeader& header,
                                 const RowSelection& selection, const ScanCheck& check) {
    if (selection.row_limit == 0) return SelectedRows{};
    RowSelector selector(header.headers, selection, check);
    FieldEnds scratch;  // for the rows read carefully; reused, so dropped rows cost nothing
    split_row_views(
        text, header.body, scratch,
        [&](std::size_t start, const std::uint32_t* ends, std::size_t count, std::uint32_t first) {
            return selector.test(text.data() + start, ends, count, first,
                                 text.data() + text.size());
        },
        [&](std::size_t) { selector.unreadable(); });
    selector.settle();
    if (selector.stopped) return fail(std::move(*selector.stopped));
    return selector.take();
}

ExportScan::ExportScan(std::uint64_t wanted, SelectionFor selection_for, ScanCheck check)
    : wanted_(wanted), selection_for_(std::move(selection_for)), check_(std::move(check)) {}
ExportScan::ExportScan(ExportScan&&) noexcept = default;
ExportScan& ExportScan::operator=(ExportScan&&) noexcept = default;
ExportScan::~ExportScan() = default;

namespace {

// Where `text` may be cut so that what is kept after the cut holds at least three bytes and
// starts a UTF-8 sequence: what goes is whole text, and what stays can end a cut sequence.
std::size_t cut_before_tail(std::string_view text) {
    std::size_t cut = text.size() - 3;
    for (int back = 0;
         back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back)
        --cut;
    return cut;
}

}  // namespace

Result<void> ExportScan::feed(std::string_view text) {
    if (end_) return {};
    if (long_line_)
        if (auto passed = pass_long_line(text, false); !passed || long_line_) return passed;
    // Only the bytes not searched before: a long line costs one search, not one a window.
    const std::size_t from = unsearched();
    const std::size_t fresh = from < text.size() ? text.substr(from).rfind('\n') : text.npos;
    if (fresh != text.npos) return read(text, from + fresh + 1);
    searched_ = consumed_ + text.size();
    if (text.size() <= kLongestLine) return {};
    if (!header_)
        return fail(Error::UnexpectedReply{"an export file whose first line is longer than " +
                                           std::to_string(kLongestLine) + " bytes"});
    long_line_ = true;
    long_line_row_ = !after_open_ && text.starts_with("=\"");
    consumed_ += cut_before_tail(text);
    return {};
}

Result<void> ExportScan::pass_long_line(std::string_view& text, bool at_end) {
    const std::size_t from = unsearched();
    const std::size_t feed = from < text.size() ? text.find('\n', from) : text.npos;
    if (feed == text.npos && !at_end) {
        searched_ = consumed_ + text.size();
        if (text.size() > 3) consumed_ += cut_before_tail(text);
        return {};
    }
    const std::size_t end = feed == text.npos ? text.size() : feed;
    const bool row_start = long_line_row_;
    long_line_ = false;
    // Only how it starts and ends tells whether it is a record and ends inside a field.
    unreadable_line(row_start, text.substr(end >= 3 ? end - 3 : 0, end >= 3 ? 3 : end));
    const std::size_t next = feed == text.npos ? text.size() : feed + 1;
    consumed_ += next;
    searched_ = consumed_;
    text.remove_prefix(next);
    return {};
}

void ExportScan::unreadable_line(bool row_start, std::string_view rest) {
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    if (rest.ends_with('\r')) rest.remove_suffix(1);
    if (rest.ends_with(',')) rest.remove_suffix(1);
    records_ += !after_open_ && row_start ? 1 : 0;
    after_open_ = !rest.ends_with('"');
    doubt_ = doubt_ || after_open_;
    if (selector_ && rows_ < wanted_) selector_->unreadable();
}

Result<void> ExportScan::finish(std::string_view text, bool writer_done) {
    if (end_) return {};
    if (!writer_done) {
        const std::uint64_t start = consumed_;
        if (auto read_lines = feed(text); !read_lines) return read_lines;
        const std::string_view rest = text.substr(static_cast<std::size_t>(consumed_ - start));
        if (!header_ && !is_blank(rest))
            return fail(Error::UnexpectedReply{
                "an export file whose writer stopped inside its header line"});
    } else {
        if (long_line_)
            if (auto passed = pass_long_line(text, true); !passed) return passed;
        if (!text.empty())
            if (auto read_rest = read(text, text.size()); !read_rest) return read_rest;
    }
    // A file without a header has no columns for the selection to name.
    if (!header_ && selection_for_)
        if (auto selection = selection_for_(headers_); !selection)
            failure_ = std::move(selection.error());
    return {};
}

SelectedRows ExportScan::take_selected() {
    return selector_ ? selector_->take() : SelectedRows{};
}

Result<void> ExportScan::read(std::string_view text, std::size_t until) {
    const std::string_view lines = text.substr(0, until);
    std::size_t from = 0;
    if (!header_) {
        // Only the file's first bytes may be a byte-order mark.
        ExportHeader header = header_from(
            lines, consumed_ == 0 && lines.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
        if (!header.found) {
            consumed_ += until;
            return {};
        }
        header_ = true;
        headers_ = std::move(header.headers);
        from = header.body;
        if (selection_for_) {
            if (auto selection = selection_for_(headers_); !selection) {
                failure_ = std::move(selection.error());
            } else {
                selection->row_limit =
                    static_cast<std::size_t>(std::min<std::uint64_t>(wanted_, SIZE_MAX));
                selector_ = std::make_unique<RowSelector>(headers_, *selection, std::move(check_));
            }
        }
    }
    const auto line_end = [&](std::size_t at) {
        const std::size_t feed = lines.find('\n', at);
        return feed == std::string_view::npos ? until : feed + 1;
    };
    split_row_views(
        lines, from, ends_,
        [&](std::size_t start, const std::uint32_t* ends, std::size_t count, std::uint32_t first) {
            if (end_) return false;  // the split goes on past an unreadable line that ended it
            // A closed field ends at its quote; one without a closing quote at its line's end.
            const std::size_t last = start + ends[count - 1];
            records_ += after_open_ ? 0 : 1;
            after_open_ = last >= until || lines[last] != '"';
            doubt_ = doubt_ || after_open_;
            ++rows_;
            if (rows_ == wanted_ && !doubt_) end_ = consumed_ + line_end(last);
            // Past the wanted rows (a file in doubt is read to its end) rows are only counted.
            if (selector_ && rows_ <= wanted_ &&
                !selector_->test(lines.data() + start, ends, count, first,
                                 text.data() + text.size()) &&
                selector_->stopped)
                return false;
            return !end_;
        },
        [&](std::size_t line) {
            if (end_) return;
            unreadable_line(lines.substr(line, 2) == "=\"",
                            lines.substr(line, line_end(line) - line));
        });
    if (selector_) selector_->settle();  // before the caller lets the lines read go
    if (selector_ && selector_->stopped) return fail(std::move(*selector_->stopped));
    consumed_ = end_ ? *end_ : consumed_ + until;
    searched_ = std::max(searched_, consumed_);
    return {};
}

bool reads_as_number(std::string_view text) {
    // Mostly whole numbers, perhaps negative: those in one tight loop.
    std::size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
    if (at < text.size()) {
        std::size_t digit = at;
        while (digit < text.size() && static_cast<unsigned char>(text[digit] - '0') < 10) ++digit;
        if (digit == text.size()) return true;
    }
    at = 0;
    const auto digits = [&] {
        const std::size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return at - from;
    };
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t mantissa = digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (digits() == 0) return false;
    }
    return at == text.size();
}

std::vector<std::string_view> parse_row(std::string_view line) {
    std::vector<std::uint32_t> ends;
    std::vector<std::string_view> out;
    if (!read_fields(line, ends)) return out;
    const RowView row(line.data(), ends.data(), ends.size());
    out.reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) out.push_back(row[i]);
    return out;
}

}  // namespace zentho
