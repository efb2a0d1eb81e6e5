// The reader on images built byte by byte: superblock checks, metadata block
// rules, inode kinds, directory listings, path cleaning, and the bounds that
// stop hostile images (depth, cycles, counts, sizes).
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "keelmaw/squashfs/squashfs.hpp"
#include "support/formats/helpers.hpp"

namespace tq::keelmaw::squashfs {
namespace {

using tq::testing::TempDir;
using tq::testing::WriteAll;

// Assembles small little-endian squashfs images in memory and checks what the reader returns for
// them, or which error text it gives. A test adds inodes and listings to an Image, sets root and
// calls Bytes, which puts the superblock in front. A child must be added before the directory
// naming it, because a reference is its offset among the inodes; cycles use a placeholder instead.
// The fixture writes the bytes to a file, opens it and walks it, so an error can come from either
// step. The Put helpers overwrite in place and need the bytes to exist already, which is how tests
// damage one field of a good image.
void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = char(v);
  s[at + 1] = char(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(v >> (8 * i));
}
void Put64(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + size_t(i)] = char(v >> (8 * i));
}
std::string U16(uint16_t v) {
  std::string s(2, '\0');
  Put16(s, 0, v);
  return s;
}
std::string U32(uint32_t v) {
  std::string s(4, '\0');
  Put32(s, 0, v);
  return s;
}
std::string U64(uint64_t v) {
  std::string s(8, '\0');
  Put64(s, 0, v);
  return s;
}

// One uncompressed metadata block each for the inode and the directory
// table; inode references are plain offsets into the inode block.
struct Image {
  // Block contents without their two-byte headers, so offsets returned by the methods count from
  // the first content byte.
  std::string inodes, dirs;
  uint16_t comp = 1;
  // Set this before calling File, which derives its block list from it.
  uint32_t blockSize = 4096;
  uint64_t root = 0;

