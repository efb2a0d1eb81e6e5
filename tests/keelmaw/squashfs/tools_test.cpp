// Images made by mksquashfs from a tree built here — files in blocks and
// fragments, nested and large folders, symbolic and hard links, devices,
// fifos, sockets, names of 255 bytes — with each compressor, listed and
// compared line by line with `unsquashfs -lls -n`.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "keelmaw/squashfs/squashfs.hpp"
#include "support/formats/helpers.hpp"

namespace tq::keelmaw::squashfs {
namespace {

using tq::testing::ShellQuote;
using tq::testing::TempDir;
using tq::testing::WriteAll;

// Packs real trees with mksquashfs and checks the reader's entries against the text that
// unsquashfs prints. The suite setup makes one source tree for all compressor cases; each case
// packs it into its own image, walks that and looks up every line of Reference by path. TypeChar,
// Perms and When turn an entry's fields into the listing's notation, so the comparison is between
// strings. Commands go through Sh, whose status is the raw value from pclose, or -1 if no pipe
// could be opened, and is only compared with 0. The depth test builds its own trees.
struct Run {
  int status = -1;
  std::string out;
};
Run Sh(const std::string& cmd) {
  Run r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

struct Line {
  std::string mode, size, when, target;
};

// unsquashfs's long listing, keyed by our path form.
std::map<std::string, Line> Reference(const std::string& img) {
  // UTC here matches gmtime_r in When; a local time zone would shift the times.
  auto r = Sh("TZ=UTC unsquashfs -lls -n " + ShellQuote(img));
  EXPECT_EQ(r.status, 0) << r.out;
  std::map<std::string, Line> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // mode owner size date time path [-> target]; devices print "major, minor" as the size.
    std::istringstream ls(line);
    Line l;
    std::string owner, date, time, path;
    // Lines with fewer than three words are no listing lines and are skipped.
    if (!(ls >> l.mode >> owner >> l.size)) continue;
    // A device prints its size as "1, 5", which is two words. Joining them to "1,5" keeps the date
    // and time in the right variables.
    if (l.size.back() == ',') {
      std::string minor;
      ls >> minor;
      l.size += minor;
    }
    ls >> date >> time;
    l.when = date + " " + time;
    // Takes the rest of the line rather than one word, so a name with spaces stays whole. The
    // substr after it drops the separating space.
    std::getline(ls, path);
    path = path.substr(1);
    // Splits at the first arrow, so no name in the tree may contain " -> ".
    if (auto arrow = path.find(" -> "); arrow != std::string::npos) {
      l.target = path.substr(arrow + 4);
      path = path.substr(0, arrow);
    }
    if (!path.starts_with("squashfs-root")) continue;
    // Cuts the 13 characters of "squashfs-root": "squashfs-root/a/x" becomes "/a/x", and the root
    // itself becomes empty and is keyed as "/".
    path = path.substr(13);
    out[path.empty() ? "/" : path] = l;
  }
  return out;
}

char TypeChar(const Entry& e, const std::string& ref_mode) {
  if (e.Type == "dir") return 'd';
  if (e.Type == "file") return '-';
  if (e.Type == "symlink") return 'l';
  // The reader calls devices, fifos and sockets all "special", so the letter is borrowed from the
  // reference. If the reference shows another kind, '?' makes the comparison fail.
  return ref_mode[0] == 'c' || ref_mode[0] == 'b' || ref_mode[0] == 'p' || ref_mode[0] == 's' ? ref_mode[0] : '?';
}

// The permission part of ls's mode text, with set-id and sticky bits.
std::string Perms(uint16_t mode) {
  const char* rwx = "rwxrwxrwx";
  std::string s(9, '-');
  for (int i = 0; i < 9; ++i)
    if (mode & (0400 >> i)) s[size_t(i)] = rwx[i];
  // These bits share the execute columns: lower case if execute is also set, upper case (32 less
  // in ASCII) if not. This must follow the loop, whose 'x' it reads. Mode 04750 gives "rwsr-x---".
  auto special = [&](int bit, size_t at, char on) {
    if (mode & bit) s[at] = s[at] == 'x' ? on : char(on - 32);
  };
  special(04000, 2, 's');
  special(02000, 5, 's');
  special(01000, 8, 't');
  return s;
}

std::string When(uint32_t t) {
  time_t tt = t;
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[32];
  // Stops at minutes, as the listing does.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

class ImageTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    // Skipping here leaves src_ null, which the delete in the teardown accepts.
    if (Sh("command -v mksquashfs && command -v unsquashfs").status != 0) GTEST_SKIP() << "squashfs-tools missing";
    src_ = new TempDir;
    const std::string s = src_->Path() + "/src";
    auto mk = [](const std::string& p) { ::mkdir(p.c_str(), 0755); };
    mk(s);
    mk(s + "/a");
    mk(s + "/a/b");
    mk(s + "/empty");
    WriteAll(s + "/a/x", "hello\n");
    // 300004 bytes make 73 blocks of 4096 and 996 bytes over.
    WriteAll(s + "/b", std::string(300000, 'q') + "tail");  // blocks and a fragment
    // Exactly two blocks, so there is no tail at all.
    WriteAll(s + "/a/b/exact", std::string(8192, 'e'));
    std::string deep = s + "/deep";
    for (int i = 0; i < 10; ++i) {
      mk(deep);
      // The path grows after each mkdir, so the last folder, d9, is made after the loop.
      deep += "/d" + std::to_string(i);
    }
    mk(deep);
    mk(s + "/many");
    // About 24 KB of entries, more than one 8192-byte metadata block and more than the 256 entries
    // a single listing header can cover.
    for (int i = 0; i < 700; ++i) WriteAll(s + "/many/file-with-a-longer-name-" + std::to_string(i), std::to_string(i));
    ::symlink("a/x", (s + "/link").c_str());
    ::symlink(std::string(1000, 'T').c_str(), (s + "/longlink").c_str());
    ::link((s + "/a/x").c_str(), (s + "/hard").c_str());
    WriteAll(s + "/" + std::string(255, 'N'), "long name");
    ::chmod((s + "/a/x").c_str(), 04750);
  }
  static void TearDownTestSuite() {
    delete src_;
    src_ = nullptr;
  }
  // Shared by all compressor cases, so a test must not change the tree.
  static TempDir* src_;
};
TempDir* ImageTest::src_ = nullptr;

TEST_P(ImageTest, ListingMatchesUnsquashfs) {
  const std::string comp = GetParam();
  // Beside the source folder and not in it, or later images would contain the earlier ones.
  const std::string img = src_->Path() + "/" + comp + ".sqfs";
  // The extra switches store inodes, data, fragments and attributes uncompressed, so the reader's
  // path for stored blocks runs on a real image too.
  std::string extra = comp == "gzip-raw" ? "-comp gzip -noI -noD -noF -noX" : "-comp " + comp;
  // The -p definitions create the devices, fifo and socket inside the image only, so no such nodes
  // have to be made on disk.
  auto mk = Sh("mksquashfs " + ShellQuote(src_->Path() + "/src") + " " + ShellQuote(img) + " " + extra +
               " -b 4096 -noappend -quiet -no-progress"
               " -p 'cdev c 644 0 0 1 5' -p 'bdev b 600 0 0 8 1' -p 'fifo i 644 0 0 f' -p 'sock i 600 0 0 s'");
  ASSERT_EQ(mk.status, 0) << mk.out;
  auto doc = document::Document::Open(img);
  ASSERT_TRUE(doc);
  auto fs = FS::Open(**doc);
  ASSERT_TRUE(fs) << fs.error().Text();
  EXPECT_EQ(fs->CompressionName(), comp == "gzip-raw" ? "gzip" : comp);
  auto entries = fs->Walk();
  ASSERT_TRUE(entries) << entries.error().Text();

  auto ref = Reference(img);
  ASSERT_EQ(entries->size(), ref.size());
  // Strict order also rules out duplicate paths. With equal counts and every reference path found
  // below, both listings hold the same set.
  for (size_t i = 1; i < entries->size(); ++i) EXPECT_LT((*entries)[i - 1].Path, (*entries)[i].Path);
  // Points into entries, which must stay unchanged while the map is in use.
  std::map<std::string, const Entry*> byPath;
  for (const auto& e : *entries) byPath[e.Path] = &e;
  for (const auto& [path, l] : ref) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(byPath.count(path));
    const Entry& e = *byPath[path];
    EXPECT_EQ(TypeChar(e, l.mode), l.mode[0]);
    EXPECT_EQ(Perms(e.Mode), l.mode.substr(1, 9));
    EXPECT_EQ(When(e.Mtime), l.when);
    if (e.Type == "file") {
      EXPECT_EQ(std::to_string(e.Size), l.size);
      uint64_t blocks = e.fileSize / fs->Superblock().BlockSize;
      // Index 0xFFFFFFFF means no fragment, so a remainder takes a last short block: 73 blocks for
      // /b become 74. With a fragment the remainder has no size word.
      if (e.fragIndex == 0xFFFFFFFFu && e.fileSize % fs->Superblock().BlockSize) ++blocks;
      EXPECT_EQ(e.blockSizes.size(), blocks);
    }
    if (e.Type == "symlink") {
      EXPECT_EQ(e.LinkTarget, l.target);
      EXPECT_EQ(std::to_string(e.Size), l.size);
    }
    if (e.Type == "special") {
      // The listing shows device numbers in this column, so it is not compared.
      EXPECT_EQ(e.Size, 0);
    }
  }
  // A hard link is one inode under two names.
  EXPECT_EQ(byPath["/hard"]->InodeRef, byPath["/a/x"]->InodeRef);
  EXPECT_EQ(byPath["/hard"]->InodeNumber, byPath["/a/x"]->InodeNumber);
  EXPECT_EQ(byPath["/a/x"]->Mode & 07777, 04750);
  EXPECT_EQ(byPath["/" + std::string(255, 'N')]->Size, 9);
  EXPECT_EQ(byPath["/deep/d0/d1/d2/d3/d4/d5/d6/d7/d8/d9"]->Type, "dir");
  Json j = (*entries)[0];
  // Fixes the key order and shows that block sizes and the fragment index stay out of the JSON.
  EXPECT_EQ(j.dump(), "{\"Path\":\"/\",\"Type\":\"dir\",\"Size\":0,\"Mode\":" + std::to_string((*entries)[0].Mode) +
                          ",\"UID\":0,\"GID\":0,\"Mtime\":" + std::to_string((*entries)[0].Mtime) +
                          ",\"InodeNumber\":" + std::to_string((*entries)[0].InodeNumber) +
                          ",\"InodeRef\":" + std::to_string((*entries)[0].InodeRef) + ",\"LinkTarget\":\"\"}");
}

