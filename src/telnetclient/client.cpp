/*
 * Speaks the client side of Telnet on top of the stream session. Incoming blocks pass through a
 * state machine that separates user data from commands, option negotiation and subnegotiation;
 * outgoing data has its line ends converted, is encoded, and is escaped before the write. The
 * parser's state_, negCmd_ and sb_ are used without a lock, since they belong to the reader thread
 * and are reset before it starts. Option sets, echo flag, window size and callbacks are shared
 * under mu_, which is released before anything is sent or a callback runs.
 */
#include "telnetclient/client.hpp"

#include "core/codec.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"

namespace tq::telnetclient {
namespace {

const char* CommandName(uint8_t cmd) {
  switch (cmd) {
    case kWILL: return "WILL";
    case kWONT: return "WONT";
    case kDO: return "DO";
    case kDONT: return "DONT";
  }
  return "?";
}

std::string EncodingOf(const models::Profile& p) {
  if (!p.Telnet || p.Telnet->Encoding.empty()) return "utf-8";
  return p.Telnet->Encoding;
}

std::string TerminalTypeOf(const models::Profile& p) {
  if (!p.Telnet || p.Telnet->TerminalType.empty()) return "xterm-256color";
  return p.Telnet->TerminalType;
}

void PushEscaped(std::string& out, uint8_t b) {
  out.push_back(char(b));
  // 255 starts a command in Telnet, so as data it is sent twice: 255 becomes 255 255.
  if (b == kIAC) out.push_back(char(kIAC));
}

}  // namespace

// Brings every line end to LF first and then to the wanted form, so mixed input comes out uniform:
// "a\r\nb\rc" becomes "a\nb\nc", and with "crlf" then "a\r\nb\r\nc". An empty setting counts as
// "crlf", "none" leaves the data untouched, and an unknown name leaves plain LF.
std::string ConvertLineEnding(std::string_view data, std::string_view lineEnding) {
  if (lineEnding == "none") return std::string(data);
  std::string lf;
  lf.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r') {
      lf.push_back('\n');
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
    } else {
      lf.push_back(data[i]);
    }
  }
  if (lineEnding == "cr") {
    for (char& c : lf)
      if (c == '\n') c = '\r';
    return lf;
  }
  if (lineEnding == "crlf" || lineEnding.empty()) return ReplaceAll(lf, "\n", "\r\n");
  return lf;
}

// Encodes all of the data or none of it. For Latin-1, "é" shrinks from two UTF-8 bytes to the
// single byte 0xE9, but one euro sign anywhere makes the whole text go out as it came. Other
// encoding names pass the data through unchanged.
std::string EncodeOutgoing(std::string_view data, std::string_view encoding) {
  std::string enc = ToLower(encoding);
  if (enc != "latin1" && enc != "latin-1" && enc != "iso-8859-1") return std::string(data);
  std::string out;
  out.reserve(data.size());
  size_t i = 0;
  while (i < data.size()) {
    size_t n = 0;
    char32_t r = DecodeRune(data.substr(i), n);
    // An invalid sequence decodes as U+FFFD of length 1; a real U+FFFD is
    // outside ISO-8859-1 anyway, so both leave the write unencoded.
    if (r > 0xFF) return std::string(data);
    out.push_back(char(uint8_t(r)));
    i += n;
  }
  return out;
}

std::string EscapeIAC(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) PushEscaped(out, uint8_t(c));
  return out;
}

Client::Client(const models::Profile& profile) : config_(profile), encoding_(EncodingOf(profile)) {
  localEcho_ = profile.Telnet ? profile.Telnet->LocalEcho : false;
}

std::shared_ptr<Client> Client::NewClient(const models::Profile& profile) {
  return std::make_shared<Client>(profile);
}

Client::~Client() = default;

void Client::SetCallbacks(DataFunc onData, ErrorFunc onError, CloseFunc onClose, DebugFunc onDebug) {
  {
    std::lock_guard lock(mu_);
    onData_ = std::move(onData);
    onDebug_ = std::move(onDebug);
  }
  SetHandlers(std::move(onError), std::move(onClose));
}

Status Client::Connect() {
  if (IsConnected()) return Fail("already connected");
  // Zero in the profile means unset, here and for the timeout: port 23 and 30 seconds then apply.
  int64_t port = config_.Port == 0 ? 23 : config_.Port;
  int64_t timeout = config_.ConnectTimeout == 0 ? 30 : config_.ConnectTimeout;
  return Open(config_.Host, port, std::chrono::seconds(timeout), "Telnet connection to %s failed: %w");
}

// Called by Open with the session's own lock held, so the order is that lock first and then this
// class's mu_. Code holding mu_ must therefore not call LiveConn or IsConnected, which take the
// session's lock.
void Client::OnOpen() {
  // A new connection negotiates from scratch; the reader of the old one has
  // ended, so the parser state is free to reset.
  std::lock_guard lock(mu_);
  willOptions_.clear();
  doOptions_.clear();
  refusedWill_.clear();
  refusedDo_.clear();
  localEcho_ = config_.Telnet ? config_.Telnet->LocalEcho : false;
  state_ = State::Data;
  negCmd_ = 0;
  sb_.clear();
}

