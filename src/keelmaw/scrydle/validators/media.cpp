// Images, PDF documents and executables: PNG, JPEG, BMP, GIF, SVG, RIFF, PDF,
// ELF and PE. The image walks find where a file ends; the document and
// executable checks read the header only.
#include <map>

#include "keelmaw/scrydle/validators/common.hpp"

namespace tq::keelmaw::scrydle::validators {

namespace {

// The signed result goes negative when offset lies past the end, so the "too short" checks in the
// parsers below reject that case as well.
int64_t Rest(ByteView d, int64_t offset) { return Len(d) - offset; }

// The table is built on the first call and returned by reference, so the find() and end() that
// ELFParser compares come from the same map. A code missing here does not reject a file: ELFParser
// prints "Unknown" for it and still reports the binary.
const std::map<uint32_t, const char*>& kElfMachine() {
  static const std::map<uint32_t, const char*> t = {
      {0, "no machine"},
      {1, "AT&T WE 32100"},
      {2, "SPARC"},
      {3, "x86"},
      {4, "Motorola 68k"},
      {5, "Motorola 88k"},
      {6, "Intel MCU"},
      {7, "Intel 80860"},
      {8, "MIPS"},
      {9, "IBM System/370"},
      {10, "MIPS RS3000"},
      {11, "RS6000"},
      {15, "HP PA-RISC"},
      {16, "nCUBE"},
      {17, "Fujitsu VPP500"},
      {18, "SPARC32PLUS"},
      {19, "Intel 80960"},
      {20, "PowerPC"},
      {21, "PowerPC 64-bit"},
      {22, "S390"},
      {23, "IBM SPU/SPC"},
      {24, "cisco SVIP"},
      {25, "cisco 7200"},
      {36, "NEC V800"},
      {37, "Fujitsu FR20"},
      {38, "TRW RH-32"},
      {39, "Motorola RCE"},
      {40, "ARM"},
      {41, "Digital Alpha"},
      {42, "SuperH"},
      {43, "SPARCv9"},
      {44, "Siemens TriCore embedded processor"},
      {45, "Argonaut RISC Core"},
      {46, "Hitachi H8/300"},
      {47, "Hitachi H8/300H"},
      {48, "Hitachi H8S"},
      {49, "Hitachi H8/500"},
      {50, "IA-64"},
      {51, "Stanford MIPS-X"},
      {52, "Motorola ColdFire"},
      {53, "Motorola M68HC12"},
      {54, "Fujitsu MMA Multimedia Accelerator"},
      {55, "Siemens PCP"},
      {56, "Sony nCPU embedded RISC processor"},
      {57, "Denso NDR1 microprocessor"},
      {58, "Motorola StarCore"},
      {59, "Toyota ME16"},
      {60, "STMicroelectronics ST100"},
      {61, "Advanced Logic TinyJ embedded processor"},
      {62, "AMD X86-64"},
      {63, "Sony DSP processor"},
      {64, "PDP-10"},
      {65, "PDP-11"},
      {66, "Siemens FX66"},
      {67, "STMicroelectronics ST9+"},
      {68, "STMicroelectronics ST7"},
      {69, "Motorola MC68HC16"},
      {70, "Motorola MC68HC11"},
      {71, "Motorola MC68HC08"},
      {72, "Motorola MC68HC05"},
      {73, "Silicon Graphics SVx"},
      {74, "STMicroelectonrics ST19"},
      {75, "Digital VAX"},
      {76, "Axis Communications 32-bit CPU"},
      {77, "Infineon Technologies 32-bit CPU"},
      {78, "Element 14 64-bit DSP"},
      {79, "LSI Logic 16-bit DSP"},
      {80, "MMIX"},
      {81, "Harvard machine-independent"},
      {82, "SiTera Prism"},
      {83, "Atmel AVR 8-bit"},
      {84, "Fujitsu FR30"},
      {85, "Mitsubishi D10V"},
      {86, "Mitsubishi D30V"},
      {87, "NEC v850"},
      {88, "Renesas M32R"},
      {89, "Matsushita MN10300"},
      {90, "Matsushita MN10200"},
      {91, "picoJava"},
      {92, "OpenRISC"},
      {93, "Synopsys ARCompact ARC700 cores"},
      {94, "Tensilica Xtensa"},
      {95, "Alphamosaic VideoCore"},
      {96, "Thompson Multimedia"},
      {97, "NatSemi 32k"},
      {98, "Tenor Network TPC"},
      {99, "Trebia SNP 1000"},
      {100, "STMicroelectronics ST200"},
      {101, "Ubicom IP2022"},
      {102, "MAX Processor"},
      {103, "NatSemi CompactRISC"},
      {104, "Fujitsu F2MC16"},
      {105, "TI msp430"},
      {106, "Analog Devices Blackfin"},
      {107, "S1C33 Family of Seiko Epson"},
      {108, "Sharp embedded"},
      {109, "Arca RISC"},
      {110, "PKU-Unity Ltd."},
      {111, "eXcess: 16/32/64-bit"},
      {112, "Icera Deep Execution Processor"},
      {113, "Altera Nios II"},
      {114, "NatSemi CRX"},
      {115, "Motorola XGATE"},
      {116, "Infineon C16x/XC16x"},
      {117, "Renesas M16C series"},
      {118, "Microchip dsPIC30F"},
      {119, "Freescale RISC core"},
      {120, "Renesas M32C series"},
      {131, "Altium TSK3000 core"},
      {132, "Freescale RS08"},
      {134, "Cyan Technology eCOG2"},
      {135, "Sunplus S+core7 RISC"},
      {136, "New Japan Radio (NJR) 24-bit DSP"},
      {137, "Broadcom VideoCore III processor"},
      {138, "LatticeMico32"},
      {139, "Seiko Epson C17 family"},
      {140, "TMS320C6000"},
      {141, "TMS320C2000"},
      {142, "TMS320C55x"},
      {144, "TI Programmable Realtime Unit"},
      {160, "STMicroelectronics 64bit VLIW DSP"},
      {161, "Cypress M8C"},
      {162, "Renesas R32C series"},
      {163, "NXP TriMedia family"},
      {164, "Qualcomm DSP6"},
      {165, "Intel 8051 and variants"},
      {166, "STMicroelectronics STxP7x family"},
      {167, "Andes embedded RISC"},
      {168, "Cyan eCOG1X family"},
      {169, "Dallas MAXQ30"},
      {170, "New Japan Radio (NJR) 16-bit DSP"},
      {171, "M2000 Reconfigurable RISC"},
      {172, "Cray NV2 vector architecture"},
      {173, "Renesas RX family"},
      {174, "META"},
      {175, "MCST Elbrus e2k"},
      {176, "Cyan Technology eCOG16 family"},
      {177, "NatSemi CompactRISC"},
      {178, "Freescale Extended Time Processing Unit"},
      {179, "Infineon SLE9X"},
      {180, "Intel L1OM"},
      {181, "Intel K1OM"},
      {183, "ARM 64-bit"},
      {185, "Atmel 32-bit family"},
      {186, "STMicroeletronics STM8 8-bit"},
      {187, "Tilera TILE64"},
      {188, "Tilera TILEPro"},
      {189, "Xilinx MicroBlaze 32-bit RISC"},
      {190, "NVIDIA CUDA architecture"},
      {191, "Tilera TILE-Gx"},
      {195, "Synopsys ARCv2/HS3x/HS4x cores"},
      {197, "Renesas RL78 family"},
      {199, "Renesas 78K0R"},
      {200, "Freescale 56800EX"},
      {201, "Beyond BA1"},
      {202, "Beyond BA2"},
      {203, "XMOS xCORE"},
      {204, "Microchip 8-bit PIC(r)"},
      {210, "KM211 KM32"},
      {211, "KM211 KMX32"},
      {212, "KM211 KMX16"},
      {213, "KM211 KMX8"},
      {214, "KM211 KVARC"},
      {215, "Paneve CDP"},
      {216, "Cognitive Smart Memory"},
      {217, "iCelero CoolEngine"},
      {218, "Nanoradio Optimized RISC"},
      {219, "CSR Kalimba architecture family"},
      {220, "Zilog Z80"},
      {221, "Controls and Data Services VISIUMcore processor"},
      {222, "FTDI Chip FT32 high performance 32-bit RISC architecture"},
      {223, "Moxie processor family"},
      {224, "AMD GPU architecture"},
      {243, "RISC-V"},
      {244, "Lanai 32-bit processor"},
      {245, "CEVA Processor Architecture Family"},
      {246, "CEVA X2 Processor Family"},
      {247, "Berkeley Packet Filter"},
      {248, "Graphcore Intelligent Processing Unit"},
      {249, "Imagination Technologies"},
      {250, "Netronome Flow Processor"},
      {251, "NEC Vector Engine"},
      {252, "C-SKY processor family"},
      {253, "Synopsys ARCv3 64-bit ISA/HS6x cores"},
      {254, "MOS Technology MCS 6502 processor"},
      {255, "Synopsys ARCv3 32-bit"},
      {256, "Kalray VLIW core of the MPPA family"},
      {257, "WDC 65C816"},
      {258, "LoongArch"},
      {259, "ChipON KungFu32"},
  };
  return t;
}

// Unlike the machine table, this one decides acceptance: ELFParser turns down a header whose
// OS/ABI byte has no entry here, so adding or removing a row changes which files are found and not
// just how they are described.
const std::map<uint32_t, const char*>& kElfOsAbi() {
  static const std::map<uint32_t, const char*> t = {
      {0, "System-V (Unix)"},
      {1, "HP-UX"},
      {2, "NetBSD"},
      {3, "Linux"},
      {4, "GNU Hurd"},
      {5, "86Open"},
      {6, "Solaris"},
      {7, "AIX"},
      {8, "IRIX"},
      {9, "FreeBSD"},
      {10, "Tru64"},
      {11, "Novell Modesto"},
      {12, "OpenBSD"},
      {13, "OpenVMS"},
      {14, "NonStop Kernel"},
      {15, "AROS"},
      {16, "FenixOS"},
      {17, "Nuxi CloudABI"},
      {18, "OpenVOS"},
      {97, "ARM ABI"},
      {102, "Cell LV2"},
      {202, "Cafe OS"},
      {255, "embedded"},
  };
  return t;
}

// PEParser accepts only the machine codes listed here. Code 0 is listed, so a header with machine
// type 0 passes and is described as "Unknown", while an unlisted code fails.
const std::map<uint32_t, const char*>& kPeMachine() {
  static const std::map<uint32_t, const char*> t = {
      {0, "Unknown"},
      {0x184, "Alpha32"},
      {0x284, "Alpha64"},
      {0x1D3, "Matsushita AM33"},
      {0x8664, "Intel x86-64"},
      {0x1C0, "ARM"},
      {0xAA64, "ARM-64"},
      {0x1C4, "ARM Thumb2"},
      {0xEBC, "EFI"},
      {0x14C, "Intel x86"},
      {0x200, "Intel Itanium"},
      {0x6232, "LoongArch 32-bit"},
      {0x6264, "LoongArch 64-bit"},
      {0x9041, "Mitsubishi M32R"},
      {0x266, "MIPS16"},
      {0x366, "MIPS with FPU"},
      {0x466, "MIPS16 with FPU"},
      {0x1F0, "PowerPC"},
      {0x1F1, "PowerPC with FPU"},
      {0x5032, "RISC-V 32-bit"},
      {0x5064, "RISC-V 64-bit"},
      {0x5128, "RISC-V 128-bit"},
      {0x1A2, "Hitachi SH3"},
      {0x1A3, "Hitachi SH3 DSP"},
      {0x1A6, "Hitachi SH4"},
      {0x1A8, "Hitachi SH5"},
      {0x1C2, "Thumb"},
      {0x169, "MIPS WCEv2"},
  };
  return t;
}

// Views the text's bytes without copying, so the characters must outlive the view; the callers
// here pass string literals or constants. The closing NUL of a literal is not part of the view.
ByteView Lit(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Compared byte for byte, so a declaration written with single quotes or with spaces around the
// equals sign does not count as one.
constexpr std::string_view kSvgNamespace = "xmlns=\"http://www.w3.org/2000/svg\"";

// Bytes taken by a GIF colour table, for the global one in GIFParser and the local ones in the
// block walk. Bit 7 says whether a table is present and the low three bits give its size as a
// power of two: 0x82 gives 2^3 = 8 entries of 3 bytes, 24 in all, 0xF7 gives 256 entries, 768
// bytes, and 0x02 gives 0.
int64_t ColorTable(uint8_t flags) { return (flags & 0x80) ? 3 * (int64_t(1) << ((flags & 7) + 1)) : 0; }

// The block walk from `base` to the trailer, as one chain over states 2p (a
// block starts at p) and 2p + 1 (a sub-block length byte at p), so candidates
// whose walks meet share the rest through the scan's memo: a file of GIF
// headers nested in one another's sub-blocks stays linear. A stopped walk's
// error is read off the state it stopped at.
Result<int64_t> getGIFDataSize(ByteView d, int64_t base) {
  const int64_t n = Len(d);
  ChainOutcome w = WalkChain(d, WalkKind::Gif, 2 * base, [&](int64_t e) -> Step {
    // The shift drops the flag bit and leaves the position for both kinds of state: 52 is a block
    // at 26, and 53 is a sub-block length at 26.
    const int64_t p = e >> 1;
    // A step may point past the data, since a sub-block's length is not compared with what is
    // left. This test catches it before the next byte is read.
    if (p >= n) return {StepKind::Stop, 0};
    const uint8_t v = U8(d, p);
    // A length byte v is followed by v data bytes, then by the next length byte. At p = 20, v = 5
    // leads to state 2 * 26 + 1 = 53, another sub-block, while v = 0 closes the run and leads to
    // state 42, a block at 21.
    if (e & 1) return {StepKind::Next, v == 0 ? 2 * (p + 1) : 2 * (p + v + 1) + 1};
    // The trailer byte belongs to the image, so the end is one past it. It is stored doubled like
    // the other states, and the caller of the walk halves it.
    if (v == 0x3B) return {StepKind::End, 2 * (p + 1)};
    if (v == 0x21) {
      if (n - p < 3) return {StepKind::Stop, 0};
      const uint8_t type = U8(d, p + 1);
      // Application (0xFF) and plain text (0x01) extensions carry a fixed header whose length is
      // the third byte, so an 11-byte header puts the first sub-block length at p + 14. For other
      // types the third byte is itself taken as the first sub-block length, at p + 2.
      const int64_t at = (type == 0xFF || type == 0x01) ? int64_t(U8(d, p + 2)) + 3 : 2;
      // Exactly at bytes left is let through. The next state then sits at the end of the data and
      // stops there as an unterminated sub-block run.
      if (n - p < at) return {StepKind::Stop, 0};
      return {StepKind::Next, 2 * (p + at) + 1};
    }
    if (v == 0x2C) {
      if (n - p < 10) return {StepKind::Stop, 0};
      // The descriptor takes 10 bytes with its flags in the last one, then comes the optional
      // local colour table, then one byte of LZW code size. With flags 0x81 the table is 12 bytes,
      // s is 22 and the sub-blocks begin at p + 23.
      const int64_t s = 10 + ColorTable(U8(d, p + 9));
      if (n - p < s + 1) return {StepKind::Stop, 0};
      return {StepKind::Next, 2 * (p + s + 1) + 1};
    }
    return {StepKind::Stop, 0};
  });
  // The result is counted from base, not from the start of the image; GIFParser adds the header
  // and the global table back on.
  if (w.ended) return (w.end >> 1) - base;
  const int64_t p = w.end >> 1;
  // The low bit has to be tested before the position. Both kinds of state can stop at the end of
  // the data, and only this bit tells an open sub-block run from a missing trailer.
  if (w.end & 1) return Fail("GIF sub-blocks: terminator not found");
  if (p >= n) return Fail("failed to find GIF terminator block");
  const uint8_t v = U8(d, p);
  // The length test repeats the one in the walk to tell its two stops for this block type apart,
  // so the two places must change together. The same holds for the image descriptor below.
  if (v == 0x21) return Fail(n - p < 3 ? "GIF extension: not enough data" : "GIF extension: sub-blocks offset exceeds data");
  if (v == 0x2C)
    return Fail(n - p < 10 ? "GIF image descriptor: not enough data" : "GIF image descriptor: not enough data for sub-blocks");
  // The offset in the message is relative to base, the first block after the header and the global
  // colour table.
  return FailFmt("unknown GIF block type 0x{:02X} at offset {}", v, p - base);
}

// Markers that stand alone, with no length field after them. The start marker 0xD8 has to be among
// them: in FF D8 FF E0 the walk would otherwise take FF E0 as a length of 65504 and jump far past
// the next segment.
bool JpegNoLength(uint8_t m) { return m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD9); }

}  // namespace

// Steps over the 8-byte signature and follows the chunk lengths to IEND. Chunk contents are not
// looked at, so the size comes from the length fields alone.
Result<SignatureResult> PNGParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) <= 8) return Fail("PNG: not enough data for header");
  const int64_t n = Len(data);
  ChainOutcome w = WalkChain(data, WalkKind::Png, offset + 8, [&](int64_t p) -> Step {
    // A chunk's length and type must both be present before they are read. A file cut off before
    // IEND ends up here and fails.
    if (p + 8 > n) return {StepKind::Stop, 0};
    // Held in 64 bits so that adding a length near 2^32 to the position cannot wrap round.
    const int64_t length = Be32(data, p);
    // The type compared is the text IEND. A chunk takes 4 bytes of length, 4 of type, its data and
    // 4 of CRC, so an empty IEND at 100 ends the image at 112. Since each step moves on by at
    // least 12 bytes, the walk cannot loop.
    if (Be32(data, p + 4) == 0x49454E44) return {StepKind::End, p + 12 + length};
    return {StepKind::Next, p + 12 + length};
  });
  if (!w.ended) return Fail("PNG: failed to walk chunks to IEND");
  const int64_t size = w.end - offset;
  return Find(offset, size, ConfidenceHigh, fmt::format("PNG image, total size: {} bytes", size));
}

