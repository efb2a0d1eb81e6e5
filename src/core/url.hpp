#pragma once
// A small URL parser with the parts the system's rules look at: scheme,
// user information, host (with port) and the rest.
#include <optional>
#include <string>
#include <string_view>

namespace tq {

struct URL {
  std::string scheme;    // lower-cased
  bool hasUser = false;  // user information present (name with or without password)
  std::string user;
  std::string password;
  std::string host;      // as written, with port and brackets
  std::string path;      // raw path
  std::string rawQuery;
  std::string fragment;

  // Host name without port and brackets.
  std::string Hostname() const;
  std::string Port() const;
};

// Parses an absolute or relative URL; nullopt when it is malformed
// (control characters, a bad percent escape, a non-numeric port, a bad scheme).
std::optional<URL> ParseURL(std::string_view text);

// True when text is an IPv4 or IPv6 address in textual form.
bool IsIPAddress(std::string_view text);
// "localhost" (any case) or an address in 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace tq
