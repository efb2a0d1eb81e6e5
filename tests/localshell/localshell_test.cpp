#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/codec.hpp"
#include "localshell/localshell.hpp"
#include "support/deadline.hpp"

namespace tq::localshell {
namespace {

using namespace std::chrono_literals;

// Collects what a client reports; waits poll a condition with a deadline.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  std::vector<std::string> errors;
  int closes = 0;

  DataFunc Data() {
    return [this](std::span<const uint8_t> b) {
      std::lock_guard l(mu);
      out.append(AsText(b));
      cv.notify_all();
    };
  }
  ErrorFunc Err() {
    return [this](const Error& e) {
      std::lock_guard l(mu);
      errors.push_back(e.Text());
      cv.notify_all();
    };
  }
  CloseFunc Closed() {
    return [this] {
      std::lock_guard l(mu);
      ++closes;
      cv.notify_all();
    };
  }
  bool WaitFor(const std::string& text, std::chrono::milliseconds within = tq::testsupport::kDeadline) {
    std::unique_lock l(mu);
    return cv.wait_for(l, within, [&] { return out.find(text) != std::string::npos; });
  }
  // True once the shell has drawn a prompt after `text` ("# " or "$ " last).
  bool WaitForPromptAfter(const std::string& text, std::chrono::milliseconds within = tq::testsupport::kDeadline) {
    std::unique_lock l(mu);
    return cv.wait_for(l, within, [&] {
      const size_t at = out.find(text);
      return at != std::string::npos && out.size() >= at + text.size() + 2 &&
             (out.ends_with("# ") || out.ends_with("$ "));
    });
  }
  // True once the shell has written anything (its first prompt).
  bool WaitAny(std::chrono::milliseconds within = tq::testsupport::kDeadline) {
    std::unique_lock l(mu);
    return cv.wait_for(l, within, [&] { return !out.empty(); });
  }
  bool WaitClosed(std::chrono::milliseconds within = tq::testsupport::kDeadline) {
    std::unique_lock l(mu);
    return cv.wait_for(l, within, [&] { return closes > 0; });
  }
  std::string Out() {
    std::lock_guard l(mu);
    return out;
  }
};

Status Type(Client& c, std::string_view s) { return c.Write(AsBytes(s)); }

class ShellTest : public ::testing::TestWithParam<const char*> {
 protected:
  // The shells run in a home of their own: no start-up file of the user's
  // runs (one may wait on a lock), and no history is written there.
  void SetUp() override {
    const char* was = std::getenv("HOME");
    savedHome_ = was ? was : "";
    std::string t = (std::filesystem::temp_directory_path() / "tq-shell-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    home_ = t;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("HISTFILE", "/dev/null", 1);
  }
  void TearDown() override {
    ::setenv("HOME", savedHome_.c_str(), 1);
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }
  std::string savedHome_, home_;
  // Starts the shell and waits for its first prompt: what is typed before the
  // shell reads its terminal would meet its start-up instead.
  void StartAndWaitPrompt(Client& c) {
    ASSERT_TRUE(c.Start());
    ASSERT_TRUE(sink.WaitAny()) << "no prompt from " << GetParam();
  }
  std::shared_ptr<Client> Make(std::string dir = "/", uint16_t cols = 80, uint16_t rows = 24) {
    if (::access(GetParam(), X_OK) != 0) return nullptr;
    return NewClient(GetParam(), cols, rows, std::move(dir), sink.Data(), sink.Err(), sink.Closed());
  }
  Sink sink;
};

TEST_P(ShellTest, EchoRoundTripAndExitStatus) {
  auto c = Make();
  if (!c) GTEST_SKIP() << GetParam() << " is not installed";
  StartAndWaitPrompt(*c);
  if (HasFatalFailure()) return;
  // The marker is computed by the shell, so the terminal's echo of the line
  // cannot satisfy the wait.
  ASSERT_TRUE(Type(*c, "echo R$((40+2))T; printf '%s\\n' \"$TERM\"\n"));
  ASSERT_TRUE(sink.WaitFor("R42T")) << sink.Out();
  ASSERT_TRUE(sink.WaitFor("xterm-256color")) << sink.Out();
  ASSERT_TRUE(Type(*c, "exit 3\n"));
  ASSERT_TRUE(sink.WaitClosed()) << sink.Out();
  ASSERT_TRUE(c->WaitEnded(tq::testsupport::kDeadline));
  auto st = c->ExitStatus();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 3);
  EXPECT_TRUE(sink.errors.empty());
  EXPECT_EQ(sink.closes, 1);
  // Ended: the client refuses what needs a running shell.
  EXPECT_EQ(Type(*c, "x").error().Text(), "shell not running");
  EXPECT_EQ(c->Start().error().Text(), "shell already closed");
  c->Close();
  EXPECT_EQ(sink.closes, 1);
}

TEST_P(ShellTest, ResizeIsSeenByStty) {
  auto c = Make("/", 100, 30);
  if (!c) GTEST_SKIP() << GetParam() << " is not installed";
  // Before Start only the size is stored; 0 keeps a dimension.
  ASSERT_TRUE(c->Resize(0, 33));
  StartAndWaitPrompt(*c);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Type(*c, "echo S$(stty size)Z\n"));
  ASSERT_TRUE(sink.WaitFor("S33 100Z")) << sink.Out();
  // bash rewrites the size it read once it reaps stty, which may come after
  // stty's output: a later command's output says that is over.
  ASSERT_TRUE(Type(*c, "echo I$((1+1))I\n"));
  ASSERT_TRUE(sink.WaitFor("I2I")) << sink.Out();
  ASSERT_TRUE(c->Resize(132, 0));
  ASSERT_TRUE(Type(*c, "echo Q$(stty size)Z\n"));
  ASSERT_TRUE(sink.WaitFor("Q33 132Z")) << sink.Out();
  c->Close();
  ASSERT_TRUE(c->WaitEnded(tq::testsupport::kDeadline));
  EXPECT_EQ(sink.closes, 0);
}

