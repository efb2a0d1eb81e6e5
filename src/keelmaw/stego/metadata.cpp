// PNG text chunks, JPEG comments and application segments (EXIF directories,
// XMP packets), GIF extensions. Inside a walk nothing fails: a structure that
// cannot be read ends that walk with what was found.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "core/format.hpp"
#include "keelmaw/stego/stego.hpp"

namespace tq::keelmaw::stego {

namespace {

// Pulls readable metadata out of PNG, JPEG and GIF files. ScanMetadata picks the format from the
// leading bytes and runs one of three walks, which step through chunks, segments or blocks by
// their length fields and append MetaEntry records to one shared list. Their small reads go
// through a windowed Reader, and a MetaBudget watching the same list tells a walk when to stop.
// Payloads pass through helpers on the way: zlibDecompress for compressed text, decodeEXIF for
// TIFF directories, and safeText to filter and cap the text that is shown.
constexpr size_t kSafeTextMax = 4096;
constexpr size_t kInflateMax = size_t(2) << 20;
// Tested after a sub-block is appended, so the joined data can pass this by up to 255 bytes.
constexpr size_t kGIFJoinMax = size_t(16) << 20;
constexpr int kIFDEntryCap = 512;
const char* const kEllipsis = "\xE2\x80\xA6";

std::string bytesText(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Reads through a window so the walks' many small reads do not each reopen
// the file.
class Reader {
 public:
  explicit Reader(const document::Document& d) : d_(d), size_(d.Size()) {}
  int64_t size() const { return size_; }
  // Exactly n bytes at off, or nothing.
  std::optional<Bytes> read(int64_t off, int64_t n) {
    // The last test subtracts instead of adding, so a huge n cannot overflow; off > size_ has been
    // ruled out before it, which keeps the difference from going negative.
    if (off < 0 || n < 0 || off > size_ || n > size_ - off) return std::nullopt;
    // Requests of up to 32768 bytes go through the window. Larger ones are read directly and leave
    // the window as it is.
    if (n <= kWindow / 2) {
      if (!(off >= winStart_ && off + n <= winStart_ + int64_t(win_.size()))) {
        auto w = d_.Range(off, kWindow);
        if (!w) return std::nullopt;
        win_ = std::move(*w);
        // The window begins at the requested offset, which suits walks that move forward: the
        // reads that follow mostly fall inside it.
        winStart_ = off;
      }
      // Near the end of the file the window is shorter than kWindow, so the request is checked
      // against what came back.
      if (off + n > winStart_ + int64_t(win_.size())) return std::nullopt;
      auto b = win_.begin() + ptrdiff_t(off - winStart_);
      return Bytes(b, b + ptrdiff_t(n));
    }
    auto r = d_.Range(off, n);
    if (!r || int64_t(r->size()) != n) return std::nullopt;
    return std::move(*r);
  }
  std::optional<uint8_t> byte(int64_t off) {
    auto b = read(off, 1);
    if (!b) return std::nullopt;
    return (*b)[0];
  }

 private:
  static constexpr int64_t kWindow = 65536;
  const document::Document& d_;
  int64_t size_;
  Bytes win_;
  // With an empty win_, -1 makes the containment test fail for the first request, which therefore
  // fills the window.
  int64_t winStart_ = -1;
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// ---- PNG ----

MetaEntry decodePNGTextChunk(const std::string& type, std::span<const uint8_t> data) {
  // Offset, Length and Container are left for scanPNGMeta to fill in.
  MetaEntry e;
  e.Kind = type;
  // The keyword runs up to the first zero byte. Without one, the whole chunk is shown as the
  // value, with a note.
  auto zero = std::find(data.begin(), data.end(), 0);
  if (zero == data.end()) {
    e.Note = "no keyword separator";
    e.Value = detail::safeText(data);
    return e;
  }
  e.Keyword = std::string(data.begin(), zero);
  std::span<const uint8_t> rest = data.subspan(size_t(zero - data.begin()) + 1);
  if (type == "tEXt") {
    e.Value = detail::safeText(rest);
  } else if (type == "zTXt") {
    if (rest.empty()) {
      e.Note = "truncated";
      return e;
    }
    // The first byte is the compression method, which goes into the failure note; the zlib stream
    // starts after it.
    auto z = detail::zlibDecompress(rest.subspan(1));
    if (z) e.Value = detail::safeText(*z);
    else e.Note = Sprintf("zlib fail (method=%d): %v", int(rest[0]), z.error().Text());
  } else {
    // The remaining type, iTXt, holds a compression flag, a method byte, a language tag and a
    // translated keyword, both ended by a zero byte, and then the text. If either zero byte is
    // absent, what is left is shown as the value.
    if (rest.size() < 2) {
      e.Note = "truncated";
      return e;
    }
    const uint8_t flag = rest[0];
    std::span<const uint8_t> tail = rest.subspan(2);
    auto langEnd = std::find(tail.begin(), tail.end(), 0);
    if (langEnd == tail.end()) {
      e.Value = detail::safeText(tail);
      return e;
    }
    std::string lang(tail.begin(), langEnd);
    std::span<const uint8_t> afterLang = tail.subspan(size_t(langEnd - tail.begin()) + 1);
    auto trEnd = std::find(afterLang.begin(), afterLang.end(), 0);
    if (trEnd == afterLang.end()) {
      e.Value = detail::safeText(afterLang);
      return e;
    }
    std::string translated(afterLang.begin(), trEnd);
    std::span<const uint8_t> text = afterLang.subspan(size_t(trEnd - afterLang.begin()) + 1);
    // Declared outside the branch because text becomes a view into it and is still read after the
    // branch ends.
    Bytes inflated;
    if (flag == 1) {
      auto z = detail::zlibDecompress(text);
      if (z) {
        inflated = std::move(*z);
        text = inflated;
      } else {
        // text still points at the compressed bytes here, so the value shows their printable part
        // beside this note.
        e.Note = "zlib fail: " + z.error().Text();
      }
    }
    if (!lang.empty() || !translated.empty())
      e.Value = "[" + lang + "/" + translated + "] " + detail::safeText(text);
    else
      e.Value = detail::safeText(text);
  }
  return e;
}

// What one scan keeps (kMaxMetaEntries entries, kMaxMetaBytes of keywords
// and values); the walks test it before each item and stop once it is spent.
struct MetaBudget {
  std::vector<MetaEntry>& out;
  // Index of the first entry not yet added to bytes, so a call to Spent counts just the entries
  // appended since the last one. This relies on counted entries staying in place and unchanged.
  size_t seen = 0;
  int64_t bytes = 0;
  bool truncated = false;
  bool Spent() {
    for (; seen < out.size(); ++seen) bytes += int64_t(out[seen].Keyword.size() + out[seen].Value.size());
    // Reaching a limit exactly counts as truncated, and the flag is not cleared again.
    if (out.size() >= size_t(kMaxMetaEntries) || bytes >= kMaxMetaBytes) truncated = true;
    return truncated;
  }
};

// Steps through the chunks from offset 8, after the signature, and keeps the three text types. A
// chunk that claims to run past the end of the file stops the walk, and IEND ends it.
void scanPNGMeta(Reader& r, std::vector<MetaEntry>& out, MetaBudget& budget) {
  int64_t p = 8;
  while (p + 12 <= r.size()) {
    if (budget.Spent()) return;
    auto h = r.read(p, 8);
    if (!h) return;
    const int64_t len = be32(h->data());
    const std::string type(h->begin() + 4, h->end());
    const int64_t end = p + 12 + len;
    if (end > r.size()) return;
    if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
      if (auto data = r.read(p + 8, len)) {
        MetaEntry e = decodePNGTextChunk(type, *data);
        e.Offset = p;
        // Covers the whole chunk: 12 bytes of length, type and CRC on top of the data.
        e.Length = len + 12;
        e.Container = "png";
        out.push_back(std::move(e));
      }
    }
    if (type == "IEND") return;
    p = end;
  }
}

// ---- EXIF ----

const std::unordered_map<uint16_t, const char*>& exifTagNames() {
  // Built on the first call and shared afterwards; C++ makes the initialisation of a local static
  // thread-safe.
  static const std::unordered_map<uint16_t, const char*> m = {
      {0x0100, "ImageWidth"}, {0x0101, "ImageLength"}, {0x0102, "BitsPerSample"}, {0x0103, "Compression"},
      {0x0106, "PhotometricInterpretation"}, {0x010A, "FillOrder"}, {0x010D, "DocumentName"},
      {0x010E, "ImageDescription"}, {0x010F, "Make"}, {0x0110, "Model"}, {0x0111, "StripOffsets"},
      {0x0112, "Orientation"}, {0x0115, "SamplesPerPixel"}, {0x0116, "RowsPerStrip"}, {0x0117, "StripByteCounts"},
      {0x011A, "XResolution"}, {0x011B, "YResolution"}, {0x011C, "PlanarConfiguration"}, {0x0128, "ResolutionUnit"},
      {0x012D, "TransferFunction"}, {0x0131, "Software"}, {0x0132, "DateTime"}, {0x013B, "Artist"},
      {0x013C, "HostComputer"}, {0x013E, "WhitePoint"}, {0x013F, "PrimaryChromaticities"},
      {0x0201, "JPEGInterchangeFormat"}, {0x0202, "JPEGInterchangeFormatLength"}, {0x0211, "YCbCrCoefficients"},
      {0x0212, "YCbCrSubSampling"}, {0x0213, "YCbCrPositioning"}, {0x0214, "ReferenceBlackWhite"}, {0x02BC, "XMP"},
      {0x8298, "Copyright"}, {0x829A, "ExposureTime"}, {0x829D, "FNumber"}, {0x83BB, "IPTCNAA"},
      {0x8769, "ExifIFDPointer"}, {0x8773, "InterColorProfile"}, {0x8822, "ExposureProgram"},
      {0x8824, "SpectralSensitivity"}, {0x8825, "GPSIFDPointer"}, {0x8827, "ISOSpeedRatings"}, {0x8828, "OECF"},
      {0x9000, "ExifVersion"}, {0x9003, "DateTimeOriginal"}, {0x9004, "DateTimeDigitized"}, {0x9010, "OffsetTime"},
      {0x9011, "OffsetTimeOriginal"}, {0x9012, "OffsetTimeDigitized"}, {0x9101, "ComponentsConfiguration"},
      {0x9102, "CompressedBitsPerPixel"}, {0x9201, "ShutterSpeedValue"}, {0x9202, "ApertureValue"},
      {0x9203, "BrightnessValue"}, {0x9204, "ExposureBiasValue"}, {0x9205, "MaxApertureValue"},
      {0x9206, "SubjectDistance"}, {0x9207, "MeteringMode"}, {0x9208, "LightSource"}, {0x9209, "Flash"},
      {0x920A, "FocalLength"}, {0x9214, "SubjectArea"}, {0x927C, "MakerNote"}, {0x9286, "UserComment"},
      {0x9290, "SubSecTime"}, {0x9291, "SubSecTimeOriginal"}, {0x9292, "SubSecTimeDigitized"},
      {0xA000, "FlashpixVersion"}, {0xA001, "ColorSpace"}, {0xA002, "PixelXDimension"}, {0xA003, "PixelYDimension"},
      {0xA004, "RelatedSoundFile"}, {0xA005, "InteropIFDPointer"}, {0xA20B, "FlashEnergy"},
      {0xA20C, "SpatialFrequencyResponse"}, {0xA20E, "FocalPlaneXResolution"}, {0xA20F, "FocalPlaneYResolution"},
      {0xA210, "FocalPlaneResolutionUnit"}, {0xA214, "SubjectLocation"}, {0xA215, "ExposureIndex"},
      {0xA217, "SensingMethod"}, {0xA300, "FileSource"}, {0xA301, "SceneType"}, {0xA302, "CFAPattern"},
      {0xA401, "CustomRendered"}, {0xA402, "ExposureMode"}, {0xA403, "WhiteBalance"}, {0xA404, "DigitalZoomRatio"},
      {0xA405, "FocalLengthIn35mmFilm"}, {0xA406, "SceneCaptureType"}, {0xA407, "GainControl"},
      {0xA408, "Contrast"}, {0xA409, "Saturation"}, {0xA40A, "Sharpness"}, {0xA40B, "DeviceSettingDescription"},
      {0xA40C, "SubjectDistanceRange"}, {0xA420, "ImageUniqueID"}, {0xA430, "OwnerName"}, {0xA431, "SerialNumber"},
      {0xA432, "LensSpecification"}, {0xA433, "LensMake"}, {0xA434, "LensModel"}, {0xA435, "LensSerialNumber"},
  };
  return m;
}

// Indexed directly by tag number, so the order matters: tag 2 is GPSLatitude. A new name has to go
// at the index equal to its tag.
const char* const kGPSTagNames[32] = {
    "GPSVersionID", "GPSLatitudeRef", "GPSLatitude", "GPSLongitudeRef", "GPSLongitude", "GPSAltitudeRef",
    "GPSAltitude", "GPSTimeStamp", "GPSSatellites", "GPSStatus", "GPSMeasureMode", "GPSDOP", "GPSSpeedRef",
    "GPSSpeed", "GPSTrackRef", "GPSTrack", "GPSImgDirectionRef", "GPSImgDirection", "GPSMapDatum",
    "GPSDestLatitudeRef", "GPSDestLatitude", "GPSDestLongitudeRef", "GPSDestLongitude", "GPSDestBearingRef",
    "GPSDestBearing", "GPSDestDistanceRef", "GPSDestDistance", "GPSProcessingMethod", "GPSAreaInformation",
    "GPSDateStamp", "GPSDifferential", "GPSHPositioningError",
};

// GPS tags are numbered from 0 in a space of their own, so the directory name decides which table
// applies. Tags without a name are shown in hex.
std::string exifTagName(const std::string& dir, uint16_t tag) {
  if (dir == "GPSIFD") return tag < 32 ? kGPSTagNames[tag] : Sprintf("GPS tag 0x%04x", tag);
  auto it = exifTagNames().find(tag);
  return it != exifTagNames().end() ? it->second : Sprintf("tag 0x%04x", tag);
}

// Reads numbers in the byte order the TIFF header declares, at offsets counted from the start of
// d. The accessors do not check bounds, so a caller first makes sure that at + 2 or at + 4 fits.
struct Tiff {
  std::span<const uint8_t> d;
  bool little = true;
  uint16_t u16(size_t at) const { return little ? uint16_t(d[at] | d[at + 1] << 8) : be16(&d[at]); }
  uint32_t u32(size_t at) const {
    return little ? uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24
                  : be32(&d[at]);
  }
};

// field is the position of an entry's 4-byte value slot. A value that fits is stored there, a
// longer one at the offset the slot holds: two shorts take 4 bytes and sit inline, three take 6
// and are looked up.
std::string readEXIFValue(const Tiff& t, uint16_t type, uint32_t count, size_t field) {
  size_t elem = 0;
  switch (type) {
    case 1: case 2: case 7: elem = 1; break;
    case 3: elem = 2; break;
    case 4: case 9: elem = 4; break;
    case 5: case 10: elem = 8; break;
    default: return Sprintf("type=%d count=%d", type, count);
  }
  // Computed in 64 bits, since 8 bytes times a 32-bit count can exceed 32 bits; the sum with off
  // below cannot wrap either.
  const uint64_t size = uint64_t(elem) * count;
  size_t at = field;
  if (size > 4) {
    uint64_t off = t.u32(field);
    if (off + size > t.d.size()) return Sprintf("type=%d count=%d (oob)", type, count);
    at = size_t(off);
  }
  std::span<const uint8_t> v = t.d.subspan(at, size_t(size));
  std::vector<std::string> parts;
  switch (type) {
    // Raw bytes are shown as hex, cut after 32 bytes with the full length added.
    case 1: case 7:
      if (v.size() <= 32) return HexEncode(v);
      return HexEncode(v.subspan(0, 32)) + kEllipsis + Sprintf(" (%d bytes)", v.size());
    case 2: {
      size_t n = v.size();
      while (n > 0 && v[n - 1] == 0) --n;
      return detail::safeText(v.subspan(0, n));
    }
    case 3:
      // A count is read from the file and can be large, so at most 8 numbers are listed and an
      // ellipsis marks the rest.
      for (uint32_t i = 0; i < std::min<uint32_t>(count, 8); ++i) parts.push_back(std::to_string(t.u16(at + 2 * i)));
      if (count > 8) parts.push_back(kEllipsis);
      break;
    case 4:
      for (uint32_t i = 0; i < std::min<uint32_t>(count, 6); ++i) parts.push_back(std::to_string(t.u32(at + 4 * i)));
      if (count > 6) parts.push_back(kEllipsis);
      break;
    case 9:
      for (uint32_t i = 0; i < std::min<uint32_t>(count, 6); ++i)
        parts.push_back(std::to_string(int32_t(t.u32(at + 4 * i))));
      break;
    case 5: case 10:
      for (uint32_t i = 0; i < std::min<uint32_t>(count, 4); ++i) {
        uint32_t n = t.u32(at + 8 * i), dd = t.u32(at + 8 * i + 4);
        // Rationals stay written as fractions, such as 1/250, so a zero denominator needs no
        // special case.
        parts.push_back(type == 5 ? Sprintf("%d/%d", n, dd) : Sprintf("%d/%d", int32_t(n), int32_t(dd)));
      }
      break;
  }
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s += ", ";
    s += parts[i];
  }
  return s;
}

// Offsets of the sub-directories met while reading a directory, counted from the TIFF header. Zero
// means that none was seen.
struct Pointers {
  uint32_t exif = 0, gps = 0, interop = 0;
};

// One directory; returns the next-directory offset (0 when there is none).
uint32_t readIFD(const Tiff& t, uint64_t off, const std::string& name, Pointers* ptrs, std::vector<MetaEntry>& out) {
  if (off + 2 > t.d.size()) return 0;
  const int count = std::min<int>(t.u16(size_t(off)), kIFDEntryCap);
  int i = 0;
  for (; i < count; ++i) {
    // Entries are 12 bytes each after a 2-byte count, so a directory at offset 8 has its entries
    // at 10, 22, 34 and so on.
    const uint64_t at = off + 2 + 12 * uint64_t(i);
    // Entries already appended stay in the list when the directory is cut short.
    if (at + 12 > t.d.size()) return 0;
    const uint16_t tag = t.u16(size_t(at)), type = t.u16(size_t(at) + 2);
    const uint32_t n = t.u32(size_t(at) + 4);
    // With ptrs given, these three tags are noted for decodeEXIF to follow and not listed. Without
    // it they are listed like other tags.
    if (ptrs && (tag == 0x8769 || tag == 0x8825 || tag == 0xA005)) {
      uint32_t v = t.u32(size_t(at) + 8);
      (tag == 0x8769 ? ptrs->exif : tag == 0x8825 ? ptrs->gps : ptrs->interop) = v;
      continue;
    }
    MetaEntry e;
    e.Kind = name;
    e.Keyword = exifTagName(name, tag);
    e.Value = tag == 0x927C ? Sprintf("%d bytes (vendor-specific, not decoded)", n) : readEXIFValue(t, type, n, size_t(at) + 8);
    out.push_back(std::move(e));
  }
  // The link to the next directory follows the last entry: for a directory at 8 with 2 entries it
  // is at 8 + 2 + 24 = 34.
  const uint64_t next = off + 2 + 12 * uint64_t(count);
  if (next + 4 > t.d.size()) return 0;
  return t.u32(size_t(next));
}

// ---- JPEG ----

std::string sniffMarker(std::span<const uint8_t> p) {
  // Gives the text before the first zero byte, so a payload starting "JFIF" and a zero yields
  // "JFIF". With no zero in the first 17 bytes, a longer payload yields its first 16 and a shorter
  // one an empty string.
  size_t lim = std::min<size_t>(p.size(), 17);
  for (size_t i = 0; i < lim; ++i)
    if (p[i] == 0) return bytesText(p.subspan(0, i));
  if (p.size() > 16) return bytesText(p.subspan(0, 16));
  return "";
}

constexpr std::string_view kXMPNamespace = "http://ns.adobe.com/xap/1.0/";

std::vector<MetaEntry> decodeJPEGApp1(std::span<const uint8_t> p) {
  std::vector<MetaEntry> out;
  std::string_view s = AsText(p);
  // The explicit length keeps the two zero bytes of the prefix in the comparison.
  if (p.size() >= 6 && s.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
    // The view starts at the TIFF header, because the offsets inside the directories count from
    // there.
    auto ex = detail::decodeEXIF(p.subspan(6));
    if (!ex) {
      // A decoding error becomes an entry with a note, so the segment still shows up and the walk
      // goes on.
      MetaEntry e;
      e.Kind = "APP1/EXIF";
      e.Note = ex.error().Text();
      out.push_back(std::move(e));
    } else {
      out = std::move(*ex);
    }
    return out;
  }
  MetaEntry e;
  if (p.size() >= kXMPNamespace.size() && s.substr(0, kXMPNamespace.size()) == kXMPNamespace) {
    e.Kind = "APP1/XMP";
    e.Keyword = "xmp";
    // The namespace is 28 characters long and a zero byte ends it, so the packet starts at 29.
    if (p.size() > 29) e.Value = detail::safeText(p.subspan(29));
  } else {
    e.Kind = "APP1";
    e.Keyword = sniffMarker(p);
    e.Value = Sprintf("%d bytes", p.size());
  }
  out.push_back(std::move(e));
  return out;
}

// Walks the marker segments from offset 2, after the start marker, and stops where a marker byte
// should be but is not 0xFF.
void scanJPEGMeta(Reader& r, std::vector<MetaEntry>& out, MetaBudget& budget) {
  int64_t p = 2;
  while (p + 4 <= r.size()) {
    if (budget.Spent()) return;
    auto m = r.read(p, 2);
    if (!m || (*m)[0] != 0xFF) return;
    const uint8_t M = (*m)[1];
    // These markers stand alone with no length field, so the walk steps over just their two bytes.
    if (M == 0xD8 || M == 0xD9 || (M >= 0xD0 && M <= 0xD7)) {
      p += 2;
      continue;
    }
    auto lb = r.read(p + 2, 2);
    if (!lb) return;
    // The length counts its own two bytes but not the marker: a segment at offset 2 with L = 16
    // has 14 payload bytes from offset 6, and the next marker is at 20.
    const int64_t L = be16(lb->data());
    // A length below 2 would give a negative payload size.
    if (L < 2 || p + L + 2 > r.size()) return;
    auto payload = r.read(p + 4, L - 2);
    if (!payload) return;
    std::vector<MetaEntry> made;
    if (M == 0xFE) {
      MetaEntry e;
      e.Kind = "COM";
      e.Value = detail::safeText(*payload);
      made.push_back(std::move(e));
    } else if (M == 0xE1) {
      made = decodeJPEGApp1(*payload);
    } else if (M >= 0xE0 && M <= 0xEF) {
      MetaEntry e;
      e.Kind = M == 0xE0 ? "APP0" : Sprintf("APP%d", M - 0xE0);
      e.Keyword = sniffMarker(*payload);
      e.Value = Sprintf("%d bytes", payload->size());
      made.push_back(std::move(e));
    }
    // One EXIF segment can yield many entries, and they all get the offset and length of that
    // segment.
    for (auto& e : made) {
      e.Offset = p;
      e.Length = L + 2;
      e.Container = "jpeg";
      out.push_back(std::move(e));
    }
    // After this marker comes image data that is not framed by lengths, so the walk cannot step
    // further.
    if (M == 0xDA) return;
    p += L + 2;
  }
}

// ---- GIF ----

// The joined data of a sub-block chain from q, and the position after it;
// nothing when a block runs past the end.
std::optional<std::pair<Bytes, int64_t>> readGIFSubBlocks(Reader& r, int64_t q) {
  Bytes data;
  for (;;) {
    auto n = r.byte(q);
    if (!n) return std::nullopt;
    // A zero length ends the chain, and the position returned is just past it.
    if (*n == 0) return std::make_pair(std::move(data), q + 1);
    auto block = r.read(q + 1, *n);
    if (!block) return std::nullopt;
    data.insert(data.end(), block->begin(), block->end());
    q += 1 + *n;
    if (data.size() > kGIFJoinMax) return std::make_pair(std::move(data), q);
  }
}

// Finds the position after an image block without keeping its pixels. Offsets count from the 0x2C
// byte at p, so the 10 bytes read are that byte and the descriptor.
std::optional<int64_t> skipGIFImage(Reader& r, int64_t p) {
  auto desc = r.read(p, 10);
  if (!desc) return std::nullopt;
  int64_t q = p + 10;
  // The low 3 bits give the size of the local colour table, 3 bytes per colour: a flag byte of
  // 0x87 means 256 colours, or 768 bytes.
  if ((*desc)[9] & 0x80) q += 3 * (int64_t(1) << (((*desc)[9] & 7) + 1));
  if (!r.byte(q)) return std::nullopt;  // code size
  ++q;
  for (;;) {
    auto n = r.byte(q);
    if (!n) return std::nullopt;
    if (*n == 0) return q + 1;
    q += 1 + *n;
    if (q > r.size()) return std::nullopt;
  }
}

// Fails only when the file header cannot be read; a broken structure later on ends the walk with
// Ok and the entries found so far.
Status scanGIFMeta(const document::Document& d, Reader& r, std::vector<MetaEntry>& out, MetaBudget& budget) {
  auto head = d.Range(0, 13);
  if (!head) return std::unexpected(head.error());
  if (head->size() < 11) return Ok();
  int64_t p = 13;
  // A global colour table may follow the 13-byte header. With flags of 0xF7 it takes 768 bytes and
  // the first block is at 781.
  if ((*head)[10] & 0x80) p += 3 * (int64_t(1) << (((*head)[10] & 7) + 1));
  while (p < r.size()) {
    if (budget.Spent()) return Ok();
    auto b = r.byte(p);
    if (!b) return Ok();
    if (*b == 0x2C) {
      auto next = skipGIFImage(r, p);
      if (!next) return Ok();
      p = *next;
      continue;
    }
    // Only images and extensions are stepped through; another byte, such as the trailer 0x3B, ends
    // the walk.
    if (*b != 0x21) return Ok();
    if (p + 2 > r.size()) return Ok();
    auto label = r.byte(p + 1);
    if (!label) return Ok();
    // The data is joined for extensions that are not listed as well, because the walk needs the
    // end of the chain to go on.
    auto blocks = readGIFSubBlocks(r, p + 2);
    if (!blocks) return Ok();
    const Bytes& data = blocks->first;
    MetaEntry e;
    e.Offset = p;
    e.Length = blocks->second - p;
    e.Container = "gif";
    bool keep = true;
    if (*label == 0xFE) {
      e.Kind = "Comment";
      e.Value = detail::safeText(data);
    } else if (*label == 0x01) {
      e.Kind = "PlainText";
      // The first 12 bytes describe the text grid and colours, and the characters follow them.
      if (data.size() > 12) e.Value = detail::safeText(std::span<const uint8_t>(data).subspan(12));
    } else if (*label == 0xFF) {
      e.Kind = "Application";
      // The first 11 bytes are an 8-byte identifier and a 3-byte code. They form the keyword, less
      // trailing zeros and spaces, and the rest is the value.
      if (data.size() >= 11) {
        size_t n = 11;
        while (n > 0 && (data[n - 1] == 0 || data[n - 1] == ' ')) --n;
        e.Keyword = std::string(data.begin(), data.begin() + ptrdiff_t(n));
        e.Value = detail::safeText(std::span<const uint8_t>(data).subspan(11));
      } else {
        e.Value = detail::safeText(data);
      }
    } else {
      keep = false;
    }
    if (keep) out.push_back(std::move(e));
    p = blocks->second;
  }
  return Ok();
}

}  // namespace

namespace detail {

// Drops control characters other than tab, line feed and carriage return. Bytes from 0x80 up are
// kept so that UTF-8 text survives. The limit applies to the input, so at most 4096 bytes are
// looked at, and the result may be shorter.
std::string safeText(std::span<const uint8_t> b) {
  std::string out;
  const size_t n = std::min(b.size(), kSafeTextMax);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = b[i];
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E) || c >= 0x80) out.push_back(char(c));
  }
  return out;
}

