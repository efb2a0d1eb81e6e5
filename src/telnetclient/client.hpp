#pragma once
// One Telnet session over TCP. The client only answers the server's option
// negotiation (echo, suppress-go-ahead, terminal type, window size); it never
// opens one itself, and it never answers a request for the state an option is
// already in, a refused one included (RFC 1143's loop guard): a server that
// repeats WILL or DO costs one answer per change, not one per request.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "models/models.hpp"
#include "tcpconn/stream_session.hpp"

namespace tq::telnetclient {

inline constexpr uint8_t kIAC = 255, kDONT = 254, kDO = 253, kWONT = 252, kWILL = 251, kSB = 250, kSE = 240,
                         kBRK = 243;
inline constexpr uint8_t kOptEcho = 1, kOptSGA = 3, kOptTerminalType = 24, kOptNAWS = 31;
inline constexpr uint8_t kTTypeIS = 0, kTTypeSEND = 1;

// A server that never ends its subnegotiation must not make us hold its bytes
// without end: past this many bytes the subnegotiation is dropped.
inline constexpr size_t kMaxSubnegotiation = 64 * 1024;
inline constexpr size_t kReadBufferSize = 4096;

// Callbacks run on the reader thread; the bytes are valid for the call only.
using DataFunc = std::function<void(std::span<const uint8_t>)>;
using ErrorFunc = std::function<void(const Error&)>;
using CloseFunc = std::function<void()>;
using DebugFunc = std::function<void(const std::string&)>;

// Line ending conversion of one write ("lf", "cr", "crlf" or empty, "none").
std::string ConvertLineEnding(std::string_view data, std::string_view lineEnding);
// UTF-8 to ISO-8859-1 when the encoding names it; unchanged when the text
// holds anything ISO-8859-1 cannot carry or is not UTF-8.
std::string EncodeOutgoing(std::string_view data, std::string_view encoding);
std::string EscapeIAC(std::string_view data);

// The life cycle is the stream session's (see tcpconn/stream_session.hpp):
// Close from any thread stops a Connect in progress, a closed client can
// connect again (with fresh negotiation state), and owners always Close.
class Client : public tcpconn::StreamSession {
 public:
  static std::shared_ptr<Client> NewClient(const models::Profile& profile);
  ~Client();

  void SetCallbacks(DataFunc onData, ErrorFunc onError, CloseFunc onClose, DebugFunc onDebug);
  Status Connect();
  Status Write(std::span<const uint8_t> data);
  Status Write(std::string_view data) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  Status Resize(int cols, int rows);
  Status SendBreak();
  // Starts as the profile's localEcho; cleared when the server takes over
  // echoing (WILL ECHO), set again when it gives it up (WONT ECHO).
  bool LocalEcho();

  explicit Client(const models::Profile& profile);

  // The reader's byte filter on bytes given directly, for a caller with no
  // socket (the fuzz target). Reader thread rules apply: one caller at a
  // time, never while connected. Answers to the server go nowhere unconnected.
  void Feed(std::span<const uint8_t> bytes) { Parse(bytes); }

 private:
  enum class State { Data, IAC, Negotiate, SB, SBIAC, SBDrop, SBDropIAC };

  void OnBytes(std::span<const uint8_t> block) override;
  void OnOpen() override;
  void Parse(std::span<const uint8_t> bytes);
  void Deliver(std::string& run);
  void Negotiate(uint8_t cmd, uint8_t opt);
  void Subnegotiation();
  void SendCommand(uint8_t cmd, uint8_t opt);
  Status SendNAWSNow(int cols, int rows);
  void Debug(const std::function<std::string()>& text);
  std::shared_ptr<tcpconn::Conn> CurrentConn();

  std::mutex mu_;  // guards the handlers and the option state
  const models::Profile config_;
  const std::string encoding_;
  DataFunc onData_;
  DebugFunc onDebug_;
  int cols_ = 80, rows_ = 24;
  std::set<uint8_t> willOptions_, doOptions_;
  // Requests refused and not withdrawn since (the server's WILL answered
  // DONT, its DO answered WONT): a repeat is not answered again.
  std::set<uint8_t> refusedWill_, refusedDo_;
  bool localEcho_ = false;

  // Parser state, touched by the reader thread only.
  State state_ = State::Data;
  uint8_t negCmd_ = 0;
  std::vector<uint8_t> sb_;
};

}  // namespace tq::telnetclient
