// The one table of connectors: adding a kind of connection is one file with
// its Connector and one row here (see connector.hpp).
#include "sessions/connector.hpp"
#include "sessions/github.hpp"
#include "sessions/irc.hpp"
#include "sessions/ssh.hpp"
#include "sessions/stream.hpp"
#include "sessions/vnc.hpp"

namespace tq::sessions {

ConnectorTable DefaultConnectors() {
  return {
      {models::kProtocolLocal, NewLocalShellConnector(), false},
      {models::kProtocolSSH, NewSSHConnector(), true},
      {models::kProtocolTelnet, NewTelnetConnector(), true},
      {models::kProtocolRAW, NewRawConnector(), true},
      {models::kProtocolIRC, NewIRCConnector(), true},
      {models::kProtocolVNC, NewVNCConnector(), true},
      {models::kProtocolGitHub, NewGitHubConnector(), true},
  };
}

}  // namespace tq::sessions
