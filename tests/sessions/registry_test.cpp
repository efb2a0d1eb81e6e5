/*
 * Exercises the session manager against a scripted connector whose fake clients count their closes
 * and store the sizes they receive. Connect returns an id while the attempt goes on in another
 * thread, so tests wait for a state event or hold the connector at a known point before they act.
 * Results are then compared across the page's events, the audit entries, the session list and the
 * clients. Where late activity could change a result, Shutdown comes first because it waits for
 * the attempt threads.
 */
#include <atomic>
#include <random>
#include <thread>

#include "core/codec.hpp"
#include "core/format.hpp"
#include "fixture.hpp"

namespace tq::sessions {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClient;

// A display name is used exactly as given, surrounding spaces included. Without one the name is
// user@host, or the host alone when the user is empty too, so no stray "@" appears.
TEST(TabName, Rules) {
  struct Case {
    std::string display, user, host, want;
  } cases[] = {
      {"", "alice", "h", "alice@h"},
      {"", "", "h", "h"},
      {" Prod ", "alice", "h", " Prod "},
  };
  for (const auto& c : cases) {
    models::Profile p;
    p.DisplayName = c.display;
    p.Username = c.user;
    p.Host = c.host;
    EXPECT_EQ(Manager::createTabName(p), c.want);
  }
}

TEST_F(RegistryTest, UnsupportedProtocolGoesToError) {
  for (const char* proto : {"gopher", "local", ""}) {
    // Connect itself succeeds even for a protocol that cannot work. The failure arrives later as
    // an "error" state, and the session stays registered with the same text.
    auto id = m->Connect(Profile(proto), nullptr);
    ASSERT_TRUE(id);
    ASSERT_TRUE(ui->WaitForState(*id, "error"));
    EXPECT_EQ(ui->States(*id), (std::vector<std::string>{"connecting", "error"}));
    // The protocol is quoted, so an empty one still reads clearly: unsupported protocol "".
    const std::string want = std::string("unsupported protocol \"") + proto + "\"";
    EXPECT_EQ(ui->Named("session:state", *id).back().payload.value("error", ""), want);
    auto info = m->GetSession(*id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->State, "error");
    EXPECT_EQ(info->Error, want);
  }
}

TEST_F(RegistryTest, ConnectReportsAndAudits) {
  auto p = Profile("ssh", "");
  auto id = m->Connect(p, nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  auto info = m->GetSession(*id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->TabName, "u@h.example");
  EXPECT_EQ(info->ProfileID, "p-");
  EXPECT_EQ(info->Protocol, "ssh");
  EXPECT_EQ(info->Port, 22);
  EXPECT_EQ(ui->States(*id), (std::vector<std::string>{"connecting", "connected"}));
  // The audit entry is written after the "connected" event, so it may not be there yet when the
  // state wait returns.
  ASSERT_TRUE(testsupport::Eventually([&] { return auditStore->Entries("connect").size() == 1; }));
  auto connects = auditStore->Entries("connect");
  EXPECT_EQ(connects[0].SessionID, *id);
  EXPECT_EQ(connects[0].Details, "Connected via ssh to h.example");
  EXPECT_EQ(m->ListSessions().size(), 1u);
  EXPECT_FALSE(m->GetSessionInfo("nope").has_value());
  EXPECT_EQ(m->GetSession("nope").error().Text(), "sessions: session \"nope\" not found");

  // An empty name is stored as it is; the default built from user and host does not come back.
  ASSERT_TRUE(m->RenameSession(*id, ""));
  ASSERT_TRUE(m->PinSession(*id, true));
  info = m->GetSession(*id);
  EXPECT_EQ(info->TabName, "");
  EXPECT_TRUE(info->Pinned);
  EXPECT_FALSE(m->RenameSession("nope", "x"));
  EXPECT_FALSE(m->PinSession("nope", true));
}

TEST_F(RegistryTest, TheConnectorWorksOnItsOwnCopyOfTheProfile) {
  // While the attempt is held, the caller changes its profile and the disconnect clears the
  // record's. Seeing "first" afterwards shows that the attempt depends on neither.
  conn->Hold();
  auto p = Profile("ssh", "first");
  auto id = m->Connect(p, nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(conn->WaitAttempts(1));
  p.DisplayName = "changed by the caller";
  ASSERT_TRUE(m->Disconnect(*id));  // clears the record's profile
  conn->Release();
  EXPECT_EQ(conn->ProfileNames(), (std::vector<std::string>{"first"}));
}

TEST_F(RegistryTest, DisconnectWhileConnectingEmitsNothingAndClosesTheClient) {
  conn->Hold();
  auto id = m->Connect(Profile(), nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(conn->WaitAttempts(1));
  // Attaching after the close fails and closes the client.
  conn->SetScript(nullptr);
  ASSERT_TRUE(m->Disconnect(*id));
  EXPECT_TRUE(m->ListSessions().empty());
  auto client = conn->Made()[0];
  // The held attempt was told to stop and closes what it made.
  ASSERT_TRUE(testsupport::Eventually([&] { return client->Closes() > 0; }));
  // Only once the attempt thread has ended can the missing events below be taken as final.
  m->Shutdown();  // waits for the attempt thread
  EXPECT_EQ(ui->States(*id), (std::vector<std::string>{"connecting"}));
  EXPECT_TRUE(ui->Named("session:closed", *id).empty());
  EXPECT_EQ(auditStore->Entries("connect").size(), 0u);
  // The disconnect is audited even though the session never connected and so has no connect entry.
  auto disc = auditStore->Entries("disconnect");
  ASSERT_EQ(disc.size(), 1u);
  EXPECT_EQ(disc[0].Details, "Session disconnected");
  EXPECT_EQ(m->Disconnect(*id).error().Text(), Sprintf("sessions: session %q not found", *id));
}

TEST_F(RegistryTest, AClientAttachedAfterACloseIsClosed) {
  // The connector ignores the stop and attaches late: Attach must refuse.
  std::atomic<bool> go{false};
  Status attached;
  std::mutex amu;
  conn->SetScript([&](ConnectContext& ctx, const std::shared_ptr<FakeClient>& c) {
    while (!go.load()) std::this_thread::sleep_for(1ms);
    auto st = ctx.Attach(Slot::SSH, c);
    std::lock_guard l(amu);
    attached = st;
    return st;
  });
  auto id = m->Connect(Profile(), nullptr);
  ASSERT_TRUE(conn->WaitAttempts(1));
  ASSERT_TRUE(m->Disconnect(*id));
  // Released only after Disconnect has returned, so the attach is certain to come after the close.
  go = true;
  m->Shutdown();
  std::lock_guard l(amu);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().Text(), Sprintf("session %q was closed while connecting", *id));
  // Exactly one close: the refused Attach closes the client, and the script does nothing more with
  // it.
  EXPECT_EQ(conn->Made()[0]->Closes(), 1);
  EXPECT_EQ(ui->States(*id), (std::vector<std::string>{"connecting"}));
}

// A reconnect asked for by the caller registers a new session under a new id and carries over the
// tab name and the pin. The old client is already closed when the call returns, and the old
// session leaves neither a "session:closed" event nor a disconnect entry.
TEST_F(RegistryTest, ReconnectKeepsTabAndPinAndReplacesTheSession) {
  auto id = m->Connect(Profile(), nullptr);
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  ASSERT_TRUE(m->RenameSession(*id, "mine"));
  ASSERT_TRUE(m->PinSession(*id, true));
  ASSERT_TRUE(m->Reconnect(*id, nullptr));
  EXPECT_EQ(conn->Made()[0]->Closes(), 1);
  auto list = m->ListSessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NE(list[0].ID, *id);
  EXPECT_EQ(list[0].TabName, "mine");
  EXPECT_TRUE(list[0].Pinned);
  ASSERT_TRUE(ui->WaitForState(list[0].ID, "connected"));
  EXPECT_TRUE(ui->Named("session:closed", *id).empty());
  EXPECT_TRUE(auditStore->Entries("disconnect").empty());
  EXPECT_FALSE(m->Reconnect("nope", nullptr));
}

TEST_F(RegistryTest, ReconnectDuringCloseAndCloseDuringReconnect) {
  // Many rounds of Reconnect racing Disconnect and CloseAll on one session:
  // whatever wins, nothing is left half-open.
  for (int round = 0; round < 20; ++round) {
    auto id = m->Connect(Profile(), nullptr);
    ASSERT_TRUE(id);
    // Results are ignored because either call may lose the race and find the session gone.
    std::thread a([&] { (void)m->Reconnect(*id, nullptr); });
    std::thread b([&] { (void)m->Disconnect(*id); });
    std::thread c([&] {
      // Joins the race in rounds 0, 4, 8, 12 and 16; the other rounds pit Reconnect against
      // Disconnect alone.
      if (round % 4 == 0) m->CloseAll();
    });
    a.join();
    b.join();
    c.join();
    // A Reconnect that won may have registered a session under an id this test does not know.
    // Closing everything catches it before the next round.
    m->CloseAll();
  }
  m->Shutdown();
  EXPECT_TRUE(m->ListSessions().empty());
  // At least one close is required, not exactly one, since the point here is that no client stays
  // open whichever call won.
  for (auto& c : conn->Made()) EXPECT_GE(c->Closes(), 1);
}

TEST_F(RegistryTest, FiftySessionsConnectingAndClosingAtOnce) {
  conn->SetScript([](ConnectContext& ctx, const std::shared_ptr<FakeClient>& c) {
    std::this_thread::yield();
    return ctx.Attach(Slot::SSH, c);
  });
  constexpr int kSessions = 50;
  // Sized in advance so that each thread writes its own element; no lock is needed and the vector
  // never reallocates.
  std::vector<std::string> ids(kSessions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      auto id = m->Connect(Profile("ssh", "s" + std::to_string(i)), nullptr);
      ids[i] = *id;
      // The remainders mix the operations: thread 1 resizes, thread 5 only writes, and thread 15
      // disconnects and then writes to a session that is already gone. Such failures are expected,
      // so results are dropped.
      if (i % 3 == 0) (void)m->Disconnect(*id);
      if (i % 3 == 1) (void)m->ResizeSession(*id, 100, 40);
      if (i % 5 == 0) (void)m->WriteToSession(*id, AsBytes("x"));
      (void)m->ListSessions();
    });
  }
  std::thread closer([&] {
    for (int k = 0; k < 5; ++k) {
      m->CloseAll();
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  closer.join();
  // Sessions registered after the closer's fifth pass are still open here. This pass runs once no
  // thread can add another, and Shutdown then waits for the attempts still under way.
  m->CloseAll();
  m->Shutdown();
  EXPECT_TRUE(m->ListSessions().empty());
  ASSERT_EQ(conn->Made().size(), size_t(kSessions));
  // Every client made was closed, either by the close or by a refused attach.
  for (auto& c : conn->Made()) EXPECT_EQ(c->Closes(), 1);
  // After its session was closed, no session reported "connected" later than
  // its removal could allow: every "connected" belongs to a session that had
  // been registered, and nothing followed the closing except nothing.
  for (auto& id : ids) {
    auto states = ui->States(id);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states[0], "connecting");
    // Neither Disconnect nor CloseAll emits a state, so "disconnected" or "error" here would mean
    // that a close had been reported as a lost or failed connection.
    for (auto& s : states) EXPECT_TRUE(s == "connecting" || s == "connected") << s;
  }
}

TEST_F(RegistryTest, ResizeBeforeTheClientExistsIsAppliedOnAttach) {
  conn->Hold();
  auto id = m->Connect(Profile(), nullptr);
  ASSERT_TRUE(conn->WaitAttempts(1));
  // With no client yet, the size is kept until Attach. Only the latest one is kept, so the client
  // sees a single resize to 120 by 40 and never 90 by 30.
  ASSERT_TRUE(m->ResizeSession(*id, 90, 30));
  ASSERT_TRUE(m->ResizeSession(*id, 120, 40));  // replaces the first
  conn->Release();
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  auto c = conn->Made()[0];
  {
    // The client's list is read under its own mutex, because the resize is applied from the
    // attempt thread.
    std::lock_guard l(c->mu);
    EXPECT_EQ(c->resizes, (std::vector<std::pair<int64_t, int64_t>>{{120, 40}}));
  }
  ASSERT_TRUE(m->ResizeSession(*id, 0, -1));  // handed on as given
  std::lock_guard l(c->mu);
  EXPECT_EQ(c->resizes.back(), (std::pair<int64_t, int64_t>{0, -1}));
}

TEST_F(RegistryTest, APendingSizeWithAZeroIsNotApplied) {
  conn->Hold();
  auto id = m->Connect(Profile(), nullptr);
  ASSERT_TRUE(conn->WaitAttempts(1));
  // One zero is enough to drop a pending size. The check applies only to sizes kept for a later
  // attach; an attached client gets even 0 and -1, as the test above shows.
  ASSERT_TRUE(m->ResizeSession(*id, 90, 0));
  conn->Release();
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  std::lock_guard l(conn->Made()[0]->mu);
  EXPECT_TRUE(conn->Made()[0]->resizes.empty());
}

TEST_F(RegistryTest, RawSessionsStoreNoPendingSize) {
  conn->SetScript([](ConnectContext& ctx, const std::shared_ptr<FakeClient>& c) { return ctx.Attach(Slot::Raw, c); });
  conn->Hold();
  auto id = m->Connect(Profile("raw"), nullptr);
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  ASSERT_TRUE(m->ResizeSession(*id, 100, 50));
  std::lock_guard l(conn->Made()[0]->mu);
  EXPECT_TRUE(conn->Made()[0]->resizes.empty());
}

TEST_F(RegistryTest, WriteGoesToTheInputClientAndIsRecorded) {
  // A session whose only client takes no input (as VNC, IRC, GitHub).
  conn->SetScript([](ConnectContext& ctx, const std::shared_ptr<FakeClient>& c) { return ctx.Attach(Slot::VNC, c); });
  auto id = m->Connect(Profile(), nullptr);
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  ASSERT_TRUE(m->StartRecording(*id, 80, 24));
  // The write fails for lack of an input client, yet the recording below holds "ls\r". Input is
  // recorded whether or not a client takes it.
  auto st = m->WriteToSession(*id, AsBytes("ls\r"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), Sprintf("sessions: no active client for session %q", *id));
  ASSERT_TRUE(m->StopRecording(*id));
  auto rec = m->GetRecording(*id);
  ASSERT_TRUE(rec) << rec.error().Text();
  ASSERT_EQ(rec->second.size(), 1u);
  EXPECT_EQ(rec->second[0].Type, "i");
  EXPECT_EQ(rec->second[0].Data, "ls\r");
  EXPECT_EQ(rec->first.Title, "box — h.example");

  // Back to the connector's default behaviour, whose client does accept input.
  conn->SetScript(nullptr);
  auto id2 = m->Connect(Profile("telnet"), nullptr);
  ASSERT_TRUE(ui->WaitForState(*id2, "connected"));
  ASSERT_TRUE(m->WriteToSession(*id2, AsBytes("hi")));
  EXPECT_FALSE(m->WriteToSession("nope", AsBytes("hi")));
}

TEST_F(RegistryTest, OutputIsEmittedAndRecorded) {
  auto id = m->Connect(Profile(), nullptr);
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  auto c = conn->Made()[0];
  // A recording goes by its session's id, which is why the same id later fetches, lists and
  // deletes it.
  ASSERT_EQ(*m->StartRecording(*id, 100, 30), *id);
  EXPECT_TRUE(m->IsRecording(*id));
  // The refused second start must not disturb the running recording: its width is still 100
  // further down, not 1.
  EXPECT_EQ(m->StartRecording(*id, 1, 1).error().Text(), Sprintf("sessions: session %q is already being recorded", *id));
  // The last byte is not valid UTF-8. The page gets the bytes unchanged in base64, while the
  // recording stores text and holds the replacement character, EF BF BD, in its place.
  c->output(AsBytes("\x1b[1mhello\xff"));
  ASSERT_TRUE(m->WriteToSession(*id, AsBytes("x")));
  ASSERT_TRUE(m->StopRecording(*id));
  EXPECT_FALSE(m->IsRecording(*id));
  EXPECT_EQ(m->StopRecording(*id).error().Text(), Sprintf("sessions: session %q is not being recorded", *id));
  auto data = ui->Named("session:data", *id);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].payload["data"], Base64Encode(AsBytes("\x1b[1mhello\xff")));
  auto stopped = ui->Named("session:recording:stopped", *id);
  ASSERT_EQ(stopped.size(), 1u);
  // One output and one input event; the refused start adds none.
  EXPECT_EQ(stopped[0].payload["events"], 2);
  EXPECT_TRUE(stopped[0].payload["duration"].is_number_float());
  auto rec = m->GetRecording(*id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->first.Width, 100);
  ASSERT_EQ(rec->second.size(), 2u);
  EXPECT_EQ(rec->second[0].Data, "\x1b[1mhello\xEF\xBF\xBD");
  EXPECT_EQ(rec->second[1].Type, "i");
  auto list = m->ListRecordings();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, *id);
  ASSERT_TRUE(m->DeleteRecording(*id));
  EXPECT_TRUE(m->ListRecordings()->empty());
}