// Inflates a zlib stream into at most kInflateMax bytes. Longer output is cut and still returned
// as a success, while a corrupt or incomplete stream gives an error and its partial output is
// discarded.
Result<Bytes> zlibDecompress(std::span<const uint8_t> in) {
  // A valid header has method 8, a window code of at most 7 and a 16-bit value divisible by 31:
  // 0x78 0x9C is 30876, which is 31 times 996.
  if (in.size() < 2 || (in[0] & 0x0F) != 8 || (in[0] >> 4) > 7 || ((unsigned(in[0]) << 8 | in[1]) % 31) != 0)
    return Fail("zlib: invalid header");
  if (in[1] & 0x20) return Fail("zlib: stream needs a preset dictionary");
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Fail("zlib: cannot initialise inflater");
  // Starts at four times the input, held between 4096 bytes and the limit: 100 input bytes get
  // 4096 and 10000 get 40000. The loop doubles the buffer when it is full.
  Bytes out(std::min<size_t>(kInflateMax, std::max<size_t>(in.size() * 4, 4096)));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = uInt(std::min<size_t>(in.size(), UINT32_MAX));
  size_t produced = 0;
  int ret = Z_OK;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= kInflateMax) break;  // the rest is dropped
      out.resize(std::min(kInflateMax, out.size() * 2));
    }
    zs.next_out = out.data() + produced;
    zs.avail_out = uInt(out.size() - produced);
    ret = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (ret == Z_STREAM_END) break;
    // No progress with no input left means the stream was cut short. With input left, the loop
    // carries on and makes room if the buffer is full.
    if (ret == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return Fail("unexpected EOF");
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      std::string msg = zs.msg ? zs.msg : "corrupt data";
      inflateEnd(&zs);
      return Fail("zlib: " + msg);
    }
  }
  inflateEnd(&zs);
  out.resize(produced);
  return out;
}

