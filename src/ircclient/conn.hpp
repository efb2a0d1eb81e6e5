#pragma once
// One IRC connection: registration (PASS, CAP, NICK, USER), PING/PONG and
// keep-alive, the send queue, and the state of the joined channels. Run()
// owns the socket on the calling thread; everything else may be called from
// any thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "ircclient/message.hpp"
#include "ircclient/stream.hpp"

namespace tq::ircclient {

struct ConnSettings {
  std::string Server;
  int Port = 6667;
  std::string Nick;
  std::string User;
  std::string RealName;
  std::string ServerPass;
  bool UseTLS = false;
  TLSOptions TLS;
  Dialer Dial;  // null: DialTCP
  std::chrono::milliseconds DialTimeout{30'000};
  // Silence after which we PING; twice this ends the connection.
  std::chrono::milliseconds PingInterval{60'000};
  // The connected event follows the end of the MOTD, or this long after the
  // welcome when the server sends no MOTD end.
  std::chrono::milliseconds ConnectedDelay{2'000};
};

struct OutMessage {
  std::string Command;
  std::vector<std::string> Params;
};

struct ChannelState {
  std::string Name;
  std::string Topic;
  std::vector<std::string> Nicks;  // with their mode prefixes, as the server gave them
};

class Connection {
 public:
  explicit Connection(ConnSettings s);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Set before Run; called on Run's thread, after the channel state has
  // taken the message in.
  std::function<void(const Message&)> OnMessage;
  std::function<void(const Message&)> OnConnected;  // once, with the welcome message

  // Dials (through the dialer when set), does TLS, registers and serves the
  // connection until it ends: the error that ended it, or none when Close
  // ended it. A connection runs once.
  Status Run();
  // Ends Run without an error after writing what is queued (bounded).
  void Close();

  // Queue one message. Fails, sending nothing, when it does not form a line.
  Status Send(std::string_view command, const std::vector<std::string>& params);
  // Queue several messages, or none when any of them does not form a line.
  Status SendAll(const std::vector<OutMessage>& messages);
  // A typed line: parsed first ("invalid event: " and the line when it does
  // not parse), then written as one message.
  Status SendRaw(std::string_view line);
  // Several rooms packed into as few JOIN lines as fit.
  Status Join(const std::vector<std::string>& rooms);
  Status Part(const std::string& room);
  Status Action(const std::string& target, const std::string& text);
  Status List(const std::vector<std::string>& words);
  Status Who(const std::string& target);
  Status Whois(const std::string& nick);
  // QUIT with the reason, then Close.
  void Quit(const std::string& reason);

  std::string CurrentNick() const;
  std::string ServerAddress() const { return JoinHostPort(settings_.Server, settings_.Port); }
  bool Registered() const;
  std::optional<ChannelState> Channel(std::string_view name) const;
  // Every nick with its leading mode prefixes removed.
  std::string StripPrefixes(std::string_view nick) const;

 private:
  Status RunOnce();
  Status Enqueue(std::string line);
  void Wake();
  void Track(const Message& m);
  void HandleProtocol(const Message& m, bool& fireConnected);
  Status ServeLoop(Stream& stream);
  // Writes queued output until it is all out or the stream would block or failed.
  IOResult WritePending(Stream& stream);
  void FlushOnClose(Stream& stream);
  bool IsMe(std::string_view nick) const;

  const ConnSettings settings_;
  UniqueFd wake_;    // eventfd: new output or a close request
  std::stop_source stop_;  // a close request, for dialling and the handshake

  mutable std::mutex mu_;  // guards everything below
  std::string out_;
  bool closeRequested_ = false;
  bool ran_ = false;
  std::string nick_;
  bool registered_ = false;
  int nickRetries_ = 0;
  std::string prefixChars_ = "~&@%+";
  std::vector<ChannelState> channels_;
  std::vector<std::pair<std::string, std::vector<std::string>>> pendingNames_;
  std::string capsOffered_;
  std::string lastServerError_;
};

}  // namespace tq::ircclient
