// The store against the same statements run directly through the SQLite C
// API, over 10,000 profiles: bulk create, ListProfiles and SearchProfiles.
// The raw side binds and reads the same 27 columns but does no mapping to
// records; the ratio is what the mapping, JSON and secret sealing cost.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "models/models.hpp"
#include "storage/migrate.hpp"
#include "storage/store.hpp"

namespace {

using namespace tq;

// Fixes the amount of data and also the row counts the list and search benchmarks check.
constexpr int kProfiles = 10000;

// mkdtemp replaces the X's in tmpl itself and creates the directory, so the returned path is
// unique and already exists.
std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tq-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Everything derives from i, so the data is the same in each run. The six protocols rotate, which
// spreads the optional config blocks over the rows.
std::vector<models::Profile> MakeProfiles() {
  static const char* protos[] = {"ssh", "telnet", "raw", "github", "vnc", "irc"};
  std::vector<models::Profile> out;
  out.reserve(kProfiles);
  for (int i = 0; i < kProfiles; ++i) {
    models::Profile p = models::NewProfile(protos[i % 6]);
    p.ID = "id-" + std::to_string(i);
    // Every tenth name starts with "web-", 1000 of 10000. Hosts, tags and the other names do not
    // contain "web", so a search for it must find exactly kProfiles / 10 rows.
    p.DisplayName = (i % 10 == 0 ? "web-" : "host-") + std::to_string(i);
    // Splits i into two address bytes, so hosts differ: 9999 becomes 10.0.39.15.
    p.Host = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    p.Tags = std::vector<std::string>{"team" + std::to_string(i % 7), i % 3 == 0 ? "prod" : "dev"};
    p.Folder = "F" + std::to_string(i % 20);
    // Profiles with an SSH block also carry two secrets, so the store has something to seal for
    // them.
    if (p.SSH) {
      p.SSH->TOTPSecret = "JBFHX9CSUMMI2IFV";
      p.SSH->ProxyPassword = "secret-" + std::to_string(i);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Built on first use and shared afterwards, so both sides work from identical profiles.
const std::vector<models::Profile>& Profiles() {
  static const auto all = MakeProfiles();
  return all;
}

// The 27 column values as the store would write them, built once up front.
struct RawRow {
  std::vector<std::optional<std::string>> text;  // by column, NULL when absent
};

// Does the conversion to JSON and text ahead of the raw benchmark's loop, leaving that loop with
// just the SQLite calls.
std::vector<RawRow> RawRows() {
  std::vector<RawRow> rows;
  for (const auto& p : Profiles()) {
    Json j = p;
    RawRow r;
    // A JSON string is stored without its quotes, another value as its JSON text, so a number 22
    // becomes "22".
    auto s = [&](const char* k) { return std::optional<std::string>(j[k].is_string() ? j[k].get<std::string>() : j[k].dump()); };
    auto block = [&](const char* k) -> std::optional<std::string> {
      // A profile has config blocks only for what it uses; a missing one becomes SQL NULL instead
      // of an empty text.
      if (!j.contains(k)) return std::nullopt;
      return DumpJSONHTMLSafe(j[k]);
    };
    // The order must match the column list of kInsert, since binding goes by position: index 0 is
    // id, index 11 favourite ("0"), index 12 last_connected (NULL), and 19 to 24 are the six
    // config blocks.
    r.text = {s("id"), s("displayName"), s("description"), s("protocol"), s("host"), s("port"), s("username"),
              DumpJSONHTMLSafe(j["tags"]), s("folder"), s("environment"), s("notes"), std::string("0"),
              std::nullopt, s("connectTimeout"), s("readTimeout"), s("terminalFontFamily"), s("terminalFontSize"),
              s("terminalScrollback"), s("terminalCursorStyle"), block("ssh"), block("telnet"), block("raw"),
              block("github"), block("vnc"), block("irc"), std::string("2025-01-01T00:00:00Z"),
              std::string("2025-01-01T00:00:00Z")};
    rows.push_back(std::move(r));
  }
  return rows;
}

// The 27 placeholders pair up with RawRow::text in order. A new column has to be added here, in
// kSelect, in RawRows and in the loops that count to 27.
constexpr const char* kInsert =
    "INSERT INTO profiles (id, display_name, description, protocol, host, port, username, tags, folder, "
    "environment, notes, favourite, last_connected, connect_timeout, read_timeout, terminal_font_family, "
    "terminal_font_size, terminal_scrollback, terminal_cursor_style, ssh_config, telnet_config, raw_config, "
    "github_config, vnc_config, irc_config, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,"
    "?,?,?,?,?,?,?)";
// Ends after the table name so that callers can append their WHERE and ORDER BY parts.
constexpr const char* kSelect =
    "SELECT id, display_name, description, protocol, host, port, username, tags, folder, environment, notes, "
    "favourite, last_connected, connect_timeout, read_timeout, terminal_font_family, terminal_font_size, "
    "terminal_scrollback, terminal_cursor_style, ssh_config, telnet_config, raw_config, github_config, vnc_config, "
    "irc_config, created_at, updated_at FROM profiles";

// Runs the store's own migrations, so raw statements meet the same schema whether the file is new
// or was already filled through the store. The caller owns the handle.
sqlite3* OpenRaw(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::abort();
  }
  // WAL mode lets this connection read beside the store's connection on the same file, and the
  // busy timeout waits up to 5 seconds for a lock instead of failing at once.
  sqlite3_exec(db, "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr);
  if (!storage::Migrate(db, storage::EmbeddedMigrations())) std::abort();
  return db;
}

// Each create is its own statement and commit in both, as the store does it.
void BM_BulkCreate_Store(benchmark::State& state) {
  for (auto _ : state) {
    // Creating the directory and opening the database are not timed. A new file per iteration
    // means each one inserts the same ids into an empty table.
    state.PauseTiming();
    std::string dir = TempDir();
    auto store = *storage::NewStore(dir + "/quorl.db");
    state.ResumeTiming();
    for (const auto& p : Profiles()) {
      if (!store->CreateProfile(p)) std::abort();
    }
    state.PauseTiming();
    // The store is released before its directory is deleted, and both steps stay outside the
    // timing.
    store.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}

void BM_BulkCreate_Raw(benchmark::State& state) {
  // Static and built before the loop, so preparing the values does not count against the raw side.
  static const auto rows = RawRows();
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = TempDir();
    sqlite3* db = OpenRaw(dir + "/quorl.db");
    state.ResumeTiming();
    for (const auto& r : rows) {
      sqlite3_stmt* st = nullptr;
      // Preparing and finalizing inside the loop is deliberate cost: it makes each row its own
      // statement. With no BEGIN, SQLite commits at every step.
      sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
      for (int c = 0; c < 27; ++c) {
        if (r.text[c]) {
          // Parameters are numbered from 1, columns here from 0, hence c + 1. SQLITE_TRANSIENT
          // makes SQLite copy the bytes. An empty string is bound as empty text, distinct from the
          // NULL below.
          sqlite3_bind_text(st, c + 1, r.text[c]->data(), static_cast<int>(r.text[c]->size()), SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_null(st, c + 1);
        }
      }
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      sqlite3_finalize(st);
    }
    state.PauseTiming();
    sqlite3_close_v2(db);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}

// One filled database file with two connections to it: the store's and a raw one.
struct Filled {
  std::string dir;
  std::shared_ptr<storage::Store> store;
  sqlite3* raw = nullptr;
};

Filled* g_db = nullptr;

// Fills the database on the first call, before the caller's timed loop; later calls return the
// same object. The library may run a benchmark function several times to settle its iteration
// count, and the static avoids refilling.
Filled& Database() {
  static Filled f = [] {
    Filled x;
    x.dir = TempDir();
    x.store = *storage::NewStore(x.dir + "/quorl.db");
    for (const auto& p : Profiles()) {
      if (!x.store->CreateProfile(p)) std::abort();
    }
    // Opened after the inserts, on the same file, so both sides read identical rows.
    x.raw = OpenRaw(x.dir + "/quorl.db");
    return x;
  }();
  // Tells main that there is a directory to delete; it stays null when no list or search benchmark
  // ran.
  g_db = &f;
  return f;
}

// Reads every column of every row into memory, as the store does before mapping.
size_t RawQuery(sqlite3* db, const std::string& sql, const char* arg) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) std::abort();
  if (arg != nullptr) sqlite3_bind_text(st, 1, arg, -1, SQLITE_TRANSIENT);
  std::vector<std::vector<std::string>> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row(27);
    for (int c = 0; c < 27; ++c) {
      // The text is fetched before its length, because column_bytes then reports the size of that
      // same UTF-8 form. A NULL column leaves the string empty.
      const unsigned char* t = sqlite3_column_text(st, c);
      if (t != nullptr) row[c].assign(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, c)));
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return rows.size();
}

void BM_ListProfiles_Store(benchmark::State& state) {
  auto& db = Database();
  for (auto _ : state) {
    auto list = db.store->ListProfiles();
    // A wrong row count would make the comparison meaningless, so it ends the program.
    if (!list || list->size() != kProfiles) std::abort();
    benchmark::DoNotOptimize(list);
  }
}

void BM_ListProfiles_Raw(benchmark::State& state) {
  auto& db = Database();
  const std::string sql = std::string(kSelect) + " ORDER BY display_name";
  for (auto _ : state) {
    if (RawQuery(db.raw, sql, nullptr) != kProfiles) std::abort();
  }
}

void BM_SearchProfiles_Store(benchmark::State& state) {
  auto& db = Database();
  for (auto _ : state) {
    auto list = db.store->SearchProfiles("web");
    if (!list || list->size() != kProfiles / 10) std::abort();
    benchmark::DoNotOptimize(list);
  }
}

// One bound value serves all three conditions, as they share ?1.
void BM_SearchProfiles_Raw(benchmark::State& state) {
  auto& db = Database();
  const std::string sql = std::string(kSelect) +
                          " WHERE display_name LIKE ?1 OR host LIKE ?1 OR tags LIKE ?1 ORDER BY display_name";
  for (auto _ : state) {
    if (RawQuery(db.raw, sql, "%web%") != kProfiles / 10) std::abort();
  }
}

// A single iteration already covers 10000 separate commits, so the count is fixed instead of being
// raised until a minimum time is reached.
BENCHMARK(BM_BulkCreate_Store)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BulkCreate_Raw)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ListProfiles_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListProfiles_Raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchProfiles_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchProfiles_Raw)->Unit(benchmark::kMillisecond);

// Prints ours / raw for each pair from the median (or the single run).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // With repetitions, the mean, deviation and other aggregates are skipped, while single runs
      // and the median are kept.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      // The function name leaves out suffixes such as "/iterations:1", so Finalize can look
      // results up by the plain name.
      std::string name = r.run_name.function_name;
      times_[name] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio ours/raw (target <= 2.0):\n");
    for (const char* op : {"BulkCreate", "ListProfiles", "SearchProfiles"}) {
      double ours = times_[std::string("BM_") + op + "_Store"];
      double raw = times_[std::string("BM_") + op + "_Raw"];
      // A lookup for a benchmark that did not run creates an entry of 0, so a filtered-out raw
      // side prints no line and causes no division by zero.
      if (raw > 0) std::printf("  %-15s %8.2f ms vs %8.2f ms  ratio %.2f\n", op, ours, raw, ours / raw);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_db != nullptr) std::filesystem::remove_all(g_db->dir);
  return 0;
}
