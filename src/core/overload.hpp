// Overload: lambdas joined into one visitor, so a std::visit names every alternative in place.
#pragma once

namespace zentho {

template <typename... F>
struct Overload : F... {
    using F::operator()...;
};
// clang before 17 deduces no template arguments for aggregates without a guide.
template <typename... F>
Overload(F...) -> Overload<F...>;

}  // namespace zentho