INSTANTIATE_TEST_SUITE_P(Compressors, ImageTest,
                         ::testing::Values("gzip", "lzma", "lzo", "xz", "lz4", "zstd", "gzip-raw"),
                         [](const auto& info) {
                           // Test names may not contain a dash, so "gzip-raw" becomes "gzip_raw".
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// 64 folders below the root are listed; the 65th fails the walk.
TEST(Depth, SixtyFourListedSixtyFiveRefused) {
  if (Sh("command -v mksquashfs").status != 0) GTEST_SKIP() << "squashfs-tools missing";
  TempDir t;
  for (int depth : {64, 65}) {
    std::string root = t.Path() + "/t" + std::to_string(depth);
    std::string p = root;
    ::mkdir(p.c_str(), 0755);
    // Each pass nests one more "d", so the deepest folder is exactly depth levels below the root.
    for (int i = 0; i < depth; ++i) {
      p += "/d";
      ::mkdir(p.c_str(), 0755);
    }
    std::string img = root + ".sqfs";
    ASSERT_EQ(Sh("mksquashfs " + ShellQuote(root) + " " + ShellQuote(img) + " -noappend -quiet -no-progress").status, 0);
    auto doc = document::Document::Open(img);
    ASSERT_TRUE(doc);
    auto fs = FS::Open(**doc);
    ASSERT_TRUE(fs);
    auto w = fs->Walk();
    if (depth == 64) {
      ASSERT_TRUE(w) << w.error().Text();
      // The 64 folders and the root.
      EXPECT_EQ(w->size(), 65u);
    } else {
      ASSERT_FALSE(w);
      // The tree has no cycle, so the depth limit works on its own. The escaped bytes are a dash
      // in UTF-8.
      EXPECT_EQ(w.error().Text(), "directory depth exceeds 64 \xE2\x80\x94 possible cycle");
    }
  }
}

}  // namespace
}  // namespace tq::keelmaw::squashfs
