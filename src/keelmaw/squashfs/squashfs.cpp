// Superblock, metadata cursor, inodes, directory listings and the walk.
#include "keelmaw/squashfs/squashfs.hpp"

#include <algorithm>
#include <list>
#include <memory>
#include <set>
#include <unordered_map>

#include "core/format.hpp"

namespace tq::keelmaw::squashfs {

namespace {

// Reads the file tree of a SquashFS image from its superblock and its inode and directory tables.
// FS::Open checks the superblock, and FS::Walk then goes down from the root: readInode decodes one
// inode, readDirEntries turns a directory's listing into inode references, and Walker recurses
// into those that are directories. Both decoders take their bytes from a metaCursor, which strings
// decoded metadata blocks together and gets them from a Reader. That Reader lives for a single
// walk and holds the block cache and the running budgets, so its limits cover the whole tree
// rather than one directory.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Bytes are widened before the shift, since a plain int shifted left by 24 would push a byte of
// 0x80 or more into the sign bit.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// Basic and extended inode codes share a name, so 1 and 8 are both "dir". Walker and FS::Walk
// compare against that exact word to decide whether to descend.
std::string typeName(uint16_t t) {
  switch (t) {
    case 1: case 8: return "dir";
    case 2: case 9: return "file";
    case 3: case 10: return "symlink";
    default: return "special";
  }
}

// The bytes are shared, so a cursor can go on reading its block after the cache has evicted it.
struct Block {
  std::shared_ptr<const Bytes> data;
  uint16_t stored = 0;  // stored size from the header
};

// Per-Walk state: the decoded-block cache and the budgets.
class Reader {
 public:
  Reader(const document::Document& d, const Superblock& sb) : d_(d), sb_(sb) {}

  // Serves the block from the cache or decodes it at document offset off. A hit costs nothing; a
  // miss is charged before its payload is read, so blocks that fail to decode count too.
  Result<Block> readMetadataBlock(int64_t off) {
    auto hit = index_.find(off);
    if (hit != index_.end()) {
      lru_.splice(lru_.begin(), lru_, hit->second);
      return hit->second->second;
    }
    const int64_t size = d_.Size();
    if (off < 0 || off > size - 2) return Failf("metadata block offset %d out of range", off);
    auto hdr = d_.Range(off, 2);
    if (!hdr) return std::unexpected(hdr.error());
    if (hdr->size() < 2) return Failf("metadata block offset %d out of range", off);
    const uint16_t h = le16(hdr->data());
    // The low 15 bits are the stored size and the top bit marks an uncompressed payload: 0x8010
    // means 16 raw bytes, 0x0010 means 16 compressed ones.
    const int64_t stored = h & 0x7FFF;
    if (stored == 0 || stored > kMaxStoredBlock) return Failf("metadata block size %d invalid", stored);
    if (++decodes_ > kMaxBlockDecodes) return Failf("metadata block budget %d exceeded", kMaxBlockDecodes);
    auto payload = d_.Range(off + 2, stored);
    if (!payload) return std::unexpected(payload.error());
    Block b;
    b.stored = uint16_t(stored);
    if (h & 0x8000) {
      b.data = std::make_shared<const Bytes>(std::move(*payload));
    } else {
      auto out = detail::decompressWithLimit(sb_.CompressionID, *payload, kMaxDecodedBlock);
      if (!out) return std::unexpected(out.error());
      b.data = std::make_shared<const Bytes>(std::move(*out));
    }
    lru_.emplace_front(off, b);
    index_[off] = lru_.begin();
    if (lru_.size() > kCacheBlocks) {
      // The key is read from the last list node, so the index entry has to go before the node
      // does.
      index_.erase(lru_.back().first);
      lru_.pop_back();
    }
    return b;
  }