TEST_F(RegistryTest, OverlappingRecordingStartsOneWins) {
  auto id = m->Connect(Profile(), nullptr);
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      // Eight starts race for one session. One success and seven "already being recorded" answers
      // add up to eight, so no start failed for another reason.
      auto r = m->StartRecording(*id, 80, 24);
      if (r) ++ok;
      else if (r.error().Text().find("already being recorded") != std::string::npos) ++busy;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(busy.load(), 7);
}

TEST_F(RegistryTest, ARemoteCloseLeavesTheSessionListedAsDisconnected) {
  auto id = m->Connect(Profile(), nullptr);
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  auto c = conn->Made()[0];
  // An error alone changes the state but does not end the session. The close that follows moves it
  // to "disconnected" and leaves the error text readable.
  c->error(Error("boom"));
  ASSERT_TRUE(ui->WaitForState(*id, "error"));
  c->closed();
  ASSERT_TRUE(ui->WaitForState(*id, "disconnected"));
  auto evs = ui->Events();
  // "session:closed" comes right before the "disconnected" state.
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[evs.size() - 2].name, "session:closed");
  EXPECT_EQ(evs.back().payload["state"], "disconnected");
  auto info = m->GetSession(*id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->State, "disconnected");
  EXPECT_EQ(info->Error, "boom");  // kept
  EXPECT_EQ(auditStore->Entries("disconnect").size(), 1u);
  // A second close notice, and one after Disconnect, change nothing.
  ASSERT_TRUE(m->Disconnect(*id));
  // Counted after Disconnect, so the comparison covers just the two late callbacks on a client
  // whose session is gone.
  const size_t n = ui->Events().size();
  c->closed();
  c->error(Error("late"));
  EXPECT_EQ(ui->Events().size(), n);
}

