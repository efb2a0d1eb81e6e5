/*
 * Turns an OpenSSH client configuration into SSH profiles. ParseFile reads the file under a size
 * limit and hands the text to Parse, which walks it line by line with at most one open Host
 * section and collects finished ones. ToProfiles then maps each section to a profile, filling in
 * defaults the file does not give. Limits on file size, line length and section count turn
 * oversized input into an error, not a partial list.
 */
#include "sshconfig/sshconfig.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"

namespace tq::sshconfig {
namespace {

// Lexical clean of a slash path: no empty or "." elements, ".." resolved
// where it can be, so joining "~/./.ssh//id" gives a tidy path.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound is inclusive so that a trailing slash yields one last empty segment, which is
  // skipped; i = j + 1 then passes the end and stops the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // ".." removes the element before it: "a/../../b" becomes "../b", because the second ".."
      // has nothing left to remove and is kept. At the root it is dropped, so "/../a" becomes
      // "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // A relative path that cancels out, such as "a/..", leaves nothing and names the current
  // directory.
  if (out.empty()) return ".";
  return out;
}

// The second part is placed below the first even when it starts with a slash: "/home/u" and "/x"
// give "/home/u/x". Two empty parts give an empty text, not ".".
std::string JoinClean(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return CleanPath(s);
}

// A decimal integer with an optional sign spanning the whole text; false on
// anything else, overflow included.
bool ParseDecimal(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  // The negative range reaches one further than the positive, so the limit on the magnitude
  // depends on the sign.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    // Tests for overflow before multiplying. For a positive number with v = 922337203685477580,
    // the digit 7 still fits (the maximum ends in 5807), while 8 lowers the quotient to
    // 922337203685477579 and is rejected.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negating in unsigned arithmetic also handles the lowest int64_t, whose magnitude has no
  // positive signed form.
  out = neg ? int64_t(0 - v) : int64_t(v);
  return true;
}

// Any other text counts as false, including an agent socket path given to ForwardAgent.
bool Truthy(std::string_view value) {
  std::string v = ToLower(value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

}  // namespace

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fallback size. The entry's
  // strings point into this buffer, so the folder is copied into the returned string before the
  // buffer goes away.
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return found->pw_dir;
  return "";
}

std::string DefaultConfigPath() {
  std::string home = HomeDir();
  if (home.empty()) return "";
  return JoinClean(home, ".ssh/config");
}

Directive SplitDirective(std::string_view line) {
  Directive d;
  // An equals sign is looked for first, so "Port=22" and "Port = 22" split alike.
  if (auto eq = line.find('='); eq != std::string_view::npos) {
    d.keyword = std::string(TrimSpace(line.substr(0, eq)));
    d.value = std::string(TrimSpace(line.substr(eq + 1)));
    return d;
  }
  auto cut = line.find(' ');
  if (cut == std::string_view::npos) cut = line.find('\t');
  // A keyword standing alone is returned with an empty value.
  if (cut == std::string_view::npos) {
    d.keyword = std::string(TrimSpace(line));
    return d;
  }
  d.keyword = std::string(TrimSpace(line.substr(0, cut)));
  d.value = std::string(TrimSpace(line.substr(cut + 1)));
  return d;
}

std::string ExpandTilde(std::string_view value, const std::string& home) {
  // "~" alone and "~user/x" do not match the prefix and stay as written, as does everything when
  // the home folder is unknown.
  if (!HasPrefix(value, "~/") || home.empty()) return std::string(value);
  return JoinClean(home, value.substr(2));
}

// Takes "admin@bastion:2222,inner" apart as user "admin", host "bastion" and port 2222; "inner" is
// dropped. Without a port the hop gets 22, and without a user the name is left unset.
std::optional<models::JumpHost> ParseProxyJump(std::string_view value) {
  std::string_view hop = value.substr(0, value.find(','));
  hop = TrimSpace(hop);
  if (hop.empty() || hop == "none") return std::nullopt;
  models::JumpHost j;
  j.Port = 22;
  j.AuthMethod = "publickey";
  j.SecretMode = models::kSecretAskEveryTime;
  if (auto at = hop.find('@'); at != std::string_view::npos) {
    j.Username = std::string(hop.substr(0, at));
    hop = hop.substr(at + 1);
  }
  if (auto colon = hop.rfind(':'); colon != std::string_view::npos) {
    int64_t port = 0;
    if (ParseDecimal(hop.substr(colon + 1), port)) {
      j.Port = port;
      j.Host = std::string(hop.substr(0, colon));
      return j;
    }
  }
  j.Host = std::string(hop);
  return j;
}

Result<std::vector<HostBlock>> Parse(std::string_view text) {
  if (text.size() > kMaxFileSize)
    return Failf("sshconfig: config file is too large: %d bytes exceeds %d bytes", uint64_t(text.size()),
                 kMaxFileSize);
  std::vector<HostBlock> blocks;
  std::optional<HostBlock> current;
  const std::string home = HomeDir();
  bool tooLong = false;

  // Closes the open section, if there is one, so it can be called at every section boundary and at
  // the end of the text. The count is checked before adding: section 5000 is accepted and the next
  // one fails.
  auto store = [&]() -> Status {
    if (!current) return Ok();
    if (blocks.size() >= kMaxHostBlocks) return Failf("sshconfig: too many Host blocks (max %d)", kMaxHostBlocks);
    blocks.push_back(std::move(*current));
    current.reset();
    return Ok();
  };

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // The length is measured before any trimming, so spaces and comments count too. The error is
    // reported after the loop, once the last section has been stored.
    if (end - pos > kMaxLineLength) {
      tooLong = true;
      break;
    }
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    Directive d = SplitDirective(line);
    const std::string key = ToLower(d.keyword);

    if (key == "host") {
      if (auto st = store(); !st) return std::unexpected(st.error());
      std::vector<std::string> patterns = Fields(d.value);
      // The previous section is already closed, so leaving current empty makes the settings under
      // "Host *" be skipped. With two or more patterns a section opens even if one has a wildcard.
      if (patterns.size() == 1 && HasWildcard(patterns[0])) continue;  // wildcard-only: no section
      current.emplace();
      current->Aliases = std::move(patterns);
      current->Port = 22;
      continue;
    }
    // Match ends the Host section before it; without this its settings would be written into that
    // host.
    if (key == "match") {
      if (auto st = store(); !st) return std::unexpected(st.error());
      continue;
    }
    // Settings ahead of the first Host, or below a skipped header, belong to no section and are
    // dropped.
    if (!current) continue;
    HostBlock& b = *current;
    if (key == "hostname") {
      b.HostName = d.value;
    } else if (key == "port") {
      int64_t port = 0;
      // A port that is not a number leaves the earlier value, 22 unless already set.
      if (ParseDecimal(d.value, port)) b.Port = port;
    } else if (key == "user") {
      b.User = d.value;
    } else if (key == "identityfile") {
      b.IdentityFile = ExpandTilde(d.value, home);
    } else if (key == "proxyjump") {
      b.ProxyJump = d.value;
    } else if (key == "forwardagent") {
      b.ForwardAgent = Truthy(d.value);
    } else if (key == "compression") {
      b.Compression = Truthy(d.value);
    }
  }