  // Bytes served from a cached block are charged as well, so rereading one small block over and
  // over still runs into the limit.
  Status chargeRead(int64_t n) {
    read_ += n;
    if (read_ > kMaxMetadataRead) return Failf("metadata read budget of %d bytes exceeded", kMaxMetadataRead);
    return Ok();
  }
  Status keepBlockSizes(int64_t n) {
    kept_ += n;
    if (kept_ > kMaxKeptBlockSizes) return Failf("block list budget of %d entries exceeded", kMaxKeptBlockSizes);
    return Ok();
  }

  const Superblock& sb() const { return sb_; }

 private:
  static constexpr size_t kCacheBlocks = 512;
  const document::Document& d_;
  const Superblock& sb_;
  std::list<std::pair<int64_t, Block>> lru_;
  std::unordered_map<int64_t, std::list<std::pair<int64_t, Block>>::iterator> index_;
  int64_t decodes_ = 0;
  int64_t read_ = 0;
  int64_t kept_ = 0;
};

// A byte stream that runs on across consecutive metadata blocks.
struct metaCursor {
  Reader* f = nullptr;
  int64_t base = 0;
  int64_t blkAbs = 0;
  // Position in the decoded bytes. It may equal their length, and the next readN then starts in
  // the following block.
  size_t inBlk = 0;
  Block cur;

