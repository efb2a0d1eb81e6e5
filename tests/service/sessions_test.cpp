// Session-family operations through the dispatcher, over a real local shell
// and the real recordings folder.
#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "core/codec.hpp"
#include "service/harness.hpp"
#include "support/streampeer/script_server.hpp"

namespace tq::servicetest {
namespace {

using namespace std::chrono_literals;

using SessionOps = SessionFacade;

// Drives session, recording, upload and download operations by name through the fixture's call
// helpers and checks results, exact error texts and emitted events. A connect call returns a
// session ID before the outcome is known; StateReached then waits for that session's state, and
// later calls pass the ID back. Shell output, state changes and peer data arrive asynchronously,
// so the tests poll for them with WaitFor, while errors are compared directly. Tests that open
// sessions close them at the end. The upload test swaps in its own backend to watch the order of
// closing.
TEST_F(SessionOps, LocalShellRoundTripAndRegistryOperations) {
  tq::Json info = Must("ConnectLocal");
  ASSERT_TRUE(info.is_object());
  std::string id = info["id"];
  EXPECT_EQ(info["protocol"], "local");
  EXPECT_EQ(info["profileName"], "Local Machine");
  EXPECT_EQ(info["tabName"], "Local");
  ASSERT_TRUE(StateReached(id, "connected"));

  // The terminal echoes the typed line too, but that holds "tq-$((40+2))"; "tq-42" appears only
  // once the shell has worked out the sum.
  Type(id, "echo tq-$((40+2))\n");
  EXPECT_TRUE(WaitFor([&] { return Output(id).find("tq-42") != std::string::npos; })) << Output(id);
  Must("ResizeSession", {id, 100, 30});
  // ResizeSession takes columns before rows and stty prints rows first, so 100 by 30 comes back as
  // "30 100".
  Type(id, "stty size\n");
  EXPECT_TRUE(WaitFor([&] { return Output(id).find("30 100") != std::string::npos; })) << Output(id);

  // Padding is required: the same two bytes without it write nothing.
  std::string err = MustFail("WriteSession", {id, "aGk"});
  // rfind from position 0 can match only at the start, so this is a prefix check that leaves the
  // decoder's own wording open.
  EXPECT_EQ(err.rfind("invalid base64 data: ", 0), 0u) << err;

  Must("RenameSession", {id, "Build box"});
  Must("PinSession", {id, true});
  tq::Json list = Must("ListSessions");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["tabName"], "Build box");
  EXPECT_EQ(list[0]["pinned"], true);