// Starts on the first marker itself and goes from marker to marker until the end marker 0xD9. A
// thumbnail inside an application segment is passed over with that segment's length, so its own
// end marker does not cut the image short.
Result<SignatureResult> JPEGParser(ByteView data, int64_t offset) {
  const int64_t n = Len(data);
  ChainOutcome w = WalkChain(data, WalkKind::Jpeg, offset, [&](int64_t j) -> Step {
    // The comparison with n comes first, since a segment length can lead past the data. Markers
    // must follow each other directly: a byte other than 0xFF where one is due stops the walk, and
    // the candidate fails.
    if (j >= n || U8(data, j) != 0xFF || j + 1 >= n) return {StepKind::Stop, 0};
    const uint8_t m = U8(data, j + 1);
    int64_t i = j + 2;
    if (!JpegNoLength(m)) {
      if (j + 4 > n) return {StepKind::Stop, 0};
      // The length counts its own two bytes but not the marker's two. A segment at 2 with length
      // 16 therefore ends at 2 + 2 + 16 = 20.
      i = j + 2 + Be16(data, j + 2);
    }
    if (m == 0xDA) {
      // The compressed data after a start-of-scan header has no length, so its end must be
      // searched for. FF 00 is an escaped data byte and FF D0 to FF D7 are restart markers inside
      // the data; an 0xFF followed by another value ends the scan. If none turns up, i stops too
      // close to the end for a marker, and the next step gives up.
      while (i + 2 <= n) {
        if (U8(data, i) == 0xFF) {
          const uint8_t nx = U8(data, i + 1);
          if (nx != 0x00 && !(nx >= 0xD0 && nx <= 0xD7)) break;
        }
        ++i;
      }
    }
    // The end marker has no length field, so i is two past its start and the marker is counted in
    // the image.
    if (m == 0xD9) return {StepKind::End, i};
    return {StepKind::Next, i};
  });
  if (!w.ended) return Fail("JPEG: failed to find EOI marker");
  const int64_t size = w.end - offset;
  return Find(offset, size, ConfidenceMedium, fmt::format("JPEG image, total size: {} bytes", size));
}

