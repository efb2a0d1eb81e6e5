#pragma once
// IRC wire messages: parsing what a server sends (with message tags) and
// writing what we send. Writing refuses any parameter that could end the line
// early, so text from the page can never smuggle a second command.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"

namespace tq::ircclient {

// A line on the wire may hold at most this many bytes, CR LF included.
inline constexpr size_t kMaxLineBytes = 512;
// The tag section of a received line may add this many bytes in front.
inline constexpr size_t kMaxTagBytes = 8191;
// Longest received line we buffer before giving up on the peer.
inline constexpr size_t kMaxReceiveLine = kMaxTagBytes + kMaxLineBytes + 1;

struct Source {
  std::string Nick;  // nick, or the server's name
  std::string User;
  std::string Host;
  bool Empty() const { return Nick.empty() && User.empty() && Host.empty(); }
};

struct Message {
  std::vector<std::pair<std::string, std::string>> Tags;  // unescaped values
  Source From;
  std::string Command;  // upper case as received; numerics as three digits
  std::vector<std::string> Params;
  Time Received;  // server-time when the server sent one, else the moment of receipt

  const std::string* Tag(std::string_view key) const;
  const std::string& Param(size_t i) const;  // empty when absent
  const std::string& Last() const;           // empty when there are no parameters
};

// Parses one line without its line ending. Fails on an empty line, a missing
// command, a NUL, CR or LF anywhere, or a tag section over kMaxTagBytes.
Result<Message> ParseMessage(std::string_view line);

// Writes a message as one line with CR LF. The last parameter goes after " :"
// when it is empty, contains a blank or begins with a colon; every other
// parameter must be non-empty, without blanks and not begin with a colon. No
// parameter may contain CR, LF or NUL, and the line must fit kMaxLineBytes.
Result<std::string> FormatMessage(std::string_view command, const std::vector<std::string>& params);

bool IsValidCommand(std::string_view command);

// The "time" tag (ISO 8601 in UTC) as an instant; nullopt when absent or bad.
std::optional<Time> ServerTime(const Message& m);

std::string UnescapeTagValue(std::string_view v);

// CTCP ACTION: "\x01ACTION text\x01".
bool IsAction(std::string_view text);
std::string ActionText(std::string_view text);
std::string MakeAction(std::string_view text);

// ASCII case-insensitive comparison, as used for nicks and channel names.
bool SameName(std::string_view a, std::string_view b);

}  // namespace tq::ircclient