TEST_F(RegistryTest, CloseAllIsSilent) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(*m->Connect(Profile(), nullptr));
  for (auto& id : ids) ASSERT_TRUE(ui->WaitForState(id, "connected"));
  // The connect entry follows the "connected" event.
  ASSERT_TRUE(testsupport::Eventually([&] { return auditStore->Entries("connect").size() == 3; }));
  // Both totals are taken once every connect entry has been written; a late one would otherwise
  // look like something CloseAll had added.
  const size_t events = ui->Events().size();
  const size_t audits = auditStore->Entries().size();
  m->CloseAll();
  EXPECT_TRUE(m->ListSessions().empty());
  EXPECT_EQ(ui->Events().size(), events);
  EXPECT_EQ(auditStore->Entries().size(), audits);
  for (auto& c : conn->Made()) EXPECT_EQ(c->Closes(), 1);
}

TEST_F(RegistryTest, EventSinkSeesEveryEventBeforeThePage) {
  std::mutex mu;
  std::vector<std::string> seen;
  m->SetEventSink([&](const std::string& name, const Json&) {
    std::lock_guard l(mu);
    seen.push_back(name);
  });
  auto id = m->Connect(Profile("gopher"), nullptr);
  // The wait ends when the page has the "error" event. The sink runs before the page, so it must
  // already hold both state events, "connecting" and "error", and needs no wait of its own.
  ASSERT_TRUE(ui->WaitForState(*id, "error"));
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"session:state", "session:state"}));
}

}  // namespace
}  // namespace tq::sessions