  Status load(int64_t abs) {
    auto b = f->readMetadataBlock(abs);
    if (!b) return std::unexpected(b.error());
    blkAbs = abs;
    cur = std::move(*b);
    inBlk = 0;
    return Ok();
  }
  // Blocks lie back to back, measured in stored bytes: a block at offset 1000 with 200 stored
  // bytes is followed by one at 1202, the extra 2 being the header.
  Status nextBlock() {
    int64_t next = 0;
    if (__builtin_add_overflow(blkAbs, int64_t(cur.stored) + 2, &next))
      return Failf("metadata block offset %d out of range", blkAbs);
    return load(next);
  }
  // Returns exactly n bytes or an error, so callers index the result without checking its size
  // again.
  Result<Bytes> readN(int64_t n) {
    Bytes out;
    if (n <= 0) return out;
    if (auto st = f->chargeRead(n); !st) return std::unexpected(st.error());
    out.reserve(size_t(std::min<int64_t>(n, kMaxDecodedBlock)));
    while (int64_t(out.size()) < n) {
      if (inBlk >= cur.data->size()) {
        if (auto st = nextBlock(); !st) return std::unexpected(st.error());
        continue;
      }
      // With 8192 decoded bytes, inBlk at 8190 and n of 16, the first pass takes 2 bytes and the
      // next takes 14 from the following block.
      size_t take = std::min<size_t>(cur.data->size() - inBlk, size_t(n) - out.size());
      out.insert(out.end(), cur.data->begin() + ptrdiff_t(inBlk), cur.data->begin() + ptrdiff_t(inBlk + take));
      inBlk += take;
    }
    return out;
  }
};

Result<metaCursor> metaCursorAt(Reader& r, uint64_t table, uint64_t blockOff, uint64_t inBlock) {
  uint64_t abs = 0;
  // Table offsets come from the image as unsigned 64-bit values while document offsets are signed,
  // so a sum that wraps or passes INT64_MAX is refused before the cast.
  if (__builtin_add_overflow(table, blockOff, &abs) || abs > uint64_t(INT64_MAX))
    return Failf("metadata block offset %d out of range", int64_t(abs > uint64_t(INT64_MAX) ? -1 : int64_t(abs)));
  metaCursor c;
  c.f = &r;
  c.base = int64_t(table > uint64_t(INT64_MAX) ? INT64_MAX : table);
  if (auto st = c.load(int64_t(abs)); !st) return std::unexpected(st.error());
  if (inBlock > c.cur.data->size())
    return Failf("inode intra-block offset %d > block length %d", inBlock, c.cur.data->size());
  c.inBlk = size_t(inBlock);
  return c;
}

struct inodeContent {
  Entry entry;
  uint32_t dirStart = 0;
  uint16_t dirBlockOff = 0;
  int64_t dirSize = 0;
  uint32_t parentInode = 0;
};

// Reads the block size list that follows a file inode's fixed fields. A partial last block has its
// own entry unless the tail sits in a fragment: 300000 bytes in blocks of 131072 give 3 entries
// when fragIndex is 0xFFFFFFFF, otherwise 2.
Result<std::vector<uint32_t>> readBlockSizes(Reader& r, metaCursor& c, uint64_t fileSize, uint32_t fragIndex,
                                             uint32_t blockSize) {
  // A zero block size would leave the count undefined: such an image is refused.
  if (blockSize == 0) return Fail("superblock block_size is 0");
  uint64_t count = fileSize / blockSize;
  if (fragIndex == 0xFFFFFFFFu && fileSize % blockSize != 0) ++count;
  // This test comes before the multiplication by 4 and the allocation, which holds one list to 4
  // MiB.
  if (count > kMaxBlocksPerFile) return Failf("unreasonable block count %d", count);
  if (auto st = r.keepBlockSizes(int64_t(count)); !st) return std::unexpected(st.error());
  auto raw = c.readN(int64_t(count) * 4);
  if (!raw) return std::unexpected(raw.error());
  std::vector<uint32_t> out(static_cast<size_t>(count));
  for (size_t i = 0; i < out.size(); ++i) out[i] = le32(raw->data() + 4 * i);
  return out;
}

// The low 16 bits of ref are an offset in the decoded block, and the 32 bits above them locate
// that block from the start of the inode table: 0x12340056 means block 0x1234, byte 0x56.
Result<inodeContent> readInode(Reader& r, uint64_t ref) {
  const auto& sb = r.sb();
  auto cur = metaCursorAt(r, sb.InodeTable, (ref >> 16) & 0xFFFFFFFFu, ref & 0xFFFF);
  if (!cur) return std::unexpected(cur.error());
  metaCursor& c = *cur;
  auto hdr = c.readN(16);
  if (!hdr) return std::unexpected(hdr.error());
  const uint8_t* h = hdr->data();
  const uint16_t type = le16(h);
  inodeContent ic;
  Entry& e = ic.entry;
  e.Type = typeName(type);
  e.Mode = le16(h + 2);
  // These are the raw 16-bit header values, which in SquashFS are indexes into the id table rather
  // than the ids themselves.
  e.UID = le16(h + 4);
  e.GID = le16(h + 6);
  e.Mtime = le32(h + 8);
  e.InodeNumber = le32(h + 12);
  e.InodeRef = ref;
  auto fixed = [&](int64_t n) { return c.readN(n); };
  switch (type) {
    case 1: {
      auto b = fixed(16);
      if (!b) return std::unexpected(b.error());
      const uint8_t* p = b->data();
      ic.dirStart = le32(p);
      uint16_t fsize = le16(p + 8);
      ic.dirBlockOff = le16(p + 10);
      ic.parentInode = le32(p + 12);
      // The stored size is 3 more than the length of the listing, so 35 means 32 bytes, and 3 or
      // less means an empty directory.
      ic.dirSize = fsize > 2 ? int64_t(fsize) - 3 : 0;
      break;
    }
    case 8: {
      auto b = fixed(24);
      if (!b) return std::unexpected(b.error());
      const uint8_t* p = b->data();
      uint32_t fsize = le32(p + 4);
      ic.dirStart = le32(p + 8);
      ic.parentInode = le32(p + 12);
      uint16_t indexCount = le16(p + 16);
      ic.dirBlockOff = le16(p + 18);
      ic.dirSize = fsize > 2 ? int64_t(fsize) - 3 : 0;
      // Index entries are read past, not kept. Each takes 12 bytes plus a name stored as its
      // length less one, so a nameSize of 4 makes 17 bytes in all.
      for (uint32_t i = 0; i < indexCount; ++i) {
        auto ix = fixed(12);
        if (!ix) return std::unexpected(ix.error());
        uint32_t nameSize = le32(ix->data() + 8);
        if (nameSize > 256) return Failf("dir index name_size too large: %d", nameSize);
        if (auto skip = fixed(int64_t(nameSize) + 1); !skip) return std::unexpected(skip.error());
      }
      break;
    }
    case 2: case 9: {
      uint32_t fragIndex = 0;
      if (type == 2) {
        auto b = fixed(16);
        if (!b) return std::unexpected(b.error());
        const uint8_t* p = b->data();
        e.blocksStart = le32(p);
        fragIndex = le32(p + 4);
        e.fragOffset = le32(p + 8);
        e.fileSize = le32(p + 12);
      } else {
        auto b = fixed(40);
        if (!b) return std::unexpected(b.error());
        const uint8_t* p = b->data();
        e.blocksStart = le64(p);
        e.fileSize = le64(p + 8);
        fragIndex = le32(p + 28);
        e.fragOffset = le32(p + 32);
        // Checked before the cast to the signed Size below. The basic form needs no such test, as
        // its size has 32 bits.
        if (e.fileSize > kMaxExtFileSize) return Failf("unreasonable file size %d", e.fileSize);
      }
      e.fragIndex = fragIndex;
      e.Size = int64_t(e.fileSize);
      auto blocks = readBlockSizes(r, c, e.fileSize, fragIndex, sb.BlockSize);
      if (!blocks) return std::unexpected(blocks.error());
      e.blockSizes = std::move(*blocks);
      break;
    }
    case 3: case 10: {
      auto b = fixed(8);
      if (!b) return std::unexpected(b.error());
      uint32_t tsize = le32(b->data() + 4);
      if (tsize > kMaxSymlinkTarget) return Failf("symlink target length %d too large", tsize);
      auto t = fixed(tsize);
      if (!t) return std::unexpected(t.error());
      e.LinkTarget.assign(t->begin(), t->end());
      e.Size = tsize;
      if (type == 10) {
        if (auto x = fixed(4); !x) return std::unexpected(x.error());
      }
      break;
    }
    default:
      break;
  }
  return ic;
}

struct dirEntry {
  std::string name;
  uint64_t ref = 0;
  uint32_t inodeNum = 0;
  uint16_t entType = 0;
};

// A listing is a series of runs: a 12-byte header, then count + 1 entries that share the header's
// inode block and base inode number.
Result<std::vector<dirEntry>> readDirEntries(Reader& r, const inodeContent& dir) {
  std::vector<dirEntry> out;
  // An empty directory returns before its start offset is used, so that offset need not point at a
  // readable block.
  if (dir.dirSize == 0) return out;
  auto cur = metaCursorAt(r, r.sb().DirTable, dir.dirStart, dir.dirBlockOff);
  if (!cur) return std::unexpected(cur.error());
  metaCursor& c = *cur;
  int64_t remaining = dir.dirSize;
  while (remaining > 0) {
    auto hb = c.readN(12);
    if (!hb) return std::unexpected(hb.error());
    remaining -= 12;
    const uint32_t count = le32(hb->data());
    const uint32_t start = le32(hb->data() + 4);
    const uint32_t base = le32(hb->data() + 8);
    const uint32_t n = count + 1;  // 32-bit: a count of 0xFFFFFFFF gives none
    for (uint32_t i = 0; i < n; ++i) {
      auto eb = c.readN(8);
      if (!eb) return std::unexpected(eb.error());
      const uint8_t* p = eb->data();
      const uint16_t off = le16(p);
      // The difference is signed: with a base of 100, a stored 0xFFFF is -1 and gives inode 99.
      const int16_t delta = int16_t(le16(p + 2));
      const uint16_t type = le16(p + 4);
      const uint16_t nameSize = le16(p + 6);
      if (nameSize >= 256) return Failf("directory entry name_size %d too large", nameSize);
      auto name = c.readN(int64_t(nameSize) + 1);
      if (!name) return std::unexpected(name.error());
      dirEntry d;
      d.name.assign(name->begin(), name->end());
      d.ref = uint64_t(start) << 16 | off;
      d.inodeNum = uint32_t(int64_t(base) + delta);
      d.entType = type;
      out.push_back(std::move(d));
      // An entry takes 8 fixed bytes and nameSize + 1 name bytes, so "lib", stored with nameSize
      // 2, uses 11.
      remaining -= int64_t(nameSize) + 9;
      if (out.size() > kMaxDirEntries) return Failf("directory entry cap %d exceeded", kMaxDirEntries);
    }
  }
  return out;
}

struct Walker {
  Reader& r;
  std::vector<Entry>& list;
  std::set<uint64_t> ancestors;  // inode refs of the directories being walked
  int64_t pathBytes = 0;
  bool stopped = false;  // the listing reached its bound

