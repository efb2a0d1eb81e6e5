#pragma once
// The IRC client's SSH tunnel over our own SSH client.
#include "ircclient/client.hpp"
#include "sshclient/hostkey.hpp"

namespace tq::ircclient {

// An opener whose SSH connections are checked by `hostKeyCheck`. Methods are
// tried as agent, key, password; an agent without keys and a key that does
// not parse are left out.
TunnelOpener SSHTunnelOpener(sshclient::HostKeyCallbackFunc hostKeyCheck);

}  // namespace tq::ircclient