// Opens the fifo for writing once its reader has opened it, and writes a line.
bool Release(const std::string& fifo) {
  int fd = -1;
  const auto end = std::chrono::steady_clock::now() + tq::testsupport::kDeadline;
  while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  if (fd < 0) return false;
  const bool ok = ::write(fd, "go\n", 3) == 3;
  ::close(fd);
  return ok;
}

// A command that read the size before a resize and writes it back after it
// (as bash does when the resize lands while it reaps a child) gets the view's
// size again, once; a size the user sets later stays, also when it is the
// size from before a resize.
TEST_P(ShellTest, AWriteBackOfTheOldSizeIsUndoneOnceAndTheUsersOwnSizeStays) {
  auto c = Make("/", 100, 30);
  if (!c) GTEST_SKIP() << GetParam() << " is not installed";
  const std::string fifo = home_ + "/go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  StartAndWaitPrompt(*c);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Type(*c, "echo I$((1+1))I\n"));
  ASSERT_TRUE(sink.WaitFor("I2I")) << sink.Out();
  // Typed before the resize: reads the size, waits, writes it back.
  ASSERT_TRUE(Type(*c, "s=$(stty size); echo W$((1+1))W; read x < " + fifo +
                           "; stty rows ${s%% *} cols ${s##* }; echo U$((2+2))U\n"));
  ASSERT_TRUE(sink.WaitFor("W2W")) << sink.Out();
  ASSERT_TRUE(c->Resize(132, 33));
  ASSERT_TRUE(Release(fifo)) << sink.Out();
  // Typed at the prompt, as a user would: the prompt's own write-back of the
  // size comes before it.
  ASSERT_TRUE(sink.WaitForPromptAfter("U4U")) << sink.Out();
  ASSERT_TRUE(Type(*c, "echo Q$(stty size)Z\n"));
  ASSERT_TRUE(sink.WaitFor("Q33 132Z")) << sink.Out();

  // The user's own size, the same as the one before the resize: it stays.
  ASSERT_TRUE(Type(*c, "stty rows 30 cols 100; echo V$((3+3))V\n"));
  ASSERT_TRUE(sink.WaitFor("V6V")) << sink.Out();
  ASSERT_TRUE(Type(*c, "echo R$(stty size)Z\n"));
  ASSERT_TRUE(sink.WaitFor("R30 100Z")) << sink.Out();

  // A resize that nothing writes back, then the user sets the size it replaced.
  ASSERT_TRUE(c->Resize(120, 40));
  ASSERT_TRUE(Type(*c, "stty rows 33 cols 132; echo X$((4+4))X\n"));
  ASSERT_TRUE(sink.WaitFor("X8X")) << sink.Out();
  ASSERT_TRUE(Type(*c, "echo T$(stty size)Z\n"));
  ASSERT_TRUE(sink.WaitFor("T33 132Z")) << sink.Out();
  c->Close();
  ASSERT_TRUE(c->WaitEnded(tq::testsupport::kDeadline));
}