  // Lists a directory's children depth first, a folder ahead of its contents. The root runs at
  // depth 0, so folders at depth 64 are still read and one at 65 fails the walk.
  Status walk(const inodeContent& dir, const std::string& path, int depth) {
    if (depth > kMaxDepth) return Fail("directory depth exceeds 64 \xE2\x80\x94 possible cycle");
    auto entries = readDirEntries(r, dir);
    if (!entries) return std::unexpected(entries.error());
    for (auto& de : *entries) {
      // Once a nested call has hit the listing bound it returns Ok, and this test makes the
      // callers above it unwind without reading further inodes.
      if (stopped) return Ok();
      auto ic = readInode(r, de.ref);
      if (!ic) return Failf("%s/%s: %w", path, de.name, ic.error());
      // At the root this joins "/" + "/" + "etc", which cleans to "/etc". A name of ".." is
      // resolved in the text and cannot climb above "/".
      ic->entry.Path = detail::cleanPath(path + "/" + de.name);
      // Folders that share children (a DAG) list them once per path: the
      // listing stops at its bound instead of growing with the paths.
      pathBytes += int64_t(ic->entry.Path.size() + ic->entry.LinkTarget.size());
      if (list.size() >= kMaxListedEntries || pathBytes > kMaxListedPathBytes) {
        stopped = true;
        return Ok();
      }
      list.push_back(ic->entry);
      if (list.size() > kMaxWalkEntries) return Failf("entry cap %d exceeded", kMaxWalkEntries);
      if (ic->entry.Type == "dir") {
        const uint64_t ref = ic->entry.InodeRef;
        if (ancestors.contains(ref)) return Failf("directory cycle at %s", ic->entry.Path);
        // Inserted before the recursion, so a folder that lists itself or a parent is caught one
        // level down.
        ancestors.insert(ref);
        std::string child = ic->entry.Path;
        if (auto st = walk(*ic, child, depth + 1); !st) return st;
        // Removed again on the way out, since the same folder may be reached by another path
        // without forming a cycle.
        ancestors.erase(ref);
      }
    }
    return Ok();
  }
};

}  // namespace

namespace detail {

// Checks the length and the magic, then copies the fields from their fixed little-endian offsets.
// The version and the image size are left to FS::Open.
Result<Superblock> parseSuperblock(std::span<const uint8_t> b) {
  if (b.size() < 96) return Fail("superblock: short read");
  const uint8_t* p = b.data();
  Superblock s;
  s.Magic = le32(p);
  if (s.Magic != kMagic) return Failf("bad magic 0x%08x (want 0x%08x)", s.Magic, kMagic);
  s.InodeCount = le32(p + 4);
  s.ModTime = le32(p + 8);
  s.BlockSize = le32(p + 12);
  s.FragCount = le32(p + 16);
  s.CompressionID = le16(p + 20);
  s.BlockLog = le16(p + 22);
  s.Flags = le16(p + 24);
  s.IDCount = le16(p + 26);
  s.VersionMajor = le16(p + 28);
  s.VersionMinor = le16(p + 30);
  s.RootInodeRef = le64(p + 32);
  s.BytesUsed = le64(p + 40);
  s.IDTableStart = le64(p + 48);
  s.XattrTableStart = le64(p + 56);
  s.InodeTable = le64(p + 64);
  s.DirTable = le64(p + 72);
  s.FragTable = le64(p + 80);
  s.ExportTable = le64(p + 88);
  return s;
}

// Splits at slashes and keeps a stack of names: "/a//./b/../c" pushes a and b, drops b, pushes c
// and gives "/a/c". An empty input gives "/".
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  for (auto el : parts) {
    out += '/';
    out.append(el);
  }
  return out.empty() ? "/" : out;
}

}  // namespace detail