// Trusts the size field only after the header fields agree with each other and with the data left;
// the pixels are not read.
Result<SignatureResult> BMPParser(ByteView data, int64_t offset) {
  const int64_t n = Rest(data, offset);
  if (n < 14) return Fail("BMP: not enough data for header");
  const int64_t size = Le32(data, offset + 2), bits = Le32(data, offset + 10);
  // The stored size must fit in what is left, so a truncated bitmap is rejected rather than
  // reported at a shorter length.
  if (size > n) return FailFmt("BMP: reported size {} exceeds available data {}", size, n);
  if (size == 0) return Fail("BMP: file size is 0");
  if (bits == 0) return Fail("BMP: bitmap bits offset is 0");
  if (bits > n) return Fail("BMP: bitmap bits offset exceeds available data");
  // The 14-byte file header is followed by the 4-byte length of the DIB header, which the first
  // check did not cover.
  if (n < 18) return Fail("BMP: not enough data for DIB header size");
  const int64_t dib = Le32(data, offset + 14);
  // These are the lengths of the OS/2 core header, the Windows info header and its version 4 and 5
  // forms. Other lengths fail.
  if (dib != 12 && dib != 40 && dib != 108 && dib != 124) return FailFmt("BMP: invalid DIB header size {}", dib);
  // Pixels cannot start before both headers end: with a 40-byte DIB header the smallest valid
  // offset is 54. An offset of 0 would fail here too; the earlier test gives it a clearer message.
  if (bits < dib + 14) return Fail("BMP: bitmap bits offset points into header");
  SignatureResult r = Find(offset, size, ConfidenceMedium, fmt::format("BMP image, total size: {}", size));
  r.Name = "bmp";
  return r;
}

