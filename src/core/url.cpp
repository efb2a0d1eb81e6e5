/*
 * Splits a URL by position and classifies host text as an IP or loopback address. ParseURL cuts
 * the text in a fixed order (fragment, scheme, query, authority, path), handing a shorter rest
 * from step to step. It calls Hostname and Port on the half-built value, so host must be set
 * before them. Percent escapes are checked but not decoded, and a failure yields no partial
 * result.
 */
#include "core/url.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "core/strings.hpp"

namespace tq {
namespace {

bool ValidEscapes(std::string_view s) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A percent sign needs two characters after it: "%4" at the end fails before anything past
      // the end is read.
      if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
      i += 2;
    }
  }
  return true;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  // Colons inside brackets belong to an IPv6 address, so "[::1]:80" gives "::1".
  if (!h.empty() && h.front() == '[') {
    auto end = h.find(']');
    if (end != std::string_view::npos) return std::string(h.substr(1, end - 1));
    return std::string(h.substr(1));
  }
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto end = h.find(']');
    // A port starts only at a colon straight after the bracket, so "[::1]" has none.
    if (end != std::string_view::npos && end + 1 < h.size() && h[end + 1] == ':')
      return std::string(h.substr(end + 2));
    return {};
  }
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos) return std::string(h.substr(colon + 1));
  return {};
}

std::optional<URL> ParseURL(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  URL u;
  std::string_view rest = s;
  // The fragment goes first because it may hold '?', '/' or ':' that would mislead the later
  // steps.
  if (auto hashPos = rest.find('#'); hashPos != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hashPos + 1));
    rest = rest.substr(0, hashPos);
  }
  // scheme
  size_t i = 0;
  // A scheme starts with a letter and runs to the first colon. Another character ends the scan
  // with rest whole and the scheme empty, as in "/a:b".
  while (i < rest.size()) {
    char c = rest[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (alpha || (i > 0 && other)) {
      ++i;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (HasPrefix(rest, "//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    // Without a slash the position is npos, so the authority takes the whole rest and the path is
    // empty.
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' splits, so "a@b@host" has user "a@b" and host "host". Inside the user part the
    // first colon ends the name, so a password may hold colons.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      std::string_view info = authority.substr(0, at);
      auto colon = info.find(':');
      u.user = std::string(info.substr(0, colon));
      if (colon != std::string_view::npos) u.password = std::string(info.substr(colon + 1));
      authority = authority.substr(at + 1);
    }
    u.host = std::string(authority);
    // An empty port, as in "host:", passes this check.
    std::string port = u.Port();
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
    if (!u.host.empty() && u.host.front() == '[' && u.host.find(']') == std::string::npos) return std::nullopt;
    for (char c : u.Hostname())
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
          c == '^' || c == '`')
        return std::nullopt;
  } else if (u.scheme.empty()) {
    // A relative path whose first segment holds a colon is ambiguous.
    auto firstSeg = rest.substr(0, rest.find('/'));
    if (firstSeg.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (!ValidEscapes(rest) || !ValidEscapes(u.host)) return std::nullopt;
  u.path = std::string(rest);
  return u;
}

bool IsIPAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  // IPv6 with an optional zone
  auto pct = s.find('%');
  // The zone is dropped before the test, so "fe80::1%eth0" is checked as "fe80::1".
  std::string addr = pct == std::string::npos ? s : s.substr(0, pct);
  return inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLower(TrimSpace(host));
  if (h == "localhost") return true;
  unsigned char buf[16];
  // inet_pton stores network byte order, so buf[0] is the first number of the dotted form.
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(buf, loop, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

}  // namespace tq
