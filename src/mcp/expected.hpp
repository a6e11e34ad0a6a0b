// std::expected's transform, which libstdc++ 12 does not have yet.
#pragma once

#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

namespace zentho::mcp {

// The value passed through `f` (which takes nothing when the value is void), or the error.
template <typename T, typename E, typename F>
auto transform(std::expected<T, E> result, F&& f) {
    if constexpr (std::is_void_v<T>) {
        using U = std::invoke_result_t<F>;
        if (!result) return std::expected<U, E>(std::unexpect, std::move(result.error()));
        return std::expected<U, E>(std::invoke(std::forward<F>(f)));
    } else {
        using U = std::invoke_result_t<F, T&&>;
        if (!result) return std::expected<U, E>(std::unexpect, std::move(result.error()));
        return std::expected<U, E>(std::invoke(std::forward<F>(f), std::move(*result)));
    }
}

}  // namespace zentho::mcp
