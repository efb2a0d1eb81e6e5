#pragma once
// Follows the RFB handshake as it passes through the relay (the page's
// viewer speaks it, the relay only watches), so that the relay knows when
// the server owes the next message: its security types, the VNC
// authentication challenge, the security result and the ServerInit. The
// relay gives each of these the connect time-out. Security types other than
// None (1) and VNC authentication (2) are not followed: once one is chosen
// the watch ends, as it does after the ServerInit or a refusal.
//
// Memory: a few bytes of state; names and reasons are counted, not kept.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tq::vncclient {

class HandshakeWatch {
 public:
  // `greeting` is the server's version line, already read.
  explicit HandshakeWatch(std::string_view greeting);

  void FromServer(std::span<const uint8_t> data);
  void FromViewer(std::span<const uint8_t> data);

  // What the server owes now ("security types", ...), or empty while the
  // viewer's turn or after the watch ended.
  std::string_view Owed() const;
  bool Ended() const { return step_ == Step::Ended; }

 private:
  enum class Step {
    ViewerVersion,   // viewer: 12 bytes
    SecurityTypes,   // server: 3.3 a u32 type; else a count and the types
    FailureReason,   // server: u32 length, then the text; then the end
    ViewerChoice,    // viewer: 1 byte
    Challenge,       // server: 16 bytes
    ViewerResponse,  // viewer: 16 bytes
    SecurityResult,  // server: u32
    ClientInit,      // viewer: 1 byte
    ServerInit,      // server: 24 bytes, the name's length among them, then the name
    Ended,
  };
  void feed(std::span<const uint8_t> data, bool fromServer);
  // Bytes of the current field are complete: move on.
  void advance();
  void expect(Step s, size_t n) {
    step_ = s;
    need_ = n;
    have_ = 0;
    skip_ = 0;
  }
  // The step goes on over n bytes of text; false when there are none.
  bool passOver(uint64_t n) {
    if (n == 0) return false;
    skip_ = n;
    have_ = 0;
    need_ = 0;
    return true;
  }
  uint32_t u32(size_t at) const {
    return uint32_t(buf_[at]) << 24 | uint32_t(buf_[at + 1]) << 16 | uint32_t(buf_[at + 2]) << 8 | uint32_t(buf_[at + 3]);
  }
  bool serverSide(Step s) const;

  int serverMinor_ = 3;
  int minor_ = 3;  // the version both use: 3, 7 or 8
  Step step_ = Step::ViewerVersion;
  uint8_t buf_[24] = {};
  size_t need_ = 12;
  size_t have_ = 0;
  uint64_t skip_ = 0;  // bytes of a text to pass over before the step is complete
  bool counted_ = false;  // SecurityTypes (3.7+): the count byte has been read
  uint8_t chosen_ = 0;
};

}  // namespace tq::vncclient