// The 13 bytes are the 6-byte signature and version and the 7-byte screen descriptor, whose flags
// at byte 10 size the global colour table. With flags 0xF7 the block walk starts at offset + 781.
Result<SignatureResult> GIFParser(ByteView data, int64_t offset) {
  const int64_t n = Rest(data, offset);
  if (n < 13) return Fail("GIF: not enough data for header");
  const int64_t table = ColorTable(U8(data, offset + 10));
  if (13 + table > n) return Fail("GIF: not enough data for header + color table");
  auto walked = getGIFDataSize(data, offset + 13 + table);
  if (!walked) return Fail("GIF: " + walked.error().Text());
  const int64_t size = 13 + table + *walked;
  return Find(offset, size, ConfidenceHigh,
              fmt::format("GIF image, {}x{} pixels, total size: {} bytes", Le16(data, offset + 6),
                          Le16(data, offset + 8), size));
}

// Follows opening and closing svg tags from the root, adding and subtracting depth, until the root
// is closed. Nested svg elements without a declaration are part of the image; a second namespace
// declaration before the root closes makes the parse fail.
Result<SignatureResult> SVGParser(ByteView data, int64_t offset) {
  const int64_t len = Len(data);
  const int64_t gt = NextOccurrence(data, offset, Lit(">"), 0x5647);
  // The limit applies to the root tag alone, which must close within 64 KiB; the body may be
  // longer.
  if (gt < 0 || gt - offset >= 65536) return Fail("SVG: root tag not terminated");
  // The first declaration at or after p, or -1: a tag [p, q] holds one when it starts before q - 33.
  auto holdsNs = [&](int64_t p, int64_t q) {
    const int64_t ns = NextOccurrence(data, p, Lit(kSvgNamespace), 0x5648);
    // The whole 34-byte declaration must lie inside the tag, and its last byte may fall on q at
    // the latest. A declaration belonging to a later tag is found by the search but turned down
    // here.
    return ns >= 0 && ns + static_cast<int64_t>(kSvgNamespace.size()) <= q + 1;
  };
  if (!holdsNs(offset, gt)) return Fail("SVG: root tag missing SVG namespace");
  int64_t p = offset, depth = 0, declarations = 0;
  while (p < len) {
    const int64_t open = NextOccurrence(data, p, Lit("<svg "), 0x5649);
    const int64_t close = NextOccurrence(data, p, Lit("</svg>"), 0x564A);
    if (open < 0 && close < 0) break;
    // Takes the nearer of the two tags. A missing one is -1 and has to be sorted out first, or min
    // would choose it as the position.
    p = (open < 0) ? close : (close < 0 ? open : std::min(open, close));
    const int64_t end = NextOccurrence(data, p, Lit(">"), 0x5647);
    if (end < 0) break;
    const bool opening = p == open;
    const bool closing = p == close;
    // The count goes up inside the condition, so the first declaration passes and the second
    // leaves the loop for the failure below.
    if (holdsNs(p, end) && ++declarations > 1) break;
    depth += int64_t(opening) - int64_t(closing);
    // With the root counted first, depth is back at zero only on its closing tag. The 6 is the
    // length of that tag: a closing tag 200 bytes after the root's start gives a size of 206.
    if (declarations == 1 && depth == 0) {
      const int64_t size = p - offset + 6;
      return Find(offset, size, ConfidenceMedium, fmt::format("SVG image, total size: {} bytes", size));
    }
    // One byte is enough to keep the next search from finding the same tag again.
    p += 1;
  }
  return Fail("SVG: failed to find matching closing tag");
}