// Reads the fixed set of directories, each at most once, so offsets that point in a circle cannot
// make it loop. The link returned for IFD1 is not followed.
Result<std::vector<MetaEntry>> decodeEXIF(std::span<const uint8_t> d) {
  if (d.size() < 8) return Fail("short TIFF header");
  Tiff t{d};
  if (d[0] == 'I' && d[1] == 'I') t.little = true;
  else if (d[0] == 'M' && d[1] == 'M') t.little = false;
  else return Fail("bad TIFF byte-order mark");
  if (t.u16(2) != 42) return Fail("bad TIFF magic");
  std::vector<MetaEntry> out;
  Pointers ptrs;
  const uint32_t next = readIFD(t, t.u32(4), "IFD0", &ptrs, out);
  if (next > 0) readIFD(t, next, "IFD1", nullptr, out);
  // ptrs is passed here too, because the interoperability pointer is normally found in this
  // directory; it must therefore be read before InteropIFD.
  if (ptrs.exif > 0) readIFD(t, ptrs.exif, "ExifIFD", &ptrs, out);
  if (ptrs.gps > 0) readIFD(t, ptrs.gps, "GPSIFD", nullptr, out);
  if (ptrs.interop > 0) readIFD(t, ptrs.interop, "InteropIFD", nullptr, out);
  return out;
}

}  // namespace detail

