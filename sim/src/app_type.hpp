// The application types the client library can select, and what the simulator plays for each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zentho::sim {

enum class PageKind { La, Px };

struct AppType {
    std::int32_t number;
    std::string_view name;   // the short name users give, as zentho --app-type takes it
    std::string_view model;  // the model *IDN? names; also the server the application runs as
    bool opens_la;
    bool opens_px;
};

std::span<const AppType> app_types();

// Looks a type up by number ("4") or by short name ("zj").
std::optional<AppType> find_app_type(std::string_view number_or_name);
std::optional<AppType> find_app_type(std::int32_t number);

bool opens(const AppType& type, PageKind kind);

}  // namespace zentho::sim