  // The 16 bytes that start each inode: type, mode, two owner indexes, time and number. Offsets
  // such as ref + 16 skip over them.
  std::string Header(uint16_t type, uint32_t number) {
    return U16(type) + U16(0755) + U16(0) + U16(0) + U32(1700000000) + U32(number);
  }
  struct Child {
    std::string name;
    uint32_t ref;
    uint16_t type;
  };
  // A listing in the directory block; its offset and stored size.
  std::pair<uint16_t, uint32_t> Listing(const std::vector<Child>& kids) {
    uint16_t at = uint16_t(dirs.size());
    // A directory inode stores the listing length plus 3, so 3 means there is no listing to read.
    if (kids.empty()) return {at, 3};
    // One listing header covers all children. It stores the count minus one, so two children give
    // 1; each name length below is also stored minus one.
    std::string l = U32(uint32_t(kids.size() - 1)) + U32(0) + U32(1);
    for (const auto& k : kids) l += U16(uint16_t(k.ref)) + U16(0) + U16(k.type) + U16(uint16_t(k.name.size() - 1)) + k.name;
    dirs += l;
    return {at, uint32_t(l.size() + 3)};
  }
  uint32_t Dir(uint32_t number, const std::vector<Child>& kids) {
    auto [at, size] = Listing(kids);
    uint32_t ref = uint32_t(inodes.size());
    // Sixteen header bytes and sixteen of body, 32 in all, the block length MetadataBlockRules
    // expects in its messages.
    inodes += Header(1, number) + U32(0) + U32(2) + U16(uint16_t(size)) + U16(at) + U32(1);
    return ref;
  }
  // A directory inode whose listing is filled in later (for cycles).
  uint32_t DirPlaceholder(uint32_t number) {
    uint32_t ref = uint32_t(inodes.size());
    // The zeros are as long as the body Dir writes, so FillDir can patch it without moving later
    // inodes.
    inodes += Header(1, number) + std::string(16, '\0');
    return ref;
  }
  void FillDir(uint32_t ref, const std::vector<Child>& kids) {
    auto [at, size] = Listing(kids);
    // The listing size follows the header and two 32-bit fields, at byte 24 of the inode; the
    // listing offset is at 26.
    Put16(inodes, ref + 16 + 8, uint16_t(size));
    Put16(inodes, ref + 16 + 10, at);
  }
  uint32_t File(uint32_t number, uint32_t size) {
    uint32_t ref = uint32_t(inodes.size());
    inodes += Header(2, number) + U32(0) + U32(0) + U32(0) + U32(size);  // fragment 0: no tail block
    // One size word per full block, with bit 24 marking it as stored uncompressed. A size of 9000
    // gives two words and leaves 808 bytes to the fragment. A zero blockSize skips the loop before
    // it can divide.
    for (uint32_t i = 0; blockSize && i < size / blockSize; ++i) inodes += U32(blockSize | 0x1000000);
    return ref;
  }
  uint32_t ExtFile(uint32_t number, uint64_t size) {
    uint32_t ref = uint32_t(inodes.size());
    // No block size words follow, whatever the size, so this inode serves only tests where the
    // reader refuses the size first.
    inodes += Header(9, number) + U64(0) + U64(size) + U64(0) + U32(1) + U32(0xFFFFFFFF) + U32(0) + U32(0xFFFFFFFF);
    return ref;
  }
  uint32_t Symlink(uint32_t number, const std::string& target) {
    uint32_t ref = uint32_t(inodes.size());
    inodes += Header(3, number) + U32(1) + U32(uint32_t(target.size())) + target;
    return ref;
  }
  uint32_t Device(uint32_t number) {
    uint32_t ref = uint32_t(inodes.size());
    inodes += Header(4, number) + U32(1) + U32(0x105);
    return ref;
  }
  std::string Bytes() const {
    std::string sb(96, '\0');
    Put32(sb, 0, 0x73717368);
    Put32(sb, 12, blockSize);
    Put16(sb, 20, comp);
    Put16(sb, 28, 4);
    Put64(sb, 32, root);
    // The high bit of a block header means uncompressed and the rest is its length, so each table
    // must stay within one 8192-byte metadata block.
    std::string out = sb + U16(uint16_t(0x8000 | inodes.size())) + inodes + U16(uint16_t(0x8000 | dirs.size())) + dirs;
    // The total length is known only once both tables are in place.
    Put64(out, 40, out.size());
    Put64(out, 64, 96);
    Put64(out, 72, 96 + 2 + inodes.size());
    return out;
  }
};

class ReaderTest : public ::testing::Test {
 protected:
  Result<FS> OpenBytes(const std::string& bytes) {
    // A new name for each image, so one test can open several.
    path_ = dir_ / ("img" + std::to_string(n_++));
    WriteAll(path_, bytes);
    auto d = document::Document::Open(path_);
    EXPECT_TRUE(d);
    // FS::Open takes the document by reference; this member keeps it alive after the return, until
    // the next call replaces it.
    doc_ = *d;
    return FS::Open(*doc_);
  }
  Result<std::vector<Entry>> WalkBytes(const std::string& bytes) {
    auto fs = OpenBytes(bytes);
    if (!fs) return std::unexpected(fs.error());
    return fs->Walk();
  }
  static std::string Err(const Result<std::vector<Entry>>& r) { return r ? "<ok>" : r.error().Text(); }
  TempDir dir_;
  std::string path_;
  std::shared_ptr<document::Document> doc_;
  int n_ = 0;
};

TEST_F(ReaderTest, SuperblockChecks) {
  Image img;
  std::string b = img.Bytes();
  auto err = [&](const std::string& bytes) {
    auto r = OpenBytes(bytes);
    return r ? std::string("<ok>") : r.error().Text();
  };
  EXPECT_EQ(err(b.substr(0, 50)), "superblock: short read");
  std::string be = b;
  std::memcpy(be.data(), "sqsh", 4);
  EXPECT_EQ(err(be), "bad magic 0x68737173 (want 0x73717368)");
  std::string v3 = b;
  Put16(v3, 28, 3);
  Put16(v3, 30, 1);
  EXPECT_EQ(err(v3), "unsupported squashfs version 3.1 (only 4.x)");
  std::string used = b;
  // One byte more than the file holds is refused; the other tests show that an exact match passes.
  Put64(used, 40, b.size() + 1);
  EXPECT_EQ(err(used), "superblock bytes_used=" + std::to_string(b.size() + 1) + " exceeds document size=" +
                           std::to_string(b.size()));
  std::string c9 = b;
  Put16(c9, 20, 9);
  // An unknown compressor does not stop Open. It matters only when a compressed block is read, as
  // the end of MetadataBlockRules shows.
  auto fs = OpenBytes(c9);
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->CompressionName(), "unknown(9)");
  EXPECT_EQ(compressionName(3), "lzo");
}

