#pragma once
// A read cursor that can never step outside its buffer: every read says
// whether the bytes were there.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tq::keelmaw::disasm {

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> data) : data_(data) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool atEnd() const { return pos_ >= data_.size(); }
  // The next n bytes without consuming them (fewer at the end).
  std::span<const uint8_t> peekSpan(size_t n) const { return data_.subspan(pos_, n < remaining() ? n : remaining()); }

  // Advances by up to n bytes; answers how many were skipped.
  size_t skip(size_t n) {
    size_t k = n < remaining() ? n : remaining();
    pos_ += k;
    return k;
  }
  bool readU8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool readU16LE(uint16_t& v) {
    if (remaining() < 2) return false;
    v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool readU32(uint32_t& v, bool littleEndian) {
    if (remaining() < 4) return false;
    const uint8_t* p = data_.data() + pos_;
    v = littleEndian ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24)
                     : (uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24);
    pos_ += 4;
    return true;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace tq::keelmaw::disasm