void to_json(Json& j, const MetaEntry& e) {
  j = Json::object();
  j["offset"] = e.Offset;
  j["length"] = e.Length;
  j["container"] = e.Container;
  j["kind"] = e.Kind;
  j["keyword"] = e.Keyword;
  j["value"] = e.Value;
  if (!e.Note.empty()) j["note"] = e.Note;
}

Result<std::vector<MetaEntry>> ScanMetadata(const document::Document& doc, bool* truncated) {
  if (truncated) *truncated = false;
  const int64_t size = doc.Size();
  // The longest signature compared below has 8 bytes.
  if (size < 8) return Fail("file too small");
  auto head = doc.Range(0, std::min<int64_t>(size, 16));
  if (!head) return std::unexpected(head.error());
  std::string_view h = AsText(*head);
  Reader r(doc);
  std::vector<MetaEntry> out;
  // The budget refers to the very list the walks append to, so entries need no separate
  // accounting.
  MetaBudget budget{out};
  if (h.starts_with("\x89PNG\r\n\x1a\n")) {
    scanPNGMeta(r, out, budget);
  } else if (h.starts_with("\xFF\xD8\xFF")) {
    scanJPEGMeta(r, out, budget);
  } else if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) {
    if (auto st = scanGIFMeta(doc, r, out, budget); !st) return std::unexpected(st.error());
  } else {
    return Fail("unsupported container (PNG, JPEG and GIF handled)");
  }
  // The last item may have passed the bound: the list is cut to it.
  if (budget.Spent() && out.size() > size_t(kMaxMetaEntries)) out.resize(size_t(kMaxMetaEntries));
  // Spent has been called once more above, so a limit reached by the last item is reported too.
  if (truncated) *truncated = budget.truncated;
  return out;
}

}  // namespace tq::keelmaw::stego
