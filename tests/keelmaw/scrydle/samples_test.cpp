// Real samples written at test time by Debian's tools, each embedded at an odd
// offset in random bytes: the scan must report it there, with the size the
// tool wrote (or, where a format's rule stops short of the file, with the size
// that rule gives, read back from the sample).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "keelmaw/scrydle/scrydle.hpp"

namespace tq::keelmaw::scrydle {
namespace {

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

uint64_t Le(const Bytes& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
uint64_t Be(const Bytes& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

class Samples : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/scrydle-samples-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Some text that compresses well but not to nothing; large enough that
    // block-framed formats write several blocks.
    Run("python3 -c \"import random; r=random.Random(7); "
        "open('text.txt','w').write(' '.join(r.choice(['alpha','beta','gamma','delta','eps','zeta','eta','theta',"
        "str(r.randint(0,99999))]) for _ in range(120000)))\"");
    Run("mkdir -p tree/sub && cp text.txt tree/a.txt && head -c 5000 text.txt > tree/sub/b.txt && echo hi > tree/c");
  }
  static void TearDownTestSuite() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  static void Run(const std::string& cmd) {
    const std::string full = "cd '" + dir_ + "' && ( " + cmd + " ) >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
  }

  // Embeds `sample` at `at` in random bytes and scans; answers the find of `name` at `at`.
  static std::optional<SignatureResult> ScanEmbedded(const Bytes& sample, const std::string& name, size_t at,
                                                     size_t tail = 3001) {
    Bytes buf = Random(at, 1);
    buf.insert(buf.end(), sample.begin(), sample.end());
    Bytes t = Random(tail, 2);
    buf.insert(buf.end(), t.begin(), t.end());
    auto finds = New().Scan(buf);
    for (auto& f : finds)
      if (f.Name == name && f.Offset == static_cast<int64_t>(at)) return f;
    std::string got;
    for (auto& f : finds) got += f.Name + "@" + std::to_string(f.Offset) + " ";
    ADD_FAILURE() << name << " not found at " << at << "; finds: " << got;
    return std::nullopt;
  }

  static std::string dir_;
};
std::string Samples::dir_;

struct Case {
  const char* name;      // row
  const char* command;   // writes the file "s"
  size_t at;             // where it is embedded
  // The size the find must have, from the sample's bytes.
  std::function<int64_t(const Bytes&)> size;
};

int64_t Whole(const Bytes& s) { return static_cast<int64_t>(s.size()); }

// Tar stops at the first end-of-archive block; cpio at the end of its trailer entry.
int64_t TarEntries(const Bytes& s) {
  size_t pos = 0;
  while (pos + 512 <= s.size() && std::any_of(s.begin() + pos, s.begin() + pos + 512, [](uint8_t c) { return c; })) {
    uint64_t size = std::strtoull(std::string(s.begin() + pos + 124, s.begin() + pos + 135).c_str(), nullptr, 8);
    pos += 512 + (size + 511) / 512 * 512;
  }
  return static_cast<int64_t>(pos);
}
int64_t CpioTrailer(const Bytes& s) {
  std::string str(s.begin(), s.end());
  size_t at = str.rfind("TRAILER!!!");
  return static_cast<int64_t>((at + 11 + 3) / 4 * 4);
}

TEST_F(Samples, FoundAtTheirOffsetWithTheToolsSize) {
  const Case cases[] = {
      {"gzip", "gzip -9 -c text.txt > s", 1001, Whole},
      {"gzip", "gzip -n -1 -c tree/sub/b.txt > s", 3, Whole},
      {"zip", "zip -q -r s.zip tree && mv s.zip s", 777, Whole},
      {"tarball", "tar -cf s tree", 1337, TarEntries},
      {"tarball", "tar --format=posix -cf s tree", 4099, TarEntries},
      {"7zip", "7z a -bd s.7z tree && mv s.7z s", 513, Whole},
      {"cpio", "find tree | cpio -o -H newc > s", 999, CpioTrailer},
      {"cpio", "find tree | cpio -o -H crc > s", 1021, CpioTrailer},
      {"xz", "xz -c text.txt > s", 123, Whole},
      {"xz", "xz -0 --check=sha256 -c tree/c > s", 97, Whole},
      {"lzma", "lzma -c text.txt > s", 1999, Whole},
      {"bzip2", "bzip2 -c text.txt > s", 3333, Whole},
      {"bzip2", "bzip2 -1 -c tree/c > s", 31, Whole},
      {"zstd", "zstd -q -c text.txt > s", 4001, Whole},
      {"zstd", "zstd -q --no-check -c text.txt > s", 41, Whole},
      {"lz4", "lz4 -q -c text.txt > s", 211, Whole},
      {"lz4", "lz4 -q -BD --content-size -c text.txt > s", 17, Whole},
      {"lzop", "lzop -c text.txt > s", 301, Whole},
      {"squashfs", "mksquashfs tree s -noappend -comp gzip", 8191,
       [](const Bytes& s) { return static_cast<int64_t>(Le(s, 40, 8)); }},
      {"squashfs", "mksquashfs tree s -noappend -comp xz", 8191,
       [](const Bytes& s) { return static_cast<int64_t>(Le(s, 40, 8)); }},
      {"squashfs", "mksquashfs tree s -noappend -comp lzo", 8191,
       [](const Bytes& s) { return static_cast<int64_t>(Le(s, 40, 8)); }},
      {"squashfs", "mksquashfs tree s -noappend -comp lz4", 8191,
       [](const Bytes& s) { return static_cast<int64_t>(Le(s, 40, 8)); }},
      {"squashfs", "mksquashfs tree s -noappend -comp zstd", 8191,
       [](const Bytes& s) { return static_cast<int64_t>(Le(s, 40, 8)); }},
      {"squashfs", "mksquashfs tree s -noappend -comp lzma", 8191,
       [](const Bytes& s) { return static_cast<int64_t>(Le(s, 40, 8)); }},
      {"cramfs", "mkfs.cramfs tree s", 1025, Whole},
      {"romfs", "genromfs -f s -d tree -V vol", 2049, [](const Bytes& s) { return static_cast<int64_t>(Be(s, 8, 4)); }},
      {"ext", "truncate -s 4M s && mke2fs -q -t ext2 -d tree -F s", 3071, Whole},
      {"ext", "truncate -s 8M s && mke2fs -q -t ext4 -d tree -F s", 1025, Whole},
      {"ntfs", "truncate -s 8M s && mkntfs -q -F -f s", 4097, Whole},
      {"jffs2", "mkfs.jffs2 -r tree -o s", 2051, Whole},
      {"jffs2", "mkfs.jffs2 -b -r tree -o s", 2051, Whole},
      {"ubi", "mkfs.ubifs -r tree -m 2048 -e 129024 -c 64 -o fs.img && printf '[v]\\nmode=ubi\\nimage=fs.img\\nvol_id=0\\n"
              "vol_type=dynamic\\nvol_name=v\\nvol_flags=autoresize\\n' > u.ini && ubinize -o s -m 2048 -p 128KiB u.ini",
       1031, Whole},
      {"apfs", "truncate -s 128M s && mkapfs s", 3001, Whole},
      {"btrfs", "truncate -s 114M s && mkfs.btrfs -q s", 4097, Whole},
      {"ubifs", "mkfs.ubifs -r tree -m 2048 -e 129024 -c 64 -o s", 1029, Whole},
      // gpg-agent is started first: when gpg starts it itself it waits only a
      // few seconds for it, which a loaded machine can overrun. The session
      // key's MPI is written without leading zeros, so about one encryption
      // in 200 gives a packet a byte shorter than the row's 2048-bit form
      // (length 0x010C): it is encrypted again until the packet has that form.
      {"rsa",
       "export GNUPGHOME=$PWD/gpg-e && rm -rf gpg-e && mkdir -m 700 gpg-e && (gpg-agent --daemon >/dev/null && gpg --batch --quiet --pinentry-mode loopback "
       "--passphrase '' --quick-gen-key 'T <t@example.org>' rsa2048 encrypt && for i in 1 2 3 4 5 6 7 8 9 10; do "
       "rm -f s && gpg --batch --quiet --trust-model always -r t@example.org -e -o s tree/c || break; "
       "[ \"$(head -c 3 s | od -An -tx1 | tr -d ' \\n')\" = 85010c ] && break; rm -f s; done; [ -s s ]); "
       "rc=$?; gpgconf --kill all; exit $rc",
       611, [](const Bytes& s) {
         EXPECT_EQ(Be(s, 0, 3), 0x85010Cu) << "a session-key packet of the 2048-bit form";
         return int64_t(272);
       }},
      {"iso9660", "genisoimage -quiet -o s tree", 1023, Whole},
      {"iso9660", "xorriso -as mkisofs -quiet -o s tree", 511, Whole},
      {"cab", "gcab -c s tree/a.txt tree/c", 1111, Whole},
      {"deb",
       "mkdir -p pkg/DEBIAN && printf 'Package: t\\nVersion: 1\\nArchitecture: all\\nMaintainer: x <x@y>\\nDescription: t\\n'"
       " > pkg/DEBIAN/control && cp tree/c pkg/c && dpkg-deb -Zxz --root-owner-group --build pkg s",
       901, [](const Bytes& s) {
         // Member data is not padded in the rule's sums.
         int64_t control = std::stoll(std::string(s.begin() + 120, s.begin() + 130));
         int64_t data = std::stoll(std::string(s.begin() + control + 180, s.begin() + control + 190));
         return 192 + control + data;
       }},
      {"pem_private_key", "openssl genpkey -algorithm ed25519 -out s", 333, Whole},
      {"pem_public_key", "openssl genpkey -algorithm ed25519 -out k && openssl pkey -in k -pubout -out s", 77, Whole},
      {"pem_certificate",
       "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k -subj /CN=t -days 1 -out s",
       4321, Whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.command);
#if defined(__SANITIZE_ADDRESS__)
    // The two file systems that need over 100 MiB are left to the normal build.
    if (std::string(c.name) == "apfs" || std::string(c.name) == "btrfs") continue;
#endif
    Run("rm -f s && " + std::string(c.command));
    Bytes s = ReadFile(dir_ + "/s");
    ASSERT_FALSE(s.empty());
    auto f = ScanEmbedded(s, c.name, c.at);
    if (!f) continue;
    EXPECT_EQ(f->Size, c.size(s)) << f->Description;
  }
}

// Rows whose size the format does not state: found at their place, reaching
// to the next confident find or the end of the buffer.
TEST_F(Samples, HeaderOnlyFormatsAreFound) {
  const Case cases[] = {
      // A fixed salt with bytes above 0x7E: a random one is all printable or
      // zero bytes about one time in 400, and the row refuses such a salt.
      // openssl writes no header when given the salt, so it is written here
      // as openssl itself would.
      {"openssl", "{ printf \"Salted__\\210\\231\\252\\273\\314\\335\\356\\377\"; openssl enc -aes-256-cbc -pbkdf2 "
                  "-S 8899aabbccddeeff -pass pass:x -in tree/c; } > s", 0, nullptr},
      {"openssl", "{ printf \"Salted__\\001\\243\\105\\147\\211\\253\\315\\357\"; openssl enc -aes-128-ctr -pbkdf2 "
                  "-S 01a3456789abcdef -pass pass:y -in text.txt; } > s", 1025, nullptr},
      {"luks", "truncate -s 20M s && cryptsetup -q --batch-mode --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 "
               "luksFormat s <<< pw",
       4097, nullptr},
      {"luks", "truncate -s 4M s && cryptsetup -q --batch-mode --type luks1 --pbkdf-force-iterations 1000 luksFormat s "
               "<<< pw",
       17, nullptr},
      {"arj", "cd tree && arj a -y ../s.arj c a.txt && mv ../s.arj ../s", 271, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.command);
    Run("rm -f s && bash -c '" + std::string(c.command) + "'");
    Bytes s = ReadFile(dir_ + "/s");
    ASSERT_FALSE(s.empty());
    ScanEmbedded(s, c.name, c.at);
  }
}

// Anchored rows are tried at the start of the buffer only.
TEST_F(Samples, AnchoredRowsAtTheStart) {
  const Case cases[] = {
      {"fat", "truncate -s 16M s && mkfs.fat -F 16 s", 0, Whole},
      {"fat", "truncate -s 40M s && mkfs.fat -F 32 s", 0, Whole},
      {"zlib", "python3 -c \"import zlib; open('s','wb').write(zlib.compress(open('text.txt','rb').read(), 9))\"", 0,
       Whole},
      {"compressd", "compress -c text.txt > s", 0, nullptr},
      {"gpg_signed",
       "export GNUPGHOME=$PWD/gpg-s && rm -rf gpg-s && mkdir -m 700 gpg-s && (gpg-agent --daemon >/dev/null && gpg --batch --quiet --pinentry-mode loopback "
       "--passphrase '' --quick-gen-key 'S <s@example.org>' rsa2048 sign && gpg --batch --quiet -u s@example.org "
       "--compress-algo zip -s -o s tree/c); rc=$?; gpgconf --kill all; exit $rc",
       0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.command);
    Run("rm -f s && " + std::string(c.command));
    Bytes s = ReadFile(dir_ + "/s");
    auto f = ScanEmbedded(s, c.name, 0);
    if (f && c.size) {
      EXPECT_EQ(f->Size, c.size(s)) << f->Description;
    }
  }
}

// Firmware images, disks, pictures, documents and executables written by
// their Debian tools.
TEST_F(Samples, FirmwareDisksPicturesAndExecutables) {
  const Case cases[] = {
      {"uimage", "mkimage -q -A arm -O linux -T kernel -C none -a 0x8000 -e 0x8000 -n k -d tree/sub/b.txt s", 1001, Whole},
      {"uimage", "gzip -9 -c tree/a.txt > k.gz && mkimage -q -A arm64 -O linux -T kernel -C gzip -a 0 -e 0 -n z -d k.gz s",
       77, Whole},
      {"dtb", "printf '/dts-v1/;\\n/ { model = \"t\"; cpus { cpu@0 { reg = <0>; }; }; };\\n' > t.dts && "
              "dtc -q -I dts -O dtb -o s t.dts",
       513, Whole},
      {"android_sparse", "truncate -s 1M raw && dd if=text.txt of=raw conv=notrunc status=none && img2simg raw s", 129,
       [](const Bytes& s) { return static_cast<int64_t>(Le(s, 8, 2)); }},
      {"efigpt", "truncate -s 2M s && sgdisk -o -n 1:2048:4000 -t 1:8300 s", 1535,
       [](const Bytes&) { return int64_t(4000) * 512; }},
      {"srecord", "objcopy -I binary -O srec tree/sub/b.txt HDR && mv HDR s", 333, Whole},
      {"png", "gs -q -dSAFER -sDEVICE=png16m -g16x8 -o s -c 'showpage'", 1003, Whole},
      {"jpeg", "gs -q -dSAFER -sDEVICE=jpeg -g16x8 -o s -c 'showpage'", 777, Whole},
      {"bmp", "gs -q -dSAFER -sDEVICE=bmp16m -g16x8 -o s -c 'showpage'", 4095, Whole},
      {"riff", "python3 -c \"import wave; w=wave.open('s','wb'); w.setnchannels(1); w.setsampwidth(2); "
               "w.setframerate(8000); w.writeframes(bytes(1000)); w.close()\"",
       211, Whole},
      {"svg", "printf '<?xml version=\"1.0\"?>\\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\">"
              "<svg x=\"1\"><rect/></svg></svg>' > s",
       97, [](const Bytes& s) { return static_cast<int64_t>(s.size()) - 22; }},
      // One Ethernet frame in a classic capture, rewritten by editcap (no capture rights needed).
      {"pcapng", "python3 -c \"import struct; open('in.pcap','wb').write(struct.pack('<IHHiIII',0xa1b2c3d4,2,4,0,0,"
                 "65535,1)+struct.pack('<IIII',1,0,14,14)+bytes(14))\" && editcap -F pcapng in.pcap s",
       2049,
       [](const Bytes& s) { return static_cast<int64_t>(Le(s, 4, 4)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.command);
    Run("rm -f s && " + std::string(c.command));
    Bytes s = ReadFile(dir_ + "/s");
    ASSERT_FALSE(s.empty());
    const size_t skip = std::string(c.name) == "svg" ? 22 : 0;  // the XML declaration before the root
    Bytes body(s.begin() + skip, s.end());
    auto f = ScanEmbedded(body, c.name, c.at);
    if (!f) continue;
    EXPECT_EQ(f->Size, c.size(s)) << f->Description;
  }
  // Formats whose validators state no extent.
  const Case open[] = {
      {"android_bootimg", "mkbootimg --kernel tree/sub/b.txt --ramdisk tree/c -o s", 0, nullptr},
      {"pdf", "qpdf --empty s", 1001, nullptr},
      {"pdf", "gs -q -dSAFER -sDEVICE=pdfwrite -o s -c 'showpage'", 17, nullptr},
      {"elf", "printf 'int main(void){return 0;}' > m.c && gcc -o s m.c", 509, nullptr},
      {"pe", "printf 'int main(void){return 0;}' > m.c && x86_64-w64-mingw32-gcc -o s.exe m.c && mv s.exe s", 3, nullptr},
  };
  for (const Case& c : open) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.command);
    Run("rm -f s && " + std::string(c.command));
    Bytes s = ReadFile(dir_ + "/s");
    ASSERT_FALSE(s.empty());
    ScanEmbedded(s, c.name, c.at);
  }
}

// Anchored rows of disks and disk images, at the start of the buffer.
TEST_F(Samples, DiskImagesAtTheStart) {
  const Case cases[] = {
      {"mbr", "truncate -s 4M s && printf 'start=2048, size=4096, type=83\\n' | sfdisk -q s", 0,
       [](const Bytes&) { return int64_t(2048 + 4096) * 512; }},
      {"qcow", "qemu-img create -q -f qcow2 s 64M", 0, nullptr},
      {"srecord_generic", "objcopy -I binary -O srec tree/c s", 0, Whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.command);
    Run("rm -f s && " + std::string(c.command));
    Bytes s = ReadFile(dir_ + "/s");
    auto f = ScanEmbedded(s, c.name, 0);
    if (f && c.size) {
      EXPECT_EQ(f->Size, c.size(s)) << f->Description;
    }
  }
}

}  // namespace
}  // namespace tq::keelmaw::scrydle
