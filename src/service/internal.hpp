// Small helpers shared by the operation files of the facade.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "uicontext/context.hpp"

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

// A name a peer chose, made safe to propose as a local file name: control
// and layout-reordering characters and bytes that are not UTF-8 become "_";
// an empty name, "." and ".." become "download".
std::string SafeLocalName(std::string_view name);

// Save options that propose the user's download folder and a safe name,
// saying so in the title when the peer's name had to change.
uicontext::SaveDialogOptions DownloadDialog(std::string title, std::string_view proposed);

}  // namespace tq::service::detail
