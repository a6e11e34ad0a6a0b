// The application types the client library can select: the name users give, the server the
// application runs as, and which report it holds first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/command.hpp"

namespace zentho {

struct AppType {
    std::int32_t number;
    std::string_view name;      // as --app-type takes it
    std::string_view server;    // as connection failures name it
    ReportSource first_report;  // the report detection asks for first
};

// Every type, in the order help lists them.
std::span<const AppType> app_types();

std::optional<AppType> find_app_type(std::string_view name);
std::optional<AppType> find_app_type(std::int32_t number);

// The server name of the application type; a number outside the table is served as the last
// combined analyzer.
std::string_view server_name(std::int32_t app_type);

// The report the application type holds first; the Logic Analyzer one outside the table.
ReportSource first_report(std::int32_t app_type);

}  // namespace zentho
