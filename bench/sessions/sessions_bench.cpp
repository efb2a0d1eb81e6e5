// Local-session output throughput: a shell session whose "shell" is
// `cat FILE`, from the pty through our reader to the "session:data" event
// (Base64 and payload included), against `script -q -c 'cat FILE' /dev/null`
// writing to /dev/null, in the same run; then with the session recorded.
//
//   bench_sessions [MiB=256] [repetitions=5]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "sessions/manager.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tq;

// Shared between the event sink, which fills it, and runOurs, which waits on it; mu guards all the
// fields. The sink holds its own shared_ptr, so an event that comes late still finds it alive.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t bytes = 0;
  uint64_t blocks = 0;
  bool ended = false;
};

// One session: wait for "connected", start the recording when asked, send
// the newline the script waits for, and time until the session ends.
uint64_t lastBlocks = 0;

double runOurs(const std::string& script, const std::string& recDir, bool record, uint64_t& bytesOut) {
  auto counter = std::make_shared<Counter>();
  auto m = sessions::NewManager(nullptr, nullptr, nullptr, nullptr, recording::NewStore(recDir));
  m->SetEventSink([counter](const std::string& name, const Json& p) {
    if (name == "session:data") {
      const auto& d = p["data"].get_ref<const std::string&>();
      // The decoded size is worked out from the Base64 length, which spares the measured path a
      // decode: four characters carry three bytes, less one for each trailing '='. "QQ==" gives 3
      // - 2 = 1.
      size_t n = d.size() / 4 * 3;
      if (!d.empty() && d.back() == '=') --n;
      if (d.size() > 1 && d[d.size() - 2] == '=') --n;
      std::lock_guard l(counter->mu);
      counter->bytes += n;
      ++counter->blocks;
    } else if (name == "session:closed") {
      std::lock_guard l(counter->mu);
      // Set under the lock, so a session that ends before runOurs starts to wait is still noticed
      // through the predicate.
      counter->ended = true;
      counter->cv.notify_all();
    } else if (name == "session:state" && p.value("state", "") == "connected") {
      std::lock_guard l(counter->mu);
      counter->cv.notify_all();
    }
  });
  auto id = *m->ConnectLocal(script);
  while (m->GetSession(id)->State != "connected") std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The script is still blocked in its read here, so the recording is started before any of the
  // file is sent.
  if (record) (void)m->StartRecording(id, 80, 24);
  const auto start = Clock::now();
  (void)m->WriteToSession(id, AsBytes("\n"));
  {
    std::unique_lock l(counter->mu);
    counter->cv.wait(l, [&] { return counter->ended; });
    bytesOut = counter->bytes;
    lastBlocks = counter->blocks;
  }
  // Read before Shutdown, so tearing the manager down is not timed.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  m->Shutdown();
  return secs;
}

// Times the whole command, including the start of script and its shell. A failed run is reported
// but its time is still returned.
double runScript(const std::string& file) {
  const std::string cmd = "script -q -c 'cat " + file + "' /dev/null > /dev/null";
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "script(1) failed\n");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy to sort, so the caller's order stays. An even count gives the upper of the two
// middle values; v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
  const int reps = argc > 2 ? std::stoi(argv[2]) : 5;
  const char* tmp = std::getenv("BENCH_DIR");
  const std::string dir = std::string(tmp ? tmp : "/tmp") + "/tq-bench-sessions";
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/data.txt";
  {
    // Printable lines of 1000 bytes: what a busy terminal shows.
    std::mt19937 rng(1);
    std::string line(999, 'x');
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    // Whole lines only, so the file can pass the requested size: 1 MiB takes 1049 lines, or
    // 1,049,000 bytes. The rates therefore use the size read back from the file.
    for (uint64_t written = 0; written < mib << 20; written += 1000) {
      for (auto& c : line) c = char(' ' + rng() % 94);
      f << line << '\n';
    }
  }
  const std::string script = dir + "/cat.sh";
  {
    std::ofstream f(script, std::ios::trunc);
    // Echo is off so that the newline from runOurs does not come back as output. The read holds
    // cat until the clock runs, and exec lets the session end with cat itself.
    f << "#!/bin/sh\nstty -echo\nread x\nexec cat " << file << "\n";
  }
  ::chmod(script.c_str(), 0755);
  const double size = double(std::filesystem::file_size(file));

  std::vector<double> ours, ref, rec;
  uint64_t got = 0, gotRec = 0;
  const std::string only = argc > 3 ? argv[3] : "";  // "rec": the recorded run alone (for profiling)
  for (int i = 0; i < reps; ++i) {
    // Each round runs all three variants in turn, so slow drift of the machine touches them alike.
    if (only.empty()) ref.push_back(runScript(file));
    if (only.empty()) ours.push_back(runOurs(script, dir + "/rec", false, got));
    rec.push_back(runOurs(script, dir + "/rec", true, gotRec));
  }
  // Any non-empty third argument skips the other two variants; the copies keep median from getting
  // an empty vector, and both ratios then print 1.00.
  if (!only.empty()) ours = ref = rec;
  const auto recFile = dir + "/rec";
  uint64_t recBytes = 0;
  for (auto& e : std::filesystem::directory_iterator(recFile)) recBytes += e.file_size();
  std::filesystem::remove_all(dir);

  const double mibs = size / (1 << 20);
  const double tOurs = median(ours), tRef = median(ref), tRec = median(rec);
  std::printf("input %.0f MiB, %d repetitions, medians\n", mibs, reps);
  std::printf("ours, to the output event:   %.3f s  %.0f MiB/s  (%.0f MiB delivered)\n", tOurs, mibs / tOurs,
              double(got) / (1 << 20));
  std::printf("script -q -c cat > /dev/null: %.3f s  %.0f MiB/s\n", tRef, mibs / tRef);
  std::printf("ours, recorded:               %.3f s  %.0f MiB/s  (%.0f MiB delivered)\n", tRec, mibs / tRec,
              double(gotRec) / (1 << 20));
  // lastBlocks is overwritten by each run, and the last one is always recorded, so it pairs with
  // gotRec and not with got.
  std::printf("average block: %.0f bytes\n", double(gotRec) / double(lastBlocks ? lastBlocks : 1));
  // Throughput is the inverse of time over the same input, hence the reference on top: 2.0 s for
  // script against 1.6 s for ours gives 1.25.
  std::printf("ratio ours / script: %.2f (target >= 0.9)\n", tRef / tOurs);
  std::printf("ratio recorded / not recorded: %.2f (target >= 0.8)\n", tOurs / tRec);
  return 0;
}