Result<SignatureResult> RIFFParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 12) return Fail("RIFF: not enough data for header");
  if (Be32(data, offset) != 0x52494646) return Fail("RIFF: invalid magic");
  std::string type;
  for (int i = 8; i < 12; ++i) {
    const uint8_t c = U8(data, offset + i);
    // The four type bytes are quoted in the description, so anything outside space to tilde is
    // refused. Padding spaces are then trimmed, and "AVI " is shown as "AVI".
    if (c < 0x20 || c > 0x7E) return Fail("RIFF: non-printable chunk type");
    type.push_back(static_cast<char>(c));
  }
  while (!type.empty() && type.back() == ' ') type.pop_back();
  while (!type.empty() && type.front() == ' ') type.erase(type.begin());
  // The stored length leaves out the 8 bytes of magic and length, so 36 stands for a 44-byte file.
  // Widening before the addition keeps a length near 2^32 from wrapping to a small size.
  const int64_t size = int64_t(Le32(data, offset + 4)) + 8;
  return Find(offset, size, ConfidenceMedium,
              fmt::format("RIFF image, encoding type: {}, total size: {} bytes", type, size));
}

// Accepts a one-digit minor version followed, after line breaks only, by a comment sign within
// bytes 8 to 15. The size is reported as 0 because the header does not say where the document
// ends.
Result<SignatureResult> PDFParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 16) return Fail("PDF: not enough data for header");
  const uint8_t minor = U8(data, offset + 7);
  if (minor < '0' || minor > '9') return Fail("PDF: invalid minor version number");
  bool ok = false;
  for (int i = 8; i < 16; ++i) {
    const uint8_t c = U8(data, offset + i);
    if (c == '\r' || c == '\n') continue;
    // The first byte that is not a line break decides. In "%PDF-1.7" followed by CR, LF and "%",
    // bytes 8 and 9 are skipped and byte 10 passes. If all eight are line breaks, ok stays false
    // and the header is refused.
    ok = c == '%';
    break;
  }
  if (!ok) return Fail("PDF: invalid header format");
  return Find(offset, 0, ConfidenceLow, fmt::format("PDF document, version 1.{}", minor - '0'));
}

