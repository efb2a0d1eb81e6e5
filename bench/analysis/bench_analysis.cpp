// One analysis over a file, for hyperfine to time beside the reference tools:
//   bench_analysis search HEX FILE | strings FILE | hashes FILE | entropy FILE | diff FILE FILE2
// Prints a short summary so the work cannot be skipped.
#include <cstdio>
#include <string>

#include "core/codec.hpp"
#include "keelmaw/analysis/analysis.hpp"

using namespace tq::keelmaw::analysis;

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench_analysis search HEX FILE | strings FILE | hashes FILE | entropy FILE | diff A B\n");
    return 2;
  }
  std::string op = argv[1];
  auto open = [](const char* p) {
    auto d = Document::Open(p);
    if (!d) {
      fprintf(stderr, "%s\n", d.error().Text().c_str());
      exit(1);
    }
    return *d;
  };
  if (op == "search" && argc == 4) {
    auto needle = tq::HexDecode(argv[2]);
    auto doc = open(argv[3]);
    auto r = SearchBytes(*doc, 0, -1, *needle, 1 << 30);
    if (!r) return 1;
    printf("%zu\n", r->size());
  } else if (op == "strings") {
    auto doc = open(argv[2]);
    auto r = ExtractStrings(*doc, 0, -1, 4, {"ascii"}, 1 << 30);
    if (!r) return 1;
    printf("%zu\n", r->size());
  } else if (op == "hashes") {
    auto doc = open(argv[2]);
    auto r = Hashes(*doc, 0, -1);
    if (!r) return 1;
    printf("%s %s %s %s %s\n", r->CRC32.c_str(), r->MD5.c_str(), r->SHA1.c_str(), r->SHA256.c_str(), r->SHA512.c_str());
  } else if (op == "entropy") {
    auto doc = open(argv[2]);
    auto r = Entropy(*doc, 0, -1, 4096, 0);
    if (!r) return 1;
    printf("%zu %.4f\n", r->Samples.size(), r->Mean);
  } else if (op == "diff" && argc == 4) {
    auto a = open(argv[2]);
    auto b = open(argv[3]);
    auto r = Diff(*a, *b, 0, -1);
    if (!r) return 1;
    printf("%zu %lld\n", r->Regions.size(), static_cast<long long>(r->EditBytes));
  } else {
    return 2;
  }
  return 0;
}
