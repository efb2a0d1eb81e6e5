#pragma once
// SFTP over an open SSH connection: the "sftp" subsystem of a session channel.
#include <memory>

#include "sftpclient/client.hpp"
#include "sshclient/connection.hpp"

namespace tq::sftpclient {

Result<std::shared_ptr<Client>> NewClient(const std::shared_ptr<sshclient::Connection>& conn);

}  // namespace tq::sftpclient