// Needs 24 bytes: the 16 of e_ident, then type, machine and version. No size is derived from the
// headers, so 0 is reported.
Result<SignatureResult> ELFParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 24) return Fail("ELF: not enough data");
  const uint8_t cls = U8(data, offset + 4), enc = U8(data, offset + 5), ver = U8(data, offset + 6);
  const uint8_t osabi = U8(data, offset + 7);
  // Starts at byte 9 because byte 8 holds the ABI version, which may be non-zero in a valid file.
  for (int i = 9; i < 16; ++i)
    if (U8(data, offset + i) != 0) return Fail("ELF: non-zero padding in e_ident");
  if (ver != 1) return FailFmt("ELF: unexpected e_ident version {}", ver);
  if (cls != 1 && cls != 2) return FailFmt("ELF: unknown class {}", cls);
  if (enc != 1 && enc != 2) return FailFmt("ELF: unknown endianness {}", enc);
  auto os = kElfOsAbi().find(osabi);
  if (os == kElfOsAbi().end()) return FailFmt("ELF: unknown OS/ABI {}", osabi);
  // The byte order must be known, and enc already checked, before the multi-byte fields that
  // follow can be read.
  const bool big = enc == 2;
  const uint16_t type = Rd16(data, offset + 16, big), machine = Rd16(data, offset + 18, big);
  const uint32_t version = Rd32(data, offset + 20, big);
  if (version != 1) return FailFmt("ELF: unexpected info version {}", version);
  static constexpr const char* kTypes[] = {"no file type", "relocatable", "executable", "shared object", "core file"};
  // Also guards the index into kTypes, which has five entries. Types in the ranges reserved for
  // systems and processors lie above 4 and are refused.
  if (type > 4) return FailFmt("ELF: unknown type {}", type);
  auto mach = kElfMachine().find(machine);
  SignatureResult r = Find(offset, 0, ConfidenceMedium,
                           fmt::format("ELF binary, {}-bit {}, {} for {}, {} endian", cls == 1 ? 32 : 64, kTypes[type],
                                       mach == kElfMachine().end() ? "Unknown" : mach->second, os->second,
                                       big ? "big" : "little"));
  r.Name = "elf";
  return r;
}