  Must("DisconnectSession", {id});
  EXPECT_EQ(Must("ListSessions"), tq::Json::array());
  std::string missing = "sessions: session \"" + id + "\" not found";
  EXPECT_EQ(MustFail("DisconnectSession", {id}), missing);
  EXPECT_EQ(MustFail("RenameSession", {id, "x"}), missing);
  EXPECT_EQ(MustFail("PinSession", {id, false}), missing);
  // The payload is correctly padded this time, so the missing session is the only thing left to
  // complain about.
  EXPECT_EQ(MustFail("WriteSession", {id, "aGk="}), missing);
  EXPECT_EQ(MustFail("ResizeSession", {id, 80, 24}), missing);
}

TEST_F(SessionOps, RecordingsAreReshapedForThePage) {
  tq::Json storage = Must("GetRecordingStorageInfo");
  EXPECT_EQ(storage["count"], 0);
  // With nothing recorded the two dates are left out altogether, not sent as null or as empty
  // text.
  EXPECT_FALSE(storage.contains("oldestCreatedAt"));
  EXPECT_FALSE(storage.contains("newestCreatedAt"));
  EXPECT_EQ(Must("ListRecordings"), tq::Json::array());

  std::string id = Must("ConnectLocal")["id"];
  ASSERT_TRUE(StateReached(id, "connected"));
  EXPECT_EQ(Must("IsRecording", {id}), false);
  EXPECT_EQ(Must("StartRecording", {id, 80, 24}), id);
  EXPECT_EQ(Must("IsRecording", {id}), true);
  EXPECT_EQ(MustFail("StartRecording", {id, 80, 24}), "sessions: session \"" + id + "\" is already being recorded");
  Type(id, "echo recorded-line\n");
  // The terminal turns "\n" into "\r\n" on output, hence both characters in the match. Waiting
  // here makes sure there is traffic to record before the recording stops.
  ASSERT_TRUE(WaitFor([&] { return Output(id).find("recorded-line\r\n") != std::string::npos; }));
  Must("StopRecording", {id});
  EXPECT_EQ(MustFail("StopRecording", {id}), "sessions: session \"" + id + "\" is not being recorded");

  tq::Json recs = Must("ListRecordings");
  ASSERT_EQ(recs.size(), 1u);
  const tq::Json& r = recs[0];
  // Comparing the keys as a list checks their order as well as their names. The expected order is
  // not alphabetical, so this also relies on tq::Json keeping insertion order.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "title", "width", "height", "duration", "size",
                                            "createdAt", "filePath"}));
  // A recording takes its session's ID, which is why GetRecording below is called with the same
  // value and the file is named after it.
  EXPECT_EQ(r["id"], id);
  EXPECT_EQ(r["width"], 80);
  EXPECT_TRUE(r["createdAt"].get<std::string>().find('.') == std::string::npos);  // whole seconds
  EXPECT_EQ(r["filePath"], appData_ + "/TessivaneQuorl/recordings/" + id + ".cast");

  tq::Json rec = Must("GetRecording", {id});
  std::vector<std::string> hkeys;
  for (auto it = rec["header"].begin(); it != rec["header"].end(); ++it) hkeys.push_back(it.key());
  EXPECT_EQ(hkeys, (std::vector<std::string>{"version", "width", "height", "timestamp", "title"}));
  EXPECT_EQ(rec["header"]["version"], 2);
  ASSERT_FALSE(rec["events"].empty());
  bool sawInput = false;
  // Events are asciicast v2 triples of time, code and data. Code "i" marks input, so a match shows
  // that typed text is recorded, not just what the shell printed.
  for (const auto& e : rec["events"]) {
    ASSERT_EQ(e.size(), 3u);
    EXPECT_TRUE(e[0].is_number());
    if (e[1] == "i" && e[2].get<std::string>().find("recorded-line") != std::string::npos) sawInput = true;
  }
  EXPECT_TRUE(sawInput);

  storage = Must("GetRecordingStorageInfo");
  EXPECT_EQ(storage["count"], 1);
  EXPECT_TRUE(storage.contains("oldestCreatedAt"));
  // The ID becomes part of a file name, so dots padded with spaces and an ID with a slash are
  // refused as invalid, not reported as missing.
  EXPECT_EQ(MustFail("GetRecording", {" .. "}), "recording: invalid recording ID");
  EXPECT_EQ(MustFail("GetRecording", {"a/b"}), "recording: invalid recording ID");
  // The session that made the recording is still open here; its finished recording is deleted and
  // counted all the same.
  tq::Json cleaned = Must("CleanupRecordings", {0, 1});
  EXPECT_EQ(cleaned["deleted"], 1);
  EXPECT_GT(cleaned["freedBytes"].get<int64_t>(), 0);
  EXPECT_EQ(Must("ListRecordings"), tq::Json::array());
  Must("CloseAllSessions");
  EXPECT_EQ(Must("ListSessions"), tq::Json::array());
}

