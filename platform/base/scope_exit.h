// Runs a callable when the scope it was made in ends, however it ends: for
// releasing what a C library handed out where no owning type fits.
#pragma once

#include <utility>

namespace clipwright::base {

template <class F>
class [[nodiscard]] ScopeExit {
public:
  explicit ScopeExit(F onExit) : onExit_(std::move(onExit)) {}
  ~ScopeExit() { onExit_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

private:
  F onExit_;
};

}  // namespace clipwright::base
