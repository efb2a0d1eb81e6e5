// The bound-operation table: name -> handler over the JSON argument array.
//
// A row is made from a member function of Service: its parameter types say
// how each argument is decoded and checked, its result type how the answer is
// encoded. Adding an operation is one member and one row in its family's
// table (see the *Operations() functions below, one per family file); an
// operation that only forwards to the session manager is one row alone
// (forward.hpp).
//
// Argument rules (the page sends JSON): the count must match exactly; text
// takes a JSON string, integers a JSON integer (or a float with an integral
// value) within the parameter's range, flags a JSON bool, records a JSON
// object, lists a JSON array of the element type. null stands for the zero
// value of any type, as the page's undefined does.
#pragma once

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "models/models.hpp"
#include "service/service.hpp"

namespace tq::service {

// op is the row's name, for the argument errors.
using Handler = tq::Result<tq::Json> (*)(Service& svc, std::string_view op, const tq::Json& args);

struct Operation {
  std::string_view name;
  size_t arity;
  Handler run;
  bool lifecycle = false;
  // One letter per parameter: s text, i integer, b bool, o record, a list.
  std::string_view params = {};
  // Acts on one session (a write, resize or send) whose ID is the first
  // argument: the page's calls of one session run in the order it sent them.
  bool sessionOrdered = false;
};

// The row, marked as acting on the session named by its first argument.
inline Operation SessionOrdered(Operation op) {
  op.sessionOrdered = true;
  return op;
}

// The family tables.
std::span<const Operation> LifecycleOperations();
std::span<const Operation> BoundaryOperations();
std::span<const Operation> ProfileOperations();
std::span<const Operation> RecordOperations();
std::span<const Operation> VaultOperations();
std::span<const Operation> ExchangeOperations();
std::span<const Operation> SFTPOperations();
std::span<const Operation> SessionOperations();
std::span<const Operation> SFTPFileOperations();
std::span<const Operation> KeyOperations();
std::span<const Operation> UpdateOperations();
std::span<const Operation> KeelmawOperations();

// The joined table, searched by name.
const Operation* FindOperation(std::string_view name);
std::vector<const Operation*> AllOperations();

namespace bind {

inline const char* JsonTypeName(const tq::Json& j) {
  switch (j.type()) {
    case tq::Json::value_t::null: return "null";
    case tq::Json::value_t::boolean: return "a bool";
    case tq::Json::value_t::string: return "a string";
    case tq::Json::value_t::number_integer:
    case tq::Json::value_t::number_unsigned: return "an integer";
    case tq::Json::value_t::number_float: return "a number";
    case tq::Json::value_t::object: return "an object";
    case tq::Json::value_t::array: return "an array";
    default: return "an unsupported value";
  }
}

inline tq::Error ArgError(std::string_view op, size_t index, std::string_view want, const tq::Json& got) {
  return tq::Errorf("%s: argument %d must be %s, not %s", op, index + 1, want, JsonTypeName(got));
}

template <class T>
struct Decoder;

template <>
struct Decoder<std::string> {
  static tq::Result<std::string> Get(std::string_view op, size_t i, const tq::Json& j) {
    if (j.is_null()) return std::string();
    if (!j.is_string()) return tq::Fail(ArgError(op, i, "a string", j));
    return j.get<std::string>();
  }
};

template <>
struct Decoder<bool> {
  static tq::Result<bool> Get(std::string_view op, size_t i, const tq::Json& j) {
    if (j.is_null()) return false;
    if (!j.is_boolean()) return tq::Fail(ArgError(op, i, "a bool", j));
    return j.get<bool>();
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decoder<T> {
  static tq::Result<T> Get(std::string_view op, size_t i, const tq::Json& j) {
    if (j.is_null()) return T{0};
    long double v = 0;
    // nlohmann counts unsigned numbers as integers too: ask for them first.
    if (j.is_number_unsigned()) {
      v = static_cast<long double>(j.get<uint64_t>());
    } else if (j.is_number_integer()) {
      v = static_cast<long double>(j.get<int64_t>());
    } else if (j.is_number_float()) {
      double d = j.get<double>();
      if (!std::isfinite(d) || d != std::trunc(d)) return tq::Fail(ArgError(op, i, "an integer", j));
      v = d;
    } else {
      return tq::Fail(ArgError(op, i, "an integer", j));
    }
    if (v < static_cast<long double>(std::numeric_limits<T>::min()) ||
        v > static_cast<long double>(std::numeric_limits<T>::max())) {
      return tq::Failf("%s: argument %d is out of range", op, i + 1);
    }
    if (j.is_number_unsigned()) return static_cast<T>(j.get<uint64_t>());
    if (j.is_number_integer()) return static_cast<T>(j.get<int64_t>());
    return static_cast<T>(v);
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static tq::Result<std::vector<T>> Get(std::string_view op, size_t i, const tq::Json& j) {
    std::vector<T> out;
    if (j.is_null()) return out;
    if (!j.is_array()) return tq::Fail(ArgError(op, i, "an array", j));
    out.reserve(j.size());
    for (const auto& item : j) {
      auto v = Decoder<T>::Get(op, i, item);
      if (!v) return tq::Fail(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }
};

// Records: a JSON object decoded by the model's from_json.
template <class T>
  requires(std::is_class_v<T> && std::is_aggregate_v<T>)
struct Decoder<T> {
  static tq::Result<T> Get(std::string_view op, size_t i, const tq::Json& j) {
    if (j.is_null()) return T{};
    if (!j.is_object()) return tq::Fail(ArgError(op, i, "an object", j));
    auto v = models::FromJSON<T>(j);
    if (!v) return tq::Failf("%s: argument %d: %s", op, i + 1, v.error().Text());
    return v;
  }
};

// A loose JSON object handed on as it came (the workbench's tool parameters
// and results); null is an empty object.
template <>
struct Decoder<tq::Json> {
  static tq::Result<tq::Json> Get(std::string_view op, size_t i, const tq::Json& j) {
    if (j.is_null()) return tq::Json::object();
    if (!j.is_object()) return tq::Fail(ArgError(op, i, "an object", j));
    return j;
  }
};

template <class R>
tq::Json Encode(R&& value) {
  return tq::Json(std::forward<R>(value));
}

// Turns a member's result into the call's result.
template <class R>
tq::Result<tq::Json> Finish(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<D, tq::Status>) {
    if (!r) return tq::Fail(r.error());
    return tq::Json(nullptr);
  } else if constexpr (requires { typename D::value_type; typename D::error_type; }) {
    if (!r) return tq::Fail(r.error());
    return Encode(std::move(*r));
  } else {
    return Encode(std::forward<R>(r));
  }
}

template <class T>
constexpr char ParamCode() {
  if constexpr (std::is_same_v<T, std::string>) {
    return 's';
  } else if constexpr (std::is_same_v<T, tq::Json>) {
    return 'o';
  } else if constexpr (std::is_same_v<T, bool>) {
    return 'b';
  } else if constexpr (std::is_integral_v<T>) {
    return 'i';
  } else if constexpr (requires { typename T::value_type; typename T::allocator_type; }) {
    return 'a';
  } else {
    return 'o';
  }
}

// Decodes the argument array into the parameter types, or the first
// argument's error.
template <class... A, size_t... I>
tq::Result<std::tuple<A...>> DecodeArgs([[maybe_unused]] std::string_view op, [[maybe_unused]] const tq::Json& args,
                                        std::index_sequence<I...>) {
  std::tuple<tq::Result<A>...> decoded{Decoder<A>::Get(op, I, args[I])...};
  tq::Error first;
  bool bad = false;
  (
      [&] {
        if (!bad && !std::get<I>(decoded)) {
          first = std::get<I>(decoded).error();
          bad = true;
        }
      }(),
      ...);
  if (bad) return tq::Fail(first);
  return std::tuple<A...>{std::move(*std::get<I>(decoded))...};
}

// Calls fn over the decoded arguments and turns its result into the call's.
template <class... A, class F>
tq::Result<tq::Json> DecodeAndRun(std::string_view op, const tq::Json& args, F&& fn) {
  auto decoded = DecodeArgs<std::remove_cvref_t<A>...>(op, args, std::index_sequence_for<A...>{});
  if (!decoded) return tq::Fail(decoded.error());
  if constexpr (std::is_void_v<decltype(std::apply(fn, std::move(*decoded)))>) {
    std::apply(fn, std::move(*decoded));
    return tq::Json(nullptr);
  } else {
    return Finish(std::apply(fn, std::move(*decoded)));
  }
}

template <auto M>
struct Binder;

template <class R, class... A, R (Service::*M)(A...)>
struct Binder<M> {
  static constexpr size_t kArity = sizeof...(A);
  static constexpr char kParams[] = {ParamCode<std::remove_cvref_t<A>>()..., '\0'};

  static tq::Result<tq::Json> Invoke(std::string_view op, Service& svc, const tq::Json& args) {
    return DecodeAndRun<A...>(op, args, [&svc](auto&&... a) { return (svc.*M)(std::forward<decltype(a)>(a)...); });
  }
};

}  // namespace bind

// A row for Service::NAME. The name doubles as the bound operation's name.
#define TQ_SERVICE_OP(NAME)                                                                             \
  ::tq::service::Operation {                                                                            \
    #NAME, ::tq::service::bind::Binder<&::tq::service::Service::NAME>::kArity,                          \
        [](::tq::service::Service& svc, std::string_view op, const ::tq::Json& args) {                  \
          return ::tq::service::bind::Binder<&::tq::service::Service::NAME>::Invoke(op, svc, args);     \
        },                                                                                              \
        false, ::tq::service::bind::Binder<&::tq::service::Service::NAME>::kParams                      \
  }

}  // namespace tq::service