Result<FS> FS::Open(const document::Document& d) {
  auto head = d.Range(0, 96);
  if (!head) return Failf("read superblock: %w", head.error());
  auto sb = detail::parseSuperblock(*head);
  if (!sb) return std::unexpected(sb.error());
  if (sb->VersionMajor != 4)
    return Failf("unsupported squashfs version %d.%d (only 4.x)", sb->VersionMajor, sb->VersionMinor);
  // The image may be shorter than the document, so padding after it is accepted.
  if (sb->BytesUsed > uint64_t(d.Size()))
    return Failf("superblock bytes_used=%d exceeds document size=%d", sb->BytesUsed, d.Size());
  return FS(d, *sb);
}

Result<std::vector<Entry>> FS::Walk(bool* truncated) const {
  // Cleared first, so a walk that fails leaves the flag false.
  if (truncated) *truncated = false;
  Reader r(*d_, sb_);
  auto root = readInode(r, sb_.RootInodeRef);
  if (!root) return Failf("root inode: %w", root.error());
  if (root->entry.Type != "dir") return Failf("root is not a directory (type %q)", root->entry.Type);
  std::vector<Entry> list;
  root->entry.Path = "/";
  list.push_back(root->entry);
  // The ancestor set starts with the root's reference, so an entry that leads back to the root is
  // reported as a cycle.
  Walker w{r, list, {sb_.RootInodeRef}};
  if (auto st = w.walk(*root, "/", 0); !st) return std::unexpected(st.error());
  if (truncated) *truncated = w.stopped;
  // Byte order differs from walk order: "/a-b" comes before "/a/c", because '-' is lower than '/'.
  std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.Path < b.Path; });
  return list;
}

