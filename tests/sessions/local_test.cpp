/*
 * Runs real shells as local sessions and checks their life from start to exit, restart, disconnect
 * and recording. Tests type into a shell through the manager and read the result from the base64
 * "session:data" events the fake page collected. Start-up and output arrive in the background, so
 * a test waits for a state or a piece of text before its next step. The state list keeps growing
 * across restarts of one session, which is why waits after a restart ask for a total count of
 * states.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/codec.hpp"
#include "core/format.hpp"
#include "fixture.hpp"
#include "support/deadline.hpp"

namespace tq::sessions {
namespace {

using namespace std::chrono_literals;

// Everything the page received as "session:data" for a session.
std::string Output(const testsupport::FakeUI& ui, const std::string& id) {
  std::string out;
  for (auto& e : ui.Named("session:data", id)) {
    auto b = Base64Decode(e.payload["data"].get<std::string>());
    if (b) out.append(AsText(*b));
  }
  return out;
}

// Children of this process that still exist, zombies included.
int ChildCount() {
  int n = 0;
  const std::string me = std::to_string(::getpid());
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    // Entries of /proc that are not processes, and processes that vanish during the walk, give no
    // line and are skipped.
    if (!std::getline(f, line)) continue;
    // pid (comm) state ppid ...
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // The command name may itself hold spaces and brackets, so fields are read from after the last
    // one: "42 (a) b) S 7" leaves "S 7", state S and parent 7.
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    n += ppid == me;
  }
  return n;
}

class LocalTest : public RegistryTest {
 protected:
  // The shells run in a home of their own: no start-up file of the user's
  // runs (one may wait on a lock), and no history is written there.
  LocalTest() {
    // Copied into a string before setenv below, which may make the pointer from getenv invalid.
    const char* was = std::getenv("HOME");
    savedHome_ = was ? was : "";
    // mkdtemp replaces the X's in place, hence the writable string. If it fails, home_ stays
    // empty, HOME keeps its value and the destructor removes nothing.
    std::string t = (std::filesystem::temp_directory_path() / "tq-shell-home-XXXXXX").string();
    if (::mkdtemp(t.data()) != nullptr) home_ = t;
    if (!home_.empty()) ::setenv("HOME", home_.c_str(), 1);
    ::setenv("HISTFILE", "/dev/null", 1);
  }
  ~LocalTest() override {
    ::setenv("HOME", savedHome_.c_str(), 1);
    // With an error code, remove_all reports a failed removal without throwing, which a destructor
    // must not do.
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }
  std::string savedHome_, home_;
  bool WaitOutput(const std::string& id, const std::string& text, std::chrono::milliseconds within = tq::testsupport::kDeadline) {
    return ui->WaitUntil(
        [&](const std::vector<testsupport::FakeUI::Event>& evs) {
          // All chunks are joined again on each check, so text split over two events is still
          // found.
          std::string out;
          for (auto& e : evs) {
            if (e.name != "session:data" || e.payload.value("sessionID", "") != id) continue;
            if (auto b = Base64Decode(e.payload["data"].get<std::string>())) out.append(AsText(*b));
          }
          return out.find(text) != std::string::npos;
        },
        within);
  }
  Status Type(const std::string& id, std::string_view s) { return m->WriteToSession(id, AsBytes(s)); }
};

TEST_F(LocalTest, ALocalSessionRunsEndsAndRestartsWhereItWas) {
  // Symbolic links are resolved because the path is later compared with what pwd prints in the
  // restarted shell.
  const std::string tmp = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
  auto id = m->ConnectLocal("/bin/sh");
  ASSERT_TRUE(id);
  auto info = m->GetSession(*id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ProfileName, "Local Machine");
  EXPECT_EQ(info->Protocol, "local");
  EXPECT_EQ(info->Host, "localhost");
  EXPECT_EQ(info->Port, 0);
  EXPECT_EQ(info->TabName, "Local");
  EXPECT_EQ(info->ProfileID, "");
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  EXPECT_EQ(m->RestartLocal(*id, 80, 24).error().Text(), Sprintf("sessions: local session %q is still running", *id));

  // The last marker comes after bash has reaped stty (and written back the
  // size it read), so the resize below cannot be undone.
  ASSERT_TRUE(Type(*id, "cd " + tmp + " && echo A$((2+3))B; stty size; echo D$((1+1))D\n"));
  // The terminal may echo the typed line, but that holds "A$((2+3))B"; "A5B" can only come from
  // the shell having worked it out. The other markers use the same trick.
  ASSERT_TRUE(WaitOutput(*id, "A5B")) << Output(*ui, *id);
  ASSERT_TRUE(WaitOutput(*id, "24 80")) << Output(*ui, *id);
  ASSERT_TRUE(WaitOutput(*id, "D2D")) << Output(*ui, *id);
  // Columns are capped at 65535, the most a 16-bit field holds, and -5 rows leave 24. stty prints
  // rows first, so the answer is "24 65535".
  ASSERT_TRUE(m->ResizeSession(*id, 70000, -5));
  ASSERT_TRUE(Type(*id, "echo Z$(stty size)Z\n"));
  ASSERT_TRUE(WaitOutput(*id, "Z24 65535Z")) << Output(*ui, *id);
  ASSERT_TRUE(Type(*id, "exit\n"));
  ASSERT_TRUE(ui->WaitForState(*id, "disconnected"));
  // Read without waiting: the closed event must already be there when the disconnected state is
  // seen.
  ASSERT_FALSE(ui->Named("session:closed", *id).empty());
  EXPECT_EQ(ui->States(*id), (std::vector<std::string>{"connecting", "connected", "disconnected"}));
  EXPECT_EQ(m->GetSession(*id)->State, "disconnected");
  auto connects = auditStore->Entries("connect");
  ASSERT_EQ(connects.size(), 1u);  // written before the shell could end
  EXPECT_EQ(connects[0].ProfileID, "");
  EXPECT_EQ(connects[0].Details, "Connected via local to localhost");
  EXPECT_EQ(auditStore->Entries("disconnect").size(), 1u);

  // The new shell starts in the folder the old one was last in, at 80x24
  // for sizes of 0 and below.
  ASSERT_TRUE(m->RestartLocal(*id, 0, -5));
  // Three states from the first run plus connecting and connected from the second.
  ASSERT_TRUE(ui->WaitStateCount(*id, 5));
  EXPECT_EQ(ui->States(*id).back(), "connected");
  ASSERT_TRUE(Type(*id, "echo W$(pwd)W $(stty size)\n"));
  ASSERT_TRUE(WaitOutput(*id, "W" + tmp + "W 24 80")) << Output(*ui, *id);
  ASSERT_TRUE(m->Disconnect(*id));
  EXPECT_TRUE(m->ListSessions().empty());
}

TEST_F(LocalTest, RestartRefusals) {
  EXPECT_EQ(m->RestartLocal("nope", 0, 0).error().Text(), "sessions: session \"nope\" not found");
  auto remote = m->Connect(Profile(), nullptr);
  ASSERT_TRUE(ui->WaitForState(*remote, "connected"));
  EXPECT_EQ(m->RestartLocal(*remote, 0, 0).error().Text(), Sprintf("sessions: session %q is not local", *remote));
}

TEST_F(LocalTest, AShellThatCannotStartLeavesAnErrorAndCanBeRestarted) {
  auto id = m->ConnectLocal("/nonexistent/shell");
  ASSERT_TRUE(ui->WaitForState(*id, "error"));
  auto info = m->GetSession(*id);
  // Only the start of the message is compared, since the reason after it comes from the system.
  EXPECT_EQ(info->Error.rfind("failed to start shell \"/nonexistent/shell\": ", 0), 0u) << info->Error;
  EXPECT_FALSE(m->clientOf(*id, Slot::Local));
  // The restart call itself succeeds although the shell still does not exist; the failure arrives
  // as a second error state.
  ASSERT_TRUE(m->RestartLocal(*id, 0, 0));
  ASSERT_TRUE(ui->WaitStateCount(*id, 4));
  EXPECT_EQ(ui->States(*id), (std::vector<std::string>{"connecting", "error", "connecting", "error"}));
}

TEST_F(LocalTest, DisconnectEndsTheShellAndEmitsNothing) {
  auto id = m->ConnectLocal("/bin/sh");
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  ASSERT_TRUE(m->Disconnect(*id));
  // Shut down before looking at the events, so that one sent while the manager winds down would be
  // noticed too.
  m->Shutdown();
  EXPECT_EQ(ui->States(*id), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_TRUE(ui->Named("session:closed", *id).empty());
}

TEST_F(LocalTest, ReconnectOfALocalSessionRestartsItsShell) {
  auto id = m->ConnectLocal("/bin/sh");
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  ASSERT_TRUE(Type(*id, "exit\n"));
  ASSERT_TRUE(ui->WaitForState(*id, "disconnected"));
  ASSERT_TRUE(m->Reconnect(*id, nullptr));
  ASSERT_TRUE(ui->WaitStateCount(*id, 5));
  EXPECT_EQ(ui->States(*id).back(), "connected");
}

TEST_F(LocalTest, ManyLocalSessionsStartAndCloseTogether) {
  std::vector<std::string> ids;
  // Nothing waits for "connected" here, so the closing below can meet shells that are still
  // starting.
  for (int i = 0; i < 12; ++i) ids.push_back(*m->ConnectLocal("/bin/sh"));
  // Sessions 0, 2, 4 up to 10 are closed one by one; CloseAll gets the other six.
  for (size_t i = 0; i < ids.size(); i += 2) ASSERT_TRUE(m->Disconnect(ids[i]));
  m->CloseAll();
  m->Shutdown();
  EXPECT_TRUE(m->ListSessions().empty());
  for (auto& id : ids) {
    for (auto& s : ui->States(id)) EXPECT_NE(s, "disconnected");
  }
  // Every shell was ended and reaped: no child is left, not even a zombie.
  EXPECT_TRUE(testsupport::Eventually([] { return ChildCount() == 0; })) << ChildCount();
}

TEST_F(LocalTest, RecordsTheShellsOutput) {
  auto id = m->ConnectLocal("/bin/sh");
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  ASSERT_TRUE(m->StartRecording(*id, 80, 24));
  ASSERT_TRUE(Type(*id, "echo R$((6*7))R\n"));
  ASSERT_TRUE(WaitOutput(*id, "R42R"));
  ASSERT_TRUE(m->StopRecording(*id));
  auto rec = m->GetRecording(*id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->first.Title, "Local Machine — localhost");
  std::string out, in;
  for (auto& e : rec->second) (e.Type == "o" ? out : in) += e.Data;
  EXPECT_NE(out.find("R42R"), std::string::npos);
  // The input side holds the line as typed, unexpanded, while the worked-out "R42R" is in the
  // output side.
  EXPECT_EQ(in, "echo R$((6*7))R\n");
}

}  // namespace
}  // namespace tq::sessions
