// Signature scan throughput against grep -F over the same magic strings, and
// hostile repetition against random bytes. Usage:
//   bench_scrydle SAMPLES_DIR WORK_DIR [SIZE_MIB]
// SAMPLES_DIR holds real sample files; 200 of them (cycled) are embedded at odd
// offsets in SIZE_MIB (default 1024) of random bytes.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "keelmaw/scrydle/scrydle.hpp"

using namespace tq::keelmaw::scrydle;
namespace fs = std::filesystem;

// Times the signature scanner on two kinds of input: random bytes with real samples planted in
// them, compared with grep on the same data, and buffers filled with one repeated magic, compared
// with plain random bytes. main builds each buffer in memory and hands it to ScanSeconds; the
// first is also written to the work folder, because grep needs a file. Seeds are fixed, so the
// random filler is the same on each run.
static double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static void Fill(Bytes& b, size_t from, size_t to, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (size_t i = from; i < to; i += 8) {
    uint64_t v = rng();
    // The last word may be cut short: filling 0 to 13 copies 8 bytes, then 5.
    std::memcpy(b.data() + i, &v, std::min<size_t>(8, to - i));
  }
}

static void Write(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Gives the best of three scans, which damps noise from other processes. The scanner is built
// before the clock starts, and finds receives the count from the last scan.
static double ScanSeconds(const Bytes& b, size_t* finds) {
  auto sc = New();
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    double t0 = Now();
    auto r = sc.Scan(b);
    best = std::min(best, Now() - t0);
    *finds = r.size();
  }
  return best;
}

// Also the best of three, but each time includes starting the shell and grep and reading the file,
// while ScanSeconds works on bytes already in memory.
static double GrepSeconds(const std::string& patterns, const std::string& file) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    double t0 = Now();
    // Not to /dev/null: grep stops at the first match when it sees that.
    std::string cmd = "LC_ALL=C grep -c -a -F -f '" + patterns + "' '" + file + "' > '" + file + ".count'";
    int rc = std::system(cmd.c_str());
    (void)rc;
    best = std::min(best, Now() - t0);
  }
  return best;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SAMPLES_DIR WORK_DIR [SIZE_MIB]\n", argv[0]);
    return 2;
  }
  // Unbuffered, so each result line shows as soon as it is measured, even through a pipe.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string work = argv[2];
  const size_t size = size_t(argc > 3 ? std::atoi(argv[3]) : 1024) << 20;
  std::vector<Bytes> samples;
  for (auto& e : fs::directory_iterator(argv[1])) {
    std::ifstream f(e.path(), std::ios::binary);
    Bytes s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The limit is about half the stride used below, so planted samples cannot overlap. At 1024
    // MiB it is 2,684,354 bytes against a stride of 5,368,709.
    if (!s.empty() && s.size() < size / 400) samples.push_back(std::move(s));
  }
  if (samples.empty()) return 2;

  // Patterns: every magic of the table; grep reads one pattern a line, so a
  // magic holding a line feed contributes its longest line-free piece.
  std::string patterns = work + "/patterns";
  {
    // The enclosing block closes this stream, so the pattern list is complete before grep reads
    // it.
    std::ofstream p(patterns, std::ios::binary);
    for (auto& sig : AllSignatures())
      for (auto& m : sig.Magic) {
        std::string s(m.begin(), m.end()), best;
        size_t a = 0;
        while (a <= s.size()) {
          size_t e = s.find('\n', a);
          if (e == std::string::npos) e = s.size();
          // A magic of AB, line feed, CDE yields the pieces AB and CDE and keeps CDE; on a tie the
          // first piece stays.
          if (e - a > best.size()) best = s.substr(a, e - a);
          a = e + 1;
        }
        // An empty line would be an empty pattern, which makes grep match every line.
        if (!best.empty()) p << best << '\n';
      }
  }

  Bytes buf(size);
  Fill(buf, 0, size, 11);
  const size_t stride = size / 200;
  for (size_t i = 0; i < 200; ++i) {
    const Bytes& s = samples[i % samples.size()];
    const size_t at = i * stride + 4097 + 2 * i;
    // A sample that would run past the end is left out. At 1 MiB the last one starts at 1,047,653,
    // with only 923 bytes to spare.
    if (at + s.size() < size) std::memcpy(buf.data() + at, s.data(), s.size());
  }
  const std::string file = work + "/embedded.bin";
  Write(file, buf);
  size_t finds = 0;
  const double ours = ScanSeconds(buf, &finds);
  const double grep = GrepSeconds(patterns, file);
  std::printf("embedded: %zu MiB, %zu finds; scan %.3f s (%.0f MiB/s), grep -F %.3f s (%.0f MiB/s); ours/grep speed %.2f\n",
              size >> 20, finds, ours, double(size >> 20) / ours, grep, double(size >> 20) / grep, grep / ours);

  // Hostile repetition, 64 MiB each, against 64 MiB of random bytes.
  const size_t rsize = size_t(64) << 20;
  Bytes random(rsize);
  Fill(random, 0, rsize, 5);
  size_t n = 0;
  const double base = ScanSeconds(random, &n);
  struct Rep {
    const char* name;
    Bytes unit;
  } reps[] = {
      {"tar magic", {'u', 's', 't', 'a', 'r', 0}},
      {"cpio magic", {'0', '7', '0', '7', '0', '1'}},
      {"jffs2 magic", {0x85, 0x19, 0x01, 0xE0}},
      {"gzip magic", {0x1F, 0x8B, 0x08}},
      {"bzip2 magic", {'B', 'Z', 'h', '9', '1', 'A', 'Y', '&', 'S', 'Y'}},
      {"zstd magic", {0x28, 0xB5, 0x2F, 0xFD}},
      {"zip magic", {'P', 'K', 3, 4}},
      {"btrfs magic", {'_', 'B', 'H', 'R', 'f', 'S', '_', 'M'}},
  };
  for (auto& r : reps) {
    Bytes b;
    // The extra unit leaves room for the overshoot, so the buffer never reallocates: a 6-byte
    // magic fills 67,108,866 bytes, and resize then cuts 2.
    b.reserve(rsize + r.unit.size());
    while (b.size() < rsize) b.insert(b.end(), r.unit.begin(), r.unit.end());
    b.resize(rsize);
    const double t = ScanSeconds(b, &n);
    std::printf("repeated %-12s 64 MiB: %.3f s, random 64 MiB %.3f s, ratio %.2f (target <= 2)\n", r.name, t, base,
                t / base);
  }
  fs::remove(file);
  fs::remove(file + ".count");
  return 0;
}
