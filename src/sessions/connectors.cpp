// The one table of connectors: adding a kind of connection is one file with
// its Connector and one row here (see connector.hpp).
#include "sessions/connector.hpp"
#include "sessions/ssh.hpp"
#include "sessions/stream.hpp"

namespace tq::sessions {

ConnectorTable DefaultConnectors() {
  return {
      {models::kProtocolLocal, NewLocalShellConnector(), false},
      {models::kProtocolSSH, NewSSHConnector(), true},
      {models::kProtocolTelnet, NewTelnetConnector(), true},
      {models::kProtocolRAW, NewRawConnector(), true},
  };
}

}  // namespace tq::sessions
