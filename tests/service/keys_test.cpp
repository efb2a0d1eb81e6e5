// SSH key files under $HOME/.ssh, with the real ssh-keygen.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/harness.hpp"

namespace tq::servicetest {
namespace {

using Keys = Facade;

// Reads the whole file as raw bytes, NULs included. A path that cannot be opened gives an empty
// string instead of an error, and the /proc polling below relies on that: an empty result stands
// for a process that is gone.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The kernel separates the arguments in /proc/<pid>/cmdline with NUL bytes. They become spaces
// here, so the result is one readable line that can be searched for a part of any argument.
std::string Cmdline(int pid) {
  std::string raw = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

TEST_F(Keys, NamesAreCheckedBeforeAnyPath) {
  // Each name breaks the character rule in a different way: a parent path, a space, a dot, a
  // non-ASCII letter (the two UTF-8 bytes C3 A9) and a slash. All three operations that take a
  // name must refuse it with the same text.
  for (const char* bad : {"../x", "a b", "a.b", "k\xC3\xA9y", "x/y"}) {
    EXPECT_EQ(MustFail("GetSSHPublicKey", {bad}),
              "key name contains invalid characters (use alphanumeric, hyphens, underscores)")
        << bad;
    EXPECT_EQ(MustFail("DeleteSSHKey", {bad}),
              "key name contains invalid characters (use alphanumeric, hyphens, underscores)");
    EXPECT_EQ(MustFail("GenerateSSHKey", {bad, "ed25519", 0, ""}),
              "key name contains invalid characters (use alphanumeric, hyphens, underscores)");
  }
  // A name of blanks only counts as missing, not as one with invalid characters, so blanks are
  // trimmed before the character check. The generate test below depends on the same trimming.
  EXPECT_EQ(MustFail("GenerateSSHKey", {"  ", "ed25519", 0, ""}), "key name is required");
  EXPECT_EQ(MustFail("GenerateSSHKey", {"id_x", "rsa", 1024, ""}),
            "unsupported RSA key size 1024 (use 2048, 3072, or 4096)");
  EXPECT_EQ(MustFail("GenerateSSHKey", {"id_x", "dsa", 0, ""}), "unsupported SSH key type \"dsa\"");
  // None of the refused calls may have created the folder. The delete and the two listings after
  // this line therefore run without any .ssh at all, and they must treat that as empty instead of
  // failing.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.ssh"));
  Must("DeleteSSHKey", {"id_none"});  // nothing there is no error
  EXPECT_EQ(Must("ListSSHKeys"), tq::Json::array());
  EXPECT_EQ(Must("ListSSHKeyPairs"), tq::Json::array());
}

TEST_F(Keys, GenerateListReadDelete) {
  // The blanks around the name are dropped for the file, which is id_work, but kept in the key's
  // comment. That is why the search further down expects a space on both sides of the name.
  Must("GenerateSSHKey", {" id_work ", "ed25519", 0, ""});
  std::string priv = home_ + "/.ssh/id_work";
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/.ssh").c_str(), &st), 0);
  // The mask drops the file type bits and leaves only the permissions, which must give access to
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(std::filesystem::exists(priv));
  ASSERT_TRUE(std::filesystem::exists(priv + ".pub"));
  std::string pub = Must("GetSSHPublicKey", {"id_work"});
  EXPECT_EQ(pub.rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_NE(pub.find(" id_work @tessivane-quorl"), std::string::npos) << pub;  // comment: the name as given

  EXPECT_EQ(MustFail("GenerateSSHKey", {"id_work", "ed25519", 0, ""}), "key \"id_work\" already exists");
  // The key type is accepted in capitals and reported in lower case: this pair is listed below as
  // "ecdsa".
  Must("GenerateSSHKey", {"ID-2", "ECDSA", 521, ""});

  // Decoys beside the keys.
  std::ofstream(home_ + "/.ssh/known_hosts") << "BEGIN PRIVATE KEY";
  std::ofstream(home_ + "/.ssh/id_work.old") << "BEGIN PRIVATE KEY";
  std::ofstream(home_ + "/.ssh/notes.txt") << "nothing";
  std::ofstream(home_ + "/.ssh/orphan.pub") << "ssh-rsa AAAA orphan";
  // One byte above the 65536-byte limit for public keys. Its partner "huge" holds a private key
  // marker, so the private key listing includes it while the pair listing has to leave it out.
  std::ofstream(home_ + "/.ssh/huge.pub") << std::string(65537, 'a');
  std::ofstream(home_ + "/.ssh/huge") << "BEGIN OPENSSH PRIVATE KEY";
  std::filesystem::create_directory(home_ + "/.ssh/sub.pub");

  tq::Json keys = Must("ListSSHKeys");
  EXPECT_EQ(keys, tq::Json::array({home_ + "/.ssh/ID-2", home_ + "/.ssh/huge", priv}));

  tq::Json pairs = Must("ListSSHKeyPairs");
  // Only ID-2 and id_work remain. orphan.pub has no private half, huge.pub is over the size limit
  // and sub.pub is a directory, and none of these makes the whole listing fail.
  ASSERT_EQ(pairs.size(), 2u) << pairs.dump();
  EXPECT_EQ(pairs[0]["name"], "ID-2");
  EXPECT_EQ(pairs[0]["type"], "ecdsa");
  EXPECT_EQ(pairs[1]["name"], "id_work");
  EXPECT_EQ(pairs[1]["type"], "ed25519");
  EXPECT_EQ(pairs[1]["bits"], "");
  EXPECT_EQ(pairs[1]["publicKey"], pub);
  EXPECT_EQ(pairs[1]["privateKeyPath"], priv);
  EXPECT_EQ(MustFail("GetSSHPublicKey", {"huge"}),
            "unable to read public key: public key file is too large: 65537 bytes exceeds 65536 bytes");
  EXPECT_EQ(MustFail("GetSSHPublicKey", {"sub"}), "unable to read public key: public key path is a directory");

  Must("DeleteSSHKey", {"id_work"});
  EXPECT_FALSE(std::filesystem::exists(priv));
  EXPECT_FALSE(std::filesystem::exists(priv + ".pub"));
}

TEST_F(Keys, PassphraseReachesTheKeyButNeverTheCommandLine) {
  // Quotes, a dollar sign and blanks would be altered by a shell that expanded them. Bytes 3 and
  // 26 are Ctrl-C and Ctrl-Z, which a terminal in its default mode turns into signals instead of
  // input. The passphrase must arrive unchanged all the same.
  const std::string pass = "correct horse \"battery\" $staple \x03\x1a";
  std::atomic<int> pid{0};
  std::atomic<bool> sawPass{false}, sawArgs{false};
  svc_->SetKeygenObserver([&](int p) {
    // The observer polls up to 400 times with 5 ms pauses, about 2 s, and stops as soon as it has
    // seen the real arguments. sawArgs shows that the look came after the exec; without it, a
    // false sawPass would prove nothing.
    pid = p;
    // Read the child's command line while it runs (it waits on our answers
    // and then makes a 4096-bit key, so it lives long enough to be seen).
    // Until the exec the child still shows our own command line.
    for (int i = 0; i < 400 && !sawArgs; ++i) {
      std::string cmd = Cmdline(p);
      if (cmd.find("horse") != std::string::npos) sawPass = true;
      if (cmd.find("ssh-keygen") != std::string::npos && cmd.find("-f") != std::string::npos) sawArgs = true;
      if (!sawArgs) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The type is given in capitals with a trailing blank, and size 0 asks for the default. For RSA
  // that is 4096 bits, which the grep below confirms.
  Must("GenerateSSHKey", {"id_locked", "RSA ", 0, pass});
  EXPECT_NE(pid.load(), 0);
  EXPECT_TRUE(sawArgs);
  EXPECT_FALSE(sawPass);

  std::string priv = home_ + "/.ssh/id_locked";
  // The key is really encrypted with that passphrase, and 4096 bits long.
  auto check = [&](const std::string& p) {
    // The -y option derives the public key from the private one, which needs the right passphrase,
    // so the exit status tells whether p opens the key. The single quotes only suit values without
    // a quote of their own, so the real passphrase goes through a file instead.
    std::string cmd = "ssh-keygen -y -P '" + p + "' -f " + priv + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  EXPECT_FALSE(check(""));
  EXPECT_FALSE(check("wrong"));
  std::ofstream(dir_ / "pass") << pass;
  std::string verify = "ssh-keygen -y -P \"$(cat " + (dir_ / "pass") + ")\" -f " + priv + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0);
  // The -l output starts with the key length. The pipeline's status is that of grep, so 0 means
  // the line begins with 4096.
  std::string bits = "ssh-keygen -l -f " + priv + ".pub | grep -q '^4096 '";
  EXPECT_EQ(std::system(bits.c_str()), 0);

  // An empty passphrase gives a key without one.
  Must("GenerateSSHKey", {"id_open", "", 0, ""});
  EXPECT_EQ(std::system(("ssh-keygen -y -P '' -f " + home_ + "/.ssh/id_open >/dev/null 2>&1").c_str()), 0);

  EXPECT_EQ(MustFail("GenerateSSHKey", {"id_nl", "ed25519", 0, "a\nb"}),
            "passphrase cannot contain line breaks or NUL characters");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.ssh/id_nl"));
}

TEST_F(Keys, GeneratorFailureReportsItsOwnWords) {
  // A .ssh that is a file makes the folder step fail; one we cannot write
  // into makes ssh-keygen fail with its own text.
  std::filesystem::create_directories(home_ + "/.ssh");
  // A directory with the key's name also counts as an existing key. The call must stop there and
  // not hand the path to ssh-keygen.
  std::filesystem::create_directory(home_ + "/.ssh/id_dir_blocker");
  std::string err = MustFail("GenerateSSHKey", {"id_dir_blocker", "ed25519", 0, ""});
  EXPECT_EQ(err, "key \"id_dir_blocker\" already exists");

  std::string bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/ssh-keygen") << "#!/bin/sh\necho 'Saving key failed: disk full' >&2\nexit 1\n";
  ::chmod((bin + "/ssh-keygen").c_str(), 0755);
  // The old value is copied into a string because the setenv that follows may invalidate the
  // pointer from getenv. PATH belongs to the whole process, so it is put back right after the
  // call.
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  err = MustFail("GenerateSSHKey", {"id_fails", "ed25519", 0, ""});
  ::setenv("PATH", oldPath.c_str(), 1);
  // The generator's error output is passed on untrimmed, so the newline written by echo is part of
  // the expected text.
  EXPECT_EQ(err, "ssh-keygen failed: Saving key failed: disk full\n");
}

TEST_F(Keys, GeneratorThatLeavesAChildBehindStillAnswersPromptly) {
  std::string bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  std::string marker = dir_ / "left.pid";
  // The background sleep inherits the script's error stream and keeps it open after the script has
  // exited with 1. A reader that waited for the end of that stream would wait for the sleep as
  // well. The sleep's process ID goes to the marker file for the cleanup.
  std::ofstream(bin + "/ssh-keygen") << "#!/bin/sh\nsleep 300 &\necho $! > " << marker
                                     << "\necho 'no space left' >&2\nexit 1\n";
  ::chmod((bin + "/ssh-keygen").c_str(), 0755);
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  std::string err = MustFail("GenerateSSHKey", {"id_left", "ed25519", 0, ""});
  ::setenv("PATH", oldPath.c_str(), 1);
  // Waiting for the child left behind would take its 300 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(err, "ssh-keygen failed: no space left\n");
  std::string pid = ReadAll(marker);
  // The sleep outlives the script, so the test ends it itself. stoi stops at the newline that echo
  // wrote after the number.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

TEST_F(Keys, GeneratorPastItsLimitIsStoppedWithEverythingItStarted) {
  std::string bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  std::string marker = dir_ / "grandchild.pid";
  // The script waits for its own child, so both would live for 30 s. Stopping the script alone
  // would leave the sleep running, which the check on the recorded process ID would notice.
  std::ofstream(bin + "/ssh-keygen") << "#!/bin/sh\nsleep 30 &\necho $! > " << marker << "\nwait\n";
  ::chmod((bin + "/ssh-keygen").c_str(), 0755);
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  // No observer is needed here; the call only shortens the limit to 300 ms. The expected message
  // still says 30s, so its number does not follow the limit set here.
  svc_->SetKeygenObserver(nullptr, std::chrono::milliseconds(300));
  std::string err = MustFail("GenerateSSHKey", {"id_slow", "ed25519", 0, ""});
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(err, "ssh-keygen timed out after 30s");
  std::string pid = ReadAll(marker);
  // This has to be fatal: with an empty ID the path below would be /proc//stat, which reads as
  // empty, and the wait would pass without having checked any process.
  ASSERT_FALSE(pid.empty());
  while (!pid.empty() && (pid.back() == '\n')) pid.pop_back();
  // The sleep the fake generator started is gone too (or a zombie of init).
  EXPECT_TRUE(WaitFor([&] {
    // An empty text means the process no longer exists. Otherwise the state letter follows the
    // command name in parentheses, so ") Z" marks a zombie, which has ended and only waits to be
    // reaped.
    std::string stat = ReadAll("/proc/" + pid + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  }));
}

}  // namespace
}  // namespace tq::servicetest
