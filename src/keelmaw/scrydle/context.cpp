/*
 * Keeps a per-thread stack of scan contexts, linked through previous_, so a validator can find the
 * one for its buffer without being handed it. Constructing pushes and destroying pops, so contexts
 * must end in reverse order, on the thread that made them.
 */
#include "keelmaw/scrydle/context.hpp"

#include <cstring>

#include "core/random.hpp"

namespace tq::keelmaw::scrydle {
namespace {
thread_local ScanContext* current = nullptr;
// Enough to measure every real stream of a buffer several times over, small
// enough that hostile input cannot make the scan quadratic.
constexpr int64_t kBudgetBase = int64_t(256) << 20;
}  // namespace

std::string ScanContext::NewID() {
  if (poolPos_ + 16 > pool_.size()) {
    pool_.resize(4096);
    tq::RandomFill(pool_);
    poolPos_ = 0;
  }
  uint8_t b[16];
  std::memcpy(b, pool_.data() + poolPos_, 16);
  poolPos_ += 16;
  // Sets the version 4 and variant bits of a random UUID: 0xAB in b[6] becomes 0x4B, 0xFF in b[8]
  // becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

namespace {
}  // namespace

ScanContext::ScanContext(ByteView data)
    : data_(data), previous_(current), budget_(kBudgetBase + 8 * static_cast<int64_t>(data.size())) {
  current = this;
}

ScanContext::ScanContext(ByteView data, int64_t budget) : data_(data), previous_(current), budget_(budget) {
  current = this;
}

ScanContext::~ScanContext() { current = previous_; }

ScanContext* ScanContext::For(ByteView data) {
  ScanContext* c = current;
  // Compares address and length, so a shorter subview of the scanned buffer gets null.
  if (c == nullptr || c->data_.data() != data.data() || c->data_.size() != data.size()) return nullptr;
  return c;
}

}  // namespace tq::keelmaw::scrydle
