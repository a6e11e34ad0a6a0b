// The table of application types. Only the Exerciser-first application (type 4) holds its
// Exerciser report before its Logic Analyzer one.
#include "core/app_type.hpp"

#include <algorithm>
#include <array>

namespace zentho {
namespace {

// Order matters here. server_name() falls back on the last entry, so an entry appended after 101
// would change the server given for unlisted numbers. Lookups return the first match, so a
// repeated number or name would hide the later entry.
constexpr std::array<AppType, 7> kTable{{
    {.number = 0, .name = "rq", .server = "Orlex_RQ5K", .first_report = ReportSource::La},
    {.number = 1, .name = "dwn", .server = "Orlex_DWN", .first_report = ReportSource::La},
    {.number = 2, .name = "hve", .server = "Orlex_HVE", .first_report = ReportSource::La},
    {.number = 3, .name = "gyc", .server = "Orlex_GYC", .first_report = ReportSource::La},
    {.number = 4, .name = "zj", .server = "Orlex_ZJ7K", .first_report = ReportSource::Exerciser},
    {.number = 100, .name = "nw4k", .server = "Orlex_RQ5K", .first_report = ReportSource::La},
    {.number = 101, .name = "nw6k", .server = "Orlex_FU8K", .first_report = ReportSource::La},
}};

// Linear search on one field, chosen by member pointer. The entry is returned as a copy, but its
// string views point at literals and so stay valid.
template <typename K>
std::optional<AppType> find_by(K key, K AppType::*field) {
    const auto it = std::ranges::find(kTable, key, field);
    if (it == kTable.end()) return std::nullopt;
    return *it;
}

}  // namespace

std::span<const AppType> app_types() {
    return kTable;
}

std::optional<AppType> find_app_type(std::string_view name) {
    return find_by(name, &AppType::name);
}

std::optional<AppType> find_app_type(std::int32_t number) {
    return find_by(number, &AppType::number);
}

std::string_view server_name(std::int32_t app_type) {
    // The number 7, for example, is not in the table and gives Orlex_FU8K.
    return find_app_type(app_type).value_or(kTable.back()).server;
}

ReportSource first_report(std::int32_t app_type) {
    const auto type = find_app_type(app_type);
    return type ? type->first_report : ReportSource::La;
}

}  // namespace zentho
