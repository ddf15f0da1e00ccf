#pragma once

namespace utils {

// A visitor made of lambdas, one per alternative: std::visit(Overload{...}, v).
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace utils
