// The page's SSH, SFTP, port-forward, IRC and GitHub operations through the
// dispatcher, against real peers: an OpenSSH sshd with its SFTP subsystem,
// ngircd, and a GitHub API on loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/harness.hpp"
#include "support/httpfixture/httpfixture.hpp"
#include "support/ngircd/ngircd.hpp"
#include "support/sshd/sshd.hpp"

namespace tq::servicetest {
namespace {

namespace fs = std::filesystem;
namespace ts = tq::testsupport;

// Reads a file byte for byte. A missing file gives an empty string, so a comparison with non-empty
// content fails for it as well.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A connection to 127.0.0.1:port, or -1.
int Dial(int port) {
  // Close-on-exec keeps the socket out of child processes, which could otherwise hold the
  // connection open after the test has closed it. On success the caller owns the descriptor and
  // must close it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `prefix` has arrived or the peer stops sending.
std::string ReadPrefix(int fd, size_t n) {
  // Reads go in pieces of up to 256 bytes, so the result can be longer than n, and it is shorter
  // when the peer closes early. Callers cut it to the length they compare.
  std::string out;
  char buf[256];
  // The deadline is in milliseconds and the socket option takes whole seconds here. With it, a
  // silent peer makes read fail after that time, and the loop ends instead of blocking the test
  // run.
  timeval tv{static_cast<time_t>(ts::kDeadline.count() / 1000), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (out.size() < n) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Each test gets its own connected session and its own remote folder, while one sshd serves the
// whole suite. SetUpTestSuite starts the server, SetUp connects to it and waits until the session
// is up, and TearDown closes all sessions before the base fixture is taken down.
class SSHSessionOps : public SessionFacade {
 protected:
  static void SetUpTestSuite() {
    // The raw pointer takes over ownership from the smart pointer, and TearDownTestSuite deletes
    // it. After a failed start it is null, which delete accepts.
    peer_ = ts::KeyedSshd::Start().release();
    ASSERT_NE(peer_, nullptr) << "sshd did not start";
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    // Checked again for every test, because tests may still run after the suite's setup has
    // failed, and the profile below reads the port and key through this pointer.
    ASSERT_NE(peer_, nullptr);
    SessionFacade::SetUp();
    // A fatal assertion inside the base SetUp only returns from that function. Without this check
    // the connection would be tried on a half-built fixture.
    if (HasFatalFailure()) return;
    // The remote login is another account: the folder is open to it.
    ASSERT_EQ(::chmod(remote_.Path().c_str(), 0777), 0);
    tq::Json profile{{"displayName", "box"},
                     {"protocol", "ssh"},
                     {"host", "127.0.0.1"},
                     {"port", peer_->sshd->Port()},
                     {"username", ts::TestLogin()},
                     {"connectTimeout", 10},
                     {"ssh",
                      {{"authMethods", {"publickey"}},
                       {"privateKeyPath", peer_->key.privatePath},
                       {"hostKeyPolicy", "accept-new"}}}};
    // The call returns an ID before the connection is up, so the state has to be waited for. The
    // server's log is printed on failure, since it often holds the reason for a refused login.
    id_ = Must("ConnectQuick", {profile})["id"];
    ASSERT_TRUE(StateReached(id_, "connected")) << peer_->sshd->Log();
  }
  void TearDown() override {
    (void)Call("CloseAllSessions");
    SessionFacade::TearDown();
  }
  std::string R(const std::string& rel) const { return remote_ / rel; }

  static ts::KeyedSshd* peer_;
  // Client and server share a file system, so the tests can check what SFTP did on the far side
  // with plain file calls.
  ts::TempDir remote_;  // the server's side of the transfers (the same machine)
  std::string id_;
};
ts::KeyedSshd* SSHSessionOps::peer_ = nullptr;

TEST_F(SSHSessionOps, FoldersListingStatusRenameAndRemove) {
  // Neither a nor b exists yet, so the call has to create the parent folder too.
  Must("SFTPMkdir", {id_, R("a/b")});
  EXPECT_TRUE(fs::is_directory(R("a/b")));
  ASSERT_TRUE(ts::WriteFile(R("one.txt"), "twelve bytes", 0644));

  tq::Json list = Must("SFTPList", {id_, remote_.Path()});
  ASSERT_TRUE(list.is_array());
  // Keyed by name, so the checks do not depend on the order of the listing.
  std::map<std::string, tq::Json> byName;
  for (const auto& e : list) byName[e["name"]] = e;
  // Only "a" and "one.txt" are expected. The nested folder b is not listed, nor are the "." and
  // ".." entries that SFTP servers send.
  ASSERT_EQ(byName.size(), 2u) << list.dump();
  const tq::Json& one = byName["one.txt"];
  std::vector<std::string> keys;
  for (auto it = one.begin(); it != one.end(); ++it) keys.push_back(it.key());
  // This compares the order of the fields as well as their names. The order is not alphabetical,
  // so the JSON type has to keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "size", "isDir", "mode", "modifiedAt"}));
  EXPECT_EQ(one["size"], 12);
  EXPECT_EQ(one["isDir"], false);
  EXPECT_EQ(one["path"], R("one.txt"));
  // The bound is a moment in 2001 when counted in milliseconds. A present-day time in seconds has
  // only ten digits and would fail.
  EXPECT_GT(one["modifiedAt"].get<int64_t>(), 1000000000000);  // milliseconds
  EXPECT_EQ(byName["a"]["isDir"], true);

  tq::Json stat = Must("SFTPStat", {id_, R("one.txt")});
  EXPECT_EQ(stat["size"], 12);
  EXPECT_EQ(stat["name"], "one.txt");

  Must("SFTPRename", {id_, R("one.txt"), R("a/two.txt")});
  EXPECT_FALSE(fs::exists(R("one.txt")));
  EXPECT_EQ(Slurp(R("a/two.txt")), "twelve bytes");
  // The server's own reason has to reach the caller, and a failed rename must not create the
  // target.
  std::string err = MustFail("SFTPRename", {id_, R("missing"), R("elsewhere")});
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(R("elsewhere")));

  Must("SFTPRemove", {id_, R("a/two.txt")});
  EXPECT_FALSE(fs::exists(R("a/two.txt")));
  EXPECT_EQ(Must("SFTPList", {id_, R("a/b")}), tq::Json::array());

  // The SFTP client and the remote shell start in the login's home.
  std::string pwd = Must("SFTPPwd", {id_});
  EXPECT_EQ(pwd.front(), '/');
  // Two separate routes, the SFTP client and the shell, have to agree on the same folder for a
  // fresh session.
  EXPECT_EQ(Must("GetSessionCwd", {id_}), pwd);

  // Not an SSH session.
  std::string local = Must("ConnectLocal")["id"];
  const std::string notSSH = "sessions: session \"" + local + "\" is not an SSH connection";
  EXPECT_EQ(MustFail("SFTPList", {local, "/"}), notSSH);
  EXPECT_EQ(MustFail("SFTPMkdir", {local, R("x")}), notSSH);
  EXPECT_EQ(MustFail("SFTPRename", {local, R("a"), R("c")}), notSSH);
  EXPECT_EQ(MustFail("SFTPRemove", {local, R("a")}), notSSH);
  // The folder also exists on this machine, so a remove that fell through to the local disk could
  // have touched it. The refusal must come before any file operation.
  EXPECT_TRUE(fs::exists(R("a")));
}

TEST_F(SSHSessionOps, TransfersByPathByDialogAsDataAndInChunks) {
  // At 300000 bytes the body is larger than the 256 KiB that OpenSSH's SFTP server takes in one
  // message, so it has to be moved in several requests and put together in the right order.
  const std::string body(300000, 'q');
  ASSERT_TRUE(ts::WriteFile(R("remote.bin"), body, 0644));

  const std::string down = dir_ / "down.bin";
  Must("SFTPDownloadToPath", {id_, R("remote.bin"), down});
  EXPECT_EQ(Slurp(down), body);
  const std::string chosen = dir_ / "chosen.bin";
  ctx_->AnswerDialog(chosen);
  Must("SFTPDownload", {id_, R("remote.bin")});
  EXPECT_EQ(Slurp(chosen), body);
  // The save dialog is offered the last part of the remote path, without its folders.
  EXPECT_EQ(ctx_->SaveDialogs().back().defaultFilename, "remote.bin");

  const std::string local = dir_ / "local.txt";
  ASSERT_TRUE(ts::WriteFile(local, "from here"));
  // The target is a folder, and the file keeps its local name in it. The upload through the dialog
  // follows the same rule, so down.bin arrives under that name.
  Must("SFTPUploadPath", {id_, remote_.Path(), local});
  EXPECT_EQ(Slurp(R("local.txt")), "from here");
  ctx_->AnswerDialog(down);
  Must("SFTPUpload", {id_, remote_.Path()});
  EXPECT_EQ(Slurp(R("down.bin")), body);
  // File content crosses the dispatcher as Base64, because JSON strings cannot carry arbitrary
  // bytes.
  Must("SFTPUploadData", {id_, remote_.Path(), "data.bin", tq::Base64Encode(std::string_view("payload"))});
  EXPECT_EQ(Slurp(R("data.bin")), "payload");

  // The chunked upload writes through the session's own SFTP client.
  std::string up = Must("SFTPUploadStart", {id_, remote_.Path(), "chunks.bin", 6});
  Must("SFTPUploadChunk", {up, tq::Base64Encode(std::string_view("abc"))});
  Must("SFTPUploadChunk", {up, tq::Base64Encode(std::string_view("def"))});
  Must("SFTPUploadFinish", {up});
  EXPECT_EQ(Slurp(R("chunks.bin")), "abcdef");
  // A cancelled one leaves no partial file behind.
  up = Must("SFTPUploadStart", {id_, remote_.Path(), "partial.bin", 6});
  // Only 3 of the 6 announced bytes are sent, so the cancel meets an upload that has already
  // written something.
  Must("SFTPUploadChunk", {up, tq::Base64Encode(std::string_view("abc"))});
  Must("SFTPUploadCancel", {up});
  EXPECT_FALSE(fs::exists(R("partial.bin")));

  std::string err = MustFail("SFTPDownloadToPath", {id_, R("missing.bin"), dir_ / "x"});
  EXPECT_EQ(err.rfind("sftpclient: ", 0), 0u) << err;
}

TEST_F(SSHSessionOps, PortForwardsStartCarryAndStopAndPingMeasures) {
  EXPECT_EQ(Must("ListPortForwards", {id_}), tq::Json::array());
  const int port = ts::FreeLoopbackPort();
  // The rule listens on a free loopback port and leads to the sshd itself, so no further server is
  // needed to prove that data passes.
  tq::Json rule{{"id", "f1"},         {"label", "to sshd"},      {"direction", "local"},
                {"bindHost", "127.0.0.1"}, {"bindPort", port},     {"destHost", "127.0.0.1"},
                {"destPort", peer_->sshd->Port()}, {"enabled", true}};
  Must("StartPortForward", {id_, rule});
  // The event is looked up without waiting, so it has to be emitted before the start call returns.
  // The stop call is held to the same.
  ASSERT_EQ(Payloads(id_, "session:forward:started").size(), 1u);
  tq::Json list = Must("ListPortForwards", {id_});
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["id"], "f1");
  EXPECT_EQ(list[0]["bindPort"], port);

  // Through the tunnel to the server's own port: its greeting comes back.
  int fd = Dial(port);
  ASSERT_GE(fd, 0);
  // An SSH server sends its version line first, so nothing has to be written. More than 8 bytes
  // may arrive at once, hence the cut to the length of the prefix.
  EXPECT_EQ(ReadPrefix(fd, 8).substr(0, 8), "SSH-2.0-");
  ::close(fd);

  Must("StopPortForward", {id_, "f1"});
  EXPECT_EQ(Payloads(id_, "session:forward:stopped").size(), 1u);
  EXPECT_EQ(Must("ListPortForwards", {id_}), tq::Json::array());
  // The rule is gone after the first stop, so a second one has to report failure instead of
  // succeeding silently.
  EXPECT_FALSE(Call("StopPortForward", {id_, "f1"}));

  tq::Json ms = Must("PingSession", {id_});
  ASSERT_TRUE(ms.is_number_integer()) << ms.dump();
  // Zero is a valid result: over loopback the round trip can take less than a millisecond.
  EXPECT_GE(ms.get<int64_t>(), 0);

  std::string local = Must("ConnectLocal")["id"];
  const std::string notSSH = "sessions: session \"" + local + "\" is not an SSH connection";
  EXPECT_EQ(MustFail("StartPortForward", {local, rule}), notSSH);
  EXPECT_EQ(MustFail("ListPortForwards", {local}), notSSH);
  EXPECT_EQ(MustFail("PingSession", {local}), notSSH);
}

using IRCSessionOps = SessionFacade;

TEST_F(IRCSessionOps, JoinTopicUsersListAndPartReachTheServer) {
  // The test needs its own server, started here and owned by this local variable, so it lasts
  // until the end of the test.
  auto server = ts::Ngircd::Start({});
  ASSERT_TRUE(server) << server.error().Text();
  tq::Json profile{{"displayName", "chat"},
                   {"protocol", "irc"},
                   {"host", "127.0.0.1"},
                   {"port", (*server)->Port()},
                   {"connectTimeout", 10},
                   {"irc", {{"nick", "tqbob"}, {"realName", "Bob"}}}};
  std::string id = Must("ConnectQuick", {profile})["id"];
  ASSERT_TRUE(StateReached(id, "connected")) << (*server)->Log();

  // Looks the room up afresh on each call and gives null when it is not there or the call fails.
  // It uses Call and not Must, so a passing failure inside a wait leads to another try instead of
  // failing the test.
  auto room = [&](const std::string& name) -> tq::Json {
    auto r = Call("IRCRooms", {id});
    if (r) {
      for (const auto& x : *r)
        if (x["name"] == name) return x;
    }
    return nullptr;
  };
  Must("IRCJoin", {id, "#tq"});
  // Joining is only finished when the server has answered. The room can be listed before its
  // members are known, so the wait asks for at least one user too.
  ASSERT_TRUE(WaitFor([&] { return !room("#tq").is_null() && room("#tq")["users"].get<int64_t>() >= 1; }))
      << Must("IRCRooms", {id}).dump();
  tq::Json joined = room("#tq");
  std::vector<std::string> keys;
  for (auto it = joined.begin(); it != joined.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "topic", "users"}));
  EXPECT_EQ(joined["topic"], "");