// A restart keeps the session's ID and starts a new shell under it. It is refused while the old
// shell runs and for an ID the registry does not know, so the test must first end the shell with
// "exit" and then retry until the call succeeds.
TEST_F(SessionOps, AnEndedLocalShellRestartsAtTheGivenSize) {
  std::string id = Must("ConnectLocal")["id"];
  ASSERT_TRUE(StateReached(id, "connected"));
  EXPECT_EQ(MustFail("RestartLocalSession", {id, 100, 30}), "sessions: local session \"" + id + "\" is still running");
  EXPECT_EQ(MustFail("RestartLocalSession", {"nobody", 100, 30}), "sessions: session \"nobody\" not found");
  Type(id, "exit\n");
  // Restarted as soon as the registry has seen the shell end.
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(Call("RestartLocalSession", {id, 100, 30})); }));
  // The 2 asks for the second "connected" under this ID; the first start already produced one,
  // which would otherwise satisfy the wait at once.
  ASSERT_TRUE(StateReached(id, "connected", 2));
  // The S and Z fence the size in. The echoed command reads "S$(stty size)Z", so "S30 100Z" can
  // come only from the new shell running it at the restart size.
  Type(id, "echo S$(stty size)Z\n");
  EXPECT_TRUE(WaitFor([&] { return Output(id).find("S30 100Z") != std::string::npos; })) << Output(id);
  Must("DisconnectSession", {id});
}

TEST_F(SessionOps, ARecordingIsDeletedByItsID) {
  std::string id = Must("ConnectLocal")["id"];
  ASSERT_TRUE(StateReached(id, "connected"));
  Must("StartRecording", {id, 80, 24});
  // Nothing is typed between start and stop, yet the recording must still be listed and have a
  // file to delete.
  Must("StopRecording", {id});
  ASSERT_EQ(Must("ListRecordings").size(), 1u);
  EXPECT_EQ(MustFail("DeleteRecording", {"a/b"}), "recording: invalid recording ID");
  Must("DeleteRecording", {id});
  EXPECT_EQ(Must("ListRecordings"), tq::Json::array());
  EXPECT_FALSE(std::filesystem::exists(appData_ + "/TessivaneQuorl/recordings/" + id + ".cast"));
  Must("DisconnectSession", {id});
}

// A raw TCP session against a loopback peer: what the page sends arrives,
// is kept in the history and saved as the capture file.
TEST_F(SessionOps, RawSessionSendsKeepsHistoryAndSavesTheCapture) {
  tq::testsupport::ScriptServer peer;
  std::string id = Must("ConnectQuick", {{{"protocol", "raw"}, {"host", "127.0.0.1"}, {"port", peer.Port()}}})["id"];
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(StateReached(id, "connected"));
  EXPECT_EQ(Must("GetSessionHistory", {id}), tq::Json::array());
  // The text is pairs of hex digits, with a space allowed between them: 41 and 42 are the bytes of
  // "AB".
  Must("WriteSessionHex", {id, "41 42"});
  EXPECT_EQ(peer.Read(2), "AB");
  ASSERT_TRUE(peer.Send("pong"));
  // The reply has to be seen before the history is read; otherwise the list might hold just the
  // sent entry and the size check would fail.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& p : Payloads(id, "session:raw:data"))
      if (p.value("direction", "") == "recv") return true;
    return false;
  }));
  tq::Json history = Must("GetSessionHistory", {id});
  ASSERT_EQ(history.size(), 2u) << history.dump();
  EXPECT_EQ(history[0]["direction"], "send");
  // History data is base64, so that any byte survives in JSON: "AB" is stored as "QUI=" and "pong"
  // as "cG9uZw==".
  EXPECT_EQ(history[0]["data"], tq::Base64Encode(std::string_view("AB")));
  EXPECT_EQ(history[1]["direction"], "recv");
  EXPECT_EQ(history[1]["data"], tq::Base64Encode(std::string_view("pong")));
  EXPECT_TRUE(history[0]["timestamp"].is_number_integer());

  const std::string capture = dir_ / "capture.txt";
  Must("SaveSessionCapture", {id, capture});
  std::ifstream in(capture);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last argument turns exceptions off: malformed text gives a discarded value, which fails
  // the array check below and prints the file instead of throwing.
  tq::Json file = tq::Json::parse(saved, nullptr, false);
  ASSERT_TRUE(file.is_array()) << saved;
  EXPECT_EQ(file.size(), 2u) << saved;
  // The mask keeps the nine read, write and execute bits. The result must equal owner read and
  // write, mode 0600, since a capture holds the session's traffic.
  EXPECT_EQ(std::filesystem::status(capture).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Must("ClearSessionHistory", {id});
  EXPECT_EQ(Must("GetSessionHistory", {id}), tq::Json::array());

  tq::Json local = Must("ConnectLocal");
  // This session exists and is open, so the refusal is about its protocol and not about an unknown
  // ID.
  const std::string notRaw = "sessions: session \"" + local["id"].get<std::string>() + "\" is not a RAW connection";
  EXPECT_EQ(MustFail("SaveSessionCapture", {local["id"], capture}), notRaw);
  EXPECT_EQ(MustFail("WriteSessionHex", {local["id"], "41"}), notRaw);
  Must("CloseAllSessions");
}

