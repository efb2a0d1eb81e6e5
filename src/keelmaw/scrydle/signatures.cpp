// The built-in signature table: one row per format, in the order the scan
// tries them. A new format is one validator file entry and one row here.
#include <string_view>

#include "keelmaw/scrydle/scrydle.hpp"
#include "keelmaw/scrydle/validators/common.hpp"

namespace tq::keelmaw::scrydle {

namespace {
using namespace validators;

// Builds the table that ties a format's magic bytes to its validator, its description and, for
// many formats, an external tool that unpacks it. AllSignatures appends the rows one by one. H and
// T turn numbers and text into byte patterns, Ext and its shortcuts describe a command, and Row
// joins the parts. Anchored and Always then set fields on a finished row; they touch different
// fields, so they can be nested in either order. The caller gets a freshly built vector on each
// call.
Bytes H(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}
// The length comes from the string_view, so a plain literal stops at its first zero byte. A
// pattern that contains a zero has to be passed with an explicit length, as the tar row does.
Bytes T(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Arguments are stored exactly as given; "%e" is kept as a literal placeholder and is not expanded
// here. Callers that leave out `codes` get an ExitCodes list that holds just 0.
Extractor Ext(std::string cmd, std::string ext, std::vector<std::string> args, std::vector<int> codes = {0}) {
  Extractor e;
  e.Type = 2;
  e.Command = std::move(cmd);
  e.Extension = std::move(ext);
  e.Arguments = std::move(args);
  e.ExitCodes = std::move(codes);
  return e;
}
// Puts 2 beside 0 in ExitCodes, unlike the other extractors in this table, which keep the default.
// The extension matters for a few rows only, so it falls back to "bin".
Extractor SevenZip(std::string ext = "bin") { return Ext("7z", std::move(ext), {"x", "-y", "%e"}, {0, 2}); }
Extractor Tsk() { return Ext("tsk_recover", "img", {"-a", "-e", "%e", "tsk-root"}); }
// Runs no decoder: the carved data is copied unchanged under the name in `out`. That suits files
// that are usable as they are, and encrypted images that this table has no tool for.
Extractor Copy(std::string ext, std::string out) { return Ext("cp", std::move(ext), {"%e", std::move(out)}); }

// The patterns in `magic` are alternatives for one format, all handed to the same parser. Without
// an `ext` argument the row's Extractor stays empty. Short, MagicOffset and AlwaysDisplay are left
// at the defaults of Signature until Anchored or Always changes them.
Signature Row(std::string name, std::vector<Bytes> magic, std::string description, SignatureParser parser,
              std::optional<Extractor> ext = std::nullopt) {
  Signature s;
  s.Name = std::move(name);
  s.Magic = std::move(magic);
  s.Description = std::move(description);
  s.Parser = std::move(parser);
  s.Extractor = std::move(ext);
  return s;
}
// Marks a row as Short and records the magic's offset. The default 0 fits a magic that opens the
// file; the two boot sector rows pass 510, since 55 AA fills the last two bytes of a 512-byte
// sector.
Signature Anchored(Signature s, int64_t at = 0) {
  s.Short = true;
  s.MagicOffset = at;
  return s;
}
Signature Always(Signature s) {
  s.AlwaysDisplay = true;
  return s;
}

// An LZMA header has no magic text, so the patterns are made from its first five bytes: one
// properties byte and a 32-bit little-endian dictionary size. Four properties values times twelve
// sizes give 48 patterns. A stream with any other pair is not matched, for example one whose
// dictionary size is not a power of two.
std::vector<Bytes> LzmaMagic() {
  std::vector<Bytes> out;
  for (int props : {0x5D, 0x6E, 0x6D, 0x6C})
    for (int shift : {28, 29, 24, 25, 26, 23, 22, 21, 20, 19, 17, 16}) {
      // Sizes run from 1 << 16 (64 KiB) to 1 << 29 (512 MiB). As no shift is below 16, the two low
      // bytes of `d` are zero in each pattern.
      uint32_t d = 1u << shift;
      // The low byte goes first. With props 0x5D and shift 23, d is 0x00800000 and the pattern
      // becomes 5D 00 00 80 00.
      out.push_back(H({props, int(d & 0xFF), int((d >> 8) & 0xFF), int((d >> 16) & 0xFF), int(d >> 24)}));
    }
  return out;
}

// The closing dashes belong to the pattern, so a label matches only as a whole: "PUBLIC KEY" does
// not match a line that says "RSA PUBLIC KEY". Each variant therefore has to be listed by the
// caller.
std::vector<Bytes> PemMagic(std::initializer_list<const char*> labels) {
  std::vector<Bytes> out;
  for (const char* l : labels) out.push_back(T(std::string("-----BEGIN ") + l + "-----"));
  return out;
}

}  // namespace

std::vector<Signature> AllSignatures() {
  std::vector<Signature> t;
  // Equals the number of rows pushed below, so the vector is allocated once. A row added without
  // raising it still works, at the price of one reallocation.
  t.reserve(111);
  // Archives.
  t.push_back(Row("gzip", {H({0x1F, 0x8B, 0x08})}, "gzip compressed data", gzipParser,
                  Ext("gzip", "gz", {"-d", "-k", "-f", "%e"})));
  // Covers the 8-byte ar file header and the 16-byte, space-padded name of the first member. The
  // trailing spaces count; debParser measures its fixed offsets from the start of this text.
  t.push_back(Row("deb", {T("!<arch>\ndebian-binary   ")}, "Debian package file", debParser));
  t.push_back(Row("7zip", {H({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C})}, "7-zip archive data", sevenzipParser,
                  SevenZip()));
  t.push_back(Row("xz", {H({0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00})}, "XZ compressed data", XZParser, SevenZip("xz")));
  // Both texts contain a zero byte, hence the explicit lengths 6 and 8. They sit 257 bytes into a
  // tar header, so tarballParser steps back by that much to find the archive's start.
  t.push_back(Row("tarball", {T(std::string_view("ustar\0", 6)), T(std::string_view("ustar  \0", 8))},
                  "POSIX tar archive", tarballParser, Ext("tar", "tar", {"xf", "%e"})));
  t.push_back(Row("zip", {H({0x50, 0x4B, 0x03, 0x04})}, "ZIP archive", zipParser, SevenZip()));
  // The two ASCII variants share one header layout and differ in the last digit of the magic;
  // cpioParser accepts either one on each entry.
  t.push_back(Row("cpio", {T("070701"), T("070702")}, "CPIO ASCII archive", cpioParser, SevenZip()));
  // This is the start of the primary volume descriptor, which follows 32768 bytes of system area.
  // The match is thus not the start of the image, and iso9660Parser subtracts the difference.
  t.push_back(Row("iso9660", {H({0x01, 0x43, 0x44, 0x30, 0x30, 0x31, 0x01, 0x00})}, "ISO9660 primary volume",
                  iso9660Parser, SevenZip()));
  // Stops before the seventh byte, which tells the two supported archive versions apart. One
  // pattern therefore finds both, and rarParser reads that byte to choose.
  t.push_back(Row("rar", {H({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07})}, "RAR archive", rarParser,
                  Ext("unrar", "rar", {"x", "-y", "%e"})));
  // The four zeros are the reserved field after "MSCF". They make the pattern longer and so cut
  // down chance hits on the text alone.
  t.push_back(Row("cab", {H({0x4D, 0x53, 0x43, 0x46, 0, 0, 0, 0})}, "Microsoft Cabinet archive", cabParser,
                  Ext("cabextract", "cab", {"%e"})));
  // Two bytes are weak evidence and the row is not anchored, so the range checks in arjParser do
  // most of the filtering.
  t.push_back(Row("arj", {H({0x60, 0xEA})}, "ARJ archive data", arjParser, SevenZip()));
  // Differs from the ZIP row in the first two bytes only. From offset 4 on, dahuaZipParser reads
  // the header exactly as for a ZIP.
  t.push_back(Row("dahua_zip", {H({0x44, 0x48, 0x03, 0x04})}, "Dahua ZIP archive", dahuaZipParser, SevenZip()));
  // Compressed streams.
  t.push_back(Row("lzma", LzmaMagic(), "LZMA compressed data", LZMAParser, SevenZip("xz")));
  {
    std::vector<Bytes> m;
    // Gives nine patterns, "BZh9" to "BZh1", each followed by the six bytes that open a compressed
    // block. An empty bzip2 stream has no block and is not matched.
    for (char level = '9'; level >= '1'; --level) m.push_back(T(std::string("BZh") + level + "1AY&SY"));
    t.push_back(Row("bzip2", std::move(m), "bzip2 compressed data", Bzip2Parser,
                    Ext("bzip2", "bz2", {"-d", "-k", "-f", "%e"})));
  }
  t.push_back(Row("zstd", {H({0x28, 0xB5, 0x2F, 0xFD})}, "ZSTD compressed data", ZSTDParser,
                  Ext("zstd", "zst", {"-d", "-f", "%e"})));
  // The output name is given explicitly as the last argument, so the result does not depend on the
  // extension of the input.
  t.push_back(Row("lz4", {H({0x04, 0x22, 0x4D, 0x18})}, "LZ4 compressed data", LZ4Parser,
                  Ext("lz4", "lz4", {"-d", "-f", "%e", "decompressed.bin"})));
  t.push_back(Row("lzop", {H({0x89, 0x4C, 0x5A, 0x4F, 0x00, 0x0D, 0x0A, 0x1A, 0x0A})}, "LZO compressed data",
                  LZOPParser, Ext("lzop", "lzo", {"-d", "-f", "%e"})));
  // A stream may open with any of these four block types, so each has its own pattern. The end
  // marker "bvx$" is left out because it closes a stream.
  t.push_back(Row("lzfse", {T("bvx-"), T("bvx1"), T("bvx2"), T("bvxn")}, "LZFSE compressed data", LZFSEParser,
                  Ext("lzfse", "lzfse", {"-decode", "-i", "%e", "-o", "decompressed.bin"})));
  // Each pair is a valid zlib header: read as a big-endian number it divides by 31, for example
  // 0x789C = 30876 = 31 * 996. Two bytes also occur often by chance, so the row is anchored to
  // offset 0.
  t.push_back(Anchored(Row("zlib", {H({0x78, 0x9C}), H({0x78, 0xDA}), H({0x78, 0x5E})}, "Zlib compressed file",
                           ZlibParser, SevenZip())));
  t.push_back(Anchored(Row("compressd", {H({0x1F, 0x9D, 0x90})}, "compress'd data", CompressdParser, SevenZip())));
  // File systems.
  t.push_back(Row("squashfs", {T("sqsh"), T("hsqs"), T("sqlz"), T("qshs"), T("tqsh"), T("hsqt"), T("shsq")},
                  "SquashFS file system", squashfs_parser,
                  Ext("unsquashfs", "sqsh", {"-f", "-d", "squashfs-root", "%e"})));
  // This text lies 16 bytes into the superblock, after four 32-bit fields, so a match is not the
  // first byte of the filesystem.
  t.push_back(Row("cramfs", {T("Compressed ROMFS")}, "CramFS filesystem", cramfs_parser, SevenZip()));
  // The first three patterns are big-endian and the last three little-endian. Each joins the node
  // magic 0x1985 with one node type, 0xE001, 0xE002 or 0x2003, so other node types do not match by
  // themselves.
  t.push_back(Row("jffs2",
                  {H({0x19, 0x85, 0xE0, 0x01}), H({0x19, 0x85, 0xE0, 0x02}), H({0x19, 0x85, 0x20, 0x03}),
                   H({0x85, 0x19, 0x01, 0xE0}), H({0x85, 0x19, 0x02, 0xE0}), H({0x85, 0x19, 0x03, 0x20})},
                  "JFFS2 filesystem", jffs2_parser, Ext("jefferson", "jffs2", {"-d", "jffs2-root", "%e"})));
  // Two object types, 3 and 1, each in little-endian and then big-endian form. The 32-bit type is
  // followed by the parent id 1 and two FF bytes; an image whose first object has another parent
  // is not matched.
  t.push_back(Row("yaffs",
                  {H({3, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF}), H({0, 0, 0, 3, 0, 0, 0, 1, 0xFF, 0xFF}),
                   H({1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF}), H({0, 0, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF})},
                  "YAFFSv2 filesystem", yaffs_parser, Ext("unyaffs", "yaffs", {"%e", "yaffs-root"})));
  t.push_back(Row("romfs", {T("-rom1fs-")}, "RomFS filesystem", romfs_parser, SevenZip("romfs")));
  {
    std::vector<Bytes> m;
    // The two magic bytes are too few alone, so the next superblock fields are added: state 1 or
    // 2, error behaviour 1 to 3, and minor revision 0, as little-endian 16-bit values. This makes
    // six patterns of eight bytes.
    for (int a : {1, 2})
      for (int b : {1, 2, 3}) m.push_back(H({0x53, 0xEF, a, 0, b, 0, 0, 0}));
    t.push_back(Row("ext", std::move(m), "EXT filesystem", ext_parser, Tsk()));
  }
  // Uses the same bytes and offset as the "mbr" row further down. A boot sector can match both, so
  // telling them apart is left to the two parsers, and this row comes first.
  t.push_back(Anchored(Row("fat", {H({0x55, 0xAA})}, "FAT file system", fat_parser, Tsk()), 510));
  // Takes in the jump instruction as well as the padded "NTFS" name, so a volume that starts with
  // a different jump is not matched.
  t.push_back(Row("ntfs", {H({0xEB, 0x52, 0x90, 0x4E, 0x54, 0x46, 0x53, 0x20, 0x20, 0x20, 0x20})}, "NTFS partition",
                  ntfs_parser, Tsk()));
  // The text sits 32 bytes into the container superblock, behind the object header, so the
  // container starts before the match.
  t.push_back(Row("apfs", {T("NXSB")}, "APple File System", apfs_parser, SevenZip()));
  t.push_back(Always(Row("btrfs", {T("_BHRfS_M")}, "BTRFS file system", btrfs_parser)));
  t.push_back(Row("logfs", {H({0x7A, 0x3A, 0x8E, 0x5C, 0xB9, 0xD5, 0xBF, 0x67})}, "LogFS file system", logfs_parser));
  t.push_back(Row("ubi", {H({0x55, 0x42, 0x49, 0x23, 0x01})}, "UBI image", ubi_parser,
                  Ext("ubireader_extract_images", "ubi", {"%e"})));
  t.push_back(Row("ubifs", {H({0x31, 0x18, 0x10, 0x06})}, "UBIFS image", ubifs_parser,
                  Ext("ubireader_extract_files", "ubifs", {"%e"})));
  // Images, documents and executables.
  t.push_back(Row("png", {H({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 0x49, 0x48, 0x44, 0x52})},
                  "PNG image", PNGParser, Copy("png", "image.png")));
  // The first pattern covers a whole JFIF segment header, including its length 0x0010. The other
  // two stop at the marker after FF D8, because the length that follows it varies.
  t.push_back(Row("jpeg",
                  {H({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00}), H({0xFF, 0xD8, 0xFF, 0xE1}),
                   H({0xFF, 0xD8, 0xFF, 0xDB})},
                  "JPEG image", JPEGParser, Copy("jpg", "image.jpg")));
  // Two letters that occur often in ordinary data, and the row is not anchored, so BMPParser has
  // to turn down the chance hits.
  t.push_back(Row("bmp", {T("BM")}, "BMP image (Bitmap)", BMPParser, Copy("bmp", "image.bmp")));
  t.push_back(Row("gif", {T("GIF87a"), T("GIF89a")}, "GIF image", GIFParser, Copy("gif", "image.gif")));
  // The space is part of the pattern. A tag written as "<svg>" or broken by a newline right after
  // the name is not found.
  t.push_back(Row("svg", {T("<svg ")}, "SVG image", SVGParser, Copy("svg", "image.svg")));
  t.push_back(Row("riff", {T("RIFF")}, "RIFF image", RIFFParser, Copy("riff", "media.riff")));
  // Ends after the major version and dot, so it covers 1.0 to 1.7 alike but not a file that
  // declares version 2.
  t.push_back(Row("pdf", {T("%PDF-1.")}, "PDF document", PDFParser));
  t.push_back(Row("elf", {H({0x7F, 0x45, 0x4C, 0x46})}, "ELF binary", ELFParser));
  // "MZ" alone would be too common, so two full 16-byte DOS header openings are listed: the usual
  // linker output and one that is zero after the letters. Other DOS headers do not match.
  t.push_back(Row("pe",
                  {H({0x4D, 0x5A, 0x90, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xFF, 0, 0}),
                   H({0x4D, 0x5A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
                  "Windows PE binary", PEParser));
  // Firmware headers and boot loaders.
  t.push_back(Row("uimage", {H({0x27, 0x05, 0x19, 0x56}), T("OKLI")}, "uImage firmware image", uimageParser,
                  SevenZip()));
  t.push_back(Row("packimg", {T("--PaCkImGs--")}, "PackImg firmware header", packimgParser));
  t.push_back(Always(Row("uboot", {T("U-Boot ")}, "U-Boot version string", ubootParser)));
  t.push_back(Row("trx", {T("HDR0")}, "TRX firmware image", trxParser, SevenZip()));
  // The pattern runs through the vendor text and its zero padding up to "ver. 1.0", so a header
  // with another version text is not matched.
  t.push_back(Row("tplink",
                  {H({0x01, 0, 0, 0, 0x54, 0x50, 0x2D, 0x4C, 0x49, 0x4E, 0x4B, 0x20, 0x54, 0x65, 0x63, 0x68, 0x6E, 0x6F,
                      0x6C, 0x6F, 0x67, 0x69, 0x65, 0x73, 0, 0, 0, 0, 0x76, 0x65, 0x72, 0x2E, 0x20, 0x31, 0x2E, 0x30})},
                  "TP-Link firmware header", tplinkParser));
  t.push_back(Row("tplink_rtos", {H({0x00, 0x14, 0x2F, 0xC0})}, "TP-Link RTOS firmware", tplinkRTOSParser));
  t.push_back(Row("dlob", {H({0x5E, 0xA3, 0xA4, 0x17})}, "DLOB firmware header", dlobParser));
  t.push_back(Row("arcadyan", {H({0x00, 0xD5, 0x08, 0x00})}, "Arcadyan obfuscated LZMA", arcadyanParser));
  t.push_back(Row("chk", {T("*#$^")}, "CHK firmware header", chkParser));
  // The first pattern begins with the same four bytes as the "dlob" row and adds two zeros, so
  // data that fits it fits both rows. The second is the same magic in the opposite byte order.
  t.push_back(Always(Row("seama", {H({0x5E, 0xA3, 0xA4, 0x17, 0, 0}), H({0x17, 0xA4, 0xA3, 0x5E, 0, 0})},
                         "SEAMA firmware header", seamaParser)));
  t.push_back(Always(Row("cfe", {T("CFE1CFE1")}, "CFE bootloader", cfeParser)));
  // The match starts at the zeros, ahead of 42 48. Since those two bytes end the pattern, a longer
  // run of zeros still gives one match and not one per zero.
  t.push_back(Row("jboot_arm", {H({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42, 0x48})},
                  "JBOOT firmware header", jbootARMParser));
  t.push_back(Row("jboot_stag", {H({0x04, 0x04, 0x24, 0x2B}), H({0xFF, 0x04, 0x24, 0x2B})}, "JBOOT STAG header",
                  jbootSTAGParser));
  // The four patterns differ only in the third byte, which runs from 0 to 3.
  t.push_back(Row("jboot_sch2",
                  {H({0x24, 0x21, 0x00, 0x02}), H({0x24, 0x21, 0x01, 0x02}), H({0x24, 0x21, 0x02, 0x02}),
                   H({0x24, 0x21, 0x03, 0x02})},
                  "JBOOT SCH2 header", jbootSCH2Parser, SevenZip()));
  t.push_back(Row("binhdr", {T("U2ND")}, "BIN firmware header", binhdrParser));
  // Vendor containers and images.
  t.push_back(Row("autel", {H({0x45, 0x43, 0x43, 0x30, 0x31, 0x30, 0x31, 0x00})}, "Autel obfuscated firmware",
                  autelParser, SevenZip()));
  t.push_back(Row("android_sparse", {H({0x3A, 0xFF, 0x26, 0xED})}, "Android sparse image", androidSparseParser,
                  Ext("simg2img", "simg", {"%e", "output.img"})));
  t.push_back(Row("dtb", {H({0xD0, 0x0D, 0xFE, 0xED})}, "Device tree blob (DTB)", dtbParser,
                  Ext("dtc", "dtb", {"-I", "dtb", "-O", "dts", "-o", "device_tree.dts", "%e"})));
  t.push_back(Row("android_bootimg", {T("ANDROID!")}, "Android boot image", androidBootimgParser));
  t.push_back(Row("dlink_tlv", {H({0x64, 0x80, 0x19, 0x40})}, "D-Link TLV firmware", dlinkTLVParser,
                  Copy("bin", "encrypted_firmware.bin")));
  t.push_back(Row("dlke", {T("DLK6E8202001"), T("DLK6E6110002")}, "DLK encrypted firmware", dlkeParser,
                  Copy("bin", "encrypted_firmware.bin")));
  t.push_back(Row("shrs", {T("SHRS")}, "SHRS encrypted firmware", shrsParser, Copy("bin", "encrypted_firmware.bin")));
  t.push_back(Row("dkbs", {T("_dkbs_")}, "DKBS firmware header", dkbsParser, Copy("bin", "encrypted_firmware.bin")));
  t.push_back(Row("dms", {T("0><1")}, "DMS firmware image", dmsParser));
  // The patterns come from encfwMagic(), not from this table. A newly supported image is thus
  // added there, and this row picks it up without a change.
  t.push_back(Always(Anchored(Row("encfw", encfwMagic(), "Known encrypted firmware", encfwParser,
                                  Copy("bin", "encrypted_firmware.bin")))));
  // The spelling is the byte pattern itself; changing a letter of it would change what is matched.
  t.push_back(Anchored(Row("encrpted_img", {T("encrpted_img")}, "D-Link Encrpted Image", encrptedImgParser,
                           Copy("bin", "encrypted_firmware.bin"))));
  t.push_back(Row("wince", {H({0x42, 0x30, 0x30, 0x30, 0x46, 0x46, 0x0A})}, "Windows CE binary image", winceParser));
  t.push_back(Row("mh01", {T("MH01")}, "D-Link MH01 firmware image", mh01Parser));
  // Both letter orders are listed. With only two letters to go by, the row is anchored to offset
  // 0.
  t.push_back(Anchored(Row("csman", {T("SC"), T("CS")}, "CSman DAT file", csmanParser)));
  t.push_back(Row("dxbc", {T("DXBC")}, "DirectX shader bytecode", dxbcParser));
  t.push_back(Anchored(Row("matter_ota", {H({0x1E, 0xF1, 0xEE, 0x1B})}, "Matter OTA firmware", matterOTAParser)));
  t.push_back(Anchored(Row("rtk", {T("RTK0")}, "RTK firmware header", rtkParser)));
  t.push_back(Always(Anchored(Row("dpapi",
                                  {H({0x01, 0, 0, 0, 0xD0, 0x8C, 0x9D, 0xDF, 0x01, 0x15, 0xD1, 0x11, 0x8C, 0x7A, 0x00,
                                      0xC0, 0x4F, 0xC2, 0x97, 0xEB})},
                                  "DPAPI blob data", dpapiParser))));
  t.push_back(Always(Anchored(Row("qcow", {H({0x51, 0x46, 0x49, 0xFB})}, "QEMU QCOW Image", qcowParser))));
  // Key material and crypto constant tables.
  t.push_back(Row("aes_sbox",
                  {H({0x63, 0x7C, 0x77, 0x7B, 0xF2, 0x6B, 0x6F, 0xC5}), H({0x52, 0x09, 0x6A, 0xD5, 0x30, 0x36, 0xA5, 0x38})},
                  "AES S-Box", aesSBoxParser));
  // Each four-byte entry is built from one S-box value: the first is 63, doubled C6, tripled A5,
  // giving C6 63 63 A5. A table that stores its words in the opposite byte order is not matched.
  t.push_back(Row("aes_forward_table",
                  {H({0xC6, 0x63, 0x63, 0xA5, 0xF8, 0x7C, 0x7C, 0x84, 0xEE, 0x77, 0x77, 0x99, 0xF6, 0x7B, 0x7B, 0x8D})},
                  "AES Forward Table", aesForwardTableParser));
  t.push_back(Row("aes_reverse_table",
                  {H({0x51, 0xF4, 0xA7, 0x50, 0x7E, 0x41, 0x65, 0x53, 0x1A, 0x17, 0xA4, 0xC3, 0x3A, 0x27, 0x5E, 0x96})},
                  "AES Reverse Table", aesReverseTableParser));
  // The same ten constants, first as single bytes and then widened to four bytes each. They double
  // at each step, and after 80 the reduction by 0x11B gives 1B.
  t.push_back(Row("aes_rcon",
                  {H({0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36}),
                   H({1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x40, 0, 0, 0,
                      0x80, 0, 0, 0, 0x1B, 0, 0, 0, 0x36, 0, 0, 0})},
                  "AES RCON", aesRconParser));
  t.push_back(Row("aes_acceleration_table", aesAccelerationTableMagic(), "AES Acceleration Table",
                  aesAccelerationTableParser));
  t.push_back(Always(Row("rsa", rsaMagic(), "RSA encrypted session key", rsaParser)));
  // "Salted__" opens a file written by the openssl command with a salt. Decrypting needs the
  // password, so the data is just copied out.
  t.push_back(Always(Row("openssl", {T("Salted__")}, "OpenSSL encryption", opensslParser,
                         Copy("bin", "encrypted_firmware.bin"))));
  // Just two bytes, so the row is anchored. The tool writes to a fixed name given with -o.
  t.push_back(Anchored(Row("gpg_signed", {H({0xA3, 0x01})}, "GPG signed file", gpgSignedParser,
                           Ext("gpg", "gpg", {"--decrypt", "-o", "decrypted.bin", "%e"}))));
  // The three PEM rows share pemParser. They are kept apart so that each kind has its own label
  // list and output name, and so that only the two key rows are set to AlwaysDisplay.
  t.push_back(Row("pem_certificate", PemMagic({"CERTIFICATE"}), "PEM certificate", pemParser,
                  Copy("pem", "certificate.pem")));
  t.push_back(Always(Row("pem_public_key",
                         PemMagic({"PUBLIC KEY", "RSA PUBLIC KEY", "DSA PUBLIC KEY", "ECDSA PUBLIC KEY"}),
                         "PEM public key", pemParser, Copy("pem", "key.pem"))));
  t.push_back(Always(Row("pem_private_key",
                         PemMagic({"PRIVATE KEY", "EC PRIVATE KEY", "RSA PRIVATE KEY", "DSA PRIVATE KEY",
                                   "OPENSSH PRIVATE KEY", "ANY PRIVATE KEY", "ENCRYPTED PRIVATE KEY",
                                   "TSS2 PRIVATE KEY"}),
                         "PEM private key", pemParser, Copy("pem", "key.pem"))));
  t.push_back(Row("pkcs_der_hash", derHashMagic(), "PKCS DER hash", derHashParser));
  t.push_back(Row("luks", {H({0x4C, 0x55, 0x4B, 0x53, 0xBA, 0xBE})}, "LUKS header", luksParser));
  // Entry 0 of a CRC32 table is zero, so both patterns open with four zeros and rely on entries 1
  // to 3. The first holds 0x77073096 and its successors big-endian, the second little-endian.
  t.push_back(Row("crc32",
                  {H({0, 0, 0, 0, 0x77, 0x07, 0x30, 0x96, 0xEE, 0x0E, 0x61, 0x2C, 0x99, 0x09, 0x51, 0xBA}),
                   H({0, 0, 0, 0, 0x96, 0x30, 0x07, 0x77, 0x2C, 0x61, 0x0E, 0xEE, 0xBA, 0x51, 0x09, 0x99})},
                  "CRC32 polynomial table", crc32Parser));
  // The first four round constants, big-endian and then little-endian, because code for either
  // kind of processor may hold them.
  t.push_back(Row("sha256",
                  {H({0x42, 0x8A, 0x2F, 0x98, 0x71, 0x37, 0x44, 0x91, 0xB5, 0xC0, 0xFB, 0xCF, 0xE9, 0xB5, 0xDB, 0xA5}),
                   H({0x98, 0x2F, 0x8A, 0x42, 0x91, 0x44, 0x37, 0x71, 0xCF, 0xFB, 0xC0, 0xB5, 0xA5, 0xDB, 0xB5, 0xE9})},
                  "SHA256 hash constants", sha256Parser));
  // Again four constants in both byte orders; the first is 0xD76AA478.
  t.push_back(Row("md5",
                  {H({0xD7, 0x6A, 0xA4, 0x78, 0xE8, 0xC7, 0xB7, 0x56, 0x24, 0x20, 0x70, 0xDB, 0xC1, 0xBD, 0xCE, 0xEE}),
                   H({0x78, 0xA4, 0x6A, 0xD7, 0x56, 0xB7, 0xC7, 0xE8, 0xDB, 0x70, 0x20, 0x24, 0xEE, 0xCE, 0xBD, 0xC1})},
                  "MD5 hash constants", md5Parser));
  // Text banners, kernels and boot images.
  t.push_back(Row("copyright", {T("copyright"), T("Copyright"), T("COPYRIGHT")}, "Copyright text", copyrightParser));
  t.push_back(Always(Row("wind_kernel", {T("WIND version ")}, "VxWorks WIND kernel version", windKernelParser)));
  // The value 5, 7 or 9 stands at index 2 or at index 1, with zeros around it. Such sparse
  // patterns fit much unrelated data, so the real test falls to vxworksSymtabParser.
  t.push_back(Always(Row("vxworks_symtab",
                         {H({0, 0, 5, 0, 0, 0, 0, 0}), H({0, 0, 7, 0, 0, 0, 0, 0}), H({0, 0, 9, 0, 0, 0, 0, 0}),
                          H({0, 5, 0, 0, 0, 0, 0, 0}), H({0, 7, 0, 0, 0, 0, 0, 0}), H({0, 9, 0, 0, 0, 0, 0, 0})},
                         "VxWorks symbol table", vxworksSymtabParser)));
  // Two machine words, with or without a zero word between them, which is a no-op on MIPS. The
  // last two patterns hold the same words in the opposite byte order.
  t.push_back(Always(Row("ecos",
                         {H({0x00, 0x68, 0x1A, 0x40, 0, 0, 0, 0, 0x7F, 0x00, 0x5A, 0x33}),
                          H({0x00, 0x68, 0x1A, 0x40, 0x7F, 0x00, 0x5A, 0x33}),
                          H({0x40, 0x1A, 0x68, 0x00, 0, 0, 0, 0, 0x33, 0x5A, 0x00, 0x7F}),
                          H({0x40, 0x1A, 0x68, 0x00, 0x33, 0x5A, 0x00, 0x7F})},
                         "eCos kernel exception handler", ecosExceptionHandlerParser)));
  t.push_back(Always(Row("linux_kernel", {T("Linux version ")}, "Linux kernel version", linuxKernelVersionParser,
                         SevenZip())));
  t.push_back(Row("linux_boot_image",
                  {H({0xB8, 0xC0, 0x07, 0x8E, 0xD8, 0xB8, 0x00, 0x90, 0x8E, 0xC0, 0xB9, 0x00, 0x01, 0x29, 0xF6, 0x29})},
                  "Linux kernel boot image", linuxBootImageParser));
  // The number 0x016F2818 in both byte orders. It sits 36 bytes into a zImage, so the image starts
  // before the match.
  t.push_back(Row("linux_arm_zimage", {H({0x18, 0x28, 0x6F, 0x01}), H({0x01, 0x6F, 0x28, 0x18})},
                  "Linux ARM boot executable zImage", linuxARMzImageParser));
  // The eight zeros are the reserved field in front of the magic. The match therefore starts 48
  // bytes into the image header.
  t.push_back(Row("linux_arm64_boot_image", {H({0, 0, 0, 0, 0, 0, 0, 0, 0x41, 0x52, 0x4D, 0x64})},
                  "Linux kernel ARM64 boot image", linuxARM64BootImageParser));
  // Partition tables and firmware containers.
  const Extractor uefi = Ext("uefi-firmware-parser", "bin", {"-e", "-O", "%e"});
  // Starts with the 55 AA that closes the protective boot sector, directly followed by "EFI PART".
  // The two touch only on disks with 512-byte sectors.
  t.push_back(Row("efigpt", {H({0x55, 0xAA, 0x45, 0x46, 0x49, 0x20, 0x50, 0x41, 0x52, 0x54})},
                  "EFI Global Partition Table", efigptParser, SevenZip()));
  t.push_back(Always(Anchored(Row("mbr", {H({0x55, 0xAA})}, "DOS Master Boot Record", mbrParser, SevenZip()), 510)));
  // The text is 40 bytes into the volume header. `uefi` is copied, not moved, because two more
  // rows below use it.
  t.push_back(Row("uefi_pi_volume", {T("_FVH")}, "UEFI PI firmware volume", uefiVolumeParser, uefi));
  t.push_back(Row("uefi_capsule",
                  {H({0xBD, 0x86, 0x66, 0x3B, 0x76, 0x0D, 0x30, 0x40, 0xB7, 0x0E, 0xB5, 0x51, 0x9E, 0x2F, 0xC5, 0xA0}),
                   H({0x8B, 0xA6, 0x3C, 0x4A, 0x23, 0x77, 0xFB, 0x48, 0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D}),
                   H({0xB9, 0x82, 0x91, 0x53, 0xB5, 0xAB, 0x91, 0x43, 0xB6, 0x9A, 0xE3, 0xA9, 0x43, 0xF7, 0x2F, 0xCC})},
                  "UEFI capsule image", uefiCapsuleParser, uefi));
  t.push_back(Row("pchrom", {H({0x5A, 0xA5, 0xF0, 0x0F})}, "Intel serial flash for PCH ROM", pchRomParser, uefi));
  // Record formats and containers.
  t.push_back(Row("pcapng", {H({0x0A, 0x0D, 0x0D, 0x0A})}, "Pcap-NG capture file", pcapngParser,
                  Copy("pcapng", "capture.pcapng")));
  t.push_back(Row("pjl", {H({0x1B, 0x25, 0x2D, 0x31, 0x32, 0x33, 0x34, 0x35, 0x58, 0x40, 0x50, 0x4A, 0x4C})},
                  "HP Printer Job Language data", pjlParser));
  const Extractor srec = Ext("srec_cat", "srec", {"%e", "-o", "output.bin", "-binary"});
  // A complete header record: length 06, address 0000, the data "HDR" and the checksum 1B, which
  // is the complement of 06 + 48 + 44 + 52 = E4.
  t.push_back(Row("srecord", {T("S00600004844521B")}, "Motorola S-record", srecordParser, srec));
  // Takes any S0 record but only at offset 0. A file that opens with the record above fits both
  // rows, and the more specific one comes first.
  t.push_back(Anchored(Row("srecord_generic", {T("S0")}, "Motorola S-record (generic)", srecordParser, srec)));
  // This block is the trailer that ends a disk image, so the image's data lies before the match.
  // The pattern includes version 4 and the trailer's own size, 0x200.
  t.push_back(Row("dmg", {H({0x6B, 0x6F, 0x6C, 0x79, 0, 0, 0, 4, 0, 0, 2, 0})}, "Apple Disk iMaGe", dmgParser,
                  SevenZip("dmg")));
  t.push_back(Row("qnx_ifs", {H({0xEB, 0x7E, 0xFF, 0x00, 0x01, 0x00})}, "QNX IFS image", qnxIFSParser,
                  Ext("dumpifs", "ifs", {"-x", "%e"})));
  return t;
}

}  // namespace tq::keelmaw::scrydle
