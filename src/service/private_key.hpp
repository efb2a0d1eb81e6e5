// Helpers shared by the families of operations.
#pragma once

#include <string>

namespace tq::service {

// True when the first 512 bytes of the file look like a private key: the
// OpenSSH key magic at the start, or a PEM begin line of a private key label.
bool SniffPrivateKey(const std::string& path);

// The default local shell: $SHELL, else the password database's, else /bin/sh.
std::string DefaultLocalShell();

}  // namespace tq::service
