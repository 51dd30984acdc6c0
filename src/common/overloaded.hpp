#pragma once
// One visitor from several lambdas, for std::visit:
//   std::visit(Overloaded{[](const A&) { ... }, [](const B&) { ... }}, variant);

namespace tarvo {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace tarvo