Result<SignatureResult> PEParser(ByteView data, int64_t offset) {
  const int64_t n = Rest(data, offset);
  if (n < 64) return Fail("PE: not enough data for DOS header");
  // e_res_1..4 are words 14..17; e_res_5..14 are words 20..29.
  for (int k = 1; k <= 14; ++k) {
    // Turns the field number into a word of the DOS header: k = 4 gives word 17, k = 5 gives word
    // 20 and k = 14 gives word 29, at byte 58. Words 18 and 19, the OEM fields, are passed over
    // since they may be set.
    const int word = k <= 4 ? 13 + k : 15 + k;
    if (Le16(data, offset + 2 * word) != 0) return FailFmt("PE: reserved field e_res_{} is non-zero", k);
  }
  const int64_t lfanew = Le32(data, offset + 60);
  // The 24 bytes are the 4-byte signature and the 20-byte COFF header. The sum is done in 64 bits,
  // so a huge e_lfanew cannot wrap and slip through.
  if (lfanew + 24 > n) return Fail("PE: e_lfanew points beyond available data");
  const uint32_t magic = Le32(data, offset + lfanew);
  // Read as a little-endian word, the value covers "PE" and the two zero bytes after it.
  if (magic != 0x4550) return FailFmt("PE: invalid PE magic 0x{:08X}", magic);
  const uint16_t machine = Le16(data, offset + lfanew + 4);
  auto it = kPeMachine().find(machine);
  if (it == kPeMachine().end()) return FailFmt("PE: unknown machine type 0x{:X}", machine);
  return Find(offset, 0, ConfidenceMedium, fmt::format("Windows PE binary, machine type: {}", it->second));
}

}  // namespace tq::keelmaw::scrydle::validators