  // The nick may carry a mark of rank in front: whoever opens a channel usually becomes its
  // operator and is shown as @tqbob. Comparing the end of the name accepts both forms.
  ASSERT_TRUE(WaitFor([&] {
    auto users = Call("IRCUsers", {id, "#tq"});
    if (!users) return false;
    for (const auto& u : *users)
      if (u.get<std::string>().ends_with("tqbob")) return true;
    return false;
  })) << Must("IRCUsers", {id, "#tq"}).dump();

  // A typed command goes to the server, which sets the topic for everyone.
  Must("IRCHandleInput", {id, "#tq", "/topic #tq hello there"});
  // The topic changes here only after the server has sent it back. If the room were missing, the
  // lookup on null would give null, which does not equal the text, so the wait would simply go on.
  EXPECT_TRUE(WaitFor([&] { return room("#tq")["topic"] == "hello there"; })) << Must("IRCRooms", {id}).dump();

  Must("IRCListRooms", {id});
  // The room list arrives as an event and not as the result of the call, so the events of this
  // session are searched until one has the type "room-list".
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& p : Payloads(id, "session:irc:event"))
      if (p["event"].value("type", "") == "room-list") return true;
    return false;
  }));

  Must("IRCPart", {id, "#tq"});
  EXPECT_TRUE(WaitFor([&] { return room("#tq").is_null(); })) << Must("IRCRooms", {id}).dump();

  std::string local = Must("ConnectLocal")["id"];
  const std::string notIRC = "sessions: session \"" + local + "\" is not an IRC connection";
  EXPECT_EQ(MustFail("IRCRooms", {local}), notIRC);
  EXPECT_EQ(MustFail("IRCUsers", {local, "#tq"}), notIRC);
  EXPECT_EQ(MustFail("IRCJoin", {local, "#tq"}), notIRC);
  // The sessions are closed while the server still runs; it is destroyed when the test function
  // returns.
  Must("CloseAllSessions");
}

