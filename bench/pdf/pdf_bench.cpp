// One run of Parse over a PDF, or of the SquashFS listing over an image, with
// its result written to standard output as the reference tools write theirs.
#include <cstdio>
#include <string>

#include "core/json.hpp"
#include "keelmaw/document/document.hpp"
#include "keelmaw/pdf/pdf.hpp"
#include "keelmaw/squashfs/squashfs.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_pdf pdf|squashfs FILE\n");
    return 2;
  }
  auto doc = tq::keelmaw::document::Document::Open(argv[2]);
  if (!doc) {
    std::fprintf(stderr, "%s\n", doc.error().Text().c_str());
    return 1;
  }
  tq::Json out;
  if (std::string(argv[1]) == "pdf") {
    auto r = tq::keelmaw::pdf::Parse(**doc);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Text().c_str());
      return 1;
    }
    out = std::move(*r);
  } else {
    auto fs = tq::keelmaw::squashfs::FS::Open(**doc);
    if (!fs) {
      std::fprintf(stderr, "%s\n", fs.error().Text().c_str());
      return 1;
    }
    auto entries = fs->Walk();
    if (!entries) {
      std::fprintf(stderr, "%s\n", entries.error().Text().c_str());
      return 1;
    }
    out = tq::Json{{"compression", fs->CompressionName()}, {"entries", *entries}};
  }
  std::string text = tq::DumpJSON(out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
