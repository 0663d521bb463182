// A non-owning handle on a residual function, so that the minimiser can call a lambda, a
// function or a member without allocating and without knowing the fit state.
#pragma once

#include <type_traits>

namespace fitpkg {

// fn(m, n, f, x) writes the m residuals f[0..m-1] at the n variables x[0..n-1], in the real type
// of the minimiser that calls it. A callable object must outlive the handle (pass it straight
// into the call that uses it).
template <class Real>
class BasicResidualFn {
 public:
  using Plain = void (*)(int m, int n, Real f[], const Real x[]);

  BasicResidualFn(Plain fn) : plain_(fn) {}  // NOLINT: implicit, a function passes as it stands

  template <class F,
            class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, BasicResidualFn> &&
                                     !std::is_convertible_v<F, Plain>>>
  BasicResidualFn(F&& fn)  // NOLINT: implicit, so that a lambda can be passed as it stands
      : obj_(const_cast<void*>(static_cast<const void*>(&fn))),
        call_([](void* o, int m, int n, Real f[], const Real x[]) {
          (*static_cast<std::remove_reference_t<F>*>(o))(m, n, f, x);
        }) {}

  void operator()(int m, int n, Real f[], const Real x[]) const {
    if (plain_ != nullptr) {
      plain_(m, n, f, x);
    } else {
      call_(obj_, m, n, f, x);
    }
  }

 private:
  Plain plain_ = nullptr;
  void* obj_ = nullptr;
  void (*call_)(void*, int, int, Real[], const Real[]) = nullptr;
};

// The package's residual functions are single precision.
using ResidualFn = BasicResidualFn<float>;

}  // namespace fitpkg