using GitHubSessionOps = SessionFacade;

TEST_F(GitHubSessionOps, ReposRefreshAndAnArchiveIsSavedWhereTheDialogSays) {
  // This is the smallest valid ZIP file, an empty archive: the 4-byte signature of the end record
  // and 18 zero bytes, 22 in all. Its NUL bytes also show whether the content is kept as binary on
  // its way to the disk.
  const std::string zip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  ts::HttpFixture api([&](const ts::HttpRequest& r) {
    // Checked before any path, so every request has to carry the token that the test delivers
    // through the prompt. Without it the fixture answers 401 and the session cannot connect.
    if (r.Header("Authorization").find("good-token") == std::string::npos)
      return ts::HttpResponse::Json(401, R"({"message":"Bad credentials"})");
    if (r.path == "/user") return ts::HttpResponse::Json(200, R"({"login":"octo"})");
    if (r.path == "/user/repos") {
      if (r.query.find("page=1") == std::string::npos) return ts::HttpResponse::Json(200, "[]");
      return ts::HttpResponse::Json(
          200, R"([{"full_name":"octo/one","name":"one","owner":{"login":"octo"},"default_branch":"main"}])");
    }
    // The downloads below pass an empty string as the ref, and this path shows what it turns into:
    // HEAD, the default branch.
    if (r.path == "/repos/octo/one/zipball/HEAD") {
      ts::HttpResponse z;
      z.headers = {{"Content-Type", "application/zip"}};
      z.body = zip;
      return z;
    }
    return ts::HttpResponse::Json(404, R"({"message":"Not Found"})");
  });
  ASSERT_TRUE(api.Ok());
  tq::Json profile{{"displayName", "gh"},
                   {"protocol", "github"},
                   {"github", {{"baseURL", api.URL()}, {"secretMode", "ask-every-time"}}}};
  std::string id = Must("ConnectQuick", {profile})["id"];
  // The facade's prompt asks the page for the token.
  EmittedEvent prompt;
  // The connection waits for the token at this point, so the test has to answer before it can wait
  // for "connected". The answer repeats the prompt's request ID, which ties it to this question.
  ASSERT_TRUE(ctx_->WaitEvent("session:secret:prompt", 1, ts::kDeadline, &prompt));
  ctx_->Deliver("session:secret:response", {{"requestID", prompt.payload["requestID"]}, {"value", "good-token"}});
  ASSERT_TRUE(StateReached(id, "connected"));

  tq::Json repos = Must("RefreshGitHubRepos", {id});
  ASSERT_EQ(repos.size(), 1u) << repos.dump();
  // The API's full_name is handed to the page as fullName.
  EXPECT_EQ(repos[0]["fullName"], "octo/one");

  const std::string chosen = dir_ / "saved";
  ctx_->AnswerDialog(chosen);
  // The chosen name has no extension, so .zip is added, and the call returns the path really
  // written. The variant with a path opens no dialog and returns the given path.
  EXPECT_EQ(Must("DownloadGitHubRepoArchive", {id, "octo/one", ""}), chosen + ".zip");
  EXPECT_EQ(Slurp(chosen + ".zip"), zip);
  EXPECT_EQ(Must("DownloadGitHubRepoArchiveToPath", {id, "octo/one", "", dir_ / "to.zip"}), dir_ / "to.zip");
  EXPECT_EQ(Slurp(dir_ / "to.zip"), zip);

  std::string local = Must("ConnectLocal")["id"];
  // The refusal for the wrong kind of session names the session and the kind that was needed, as
  // with the SSH and IRC operations.
  EXPECT_EQ(MustFail("RefreshGitHubRepos", {local}),
            "sessions: session \"" + local + "\" is not a GitHub connection");
  Must("CloseAllSessions");
}

}  // namespace
}  // namespace tq::servicetest