TEST_F(SessionOps, ConnectSessionStampsTheProfileAndReportsAsEvents) {
  EXPECT_EQ(MustFail("ConnectSession", {"nope"}), "profile not found: storage: profile \"nope\" not found");
  // A failed profile lookup must not leave a session behind in the registry.
  EXPECT_EQ(Must("ListSessions"), tq::Json::array());

  tq::Json p = Must("CreateProfile", {SSHProfile("Closed port", "127.0.0.1")});
  // Port 1 on loopback is expected to have no listener, so the attempt ends in an error without
  // needing a server.
  p["port"] = 1;
  p = Must("UpdateProfile", {p});
  tq::Json info = Must("ConnectSession", {p["id"]});
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["profileId"], p["id"]);
  EXPECT_EQ(info["protocol"], "ssh");
  tq::Json stored = Must("GetProfile", {p["id"]});
  ASSERT_TRUE(stored.contains("lastConnected"));
  // Connecting writes one and the same time to both fields, so the stamp counts as an update of
  // the profile.
  EXPECT_EQ(stored["lastConnected"], stored["updatedAt"]);
  // The attempt's outcome arrives as an event, not as the call's result.
  std::string sid = info["id"];
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& e : ctx_->EventsNamed("session:state")) {
      if (e.payload.value("sessionID", "") == sid && e.payload.value("state", "") == "error") return true;
    }
    return false;
  }));

  // A quick connection stores nothing, even for a profile that would not validate.
  tq::Json quick = Must("ConnectQuick", {{{"protocol", "ssh"}, {"host", "127.0.0.1"}, {"port", 1}}});
  EXPECT_TRUE(quick.is_object());
  EXPECT_EQ(Must("ListProfiles").size(), 1u);
  Must("CloseAllSessions");
}

// A remote file kept in memory; its removal notes whether the session was
// still registered at that moment.
class MemoryFile : public tq::service::RemoteFile {
 public:
  // Reports the whole span as written and stores nothing, which is enough here because the test
  // looks at removals and not at contents.
  tq::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  tq::Status Close() override { return tq::Ok(); }
};

