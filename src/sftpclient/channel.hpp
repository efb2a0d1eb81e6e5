#pragma once
// The byte stream an SFTP session runs over: an SSH "sftp" subsystem channel
// in the program, a pipe to a local sftp-server in tests. One thread may sit
// in Read while others Write.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"

namespace tq::sftpclient {

class ByteChannel {
 public:
  virtual ~ByteChannel() = default;
  // Blocks until at least one byte arrived; 0 means end of stream.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Blocks until the transport has taken every byte (it may queue them).
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Ends the stream; a blocked Read returns.
  virtual void Close() = 0;
  // The bytes of replies the transport should let the peer send ahead
  // (0: its default). A pipe has no window.
  virtual void SetReceiveWindow(size_t bytes) { (void)bytes; }
};

}  // namespace tq::sftpclient
