#pragma once
// The error value every fallible operation returns. Nothing is thrown across
// packages: callers get tq::Result<T> / tq::Status and branch on them.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tq {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // A wrapping error: `text` already spells out the cause (as "%w" does).
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // A sentinel-style error that callers can recognise with Is(kind).
  static Error Kind(std::string kind, std::string text) {
    Error e(std::move(text));
    e.kind_ = std::move(kind);
    return e;
  }

  const std::string& Text() const noexcept { return text_; }
  const std::string& what() const noexcept { return text_; }
  const Error* Cause() const noexcept { return cause_.get(); }
  const std::string& KindName() const noexcept { return kind_; }

  // True when this error or any error it wraps carries `kind`.
  bool Is(std::string_view kind) const noexcept {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (!e->kind_.empty() && e->kind_ == kind) return true;
    }
    return false;
  }
  // The innermost error that carries `kind`, or null.
  const Error* Find(std::string_view kind) const noexcept {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->kind_ == kind) return e;
    }
    return nullptr;
  }

  Error& SetKind(std::string kind) {
    kind_ = std::move(kind);
    return *this;
  }

 private:
  std::string text_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(const char* text) { return std::unexpected<Error>(Error(std::string(text))); }
inline Status Ok() { return {}; }

}  // namespace tq
