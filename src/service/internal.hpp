// Small helpers shared by the operation files of the facade.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "core/time.hpp"

namespace tq::service::detail {

inline constexpr const char* kErrNoStore = "storage is not configured";

// Times are stored to the whole second; stamping with a truncated instant
// makes the returned record equal to the stored one.
inline tq::Time StampNow() { return tq::Time::Now().Truncate(); }

template <class T>
tq::Result<std::shared_ptr<T>> Require(std::shared_ptr<T> p, const char* text) {
  if (!p) return tq::Fail(text);
  return p;
}

}  // namespace tq::service::detail
