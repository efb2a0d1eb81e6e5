// Rows that forward a page call straight to the session manager: each names
// the operation, its arguments (decoded as for the facade's own rows,
// dispatch.hpp) and the manager's call over them; the call's result is
// reshaped into the page's map or list by Shape. The call is written out
// against the manager, so a change of the manager's signature fails to
// compile here instead of answering the page with something else.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/dispatch.hpp"
#include "sessions/manager.hpp"

namespace tq::service {

inline constexpr const char* kErrNoSessions = "sessions service is not configured";

// The facade's session manager for the rows (Service keeps it private).
struct Dispatcher {
  static std::shared_ptr<sessions::Manager> Sessions(const Service& svc) { return svc.sessionManager(); }
};

namespace forward {

// The page's forms of the manager's records. Text goes out as valid UTF-8.
tq::Json Shape(const std::string& text);
tq::Json Shape(const sftpclient::FileEntry& e);
tq::Json Shape(const ircclient::RoomInfo& r);
tq::Json Shape(const rawclient::HistoryEntry& e);
tq::Json Shape(const recording::RecordingMeta& r);
tq::Json Shape(const recording::StorageInfo& s);
tq::Json Shape(const recording::CleanupResult& c);
tq::Json Shape(const std::pair<recording::Header, std::vector<recording::Event>>& rec);
// Records with a JSON form of their own (SessionInfo, PortForward, GitHubRepo) and numbers.
template <class T>
tq::Json Shape(const T& v) {
  return tq::Json(v);
}
template <class T>
tq::Json Shape(const std::vector<T>& list) {
  tq::Json out = tq::Json::array();
  for (const auto& item : list) out.push_back(Shape(item));
  return out;
}

template <class R>
tq::Result<tq::Json> Reshape(const R& r) {
  if constexpr (std::is_same_v<R, tq::Status>) {
    if (!r) return tq::Fail(r.error());
    return tq::Json(nullptr);
  } else if constexpr (requires { typename R::value_type; typename R::error_type; }) {
    if (!r) return tq::Fail(r.error());
    return Shape(*r);
  } else {
    return Shape(r);
  }
}

// L: a captureless lambda over the row's parameters that returns the call of
// the manager, as a closure over the manager.
template <class F>
struct RowOf;
template <class L, class R, class... A>
struct RowOf<R (L::*)(A...) const> {
  static constexpr size_t kArity = sizeof...(A);
  static constexpr char kParams[] = {bind::ParamCode<std::remove_cvref_t<A>>()..., '\0'};

  static tq::Result<tq::Json> Run(Service& svc, std::string_view op, const tq::Json& args) {
    return bind::DecodeAndRun<A...>(op, args, [&](auto&&... a) -> tq::Result<tq::Json> {
      auto m = Dispatcher::Sessions(svc);
      if (!m) return tq::Fail(kErrNoSessions);
      auto call = L{}(std::forward<decltype(a)>(a)...);
      if constexpr (std::is_void_v<decltype(call(*m))>) {
        call(*m);
        return tq::Json(nullptr);
      } else {
        return Reshape(call(*m));
      }
    });
  }
};

template <class L>
constexpr Operation Row(std::string_view name) {
  using R = RowOf<decltype(&L::operator())>;
  return Operation{name, R::kArity, &R::Run, false, R::kParams};
}

// Parameter types for the rows.
using Text = const std::string&;

}  // namespace forward

// The row NAME: the page's arguments PARAMS (a parenthesised parameter list),
// and CALL, the manager's operation over them, written against `m`.
#define TQ_MANAGER_OP(NAME, PARAMS, CALL)                                                               \
  ::tq::service::forward::Row<decltype([] PARAMS {                                                      \
    return [=](::tq::sessions::Manager& m) { return m.CALL; };                                          \
  })>(#NAME)

}  // namespace tq::service