std::shared_ptr<tcpconn::Conn> Client::CurrentConn() {
  auto conn = LiveConn();
  return conn ? *conn : nullptr;
}

Status Client::Write(std::span<const uint8_t> data) {
  auto live = LiveConn();
  if (!live) return std::unexpected(live.error());
  auto conn = *live;
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  const std::string lineEnding = config_.Telnet ? config_.Telnet->LineEnding : std::string();
  // Escaping comes last because encoding can create a 255: "ÿ" is C3 BF in UTF-8 but the single
  // byte FF in Latin-1, which the server would otherwise read as a command.
  std::string out = EscapeIAC(EncodeOutgoing(ConvertLineEnding(text, lineEnding), encoding_));
  return conn->Write(AsBytes(out));
}

Status Client::Resize(int cols, int rows) {
  if (!IsConnected()) return Fail("not connected");
  {
    std::lock_guard lock(mu_);
    // The size is kept so that a later request for the NAWS option can be answered with it.
    cols_ = cols;
    rows_ = rows;
  }
  return SendNAWSNow(cols, rows);
}

Status Client::SendBreak() {
  auto conn = LiveConn();
  if (!conn) return std::unexpected(conn.error());
  const uint8_t brk[2] = {kIAC, kBRK};
  // Goes straight to the connection, since Client::Write would double the 255 and turn the command
  // into data.
  return (*conn)->Write(brk);
}

bool Client::LocalEcho() {
  std::lock_guard lock(mu_);
  return localEcho_;
}

// Takes a function rather than a string, so the message is formatted only when a debug callback is
// set.
void Client::Debug(const std::function<std::string()>& text) {
  DebugFunc fn;
  {
    std::lock_guard lock(mu_);
    fn = onDebug_;
  }
  if (fn) fn(text());
}

void Client::OnBytes(std::span<const uint8_t> block) { Parse(block); }

void Client::Deliver(std::string& run) {
  if (run.empty()) return;
  DataFunc fn;
  {
    std::lock_guard lock(mu_);
    fn = onData_;
  }
  if (fn) fn(AsBytes(run));
  // The run is emptied even without a data callback, so such bytes are dropped and not held back
  // for later.
  run.clear();
}

// The state lives in members, so a sequence may be split between reads: a block ending in IAC WILL
// continues with the option byte at the start of the next. Plain bytes gather in run and are
// handed on before a command is handled, which keeps data and commands in the order received.
void Client::Parse(std::span<const uint8_t> bytes) {
  std::string run;
  run.reserve(bytes.size());
  for (uint8_t b : bytes) {
    switch (state_) {
      case State::Data:
        if (b == kIAC) {
          Deliver(run);
          state_ = State::IAC;
        } else {
          run.push_back(char(b));
        }
        break;
      case State::IAC:
        if (b == kIAC) {
          // An escaped 255 is data. The bytes before it were delivered at the first IAC, so
          // sending it on its own keeps its place in the stream.
          std::string one(1, char(kIAC));
          Deliver(one);
          state_ = State::Data;
        } else if (b == kSB) {
          sb_.clear();
          state_ = State::SB;
        } else if (b == kWILL || b == kWONT || b == kDO || b == kDONT) {
          negCmd_ = b;
          state_ = State::Negotiate;
        } else {
          Debug([&] { return Sprintf("received IAC command: %d", b); });
          state_ = State::Data;
        }
        break;
      case State::Negotiate:
        // The state moves on before the call, so it is already Data should a debug callback throw.
        state_ = State::Data;
        Negotiate(negCmd_, b);
        break;
      case State::SB:
      case State::SBIAC: {
        if (state_ == State::SB && b == kIAC) {
          state_ = State::SBIAC;
          break;
        }
        if (state_ == State::SBIAC && b == kSE) {
          state_ = State::Data;
          Subnegotiation();
          break;
        }
        // IAC IAC inside a subnegotiation is one data byte 255; any other
        // IAC pair is kept as the server sent it.
        size_t add = (state_ == State::SBIAC && b != kIAC) ? 2 : 1;
        // Checked before storing, so sb_ never grows past the limit. The IAC that led to SBIAC has
        // not been stored yet, which is why a kept pair needs room for two bytes.
        if (sb_.size() + add > kMaxSubnegotiation) {
          uint8_t opt = sb_.empty() ? 0 : sb_[0];
          Debug([&] {
            return Sprintf("sub-negotiation for option %d dropped: longer than %d bytes", opt, kMaxSubnegotiation);
          });
          // Swapping with an empty vector gives the memory back, which clear() would not promise.
          std::vector<uint8_t>().swap(sb_);
          state_ = State::SBDrop;
          break;
        }
        if (add == 2) sb_.push_back(kIAC);
        sb_.push_back(b);
        state_ = State::SB;
        break;
      }
      case State::SBDrop:
        if (b == kIAC) state_ = State::SBDropIAC;
        break;
      case State::SBDropIAC:
        // Any byte but SE resumes the skipping. In 255 255 240 the second 255 is used up as an
        // escaped byte, so the 240 after it does not end the block.
        state_ = b == kSE ? State::Data : State::SBDrop;
        break;
    }
  }
  // Data left at the end of a block goes out now and does not wait for the next read.
  Deliver(run);
}

