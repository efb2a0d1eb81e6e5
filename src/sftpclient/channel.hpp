#pragma once
// The byte stream an SFTP session runs over: an SSH "sftp" subsystem channel
// in the program, a pipe to a local sftp-server in tests. One thread may sit
// in Read while others Write.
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
};

}  // namespace tq::sftpclient