TEST_P(ShellTest, WorkingFolderFollowsCommandBoundaries) {
  std::string tmp = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
  auto c = Make("/");
  if (!c) GTEST_SKIP() << GetParam() << " is not installed";
  EXPECT_EQ(c->WorkingDirectory(), "/");
  StartAndWaitPrompt(*c);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Type(*c, "cd " + tmp + " && echo C$((1+1))D\n"));
  ASSERT_TRUE(sink.WaitFor("C2D")) << sink.Out();
  // A keystroke without a boundary does not capture.
  ASSERT_TRUE(Type(*c, "e"));
  EXPECT_EQ(c->WorkingDirectory(), "/");
  ASSERT_TRUE(Type(*c, "xit\r"));
  ASSERT_TRUE(sink.WaitClosed());
  EXPECT_EQ(c->WorkingDirectory(), tmp);
}

TEST_P(ShellTest, CloseEndsAShellThatIgnoresHangUp) {
  auto c = Make();
  if (!c) GTEST_SKIP() << GetParam() << " is not installed";
  StartAndWaitPrompt(*c);
  if (HasFatalFailure()) return;
  // A foreground job of its own process group that ignores SIGHUP too.
  ASSERT_TRUE(Type(*c, "trap '' HUP; echo P$$P; sh -c 'trap \"\" HUP; echo K$((7*6))K; exec sleep 300'\n"));
  ASSERT_TRUE(sink.WaitFor("K42K")) << sink.Out();
  std::string out = sink.Out();
  auto p = out.find('P');
  pid_t shellPid = 0;
  while (p != std::string::npos) {
    auto q = out.find('P', p + 1);
    if (q == std::string::npos) break;
    std::string num = out.substr(p + 1, q - p - 1);
    if (!num.empty() && num.find_first_not_of("0123456789") == std::string::npos) {
      shellPid = std::stoi(num);
      break;
    }
    p = q;
  }
  ASSERT_GT(shellPid, 0) << out;
  c->Close();
  c->Close();  // harmless
  ASSERT_TRUE(c->WaitEnded(tq::testsupport::kDeadline));
  EXPECT_EQ(sink.closes, 0);
  EXPECT_TRUE(sink.errors.empty());
  // Reaped by its own pid: no such process is left, not even a zombie.
  EXPECT_NE(::kill(shellPid, 0), 0);
  EXPECT_EQ(c->Start().error().Text(), "shell already closed");
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellTest, ::testing::Values("/bin/sh", "/bin/bash"),
                         [](const auto& info) { return std::string(info.param).substr(5); });

TEST(Client, StartFailuresAndStates) {
  Sink sink;
  auto c = NewClient("/nonexistent/shell", 0, 0, "/", sink.Data(), sink.Err(), sink.Closed());
  EXPECT_EQ(c->Size(), (std::pair<uint16_t, uint16_t>{80, 24}));
  auto st = c->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("failed to start shell \"/nonexistent/shell\": ", 0), 0u) << st.error().Text();
  EXPECT_EQ(Type(*c, "x").error().Text(), "shell not running");

  auto d = NewClient("/bin/sh", 0, 0, "/no/such/folder", sink.Data(), sink.Err(), sink.Closed());
  st = d->Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("chdir /no/such/folder"), std::string::npos) << st.error().Text();

  auto e = NewClient("no-such-shell-anywhere", 0, 0, "/", nullptr, nullptr, nullptr);
  st = e->Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("executable file not found"), std::string::npos);

  auto f = NewClient("/bin/sh", 0, 0, "/", nullptr, nullptr, nullptr);
  f->Close();
  EXPECT_EQ(f->Start().error().Text(), "shell already closed");
}

TEST(Client, Defaults) {
  ::setenv("SHELL", "/bin/sh", 1);
  EXPECT_EQ(DefaultShell(), "/bin/sh");
  ::setenv("SHELL", "", 1);
  EXPECT_FALSE(DefaultShell().empty());  // the password database or /bin/sh
  ::setenv("SHELL", "/bin/sh", 1);
  auto c = NewClient("", 0, 0, "", nullptr, nullptr, nullptr);
  EXPECT_EQ(c->Shell(), "/bin/sh");
  EXPECT_EQ(c->WorkingDirectory(), HomeDir());
  EXPECT_TRUE(bytesContainCommandBoundary(AsBytes("a\x04")));
  EXPECT_FALSE(bytesContainCommandBoundary(AsBytes("abc")));
}

TEST(Client, RunningTwiceIsRefused) {
  Sink sink;
  auto c = NewClient("/bin/sh", 0, 0, "/", sink.Data(), sink.Err(), sink.Closed());
  ASSERT_TRUE(c->Start());
  EXPECT_EQ(c->Start().error().Text(), "shell already running");
  c->Close();
  ASSERT_TRUE(c->WaitEnded(tq::testsupport::kDeadline));
}

}  // namespace
}  // namespace tq::localshell