void to_json(Json& j, const Superblock& s) {
  j = Json::object();
  j["Magic"] = s.Magic;
  j["InodeCount"] = s.InodeCount;
  j["ModTime"] = s.ModTime;
  j["BlockSize"] = s.BlockSize;
  j["FragCount"] = s.FragCount;
  j["CompressionID"] = s.CompressionID;
  j["BlockLog"] = s.BlockLog;
  j["Flags"] = s.Flags;
  j["IDCount"] = s.IDCount;
  j["VersionMajor"] = s.VersionMajor;
  j["VersionMinor"] = s.VersionMinor;
  j["RootInodeRef"] = s.RootInodeRef;
  j["BytesUsed"] = s.BytesUsed;
  j["IDTableStart"] = s.IDTableStart;
  j["XattrTableStart"] = s.XattrTableStart;
  j["InodeTable"] = s.InodeTable;
  j["DirTable"] = s.DirTable;
  j["FragTable"] = s.FragTable;
  j["ExportTable"] = s.ExportTable;
}

void to_json(Json& j, const Entry& e) {
  j = Json::object();
  j["Path"] = e.Path;
  j["Type"] = e.Type;
  j["Size"] = e.Size;
  j["Mode"] = e.Mode;
  j["UID"] = e.UID;
  j["GID"] = e.GID;
  j["Mtime"] = e.Mtime;
  j["InodeNumber"] = e.InodeNumber;
  j["InodeRef"] = e.InodeRef;
  j["LinkTarget"] = e.LinkTarget;
}

}  // namespace tq::keelmaw::squashfs
