// Typed input from the chat view: slash commands and plain messages.
#include "core/format.hpp"
#include "core/strings.hpp"
#include "ircclient/client.hpp"

// Events are built with designated initializers; the fields left out keep
// their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq::ircclient {

namespace {

// HandleInput prints this for /help. The list is kept by hand, so a new command branch has to be
// added here too; the aliases j, leave, query, action and quote work but are not listed.
constexpr const char* kHelpText =
    "Commands: /join, /part, /msg, /notice, /me, /nick, /topic, /list, /names, /whois, /who, /raw, /quit";

// Tests the same six characters as isspace in the C locale, but takes a plain char, so bytes above
// 0x7f that arrive as negative values need no cast.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Cuts off the first blank-separated word and trims what is left: "  bob  hi there " gives First
// "bob" and Rest "hi there". Blanks inside Rest are kept. Ok is set once a word was found, so
// callers test it before they use First.
FirstArg SplitFirstArg(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  if (start == text.size()) return {};
  size_t end = start;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  return {std::string(text.substr(start, end - start)), std::string(TrimSpace(text.substr(end))), true};
}

// Sends a plain line as a PRIVMSG to the open tab and a slash line by its first word, compared in
// lower case. Usage errors come back as a failed Status before anything is sent. Messages, notices
// and actions are echoed with EmitLocal only after the send succeeded, so a refused line does not
// show up in the chat.
Status Client::HandleInput(const std::string& givenTarget, const std::string& typed) {
  const std::string_view trimmed = TrimSpace(typed);
  const std::string text(trimmed);
  // Has to come before text[0] is read and before the pointer subtraction below, which relies on
  // trimmed pointing into typed.
  if (text.empty()) return Ok();
  // What follows the leading blanks: "/" with only blanks after it is an
  // empty command, the bare "/" is text.
  const std::string_view afterLead = std::string_view(typed).substr(static_cast<size_t>(trimmed.data() - typed.data()));
  const std::string target = givenTarget.empty() ? "server" : givenTarget;
  const bool serverTab = target == "server";
  auto conn = Conn();

  // The untrimmed tail decides: "/ " has two characters and counts as a command, which the empty
  // body then ends without sending; "/" has one and is sent as text.
  const bool isCommand = text[0] == '/' && afterLead.size() > 1;
  if (!isCommand) {
    if (serverTab) return Fail("select a room or use /msg <nick> <message>");
    if (auto st = conn->Send("PRIVMSG", {target, text}); !st) return st;
    EmitLocal("message", target, text);
    return Ok();
  }

  const std::string body(TrimSpace(std::string_view(text).substr(1)));
  if (body.empty()) return Ok();
  // Two splits serve all branches. For "/msg bob hi there", command holds "msg" and "bob hi
  // there", while first holds "bob" and "hi there".
  const FirstArg command = SplitFirstArg(body);
  const std::string word = ToLower(command.First);
  const std::string& args = command.Rest;
  const FirstArg first = SplitFirstArg(args);

  if (word == "join" || word == "j") {
    if (!first.Ok) return Fail("/join requires a room");
    // Everything after the room travels as one second parameter, blanks included.
    if (!first.Rest.empty()) return conn->Send("JOIN", {first.First, first.Rest});
    return conn->Join({first.First});
  }
  if (word == "part" || word == "leave") {
    // The first word is taken as the room, so a parting text can be given only after a room name;
    // without arguments the open tab is used.
    std::string room = first.Ok ? first.First : target;
    if (room.empty() || room == "server") return Fail("/part requires a room");
    if (!first.Rest.empty()) return conn->Send("PART", {room, first.Rest});
    return conn->Send("PART", {room});
  }
  if (word == "msg" || word == "query" || word == "notice") {
    const bool notice = word == "notice";
    if (!first.Ok || first.Rest.empty()) {
      return Fail(notice ? "/notice requires a target and message" : "/msg requires a target and message");
    }
    if (auto st = conn->Send(notice ? "NOTICE" : "PRIVMSG", {first.First, first.Rest}); !st) return st;
    EmitLocal(notice ? "notice" : "message", first.First, first.Rest);
    return Ok();
  }
  if (word == "me" || word == "action") {
    if (serverTab) return Fail("/me requires an active room or private tab");
    // Takes args whole instead of first, since every word belongs to the action's text.
    if (args.empty()) return Fail("/me requires an action");
    if (auto st = conn->Action(target, args); !st) return st;
    EmitLocal("action", target, args);
    return Ok();
  }
  if (word == "nick") {
    if (!first.Ok) return Fail("/nick requires a nickname");
    return conn->Send("NICK", {first.First});
  }
  if (word == "topic") {
    std::string room = first.Ok ? first.First : target;
    if (room.empty() || room == "server") return Fail("/topic requires a room");
    return conn->Send("TOPIC", {room, first.Rest});
  }
  if (word == "list") {
    if (args.empty()) return conn->List({});
    return conn->List(Fields(args));
  }
  if (word == "names") {
    if (!args.empty()) return conn->SendRaw("NAMES " + args);
    return conn->SendRaw(serverTab ? std::string("NAMES") : "NAMES " + target);
  }
  if (word == "whois") {
    std::vector<std::string> nicks = Fields(args);
    if (nicks.empty()) return Fail("/whois requires a nickname");
    std::vector<OutMessage> batch;
    // One WHOIS for each nick, handed over as one batch: "/whois ann bob" queues two messages.
    for (const auto& n : nicks) batch.push_back({"WHOIS", {n}});
    return conn->SendAll(batch);
  }
  if (word == "who") {
    std::vector<std::string> targets = Fields(args);
    if (targets.empty()) {
      if (serverTab) return Fail("/who requires a target");
      targets.push_back(target);
    }
    std::vector<OutMessage> batch;
    for (const auto& t : targets) batch.push_back({"WHO", {t, "%tcuhnr,2"}});
    return conn->SendAll(batch);
  }
  if (word == "raw" || word == "quote") {
    if (args.empty()) return Fail("/raw requires an IRC command");
    return conn->SendRaw(args);
  }
  if (word == "quit") {
    {
      // The flag is set before Quit is called, so it already stands when the connection begins to
      // close. The inner block releases mu_ before that call.
      std::lock_guard lock(mu_);
      userQuit_ = true;
    }
    conn->Quit(args.empty() ? std::string(kQuitMessage) : args);
    return Ok();
  }
  if (word == "help") {
    Emit(Event{.Type = "system", .Target = target, .Text = kHelpText});
    return Ok();
  }
  // Any other word goes to the server as typed, apart from its case: "/mode #a +o bob" becomes
  // "MODE #a +o bob".
  std::string line = ToUpper(command.First);
  if (!args.empty()) line += " " + args;
  return conn->SendRaw(line);
}

}  // namespace tq::ircclient
