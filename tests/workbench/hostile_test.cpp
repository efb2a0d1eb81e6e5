// Every workbench tool on every hostile input of hostile.py, through the
// service's JSON entry. Each input runs in a probe process (probe.cpp) under
// a 1.5 GiB address-space limit: every call must answer (a result or a clear
// error), no call may end the process, and no call's resident peak may pass
// 512 MiB. Selected calls must say that their answer was cut.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "workbench/workbench.hpp"

// Builds a table of input files with parameters, runs each entry in its own child process and
// checks the JSON lines that come back. The test body first has a Python script write the inputs
// into the scratch folder, then hands one command line per entry to RunProbe, which collects the
// child's output until both pipes close or time runs out. The Outcome it returns is checked in
// stages: first that the child reached its end, then the bounds on each answer, then the flags and
// error texts that the entry names. A child that dies early therefore fails the test before any
// single answer is looked at.
extern char** environ;

namespace tq::workbenchtest {
namespace {

constexpr long kLimitMiB = 1536;
// In KiB because the probe reports VmHWM, which the kernel gives in that unit: 512 * 1024 =
// 524288.
constexpr int64_t kPeakBoundKiB = 512 * 1024;
constexpr size_t kReplyBound = size_t(64) << 20;

// The order here is the order of the calls, and one process makes them all, so a tool that ends
// the process also keeps those after it from answering.
const std::vector<std::string> kTools = {
    "hex",      "overview", "hashes",   "entropy", "strings",    "iocs",       "search",
    "multi-search", "parse", "disasm",  "pdf",     "squashfs",   "diff",       "carve",
    "keys",     "timestamps", "stego",  "metadata", "scrydle",   "rules",      "patch-plan",
    "transform", "spectrogram-view", "spectrogram-encode", "spectrogram-insert", "case", "patch-apply"};

// A compare of "-" tells the probe to load no second file. Tools named in flagged or fails must
// also be among those run, or the lookup of their answer fails the test.
struct Case {
  std::string name, file, compare;
  tq::Json params;
  std::vector<std::string> tools;              // empty: every tool
  std::map<std::string, std::string> flagged;  // tool -> flag that must be true
  std::map<std::string, std::string> fails;    // tool -> text its error must contain
};

struct Outcome {
  std::vector<tq::Json> lines;
  std::string lastStarted;
  bool finished = false;
  // The raw value from waitpid, not an exit code: a probe that returns 4 shows up as 1024, and one
  // killed by SIGKILL as 9. It stays -1 when no process was started.
  int status = -1;
  std::string stderrText;
};

// Runs the probe with a deadline; what it printed, line by line.
Outcome RunProbe(const std::vector<std::string>& args, std::chrono::seconds deadline) {
  Outcome o;
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes on 1
  // and 2 lose the flag and survive. A read end or spare write end left open there would blur the
  // end of the stream.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return o;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  // The parent has already closed its write ends by now. If it kept them, read would never return
  // 0 and the loop below would run until the deadline even after a normal exit.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return o;
  }
  std::string buf;
  auto end = std::chrono::steady_clock::now() + deadline;
  bool open_out = true, open_err = true;
  while (open_out || open_err) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    // The deadline covers the whole run, not one call. Breaking out still leads to waitpid and to
    // the parsing below, so the process is reaped and the last started tool is known for a hang
    // too.
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // A failed poll, for example one interrupted by a signal, just goes round again, and the
    // deadline is checked anew each time.
    if (::poll(p, 2, int(std::min<long long>(left, 1000))) < 0) continue;
    char chunk[65536];
    // A pipe whose writer has gone and that holds no data reports POLLHUP without POLLIN. Testing
    // both lets the read that returns 0 happen, which is what ends this stream.
    if (open_out && (p[0].revents & (POLLIN | POLLHUP))) {
      ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) open_out = false;
      else buf.append(chunk, size_t(n));
    }
    if (open_err && (p[1].revents & (POLLIN | POLLHUP))) {
      ssize_t n = ::read(err[0], chunk, sizeof chunk);
      // Past about 4 KiB the text is dropped but still read, because a child writing to a full
      // pipe would block. The size is tested before the append, so one chunk may overshoot the
      // limit.
      if (n <= 0) open_err = false;
      else if (o.stderrText.size() < 4096) o.stderrText.append(chunk, size_t(n));
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  o.status = st;
  size_t pos = 0;
  while (pos < buf.size()) {
    size_t nl = buf.find('\n', pos);
    // A last piece without a newline is a line the process did not finish writing, so it is left
    // out.
    if (nl == std::string::npos) break;
    auto j = tq::ParseJSON(std::string_view(buf).substr(pos, nl - pos));
    // Moves on before the parse result is tested; otherwise a line that is not JSON would be tried
    // again forever.
    pos = nl + 1;
    if (!j) continue;
    if (j->contains("start")) o.lastStarted = (*j)["start"];
    if (j->contains("done")) o.finished = true;
    o.lines.push_back(std::move(*j));
  }
  return o;
}

class Hostile : public ::testing::Test {
 protected:
  tq::servicetest::ScratchDir dir_;
};

TEST_F(Hostile, EveryToolOnEveryInputAnswersWithinItsBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve far more address space than the limit this table runs under";
#endif
  ASSERT_EQ(Sh("/usr/bin/python3 " TQ_SOURCE_DIR "/tests/workbench/hostile.py " + dir_.Path()), 0);
  auto f = [&](const char* n) { return dir_ / n; };
  std::string rules;
  for (int i = 0; i < 1000; ++i) rules += "rule r" + std::to_string(i) + " { strings: $a = \"zz" + std::to_string(i) + "\" condition: $a }\n";
  std::string spec;
  for (int i = 0; i < 3000; ++i) spec += "text q" + std::to_string(i) + ";";
  // The values are strings because JSON has no literal for NaN or infinity.
  const tq::Json nanParams{{"brightness", "nan"}, {"contrast", "nan"}, {"aspectRatio", "nan"}, {"minHz", "nan"},
                           {"maxHz", "inf"},      {"durationSec", "nan"}, {"startSec", "nan"}, {"mixLevel", "nan"},
                           {"gain", "nan"},       {"imagePath", f("small.bin")}};
  const tq::Json huge = int64_t(INT64_MAX);
  std::vector<Case> cases = {
      {"float audio with NaN and infinities", f("nan-f32.wav"), "-", nanParams, {}, {}, {}},
      {"64-bit float audio with huge samples", f("huge-f64.wav"), "-", tq::Json::object(), {}, {}, {}},
      {"one 32 MiB line of IPv4 addresses", f("ipv4-line.txt"), "-", tq::Json::object(), {},
       {{"iocs", "truncated"}}, {}},
      {"dense indicators with every maximum at its top", f("dense-iocs.txt"), "-",
       {{"max", huge}, {"min", 1}, {"query", "e"}, {"spec", "text e;hex 65;regex [a-z]"}},
       {}, {{"iocs", "truncated"}, {"multi-search", "truncated"}}, {}},
      {"two files that differ at every other byte, windows of one byte", f("diff-a.bin"), f("diff-b.bin"),
       {{"window", 1}, {"step", 1}}, {}, {{"diff", "truncated"}, {"entropy", "truncated"}}, {}},
      {"a timestamp every four bytes, no maximum", f("timestamps.bin"), "-", {{"max", huge}}, {},
       {{"timestamps", "truncated"}}, {}},
      {"40 MiB of one bzip2 header", f("bzip2-headers.bin"), "-", tq::Json::object(), {}, {}, {}},
      {"a JPEG of empty APP1 segments", f("app1.jpg"), "-", tq::Json::object(), {},
       {{"metadata", "truncated"}, {"stego", "metadataTruncated"}}, {}},
      {"a PDF of 400,000 objects", f("objects.pdf"), "-", tq::Json::object(), {}, {{"pdf", "truncated"}}, {}},
      {"a SquashFS whose folders share their children", f("dag.squashfs"), "-", tq::Json::object(), {},
       {{"squashfs", "truncated"}}, {}},
      {"parameters past every end", f("small.bin"), "-",
       {{"start", 1 << 30}, {"kind", std::string(1 << 20, 'k')}, {"pipeline", "hex|hex|hex|hex|hex|hex|hex|hex"}},
       {"hashes", "parse", "hex", "transform", "entropy", "timestamps", "diff"},
       {},
       {{"hashes", "range start out of bounds"}, {"parse", "unknown parser: kkk"}}},
      {"1,000 rules in one pass, 3,000 queries refused", f("ipv4-line.txt"), "-", {{"source", rules}, {"spec", spec}},
       {"rules", "multi-search"}, {}, {{"multi-search", "too many multi-search queries"}}},
      {"a WAV carrier of 64 MiB of samples", f("carrier-64m.wav"), "-", {{"imagePath", f("picture.png")}},
       {"spectrogram-view", "spectrogram-insert", "spectrogram-encode", "hashes"},
       {},
       {{"spectrogram-insert", "more than the 16777216 this tool builds"}}},
      {"a WAV carrier of almost 16 MiB of samples", f("carrier-16m.wav"), "-",
       {{"imagePath", f("picture.png")}, {"startSec", 1}},
       {"spectrogram-insert", "spectrogram-view"}, {}, {}},
      {"a case archive of 1 MiB of patched bytes", f("small.bin"), "-", {{"source", "fill 0 1048576 0xAA"}},
       {"patch-apply", "case", "hex"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(dir_ / "params.json", tq::DumpJSON(c.params));
    // The parameters go through a file since one case carries a string of 1 MiB, more than Linux
    // accepts as a single argument. The division binds tighter than the plus, so the path is
    // joined first and the "@" put before it.
    std::vector<std::string> args = {TQ_WORKBENCH_PROBE, std::to_string(kLimitMiB), dir_.Path(), c.file, c.compare,
                                     "@" + dir_ / "params.json"};
    const auto& tools = c.tools.empty() ? kTools : c.tools;
    args.insert(args.end(), tools.begin(), tools.end());
    // The 300 seconds are shared by all tools of the case.
    auto o = RunProbe(args, std::chrono::seconds(300));
    // An ASSERT leaves the test body, so the cases after this one do not run.
    ASSERT_TRUE(o.finished) << "the probe ended (status " << o.status << ") in " << o.lastStarted
                            << "; stderr: " << o.stderrText;
    std::map<std::string, tq::Json> seen;
    for (const auto& l : o.lines) {
      if (l.contains("load")) ADD_FAILURE() << "load failed: " << l.dump();
      if (!l.contains("tool")) continue;
      const std::string tool = l["tool"];
      seen[tool] = l;
      SCOPED_TRACE(tool);
      EXPECT_LT(l["peakKiB"].get<int64_t>(), kPeakBoundKiB) << "peak of " << tool;
      if (l["ok"].get<bool>()) {
        EXPECT_LT(l["reply"].get<size_t>(), kReplyBound);
      } else {
        std::string e = l["error"];
        EXPECT_FALSE(e.empty());
        // Matters where a message quotes its input: the "kind" of 1,048,576 letters must come back
        // shortened in the error from parse.
        EXPECT_LT(e.size(), 1024u) << e.substr(0, 200);
        EXPECT_EQ(e.find("internal error"), std::string::npos) << e;
      }
    }
    for (const auto& t : tools) EXPECT_TRUE(seen.contains(t)) << t << " gave no answer";
    for (const auto& [tool, flag] : c.flagged) {
      ASSERT_TRUE(seen.contains(tool)) << tool;
      const auto& l = seen[tool];
      EXPECT_TRUE(l["ok"].get<bool>()) << tool << ": " << l.dump();
      // A flag missing from the result counts as false. The probe passes on just "truncated" and
      // "metadataTruncated", lifting the former out of a nested "results" object, so a flag of
      // another name must be added there before a case can expect it.
      EXPECT_EQ(l["result"].value(flag, false), true) << tool << " should say " << flag << ": " << l.dump();
    }
    for (const auto& [tool, text] : c.fails) {
      ASSERT_TRUE(seen.contains(tool)) << tool;
      const auto& l = seen[tool];
      EXPECT_FALSE(l["ok"].get<bool>()) << tool;
      // An answer that succeeded has no "error" member; the empty default then makes this check
      // fail with the line printed rather than throw.
      EXPECT_NE(l.value("error", std::string()).find(text), std::string::npos) << l.dump();
    }
  }
}

}  // namespace
}  // namespace tq::workbenchtest