void Client::Subnegotiation() {
  std::vector<uint8_t> sb;
  // Takes the collected bytes and leaves sb_ empty; the first byte is the option number, the rest
  // its content.
  sb.swap(sb_);
  if (sb.empty()) return;
  Debug([&] { return Sprintf("sub-negotiation for option %d", sb[0]); });
  if (sb[0] == kOptTerminalType && sb.size() >= 2 && sb[1] == kTTypeSEND) {
    const std::string ttype = TerminalTypeOf(config_);
    Debug([&] { return Sprintf("sending terminal type: %s", ttype); });
    std::string out = {char(kIAC), char(kSB), char(kOptTerminalType), char(kTTypeIS)};
    // The name is sent in upper case, so the default goes out as XTERM-256COLOR. Only the name is
    // escaped, as the framing around it must keep its single IAC bytes.
    for (char c : ToUpper(ttype)) PushEscaped(out, uint8_t(c));
    out.push_back(char(kIAC));
    out.push_back(char(kSE));
    if (auto conn = CurrentConn()) (void)conn->Write(AsBytes(out));
  }
}

void Client::SendCommand(uint8_t cmd, uint8_t opt) {
  Debug([&] { return Sprintf("sending %s %d", CommandName(cmd), opt); });
  const uint8_t msg[3] = {kIAC, cmd, opt};
  if (auto conn = CurrentConn()) (void)conn->Write(msg);
}

Status Client::SendNAWSNow(int cols, int rows) {
  Debug([&] { return Sprintf("sending NAWS: %dx%d", cols, rows); });
  std::string out = {char(kIAC), char(kSB), char(kOptNAWS)};
  uint16_t w = uint16_t(cols), h = uint16_t(rows);
  // Width and height each go out as two bytes, high byte first: 300 columns are 1, 44. Each byte
  // is escaped, so a width of 255 is sent as 0, 255, 255.
  PushEscaped(out, uint8_t(w >> 8));
  PushEscaped(out, uint8_t(w));
  PushEscaped(out, uint8_t(h >> 8));
  PushEscaped(out, uint8_t(h));
  out.push_back(char(kIAC));
  out.push_back(char(kSE));
  auto conn = CurrentConn();
  if (!conn) return Fail("not connected");
  return conn->Write(AsBytes(out));
}

// Answers only requests that change something, since replying to a confirmation could keep both
// sides answering each other forever. willOptions_ holds what this side has agreed to do,
// doOptions_ what the server does, and the two refused sets what was already turned down.
void Client::Negotiate(uint8_t cmd, uint8_t opt) {
  Debug([&] { return Sprintf("received %s %d", CommandName(cmd), opt); });
  uint8_t answer = 0;
  bool naws = false;
  int cols = 0, rows = 0;
  {
    std::lock_guard lock(mu_);
    switch (cmd) {
      case kDO:
        if (willOptions_.contains(opt)) return;
        if (opt == kOptSGA || opt == kOptTerminalType || opt == kOptNAWS) {
          willOptions_.insert(opt);
          answer = kWILL;
          if (opt == kOptNAWS) {
            naws = true;
            cols = cols_;
            rows = rows_;
          }
        } else {
          // Refused once; asked again before the server has let go of it,
          // it stays refused without another answer (no negotiation loop).
          if (!refusedDo_.insert(opt).second) return;
          answer = kWONT;
        }
        break;
      case kDONT:
        // Forgetting the refusal lets a later DO for the same option be answered again.
        refusedDo_.erase(opt);
        // An option that was not on is already in the state asked for, so no answer is due.
        if (!willOptions_.erase(opt)) return;
        answer = kWONT;
        break;
      case kWILL:
        if (doOptions_.contains(opt)) return;
        if (opt == kOptEcho || opt == kOptSGA) {
          doOptions_.insert(opt);
          answer = kDO;
          // The server now echoes what is typed, so echoing locally as well would show it twice.
          if (opt == kOptEcho) localEcho_ = false;
        } else {
          if (!refusedWill_.insert(opt).second) return;
          answer = kDONT;
        }
        break;
      case kWONT:
        if (opt == kOptEcho) localEcho_ = true;
        refusedWill_.erase(opt);
        if (!doOptions_.erase(opt)) return;
        answer = kDONT;
        break;
    }
  }
  // Sent after mu_ is released, as Debug inside takes it too. The WILL goes out before the window
  // size, so the server learns of the agreement first.
  SendCommand(answer, opt);
  if (naws) (void)SendNAWSNow(cols, rows);
}

}  // namespace tq::telnetclient
