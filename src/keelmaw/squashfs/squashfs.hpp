#pragma once
// Listing of a SquashFS 4.0 image (little-endian, at offset 0 of the working
// copy): superblock, metadata blocks, inode and directory tables, and the
// whole tree from the root. File contents, fragments, the id table, xattrs
// and the export table are never read.
//
// Contract
// - Threads: an FS is immutable after Open; Walk keeps its state on the
//   caller's stack, so concurrent Walks on one FS are safe. Each read goes
//   through Size and Range of the Document, which take its own read lock.
// - Ownership: the FS keeps a pointer to the Document, which the caller keeps
//   alive while it uses the FS (one tool run).
// - Bounds, for hostile images: every table offset is checked against the
//   document; a metadata block is at most 8192 bytes stored and 8208 decoded;
//   a file has at most 1048576 blocks, a directory and the whole walk at most
//   1048576 entries, and the tree at most 64 levels below the root. A
//   directory that contains one of its own ancestors fails the walk at once.
//   One Walk decodes at most kMaxBlockDecodes metadata blocks, reads at most
//   kMaxMetadataRead bytes through its cursors and keeps at most
//   kMaxKeptBlockSizes block sizes; decoded blocks are cached per Walk.
//   A listing stops at kMaxListedEntries entries or kMaxListedPathBytes of
//   paths and link targets and says it was truncated.
#include <cstdint>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "keelmaw/document/document.hpp"

namespace tq::keelmaw::squashfs {

inline constexpr uint32_t kMagic = 0x73717368;
inline constexpr int64_t kMaxStoredBlock = 8192;
inline constexpr int64_t kMaxDecodedBlock = 8208;
inline constexpr uint32_t kMaxSymlinkTarget = 4096;
inline constexpr uint64_t kMaxExtFileSize = uint64_t(1) << 48;
inline constexpr uint64_t kMaxBlocksPerFile = 1048576;
inline constexpr size_t kMaxDirEntries = 1048576;
inline constexpr size_t kMaxWalkEntries = 1048576;
inline constexpr int kMaxDepth = 64;
inline constexpr int64_t kMaxBlockDecodes = 262144;
inline constexpr int64_t kMaxMetadataRead = int64_t(512) << 20;
inline constexpr int64_t kMaxKeptBlockSizes = int64_t(8) << 20;
// What one listing holds: folders that share children (the cycle check sees
// only ancestors) would otherwise multiply the entries with every path.
inline constexpr size_t kMaxListedEntries = 100000;
inline constexpr int64_t kMaxListedPathBytes = int64_t(16) << 20;

struct Superblock {
  uint32_t Magic = 0;
  uint32_t InodeCount = 0;
  uint32_t ModTime = 0;
  uint32_t BlockSize = 0;
  uint32_t FragCount = 0;
  uint16_t CompressionID = 0;
  uint16_t BlockLog = 0;
  uint16_t Flags = 0;
  uint16_t IDCount = 0;
  uint16_t VersionMajor = 0;
  uint16_t VersionMinor = 0;
  uint64_t RootInodeRef = 0;
  uint64_t BytesUsed = 0;
  uint64_t IDTableStart = 0;
  uint64_t XattrTableStart = 0;
  uint64_t InodeTable = 0;
  uint64_t DirTable = 0;
  uint64_t FragTable = 0;
  uint64_t ExportTable = 0;
};
void to_json(Json& j, const Superblock& sb);

struct Entry {
  std::string Path;
  std::string Type;  // "dir", "file", "symlink" or "special"
  int64_t Size = 0;
  uint16_t Mode = 0;
  uint16_t UID = 0;
  uint16_t GID = 0;
  uint32_t Mtime = 0;
  uint32_t InodeNumber = 0;
  uint64_t InodeRef = 0;
  std::string LinkTarget;
  // Kept for files, not serialised.
  uint64_t blocksStart = 0;
  uint64_t fileSize = 0;
  uint32_t fragIndex = 0;
  uint32_t fragOffset = 0;
  std::vector<uint32_t> blockSizes;
};
void to_json(Json& j, const Entry& e);

// "gzip", "lzma", "lzo", "xz", "lz4", "zstd" or "unknown(N)".
std::string compressionName(uint16_t id);

class FS {
 public:
  static Result<FS> Open(const document::Document& d);
  // Every entry, the root ("/") included, sorted by Path; the walk stops
  // after kMaxListedEntries entries or kMaxListedPathBytes of paths and
  // link targets, and then sets *truncated (the list holds what was read).
  Result<std::vector<Entry>> Walk(bool* truncated = nullptr) const;
  std::string CompressionName() const { return compressionName(sb_.CompressionID); }
  ::tq::keelmaw::squashfs::Superblock Superblock() const { return sb_; }

 private:
  FS(const document::Document& d, const ::tq::keelmaw::squashfs::Superblock& sb) : d_(&d), sb_(sb) {}
  const document::Document* d_;
  ::tq::keelmaw::squashfs::Superblock sb_;
};

namespace detail {
Result<Superblock> parseSuperblock(std::span<const uint8_t> b);
// Decodes one metadata payload with the image's compressor, at most limit bytes.
Result<Bytes> decompressWithLimit(uint16_t compression_id, std::span<const uint8_t> payload, int64_t limit);
// Lexical clean of an absolute path: repeated slashes, "." and ".." resolved, never above "/".
std::string cleanPath(std::string_view p);
}  // namespace detail

}  // namespace tq::keelmaw::squashfs
