#pragma once
// Rooms remembered per profile between connections. The database store
// implements RoomStore; the session layer loads the list before connecting
// and saves it whenever the client reports a change.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "ircclient/client.hpp"

namespace tq::ircclient {

class RoomStore {
 public:
  virtual ~RoomStore() = default;
  // The profile's remembered rooms in their saved order.
  virtual Result<std::vector<std::string>> GetIRCLastRooms(const std::string& profileID) = 0;
  // Replaces the profile's remembered rooms.
  virtual Status SaveIRCLastRooms(const std::string& profileID, const std::vector<std::string>& rooms) = 0;
};

// Lists in order, each entry trimmed, blanks dropped, every room once
// ignoring case, in the spelling of its first appearance.
std::vector<std::string> MergeRooms(const std::vector<std::vector<std::string>>& lists);

// The remembered rooms that are still valid channel names: what is stored
// is outside input and is joined without the user asking again.
Result<std::vector<std::string>> LoadRememberedRooms(RoomStore& store, const std::string& profileID);

// A rooms-changed handler that saves through the store; a failed save is
// reported through emit as a system event and does not end the session.
std::function<void(const std::vector<std::string>&)> RoomRememberer(std::shared_ptr<RoomStore> store,
                                                                    std::string profileID,
                                                                    std::function<void(const Event&)> emit);

}  // namespace tq::ircclient
