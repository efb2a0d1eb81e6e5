#pragma once
// Checked arithmetic for offsets and sizes that come from files or peers: an
// overflow is reported, never undefined behaviour.
#include <cstdint>
#include <optional>

namespace tq {

template <class T>
inline std::optional<T> CheckedAdd(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <class T>
inline std::optional<T> CheckedSub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <class T>
inline std::optional<T> CheckedMul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// True when [off, off+len) lies inside [0, size), without overflow.
inline bool RangeWithin(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }
inline bool RangeWithin(int64_t off, int64_t len, int64_t size) {
  return off >= 0 && len >= 0 && off <= size && len <= size - off;
}

}  // namespace tq