  if (auto st = store(); !st) return std::unexpected(st.error());
  if (tooLong)
    return Fail(Errorf("sshconfig: read error: %w", Errorf("line exceeds %d bytes", kMaxLineLength)));
  return blocks;
}

Result<std::vector<HostBlock>> ParseFile(const std::string& path) {
  // O_NONBLOCK so a FIFO without a writer cannot stall the import at open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Errorf("sshconfig: failed to open %s: %w", path, Error(ErrnoText(errno))));
  // Closes the descriptor on every return below, the error paths included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Errorf("sshconfig: failed to stat %s: %w", path, Error(ErrnoText(errno))));
  // Opening a directory for reading succeeds, so it needs its own test to give a clear message.
  if (S_ISDIR(st.st_mode)) return Failf("sshconfig: %s is a directory", path);
  if (st.st_size > 0 && uint64_t(st.st_size) > kMaxFileSize)
    return Failf("sshconfig: config file is too large: %d bytes exceeds %d bytes", int64_t(st.st_size), kMaxFileSize);
  // Non-blocking mode was needed for the open alone; the reads below should wait for data.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  // The size from stat can be stale (a growing file, a device): the read
  // itself stops one byte past the limit.
  std::string text;
  text.reserve(size_t(std::max<off_t>(st.st_size, 0)));
  char buf[65536];
  for (;;) {
    // Asks for at most one byte beyond the limit: with 5242880 bytes held, want is 1, and
    // receiving that byte proves the file too large. The subtraction cannot wrap, since the loop
    // returns as soon as the limit is passed.
    const size_t want = std::min(sizeof buf, size_t(kMaxFileSize + 1 - text.size()));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return Fail(Errorf("sshconfig: read error: %w", Error(ErrnoText(errno))));
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
    if (text.size() > kMaxFileSize)
      return Failf("sshconfig: config file is too large: %d bytes exceeds %d bytes", uint64_t(text.size()),
                   kMaxFileSize);
  }
  return Parse(text);
}

std::vector<models::Profile> ToProfiles(const std::vector<HostBlock>& blocks, const std::string& folder) {
  std::vector<models::Profile> out;
  for (const HostBlock& b : blocks) {
    // A bare "Host" line parses to a section without aliases, which has neither a name nor a
    // fallback address.
    if (b.Aliases.empty()) continue;
    models::Profile p = models::NewProfile(models::kProtocolSSH);
    p.DisplayName = b.Aliases.front();
    p.Host = b.HostName.empty() ? b.Aliases.front() : b.HostName;
    p.Port = b.Port;
    p.Username = b.User;
    p.Folder = folder;
    p.Tags = std::vector<std::string>{kImportTag};

    models::SSHConfig c;
    c.AuthMethods = std::vector<std::string>{"publickey", "password"};
    c.SecretMode = models::kSecretAskEveryTime;
    c.HostKeyPolicy = models::kHostKeyAsk;
    c.TerminalType = "xterm-256color";
    // The one ForwardAgent setting turns on both logging in with the agent and forwarding it.
    c.AgentAuth = b.ForwardAgent;
    c.AgentForwarding = b.ForwardAgent;
    c.Compression = b.Compression;
    if (!b.IdentityFile.empty()) c.PrivateKeyPath = b.IdentityFile;
    if (!b.ProxyJump.empty() && b.ProxyJump != "none") {
      // The result is still tested because a value such as ",b" has an empty first hop and gives
      // no jump host.
      if (auto hop = ParseProxyJump(b.ProxyJump)) c.JumpHosts = std::vector<models::JumpHost>{*hop};
    }
    p.SSH = std::move(c);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tq::sshconfig