// Cancelling an upload removes its partial file through the session, so it has to happen before
// the session leaves the registry. Two sessions with one upload each show that closing one leaves
// the other's upload running.
TEST_F(SessionOps, ClosingASessionCancelsItsUploadsWhileItIsStillOpen) {
  std::string id = Must("ConnectLocal")["id"];
  std::string other = Must("ConnectLocal")["id"];
  ASSERT_TRUE(StateReached(id, "connected"));
  std::vector<std::pair<std::string, bool>> removed;  // (path, session still registered)
  std::mutex mu;
  tq::service::UploadBackend b;
  b.open = [](const std::string&, const std::string&) -> tq::Result<std::unique_ptr<tq::service::RemoteFile>> {
    return std::unique_ptr<tq::service::RemoteFile>(new MemoryFile);
  };
  b.remove = [&](const std::string& session, const std::string& path) -> tq::Status {
    bool registered = false;
    // This calls the dispatcher while DisconnectSession or CloseAllSessions is still running, so
    // those must not hold a lock that ListSessions needs, or the test would hang. The mutex is
    // taken only after this nested call.
    tq::Json list = *svc_->Call("ListSessions", tq::Json::array());
    for (const auto& s : list) registered |= s["id"] == session;
    std::lock_guard lock(mu);
    removed.emplace_back(path, registered);
    return tq::Ok();
  };
  svc_->SetUploadBackend(b);
  std::string up1 = Must("SFTPUploadStart", {id, "/tmp", "one.bin", 10});
  std::string up2 = Must("SFTPUploadStart", {other, "/tmp", "two.bin", 10});
  // "YWJj" is "abc", three of the ten announced bytes, so the upload is still unfinished when its
  // session closes.
  Must("SFTPUploadChunk", {up1, "YWJj"});

  Must("DisconnectSession", {id});
  {
    // The block releases the mutex before CloseAllSessions below, whose remove callback locks it
    // again.
    std::lock_guard lock(mu);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], std::make_pair(std::string("/tmp/one.bin"), true));
  }
  EXPECT_EQ(MustFail("SFTPUploadChunk", {up1, "YWJj"}), "upload session not found");
  Must("SFTPUploadChunk", {up2, "YWJj"});  // another session's upload goes on

  Must("CloseAllSessions");
  std::lock_guard lock(mu);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[1], std::make_pair(std::string("/tmp/two.bin"), true));
  // Cancelled uploads must also give up their entries in the table.
  EXPECT_EQ(svc_->Uploads().Size(), 0u);
}

// A shell path that does not exist proves that the preference is used: ConnectLocal still returns
// an ID, and the failure arrives as an "error" state whose text names that path.
TEST_F(SessionOps, ConnectLocalUsesThePreferredShell) {
  tq::Json prefs = Must("GetPreferences");
  prefs["localShell"] = "/bin/does-not-exist";
  Must("SavePreferences", {prefs});
  std::string id = Must("ConnectLocal")["id"];
  ASSERT_TRUE(StateReached(id, "error"));
  std::string err;
  for (const auto& e : ctx_->EventsNamed("session:state")) {
    if (e.payload.value("sessionID", "") == id && e.payload.value("state", "") == "error") err = e.payload["error"];
  }
  EXPECT_NE(err.find("/bin/does-not-exist"), std::string::npos) << err;
  Must("CloseAllSessions");
}

