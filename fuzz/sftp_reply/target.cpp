// Arbitrary bytes as everything an SFTP server sends: the VERSION reply, then
// replies to a fixed run of requests (stat, open, folder listing, reads ...).
//
// The channel hands the reader one length-framed packet at a time, and only
// while some request is still unanswered, so which reply meets which request
// depends on the bytes alone, never on thread timing. A reply whose id matches
// nothing is passed on and the next one released; when the bytes run out the
// stream ends and every waiting request fails.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "sftpclient/wire.hpp"

namespace {

using tq::sftpclient::ByteChannel;

class ScriptChannel : public ByteChannel {
 public:
  explicit ScriptChannel(std::span<const uint8_t> in) : in_(in) {}

  tq::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || sent_ < out_.size() || pos_ >= in_.size() || Owed(); });
    if (closed_) return size_t(0);
    if (sent_ >= out_.size()) {
      if (pos_ >= in_.size()) return size_t(0);
      Release();
    }
    size_t n = std::min(buf.size(), out_.size() - sent_);
    std::memcpy(buf.data(), out_.data() + sent_, n);
    sent_ += n;
    return n;
  }

  tq::Status Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    if (closed_) return tq::Fail("channel closed");
    if (!initDone_) {
      initDone_ = true;  // INIT carries no id; the first packet answers it
      initOwed_ = true;
    } else if (data.size() >= 9) {
      waiting_.insert(uint32_t(data[5]) << 24 | uint32_t(data[6]) << 16 | uint32_t(data[7]) << 8 | data[8]);
    }
    cv_.notify_all();
    return tq::Ok();
  }

  // A request given up on no longer holds the stream open for its reply.
  void Forget(uint32_t id) {
    std::lock_guard lock(mu_);
    waiting_.erase(id);
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  bool Owed() const { return initOwed_ || !waiting_.empty(); }

  // Moves the next framed packet (or whatever is left) into the outgoing buffer.
  void Release() {
    size_t left = in_.size() - pos_;
    size_t n = left;
    if (left >= 4) {
      uint32_t len = uint32_t(in_[pos_]) << 24 | uint32_t(in_[pos_ + 1]) << 16 | uint32_t(in_[pos_ + 2]) << 8 |
                     in_[pos_ + 3];
      n = std::min<size_t>(left, 4 + size_t(len));
      if (initOwed_) {
        // The handshake reads a 5-byte head before it judges the length.
        n = std::min<size_t>(left, std::max<size_t>(5, 4 + size_t(len)));
        initOwed_ = false;
      } else if (n >= 9) {
        waiting_.erase(uint32_t(in_[pos_ + 5]) << 24 | uint32_t(in_[pos_ + 6]) << 16 |
                       uint32_t(in_[pos_ + 7]) << 8 | in_[pos_ + 8]);
      }
    }
    out_.assign(in_.begin() + pos_, in_.begin() + pos_ + n);
    sent_ = 0;
    pos_ += n;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  std::vector<uint8_t> out_;
  size_t sent_ = 0;
  bool initDone_ = false, initOwed_ = false, closed_ = false;
  std::set<uint32_t> waiting_;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::sftpclient;
  auto ch = std::make_shared<ScriptChannel>(std::span<const uint8_t>(data, size));
  auto w = Wire::Start(ch, std::chrono::milliseconds(20000));
  if (!w) return 0;
  Wire& wire = **w;
  (void)wire.RealPath(".");
  (void)wire.Stat("/a");
  (void)wire.Lstat("/a");
  if (auto dir = wire.OpenDir("/d"); dir) {
    for (int i = 0; i < 4; ++i) {
      auto batch = wire.ReadDir(*dir);
      if (!batch || !*batch) break;
      for (const auto& e : **batch) (void)e.attrs.IsDir();
    }
    (void)wire.CloseHandle(*dir);
  }
  if (auto h = wire.Open("/f", FXF_READ); h) {
    // Two reads in flight, answered in either order; a third given up.
    auto a = wire.SendRead(*h, 0, 32768);
    auto b = wire.SendRead(*h, 32768, 32768);
    auto c = wire.SendRead(*h, 65536, 32768);
    if (c) {
      wire.Abandon(*c);
      ch->Forget(*c);
    }
    for (auto* id : {&a, &b}) {
      if (!*id) continue;
      auto r = wire.Wait(**id);
      bool eof = false;
      if (r) (void)DataOf(*r, eof);
    }
    auto s = wire.SendWrite(*h, 0, {});
    if (s) {
      if (auto r = wire.Wait(*s); r) (void)Wire::StatusOf(*r);
    }
    (void)wire.CloseHandle(*h);
  }
  (void)wire.Mkdir("/m");
  (void)wire.Rename("/m", "/n");
  (void)wire.Remove("/n");
  (void)wire.Rmdir("/n");
  return 0;
}
