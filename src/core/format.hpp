#pragma once
// Go-style verb formatting (%v %s %d %q %w %x %#x ...). Every message text in
// the system is written with these verbs, so packages quote and wrap alike.
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"

namespace tq {

// Quote returns s as a double-quoted, backslash-escaped literal: quotes,
// backslashes, control and non-printable characters are escaped, and bytes
// that are not valid UTF-8 are written as \xNN.
std::string Quote(std::string_view s);

namespace detail {

struct FmtArg {
  enum class Kind { Str, Int, Uint, Float, Bool, Err, Bytes, Char } kind = Kind::Str;
  std::string_view str;
  std::string owned;  // for values rendered up front
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  const Error* err = nullptr;
  std::span<const uint8_t> bytes;
};

template <class T>
FmtArg MakeArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::Bool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::Char;
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::Int;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::Uint;
    a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FmtArg::Kind::Int;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::Float;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = FmtArg::Kind::Err;
    a.err = &v;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = FmtArg::Kind::Str;
    a.str = std::string_view(v);
  } else if constexpr (std::is_convertible_v<const D&, std::span<const uint8_t>>) {
    a.kind = FmtArg::Kind::Bytes;
    a.bytes = std::span<const uint8_t>(v);
  } else if constexpr (requires { v.String(); }) {
    a.kind = FmtArg::Kind::Str;
    a.owned = v.String();
  } else {
    static_assert(sizeof(D) == 0, "tq::Sprintf: unsupported argument type");
  }
  return a;
}

std::string FormatImpl(std::string_view format, std::span<FmtArg> args, const Error** wrapped);

}  // namespace detail

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  detail::FmtArg list[sizeof...(Args) + 1] = {detail::MakeArg(args)...};
  return detail::FormatImpl(format, std::span<detail::FmtArg>(list, sizeof...(Args)), nullptr);
}

// Errorf builds an Error whose text is the formatted message; the argument
// consumed by %w becomes the error's cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  detail::FmtArg list[sizeof...(Args) + 1] = {detail::MakeArg(args)...};
  const Error* wrapped = nullptr;
  std::string text = detail::FormatImpl(format, std::span<detail::FmtArg>(list, sizeof...(Args)), &wrapped);
  if (wrapped != nullptr) return Error(std::move(text), *wrapped);
  return Error(std::move(text));
}

template <class... Args>
std::unexpected<Error> Failf(std::string_view format, const Args&... args) {
  return std::unexpected<Error>(Errorf(format, args...));
}

}  // namespace tq
