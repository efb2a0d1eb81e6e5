// The one table of connectors: adding a kind of connection is one file with
// its Connector and one row here (see connector.hpp).
#include "sessions/connector.hpp"
#include "sessions/ssh.hpp"

namespace tq::sessions {

ConnectorTable DefaultConnectors() {
  return {
      {models::kProtocolLocal, NewLocalShellConnector(), false},
      {models::kProtocolSSH, NewSSHConnector(), true},
  };
}

}  // namespace tq::sessions
