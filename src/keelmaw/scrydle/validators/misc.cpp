// Text banners, kernels and boot images, and three record formats: copyright
// texts, VxWorks and eCos markers, Linux kernels and boot images, pcapng, PJL,
// S-records and QNX IFS. The text and footer searches draw on the scan's
// shared "next occurrence" answers, so repeated banners stay linear.
#include <algorithm>

#include "keelmaw/scrydle/validators/common.hpp"

namespace tq::keelmaw::scrydle::validators {

namespace {

ByteView Lit(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

constexpr uint8_t kSymtabMarker[21] = {0, '0', 0, '1', 0, '2', 0, '3', 0, '4', 0,
                                       '5', 0, '6', 0, '7', 0, '8', 0, '9', 0};
constexpr int kMarkerCountKey = 0x4C4B;

// Non-overlapping occurrences of the symbol-table marker in the whole buffer,
// counted once per scan.
int64_t MarkerCount(ByteView d) {
  auto count = [&] {
    int64_t c = 0;
    // Each search resumes 21 bytes on, past the whole marker just found, which is what keeps the
    // matches from overlapping.
    for (int64_t p = Search(d, 0, ByteView(kSymtabMarker, 21)); p >= 0; p = Search(d, p + 21, ByteView(kSymtabMarker, 21)))
      ++c;
    return c;
  };
  ScanContext* ctx = ScanContext::For(d);
  // Without a scan context there is nowhere to keep the answer, so the buffer is searched again on
  // each call.
  if (ctx == nullptr) return count();
  // The list kept under this key holds one element, the count itself and not a position. The test
  // is on the pointer, so a count of zero is remembered too.
  if (auto* v = ctx->Positions(kMarkerCountKey)) return v->front();
  return ctx->SetPositions(kMarkerCountKey, {count()}).front();
}

// Whether needle starts at or after from and ends before end.
bool Within(ByteView d, int64_t from, int64_t end, std::string_view needle, int key) {
  // The search is not told about end; only the comparison below applies it. A match beyond end is
  // therefore found and then turned down.
  const int64_t p = NextOccurrence(d, from, Lit(needle), key);
  return p >= 0 && p + static_cast<int64_t>(needle.size()) <= end;
}

// Strips both ends without copying, so the result points into the same data. Text made up of
// whitespace alone comes back empty.
std::string_view Trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<SignatureResult> copyrightParser(ByteView data, int64_t offset) {
  std::string_view t = TextToZero(data, offset);
  if (t.size() < 10) return Fail("copyright string too short");
  // The size covers the whole text, while the description quotes at most its first 100 characters.
  return Find(offset, static_cast<int64_t>(t.size()), ConfidenceHigh,
              fmt::format("Copyright text: \"{}\"", t.substr(0, 100)));
}

// The version text starts 13 bytes after the match. Those bytes are counted in the size, so a
// 4-character version gives 17.
Result<SignatureResult> windKernelParser(ByteView data, int64_t offset) {
  if (offset + 13 >= Len(data)) return Fail("WIND kernel version offset out of bounds");
  std::string_view t = TextToZero(data, offset + 13);
  if (t.empty()) return Fail("WIND kernel version string empty");
  return Find(offset, 13 + static_cast<int64_t>(t.size()), ConfidenceLow,
              fmt::format("VxWorks WIND kernel version {}", Clip(t)));
}

// The match lies on the type field, 8 bytes into a 16-byte entry of name, value and type, so the
// find starts 8 bytes before offset.
Result<SignatureResult> vxworksSymtabParser(ByteView data, int64_t offset) {
  if (offset < 8) return Fail("VxWorks symbol table: offset too small");
  const int64_t n = Len(data);
  // The accepted types all have their one non-zero byte in the second lowest place. 0x500 is 00 00
  // 05 00 in big endian and 00 05 00 00 in little endian, so a zero in the second byte means big
  // endian.
  const bool big = offset + 1 < n && U8(data, offset + 1) == 0;
  if (n < offset + 8) return Fail("VxWorks symbol table: insufficient data");
  const int64_t s = offset - 8;
  const uint32_t name = Rd32(data, s, big), value = Rd32(data, s + 4, big), type = Rd32(data, s + 8, big);
  if (type != 0x500 && type != 0x700 && type != 0x900)
    return FailFmt("VxWorks symbol table: invalid type {:#x}", type);
  if (name == 0 || value == 0) return Fail("VxWorks symbol table: null pointers");
  return Find(s, 16, ConfidenceHigh, "VxWorks symbol table, total size: 16 bytes");
}

Result<SignatureResult> ecosExceptionHandlerParser(ByteView data, int64_t offset) {
  // A table match always has its first byte; a caller's stray position does not.
  if (!Fits(data, offset, 1)) return Fail("eCos: offset out of range");
  return Find(offset, 0, ConfidenceLow,
              fmt::format("eCos kernel exception handler, MIPS {} endian", U8(data, offset) != 0 ? "big" : "little"));
}

Result<SignatureResult> linuxKernelVersionParser(ByteView data, int64_t offset) {
  const int64_t n = Len(data);
  if (n <= 102400) return Fail("Linux kernel version: file too small");
  std::string_view t = TextToZero(data, offset);
  // Apart from dropping short strings, this length makes the fixed indexes up to 18 used below
  // valid.
  if (t.size() <= 75) return Fail("Linux kernel version: string too short");
  const int64_t end = offset + static_cast<int64_t>(t.size());
  if (!Within(data, offset, end, "gcc ", 0x67636320)) return Fail("Linux kernel version: no gcc version string");
  if (!Within(data, offset, end, "@", 0x40)) return Fail("Linux kernel version: no ampersand");
  if (t.back() != '\n') return Fail("Linux kernel version: does not end with newline");
  // The indexes fit "Linux version " followed by the release: the first period is at 15, and the
  // second is at 17 in 5.4.0 or at 18 in 4.14.0.
  if (t[15] != '.' || (t[17] != '.' && t[18] != '.'))
    return Fail("Linux kernel version: periods not at expected offsets");
  const bool symtab = MarkerCount(data) == 1;
  // Exactly one marker in the buffer is taken to mean a kernel with a symbol table, and the find
  // then covers the whole buffer from 0. With none or several, only the version string is reported
  // and extraction is declined.
  SignatureResult r = symtab ? Find(0, n, ConfidenceLow, "") : Find(offset, static_cast<int64_t>(t.size()), ConfidenceLow, "");
  r.ExtractionDeclined = !symtab;
  r.Description = fmt::format("{}, has symbol table: {}", Clip(Trim(t)), symtab);
  return r;
}

Result<SignatureResult> linuxBootImageParser(ByteView data, int64_t offset) {
  // This must come before the comparison, which reads bytes 514 to 518 after the match through
  // plain iterators.
  if (Len(data) < offset + 519) return Fail("Linux boot image: insufficient data for HdrS check");
  if (!std::equal(data.begin() + offset + 514, data.begin() + offset + 519, Lit("!HdrS").begin()))
    return Fail("Linux boot image: HdrS signature not found");
  return Find(offset, 0, ConfidenceLow, "Linux kernel boot image");
}

Result<SignatureResult> linuxARMzImageParser(ByteView data, int64_t offset) {
  if (offset < 36) return Fail("ARM zImage: offset too small");
  // The match lies 36 bytes into the image, after eight equal 4-byte instructions that take up its
  // first 32 bytes.
  const int64_t s = offset - 36;
  if (Len(data) - s < 32) return Fail("ARM zImage: insufficient data");
  const uint32_t nop = Le32(data, s);
  for (int i = 1; i < 8; ++i)
    if (Le32(data, s + 4 * i) != nop) return Fail("ARM zImage: NOP instructions not uniform");
  // The word is always read as little endian, so its value shows the byte order: 0xE1A00000
  // appears as it is in a little-endian image and byte-swapped, as 0x0000A0E1, in a big-endian
  // one.
  const char* order = nop == 0xE1A00000 ? "little" : nop == 0x0000A0E1 ? "big" : nullptr;
  if (order == nullptr) return Fail("ARM zImage: unrecognized NOP value");
  return Find(s, 0, ConfidenceMedium, fmt::format("Linux ARM boot executable zImage, {} endian", order));
}

Result<SignatureResult> linuxARM64BootImageParser(ByteView data, int64_t offset) {
  if (offset < 48) return Fail("ARM64 boot image: offset too small");
  // The match lies at byte 48 of the 64-byte header, on the last of the three reserved fields that
  // must be zero.
  const int64_t s = offset - 48, avail = Len(data) - s;
  if (avail < 64) return Fail("ARM64 boot image: insufficient data");
  const uint64_t size = Le64(data, s + 16), flags = Le64(data, s + 24);
  if (Le64(data, s + 32) != 0 || Le64(data, s + 40) != 0 || Le64(data, s + 48) != 0)
    return Fail("ARM64 boot image: reserved fields not zero");
  const int64_t pe = Le32(data, s + 60);
  if (pe + 2 > avail) return Fail("ARM64 boot image: PE offset out of bounds");
  if (U8(data, s + pe) != 'P' || U8(data, s + pe + 1) != 'E') return Fail("ARM64 boot image: PE signature not found");
  if (flags > 15) return Fail("ARM64 boot image: reserved flag bits set");
  // The find covers the 64-byte header alone; the effective image size appears only in the
  // description.
  return Find(s, 64, ConfidenceMedium,
              fmt::format("Linux kernel ARM64 boot image, {} endian, effective image size: {} bytes",
                          (flags & 1) ? "big" : "little", size));
}

Result<SignatureResult> pcapngParser(ByteView data, int64_t offset) {
  const int64_t n = Len(data);
  if (n < offset + 20) return Fail("Pcap-NG: insufficient data");
  const uint32_t magic = Le32(data, offset + 8);
  bool big;
  if (magic == 0x1A2B3C4D) {
    big = false;
  } else if (magic == 0x4D3C2B1A) {
    big = true;
  } else {
    return Fail("Pcap-NG: invalid endian magic");
  }
  // This block type reads the same in either byte order, so it cannot reveal the order. That has
  // to come from the magic at byte 8 first.
  if (Rd32(data, offset, big) != 0x0A0D0D0A) return Fail("Pcap-NG: unexpected block type");
  const int64_t size = Rd32(data, offset + 4, big);
  // The footer is the last 4 bytes of the block. A smaller size would place it before the block's
  // start.
  if (size < 4) return Fail("Pcap-NG: block size too small");
  if (offset + size > n) return Fail("Pcap-NG: block footer out of bounds");
  if (Rd32(data, offset + size - 4, big) != size) return Fail("Pcap-NG: block size mismatch between header and footer");
  SignatureResult r = Find(offset, size, ConfidenceHigh, fmt::format("Pcap-NG capture file, total size: {} bytes", size));
  // A capture that fills the whole input would only be extracted as a copy of that input.
  r.ExtractionDeclined = offset == 0 && size == n;
  return r;
}

Result<SignatureResult> pjlParser(ByteView data, int64_t offset) {
  if (offset + 9 >= Len(data)) return Fail("PJL: insufficient data");
  std::string_view t = TextToZero(data, offset + 9);
  if (t.empty()) return Fail("PJL: no command text found");
  // Quoted texts are clipped like every name quoted from the data: a job that
  // runs on for megabytes would otherwise be copied into every find.
  std::string shown;
  for (char c : Clip(t)) {
    // Line feeds are dropped and carriage returns become spaces, so a CR LF pair shows as one
    // space. The size below still counts the full, unclipped text.
    if (c == '\n') continue;
    shown.push_back(c == '\r' ? ' ' : c);
  }
  return Find(offset, 9 + static_cast<int64_t>(t.size()), ConfidenceLow,
              fmt::format("HP Printer Job Language data: \"{}\"", shown));
}

Result<SignatureResult> srecordParser(ByteView data, int64_t offset) {
  const int64_t n = Len(data);
  static constexpr std::string_view kFooters[] = {"\nS9", "\nS8", "\nS7"};
  // The footers are tried in the order S9, S8, S7, and the first kind that has a line end after it
  // wins, even when another kind lies nearer. A footer with no line end is passed over.
  for (int k = 0; k < 3; ++k) {
    const int64_t p = NextOccurrence(data, offset, Lit(kFooters[k]), 0x5339 - k);
    if (p < 0) continue;
    // Starting at p + 3 skips the footer's own leading line feed, which would otherwise be taken
    // for its end.
    const int64_t cr = NextOccurrence(data, p + 3, Lit("\r"), 0x0D);
    const int64_t lf = NextOccurrence(data, p + 3, Lit("\n"), 0x0A);
    if (cr < 0 && lf < 0) continue;
    int64_t end;
    const char* origin;
    // A carriage return counts only when it comes before the next line feed; one further on
    // belongs to later data. It must then be directly followed by a line feed: with it at 100, the
    // record ends at 102.
    if (cr >= 0 && (lf < 0 || cr < lf)) {
      // Keeps the read of the byte after the carriage return inside the data.
      if (cr == n - 1) return Fail("S-record: unexpected end after footer");
      if (U8(data, cr + 1) != '\n') return Fail("S-record: invalid termination");
      end = cr + 2;
      origin = "Windows";
    } else {
      end = lf + 1;
      origin = "Unix";
    }
    const int64_t size = end - offset;
    return Find(offset, size, ConfidenceHigh,
                fmt::format("Motorola S-record, origin OS: {}, total size: {} bytes", origin, size));
  }
  return Fail("S-record: no valid footer found");
}

Result<SignatureResult> qnxIFSParser(ByteView data, int64_t offset) {
  // 64 bytes reach to the end of the last field read, the zero word at 60.
  if (Len(data) < offset + 64) return Fail("QNX IFS: insufficient data");
  if (U8(data, offset + 7) != 0) return Fail("QNX IFS: flags2 not zero");
  if (Le16(data, offset + 50) != 0 || Le32(data, offset + 52) != 0 || Le32(data, offset + 56) != 0 ||
      Le32(data, offset + 60) != 0)
    return Fail("QNX IFS: zero fields not zero");
  const int64_t stored = Le32(data, offset + 36);
  if (stored > Len(data) - offset) return Fail("QNX IFS: total size exceeds available data");
  return Find(offset, stored, ConfidenceLow, fmt::format("QNX IFS image, total size: {} bytes", stored));
}

}  // namespace tq::keelmaw::scrydle::validators