// Session "s" is never opened. The errors expected here come from argument checks and cancelled
// dialogs, which must therefore come before any use of the session.
TEST_F(SessionOps, ArchiveDownloadNamesAndChecks) {
  EXPECT_EQ(MustFail("DownloadGitHubRepoArchive", {"s", "", ""}), "repository name cannot be empty");
  // An empty answer stands for a dialog the user cancelled. One is set before each call that gets
  // as far as a dialog.
  ctx_->AnswerDialog("");
  EXPECT_EQ(MustFail("DownloadGitHubRepoArchive", {"s", "octo/tools", "release/1.2"}), "download cancelled");
  // The owner is dropped and the slash in the ref becomes a dash, since a file name cannot hold
  // one; with an empty ref the name is just "tools.zip".
  EXPECT_EQ(ctx_->SaveDialogs().back().defaultFilename, "tools-release-1.2.zip");
  EXPECT_EQ(ctx_->SaveDialogs().back().title, "Download Repository");
  ctx_->AnswerDialog("");
  (void)Call("DownloadGitHubRepoArchive", {"s", "octo/tools", ""});
  EXPECT_EQ(ctx_->SaveDialogs().back().defaultFilename, "tools.zip");
  EXPECT_EQ(MustFail("DownloadGitHubRepoArchiveToPath", {"s", "  ", "", "/tmp/x"}), "repository name cannot be empty");
  EXPECT_EQ(MustFail("DownloadGitHubRepoArchiveToPath", {"s", "o/r", "", "  "}), "destination path cannot be empty");
  EXPECT_EQ(MustFail("SFTPDownloadToPath", {"s", " ", "/tmp/x"}), "remote path cannot be empty");
  EXPECT_EQ(MustFail("SFTPDownloadToPath", {"s", "/r", " "}), "local path cannot be empty");
  EXPECT_EQ(MustFail("SFTPUploadPath", {"s", "/r", " "}), "local path cannot be empty");
  EXPECT_EQ(MustFail("SFTPUploadPath", {"s", "/r", dir_.Path()}), "local path is a directory");
  EXPECT_EQ(MustFail("SFTPUploadPath", {"s", "/r", dir_ / "missing"}).rfind("reading local file metadata: ", 0), 0u);
  EXPECT_EQ(MustFail("SFTPUploadData", {"s", "/r", "f", ""}), "empty upload payload");
  // "YQ==" decodes properly, so the name ".." is the only reason to refuse; on the next line a
  // lone "Y" is too short to be base64.
  EXPECT_EQ(MustFail("SFTPUploadData", {"s", "/r", "..", "YQ=="}), "invalid file name");
  EXPECT_EQ(MustFail("SFTPUploadData", {"s", "/r", "f", "Y"}).rfind("failed to decode upload data: ", 0), 0u);
  ctx_->AnswerDialog("");
  EXPECT_EQ(MustFail("SFTPDownload", {"s", "/remote/dir/file.txt"}), "download cancelled");
  EXPECT_EQ(ctx_->SaveDialogs().back().defaultFilename, "file.txt");
  EXPECT_EQ(ctx_->SaveDialogs().back().title, "Save File");
  EXPECT_EQ(ctx_->SaveDialogs().back().defaultDirectory, config::downloadDir());
  // A peer's name is proposed only in a form safe for a local file, and the title says it changed.
  struct Named {
    // The NUL row passes its length, 6, because the constructor would otherwise stop at the NUL.
    // Unsuitable characters become "_", and a name that is empty or ".." becomes "download". The
    // title shows the original with such characters escaped: U+202E reverses the text after it, so
    // printing it raw would disguise the ".exe" ending.
    std::string remote, proposed, title;
  } names[] = {
      {"/r/.bashrc", ".bashrc", "Save File"},
      {std::string("/r/a\0b", 6), "a_b", "Save File (the name \"a\\x00b\" was changed to \"a_b\")"},
      {"/r/invoice\u202Efdp.exe", "invoice_fdp.exe", "Save File (the name \"invoice\\u202efdp.exe\" was changed to \"invoice_fdp.exe\")"},
      {"/r/x\xFFy", "x_y", "Save File (the name \"x\\xffy\" was changed to \"x_y\")"},
      {"/r/..", "download", "Save File (the name \"..\" was changed to \"download\")"},
      {"/r/", "download", "Save File (the name \"\" was changed to \"download\")"},
  };
  for (const auto& n : names) {
    ctx_->AnswerDialog("");
    EXPECT_EQ(MustFail("SFTPDownload", {"s", n.remote}), "download cancelled");
    EXPECT_EQ(ctx_->SaveDialogs().back().defaultFilename, n.proposed) << n.remote;
    EXPECT_EQ(ctx_->SaveDialogs().back().title, n.title) << n.remote;
  }
  ctx_->AnswerDialog("");
  EXPECT_EQ(MustFail("SFTPUpload", {"s", "/remote"}), "upload cancelled");
  EXPECT_EQ(ctx_->OpenDialogs().back().title, "Select File to Upload");
}

}  // namespace
}  // namespace tq::servicetest