TEST_F(ReaderTest, TreeOrderTypesAndPaths) {
  Image img;
  uint32_t x = img.File(3, 10);
  uint32_t a = img.Dir(2, {{"x", x, 2}});
  uint32_t b = img.File(4, 9000);  // two full blocks
  uint32_t l = img.Symlink(5, "a/x");
  uint32_t dev = img.Device(6);
  uint32_t up = img.File(7, 1);
  // A child named ".." in /c joins to /c/.., which cleans to "/". The listing therefore holds two
  // entries for "/", the root folder and this file of size 1.
  uint32_t a2 = img.Dir(8, {{"..", up, 2}});
  img.root = img.Dir(1, {{"a", a, 1}, {"b", b, 2}, {"c", a2, 1}, {"dev", dev, 4}, {"l", l, 3}});
  auto w = WalkBytes(img.Bytes());
  ASSERT_TRUE(w) << Err(w);
  std::vector<std::string> paths;
  for (auto& e : *w) paths.push_back(e.Path + ":" + e.Type + ":" + std::to_string(e.Size));
  EXPECT_EQ(paths, (std::vector<std::string>{"/:dir:0", "/:file:1", "/a:dir:0", "/a/x:file:10", "/b:file:9000",
                                             "/c:dir:0", "/dev:special:0", "/l:symlink:3"}));
  for (auto& e : *w) {
    if (e.Path == "/l") {
      EXPECT_EQ(e.LinkTarget, "a/x");
    }
    if (e.Path == "/b") {
      EXPECT_EQ(e.blockSizes.size(), 2u);
    }
  }
  // The first two ".." remove b and a, the third has nothing left to remove and stays at the root,
  // and c remains.
  EXPECT_EQ(detail::cleanPath("//a/./b/../../../c//"), "/c");
  EXPECT_EQ(detail::cleanPath("/"), "/");
}

TEST_F(ReaderTest, MetadataBlockRules) {
  Image img;
  img.root = img.Dir(1, {});
  std::string b = img.Bytes();
  auto w = WalkBytes(b);
  ASSERT_TRUE(w) << Err(w);
  EXPECT_EQ(w->size(), 1u);  // stored size 3: an empty listing
  std::string zero = b;
  // The flag alone, with length 0.
  Put16(zero, 96, 0x8000);
  EXPECT_EQ(Err(WalkBytes(zero)), "root inode: metadata block size 0 invalid");
  std::string big = b;
  Put16(big, 96, 8193);
  EXPECT_EQ(Err(WalkBytes(big)), "root inode: metadata block size 8193 invalid");
  std::string far = b;
  Put64(far, 64, 1 << 20);
  EXPECT_EQ(Err(WalkBytes(far)), "root inode: metadata block offset 1048576 out of range");
  std::string off = b;
  Put64(off, 32, 5000);  // in-block offset past the block
  EXPECT_EQ(Err(WalkBytes(off)), "root inode: inode intra-block offset 5000 > block length 32");
  std::string at = b;
  // The block's 32 bytes end at 130, where the header of the empty directory block follows, so
  // some error must still come, only not the offset one.
  Put64(at, 32, 32);  // equal to the block length: the read moves on to the next block
  EXPECT_TRUE(Err(WalkBytes(at)).starts_with("root inode: ")) << Err(WalkBytes(at));
  EXPECT_NE(Err(WalkBytes(at)), "root inode: inode intra-block offset 32 > block length 32");
  // Compressed blocks go through the image's compressor.
  std::string comp = b;
  // Without the high bit the same plain bytes count as compressed, and they are no zlib stream.
  Put16(comp, 96, uint16_t(img.inodes.size()));
  EXPECT_TRUE(Err(WalkBytes(comp)).starts_with("root inode: zlib init: ")) << Err(WalkBytes(comp));
  Put16(comp, 20, 9);
  EXPECT_EQ(Err(WalkBytes(comp)), "root inode: compressor \"unknown(9)\" not implemented in this build");
}

