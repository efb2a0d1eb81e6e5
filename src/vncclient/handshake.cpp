/*
 * Follows an RFB handshake by counting the bytes of both sides, so that it can tell whose message
 * comes next. The greeting sets the highest version the server speaks; after that both directions
 * go through feed(), which gathers a fixed-size field in the one shared buffer or passes over a
 * text, and calls advance() when it is complete. advance() picks the next step and its size.
 * Blocks must be fed in the order they cross the relay, since bytes out of turn end the watch for
 * good.
 */
#include "vncclient/handshake.hpp"

#include <algorithm>

namespace tq::vncclient {

namespace {

// The minor number of "RFB 003.00x\n"; what is not a number counts as 3.
int minorOf(std::string_view line) {
  // Characters 8 to 10 are the minor number: "RFB 003.008" gives 8, "RFB 003.889" gives 889. The
  // newline is not looked at, so 11 characters are enough.
  if (line.size() < 11) return 3;
  int v = 0;
  for (char c : line.substr(8, 3)) {
    if (c < '0' || c > '9') return 3;
    v = v * 10 + (c - '0');
  }
  return v;
}

int agreed(int minor) {
  if (minor >= 8) return 8;  // 3.889 and later speak 3.8
  if (minor == 7) return 7;
  return 3;
}

}  // namespace

HandshakeWatch::HandshakeWatch(std::string_view greeting) : serverMinor_(agreed(minorOf(greeting))) {}

bool HandshakeWatch::serverSide(Step s) const {
  switch (s) {
    case Step::SecurityTypes:
    case Step::FailureReason:
    case Step::Challenge:
    case Step::SecurityResult:
    case Step::ServerInit:
      return true;
    default:
      return false;
  }
}

std::string_view HandshakeWatch::Owed() const {
  switch (step_) {
    case Step::SecurityTypes: return "security types";
    case Step::FailureReason: return "reason for its refusal";
    case Step::Challenge: return "authentication challenge";
    case Step::SecurityResult: return "security result";
    case Step::ServerInit: return "desktop description (ServerInit)";
    default: return {};
  }
}

void HandshakeWatch::FromServer(std::span<const uint8_t> data) { feed(data, true); }
void HandshakeWatch::FromViewer(std::span<const uint8_t> data) { feed(data, false); }

void HandshakeWatch::feed(std::span<const uint8_t> data, bool fromServer) {
  while (!data.empty() && step_ != Step::Ended) {
    // Bytes from the side whose turn it is not: a peer that runs ahead of
    // the handshake. We stop following rather than guess.
    if (serverSide(step_) != fromServer) {
      step_ = Step::Ended;
      return;
    }
    // Passing over a text leaves the step as it is, so advance() runs a second time for the same
    // step and tells the two calls apart by counted_ or have_.
    if (skip_ > 0) {
      size_t n = size_t(std::min<uint64_t>(skip_, data.size()));
      skip_ -= n;
      data = data.subspan(n);
      if (skip_ == 0) advance();
      continue;
    }
    // A field may arrive in pieces and a block may hold several fields, so only the missing bytes
    // are taken and the loop goes on with the rest. need_ must stay within the 24 bytes of buf_.
    size_t n = std::min(need_ - have_, data.size());
    std::copy_n(data.begin(), n, buf_ + have_);
    have_ += n;
    data = data.subspan(n);
    if (have_ == need_) advance();
  }
}

void HandshakeWatch::advance() {
  switch (step_) {
    case Step::ViewerVersion:
      // The lower version wins: a 3.8 server with a 3.7 viewer gives 7.
      minor_ = std::min(serverMinor_, agreed(minorOf(std::string_view(reinterpret_cast<const char*>(buf_), 12))));
      counted_ = false;
      expect(Step::SecurityTypes, minor_ == 3 ? 4 : 1);
      return;
    case Step::SecurityTypes:
      if (minor_ == 3) {
        // In 3.3 the server alone picks the type, so there is no ViewerChoice, and None goes on
        // without a security result.
        uint32_t type = u32(0);
        if (type == 0) return expect(Step::FailureReason, 4);
        chosen_ = type == 1 ? 1 : type == 2 ? 2 : 0;
        if (chosen_ == 1) return expect(Step::ClientInit, 1);
        if (chosen_ == 2) return expect(Step::Challenge, 16);
        step_ = Step::Ended;
        return;
      }
      // With the bytes 02 01 02 the count sets skip_ to 2; once both types are through, advance()
      // comes back with counted_ set and the viewer's choice is next.
      if (!counted_) {
        counted_ = true;
        if (buf_[0] == 0) return expect(Step::FailureReason, 4);
        passOver(buf_[0]);  // the types themselves
        return;
      }
      return expect(Step::ViewerChoice, 1);
    case Step::FailureReason:
      // The length, then (passed over) the text; then the end.
      if (have_ != 4 || !passOver(u32(0))) step_ = Step::Ended;
      return;
    case Step::ViewerChoice:
      chosen_ = buf_[0];
      if (chosen_ == 2) return expect(Step::Challenge, 16);
      if (chosen_ == 1) {
        // 3.8 sends a security result even for None; 3.7 goes straight to ClientInit.
        if (minor_ == 8) return expect(Step::SecurityResult, 4);
        return expect(Step::ClientInit, 1);
      }
      step_ = Step::Ended;
      return;
    case Step::Challenge:
      return expect(Step::ViewerResponse, 16);
    case Step::ViewerResponse:
      return expect(Step::SecurityResult, 4);
    case Step::SecurityResult:
      if (u32(0) != 0) {
        // Refused: 3.8 says why, the others just close.
        if (minor_ == 8) return expect(Step::FailureReason, 4);
        step_ = Step::Ended;
        return;
      }
      return expect(Step::ClientInit, 1);
    case Step::ClientInit:
      return expect(Step::ServerInit, 24);
    case Step::ServerInit:
      // The fixed part, then (passed over) the name; then the end.
      if (have_ != 24 || !passOver(u32(20))) step_ = Step::Ended;
      return;
    case Step::Ended:
      return;
  }
}

}  // namespace tq::vncclient
