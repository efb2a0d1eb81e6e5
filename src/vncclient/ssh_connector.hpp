#pragma once
// The relay's SSH tunnel over our own SSH client.
#include "vncclient/client.hpp"

namespace tq::vncclient {

// Builds the tunnel's SSH connection from the settings: an agent method whose
// agent lists no keys and a key that does not parse are dropped silently;
// with nothing left the handshake fails with "unable to authenticate".
TunnelConnector SSHTunnelConnector();

}  // namespace tq::vncclient