TEST_F(ReaderTest, InodeLimits) {
  {
    Image img;
    uint32_t huge = img.ExtFile(2, uint64_t(1) << 40);
    img.root = img.Dir(1, {{"huge", huge, 2}});
    // 2^40 / 4096 = 2^28 = 268435456 blocks. The path has two slashes because errors carry the
    // joined path before cleaning.
    EXPECT_EQ(Err(WalkBytes(img.Bytes())), "//huge: unreasonable block count 268435456");
  }
  {
    Image img;
    uint32_t huge = img.ExtFile(2, (uint64_t(1) << 48) + 1);
    img.root = img.Dir(1, {{"huge", huge, 2}});
    // This size would exceed the block count limit as well, so the message proves that the size is
    // checked first.
    EXPECT_EQ(Err(WalkBytes(img.Bytes())), "//huge: unreasonable file size 281474976710657");
  }
  {
    Image img;
    uint32_t l = img.Symlink(2, std::string(10, 'x'));
    // Skips the 16-byte header and the link count to reach the target length. Only ten target
    // bytes are stored, so the field itself must be refused.
    Put32(img.inodes, l + 20, 4097);
    img.root = img.Dir(1, {{"l", l, 3}});
    EXPECT_EQ(Err(WalkBytes(img.Bytes())), "//l: symlink target length 4097 too large");
  }
  {
    Image img;
    img.root = img.File(1, 5);
    EXPECT_EQ(Err(WalkBytes(img.Bytes())), "root is not a directory (type \"file\")");
  }
  {
    Image img;
    img.blockSize = 0;
    uint32_t f = img.File(2, 5);
    img.root = img.Dir(1, {{"f", f, 2}});
    EXPECT_EQ(Err(WalkBytes(img.Bytes())), "//f: superblock block_size is 0");
  }
  {
    Image img;
    uint32_t f = img.File(2, 5);
    img.root = img.Dir(1, {{"f", f, 2}});
    std::string b = img.Bytes();
    // The entry's name size field (after offset, delta, type) says 256.
    size_t dirs = 96 + 2 + img.inodes.size() + 2;
    // Skips the 12-byte listing header and the entry's first three fields. As lengths are stored
    // minus one, 256 claims a 257-byte name.
    Put16(b, dirs + 12 + 6, 256);
    EXPECT_EQ(Err(WalkBytes(b)), "directory entry name_size 256 too large");
  }
}

TEST_F(ReaderTest, CyclesAreRefused) {
  Image img;
  // Both inodes need a reference before either listing can name the other.
  uint32_t a = img.DirPlaceholder(2);
  img.root = img.DirPlaceholder(1);
  img.FillDir(a, {{"back", uint32_t(img.root), 1}});
  img.FillDir(uint32_t(img.root), {{"a", a, 1}});
  EXPECT_EQ(Err(WalkBytes(img.Bytes())), "directory cycle at /a/back");
  // A folder listed twice is no cycle: both copies are listed.
  Image two;
  uint32_t f = two.File(3, 1);
  uint32_t d = two.Dir(2, {{"f", f, 2}});
  two.root = two.Dir(1, {{"p", d, 1}, {"q", d, 1}});
  auto w = WalkBytes(two.Bytes());
  ASSERT_TRUE(w) << Err(w);
  // The root, /p, /p/f, /q and /q/f: only a folder that is its own ancestor counts as a cycle.
  EXPECT_EQ(w->size(), 5u);
}

}  // namespace
}  // namespace tq::keelmaw::squashfs
