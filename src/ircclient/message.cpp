/*
 * Turns received lines into Message values and outgoing commands into wire lines, and wraps or
 * unwraps action texts. ParseMessage walks the line once from left to right through tags, source,
 * command and parameters, then asks ServerTime for the time, which reads the tags just stored.
 * FormatMessage goes the other way and shares the command and line-break checks with the parser.
 * The functions keep no state between calls.
 */
#include "ircclient/message.hpp"

#include "core/format.hpp"
#include "core/strings.hpp"

namespace tq::ircclient {

namespace {

// Param and Last return references, so their empty answer needs an object that outlives the call.
const std::string kEmpty;

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
// would end before it and only CR and LF would be found.
bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

// The pointer leads into Tags and is good only while Tags stays unchanged. A tag without a value
// gives a pointer to an empty string, an absent one nullptr.
const std::string* Message::Tag(std::string_view key) const {
  for (const auto& [k, v] : Tags) {
    if (k == key) return &v;
  }
  return nullptr;
}

const std::string& Message::Param(size_t i) const { return i < Params.size() ? Params[i] : kEmpty; }

const std::string& Message::Last() const { return Params.empty() ? kEmpty : Params.back(); }

// Accepts letters only or exactly three digits: "PRIVMSG" and "001" pass, "A1" and "1234" do not.
// The empty case is refused first because both flags start out true.
bool IsValidCommand(std::string_view c) {
  if (c.empty()) return false;
  bool digits = true, letters = true;
  for (char ch : c) {
    digits = digits && ch >= '0' && ch <= '9';
    letters = letters && ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'));
  }
  return letters || (digits && c.size() == 3);
}

// Undoes the tag escapes in one pass: "a\:b\sc" becomes "a;b c". A doubled backslash gives one,
// and an unknown escape loses just its backslash, both through the default case.
std::string UnescapeTagValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out.push_back(v[i]);
      continue;
    }
    if (++i == v.size()) break;  // a lone trailing backslash is dropped
    switch (v[i]) {
      case ':': out.push_back(';'); break;
      case 's': out.push_back(' '); break;
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      default: out.push_back(v[i]); break;
    }
  }
  return out;
}

Result<Message> ParseMessage(std::string_view line) {
  if (HasLineBreakOrNul(line)) return Fail("IRC line contains CR, LF or NUL");
  Message m;
  size_t pos = 0;
  auto skipSpaces = [&] {
    while (pos < line.size() && line[pos] == ' ') ++pos;
  };
  // Returns a view into line and leaves pos on the blank after the word, or at the end. At the end
  // it gives an empty view, which is how a missing command gets refused below.
  auto word = [&]() -> std::string_view {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    std::string_view w = line.substr(pos, end - pos);
    pos = end;
    return w;
  };

  skipSpaces();
  if (pos < line.size() && line[pos] == '@') {
    ++pos;
    std::string_view tags = word();
    if (tags.size() > kMaxTagBytes) return Fail("IRC message tags are too long");
    for (const std::string& item : Split(tags, ";")) {
      if (item.empty()) continue;
      size_t eq = item.find('=');
      // Without "=", eq is npos and substr takes the whole item as the key; the value is then
      // empty.
      std::string key = item.substr(0, eq);
      if (key.empty()) continue;
      std::string value = eq == std::string::npos ? std::string() : UnescapeTagValue(std::string_view(item).substr(eq + 1));
      m.Tags.emplace_back(std::move(key), std::move(value));
    }
    skipSpaces();
  }
  if (pos < line.size() && line[pos] == ':') {
    ++pos;
    std::string_view src = word();
    if (src.empty()) return Fail("IRC message has an empty source");
    // The host is cut off before the user: "a!b@c" first yields host "c", then user "b", then nick
    // "a". A source with neither mark, such as a server name, lands whole in Nick.
    size_t at = src.find('@');
    if (at != std::string_view::npos) {
      m.From.Host = std::string(src.substr(at + 1));
      src = src.substr(0, at);
    }
    size_t bang = src.find('!');
    if (bang != std::string_view::npos) {
      m.From.User = std::string(src.substr(bang + 1));
      src = src.substr(0, bang);
    }
    m.From.Nick = std::string(src);
    skipSpaces();
  }
  std::string_view command = word();
  if (!IsValidCommand(command)) return Fail("IRC message has no valid command");
  m.Command = ToUpper(command);
  while (true) {
    skipSpaces();
    if (pos >= line.size()) break;
    if (line[pos] == ':') {
      // A colon takes the rest of the line as one parameter, blanks included; with nothing after
      // it, an empty parameter is still stored.
      m.Params.emplace_back(line.substr(pos + 1));
      break;
    }
    m.Params.emplace_back(word());
  }
  m.Received = ServerTime(m).value_or(Time::Now());
  return m;
}

Result<std::string> FormatMessage(std::string_view command, const std::vector<std::string>& params) {
  if (!IsValidCommand(command)) return Failf("invalid IRC command %q", command);
  std::string line(command);
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string& p = params[i];
    if (HasLineBreakOrNul(p)) return Failf("IRC parameter %d of %s contains CR, LF or NUL", i + 1, command);
    bool last = i + 1 == params.size();
    // The empty test comes first, so p[0] is read only when there is a character. "#a" and "hi
    // there" are written as " #a :hi there".
    bool trailing = p.empty() || p.find(' ') != std::string::npos || p[0] == ':';
    if (trailing && !last) return Failf("IRC parameter %d of %s must not be empty, contain a blank or begin with a colon", i + 1, command);
    line += trailing ? " :" : " ";
    line += p;
  }
  line += "\r\n";
  // Checked after CR LF was added, so both bytes count towards the limit.
  if (line.size() > kMaxLineBytes) {
    return Failf("IRC line too long: %d bytes exceeds %d bytes", line.size(), kMaxLineBytes);
  }
  return line;
}

std::optional<Time> ServerTime(const Message& m) {
  const std::string* t = m.Tag("time");
  if (t == nullptr) return std::nullopt;
  auto parsed = Time::Parse(*t);
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool IsAction(std::string_view text) {
  // Eight is the control byte, the six letters and one delimiter at index 7, so "ACTIONS" is
  // refused. The closing control byte is not required.
  return text.size() >= 8 && text.front() == '\x01' && HasPrefix(text.substr(1), "ACTION") &&
         (text[7] == ' ' || text[7] == '\x01');
}

std::string ActionText(std::string_view text) {
  if (!IsAction(text)) return std::string(text);
  std::string_view body = text.substr(7);
  // Dropping the closing byte first leaves an empty body for an action without text. Only one
  // leading blank goes; further ones belong to the text.
  if (!body.empty() && body.back() == '\x01') body.remove_suffix(1);
  if (!body.empty() && body.front() == ' ') body.remove_prefix(1);
  return std::string(body);
}

// The literal is split because a hex escape takes in every hex digit that follows, and "A" and "C"
// are such digits.
std::string MakeAction(std::string_view text) { return "\x01" "ACTION " + std::string(text) + "\x01"; }

bool SameName(std::string_view a, std::string_view b) { return EqualFold(a, b); }

}  // namespace tq::ircclient
