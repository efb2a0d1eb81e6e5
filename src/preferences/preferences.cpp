/*
 * Keeps one settings record in memory in front of a store. Load fills the cache from the store or
 * the defaults, Save writes to the store and then to the cache, and Get copies the cache out. Get
 * shares the lock, while Load and Save hold it alone through the store call, so cache and store
 * change in the same order.
 */
#include "preferences/preferences.hpp"

#include <mutex>

#include "core/format.hpp"

namespace tq::preferences {

models::AppPreferences DefaultPreferences() {
  models::AppPreferences p;
  p.Theme = "dark";
  p.TerminalTheme = "charcoal";
  p.DefaultProtocol = "ssh";
  p.ConfirmOnClose = true;
  p.ConfirmOnDisconnect = true;
  p.ShowStatusBar = true;
  p.SidebarWidth = 280;
  p.DefaultFontFamily = "JetBrains Mono, Menlo, Monaco, Consolas, monospace";
  p.DefaultFontSize = 14;
  p.DefaultScrollback = 10000;
  p.DefaultCursorStyle = "block";
  p.UseNativePaste = false;
  p.LocalShell = "";
  p.KeelmawEnabled = false;
  return p;
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<PreferenceStore> store) {
  return std::make_shared<Manager>(std::move(store));
}

Status Manager::Load() {
  std::unique_lock lock(mu_);
  if (!store_) return Fail("preferences: failed to load: no store");
  auto stored = store_->GetPreferences();
  // A failed read leaves the cache as it was, so Get goes on with the earlier settings.
  if (!stored) return Failf("preferences: failed to load: %w", stored.error());
  const models::AppPreferences defaults = DefaultPreferences();
  if (!*stored) {
    cache_ = defaults;
    return Ok();
  }
  models::AppPreferences p = **stored;
  // Only the basics are filled; an empty terminal theme, the flags and the
  // shell stay as the user left them.
  if (p.Theme.empty()) p.Theme = defaults.Theme;
  if (p.DefaultProtocol.empty()) p.DefaultProtocol = defaults.DefaultProtocol;
  if (p.DefaultFontFamily.empty()) p.DefaultFontFamily = defaults.DefaultFontFamily;
  if (p.DefaultCursorStyle.empty()) p.DefaultCursorStyle = defaults.DefaultCursorStyle;
  // Zero counts as not set in these numbers: a stored width of 0 becomes 280, while 320 stays.
  if (p.SidebarWidth == 0) p.SidebarWidth = defaults.SidebarWidth;
  if (p.DefaultFontSize == 0) p.DefaultFontSize = defaults.DefaultFontSize;
  if (p.DefaultScrollback == 0) p.DefaultScrollback = defaults.DefaultScrollback;
  cache_ = std::move(p);
  return Ok();
}

models::AppPreferences Manager::Get() const {
  std::shared_lock lock(mu_);
  if (cache_) return *cache_;
  return DefaultPreferences();
}

Status Manager::Save(const models::AppPreferences& prefs) {
  std::unique_lock lock(mu_);
  if (!store_) return Fail("preferences: failed to save: no store");
  // The store goes first: if it fails, the cache keeps the old record and Get never shows settings
  // that were not stored.
  if (auto st = store_->SavePreferences(prefs); !st) return Failf("preferences: failed to save: %w", st.error());
  cache_ = prefs;
  return Ok();
}

}  // namespace tq::preferences
