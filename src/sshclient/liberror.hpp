#pragma once
#include <string>

#include <libssh/libssh.h>

namespace tq::sshclient {

// libssh's last error of a session as a cause: libssh writes its texts with
// a capital, causes here are written in lower case (an acronym stays).
inline std::string LibErrorText(ssh_session s) {
  const char* e = s != nullptr ? ssh_get_error(s) : nullptr;
  std::string text = (e != nullptr && *e != '\0') ? std::string(e) : std::string("connection lost");
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace tq::sshclient
