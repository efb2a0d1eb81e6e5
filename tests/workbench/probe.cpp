// Runs workbench tools through the service's JSON entry in a process of its
// own, under an address-space limit, and reports each call as one JSON line:
//   probe LIMIT_MiB OUT_DIR FILE COMPARE|- PARAMS_JSON TOOL...
// Before each call it prints {"start": tool}, so a parent that sees the
// process die knows which call ended it; after it, the call's outcome, the
// size of the reply as the page transport would send it, and the peak
// resident memory of the call (the high-water mark is reset before it).
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "service/fake_context.hpp"
#include "service/service.hpp"

namespace {

int64_t PeakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

void Line(const tq::Json& j) {
  std::string s = tq::DumpJSON(j) + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: probe LIMIT_MiB OUT_DIR FILE COMPARE|- PARAMS TOOL...\n");
    return 2;
  }
  const long limit = std::stol(argv[1]);
  const std::string outDir = argv[2], file = argv[3], compare = argv[4];
  // PARAMS is the JSON text, or @path of a file holding it (long texts).
  std::string ptext = argv[5];
  if (ptext.starts_with("@")) {
    std::ifstream pf(ptext.substr(1), std::ios::binary);
    ptext.assign(std::istreambuf_iterator<char>(pf), {});
  }
  auto params = tq::ParseJSON(ptext);
  if (!params) return 2;
  auto svc = std::make_shared<tq::service::Service>();
  auto ctx = std::make_shared<tq::servicetest::FakeContext>();
  svc->Fill({});
  svc->SetContext(ctx);
  svc->MarkReady();
  if (limit > 0) {
    rlimit rl{rlim_t(limit) << 20, rlim_t(limit) << 20};
    if (setrlimit(RLIMIT_AS, &rl) != 0) return 3;
  }
  auto load = [&](const std::string& path, bool cmp) {
    auto r = svc->Call("KeelmawLoadFile", tq::Json::array({path, cmp}));
    if (!r) Line({{"load", path}, {"error", r.error().Text()}});
    return bool(r);
  };
  if (!load(file, false)) return 4;
  if (compare != "-" && !load(compare, true)) return 4;
  for (int i = 6; i < argc; ++i) {
    const std::string tool = argv[i];
    Line({{"start", tool}});
    // A dialog of the tool writes into the scratch folder.
    ctx->AnswerDialog(outDir + "/out-" + tool);
    ::malloc_trim(0);
    ResetPeak();
    auto r = svc->Call("KeelmawRunTool", tq::Json::array({tool, *params}));
    tq::Json rep{{"tool", tool}, {"ok", bool(r)}};
    if (r) {
      // What the transport sends: the whole reply as one text.
      std::string text = tq::DumpJSON(tq::Json{{"id", 1}, {"result", *r}});
      rep["reply"] = text.size();
      rep["result"] = r->is_object() ? tq::Json(*r) : tq::Json(nullptr);
      // Only the flags travel back to the parent, not the whole result.
      tq::Json flags = tq::Json::object();
      if (r->is_object()) {
        for (const char* k : {"truncated", "metadataTruncated"})
          if (r->contains(k)) flags[k] = (*r)[k];
        if (r->contains("results") && (*r)["results"].is_object() && (*r)["results"].contains("truncated"))
          flags["truncated"] = (*r)["results"]["truncated"];
      }
      rep["result"] = flags;
    } else {
      rep["error"] = r.error().Text();
    }
    rep["peakKiB"] = PeakKiB();
    Line(rep);
  }
  Line({{"done", true}});
  return 0;
}
