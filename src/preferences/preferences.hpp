#pragma once
// The application's settings: kept in memory and written through to the
// database. Readers get copies, so nobody changes the settings behind the
// manager's back.
#include <memory>
#include <optional>
#include <shared_mutex>

#include "core/error.hpp"
#include "models/models.hpp"

namespace tq::preferences {

// What the manager needs of the database (the storage Store implements it).
class PreferenceStore {
 public:
  virtual ~PreferenceStore() = default;
  // None when nothing is stored.
  virtual Result<std::optional<models::AppPreferences>> GetPreferences() = 0;
  virtual Status SavePreferences(const models::AppPreferences& prefs) = 0;
};

// The built-in settings.
models::AppPreferences DefaultPreferences();

class Manager {
 public:
  explicit Manager(std::shared_ptr<PreferenceStore> store) : store_(std::move(store)) {}

  // Reads the stored record, filling its empty basics from the defaults.
  Status Load();
  // A copy of the current settings; the defaults before anything is loaded.
  models::AppPreferences Get() const;
  // Stores the record as given and makes it current.
  Status Save(const models::AppPreferences& prefs);

 private:
  std::shared_ptr<PreferenceStore> store_;
  std::optional<models::AppPreferences> cache_;
  mutable std::shared_mutex mu_;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<PreferenceStore> store);

}  // namespace tq::preferences
