/*
 * Cleans room lists and connects them to the RoomStore. Lists are merged by lower-case name,
 * loaded names are checked again before use, and changes are written back by a handler that
 * reports failures as events.
 */
#include "ircclient/rooms.hpp"

#include <unordered_set>

#include "core/format.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "validation/validation.hpp"

// Events are built with designated initializers; the fields left out keep
// their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq::ircclient {

std::vector<std::string> MergeRooms(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& list : lists) {
    for (const auto& entry : list) {
      std::string room(TrimSpace(entry));
      if (room.empty()) continue;
      // The set holds lower-case keys while out keeps the spelling: "#A", " #b" and "#a" give "#A"
      // and "#b".
      if (!seen.insert(ToLower(room)).second) continue;
      out.push_back(std::move(room));
    }
  }
  return out;
}

Result<std::vector<std::string>> LoadRememberedRooms(RoomStore& store, const std::string& profileID) {
  auto rooms = store.GetIRCLastRooms(profileID);
  if (!rooms) return Fail(rooms.error());
  std::vector<std::string> valid;
  for (const auto& r : *rooms) {
    std::string room(TrimSpace(r));
    // Invalid names are dropped silently; only a failed read of the store becomes an error.
    if (validation::IsValidChannel(room)) valid.push_back(std::move(room));
  }
  return valid;
}

std::function<void(const std::vector<std::string>&)> RoomRememberer(std::shared_ptr<RoomStore> store,
                                                                    std::string profileID,
                                                                    std::function<void(const Event&)> emit) {
  // The handler owns its captures, so the store stays alive as long as the handler does.
  return [store = std::move(store), profileID = std::move(profileID), emit = std::move(emit)](
             const std::vector<std::string>& rooms) {
    auto st = store->SaveIRCLastRooms(profileID, rooms);
    // emit may be empty, in which case a failed save goes unreported.
    if (st || !emit) return;
    emit(Event{.Type = "system",
               .Target = "server",
               .Text = "Could not remember open IRC rooms: " + st.error().Text(),
               .Timestamp = Time::Now().UnixMilli()});
  };
}

}  // namespace tq::ircclient
