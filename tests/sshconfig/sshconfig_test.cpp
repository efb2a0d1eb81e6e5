/*
 * Pins down how SSH client config text becomes host blocks and then connection profiles, comparing
 * whole results and exact error texts. Text goes through Parse or ParseFile into a list of
 * HostBlock, and ToProfiles turns that list into profiles, taking the folder name from its second
 * argument. SplitDirective, ExpandTilde and ParseProxyJump are also checked alone, so a wrong
 * block can be traced to the step that made it. The shared fixture fixes HOME and makes a scratch
 * folder before a test, then undoes both, because tilde expansion and the default path depend on
 * HOME. The limits on file size, line length and block count are tried at the last accepted value
 * and just past it.
 */
#include "sshconfig/sshconfig.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "core/random.hpp"

namespace tq::sshconfig {
namespace {

// Every test runs with a known home folder and its own scratch folder.
class SSHConfigTest : public ::testing::Test {
 protected:
  // HOME is saved before it is overwritten, since the change is process-wide and would leak into
  // later tests. Expected paths below spell out /home/tester.
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    ::setenv("HOME", "/home/tester", 1);
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/sshconfig-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // A HOME that was unset is removed again rather than set to an empty string, which a program
    // can tell apart.
    if (savedHome_)
      ::setenv("HOME", savedHome_->c_str(), 1);
    else
      ::unsetenv("HOME");
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Binary mode keeps carriage returns and line ends byte for byte, which the limit tests count
  // on. The temporary stream closes at the end of its statement, so the file is complete before
  // the path is returned. Writing the same name again replaces the old content.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A failed parse is recorded with its error text and yields an empty list, so the caller's
  // comparison still runs. The message is evaluated on failure alone, so error() is not read from
  // a good result.
  std::vector<HostBlock> MustParse(const std::string& text) {
    auto r = Parse(text);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : std::vector<HostBlock>{};
  }

  // Empty means HOME was not set at all before the test.
  std::optional<std::string> savedHome_;
  std::string dir_;
};

// Fields other than the aliases stay at their defaults. As whole blocks are compared, a directive
// that should have been ignored but was stored makes the case fail.
HostBlock Block(std::vector<std::string> aliases) {
  HostBlock b;
  b.Aliases = std::move(aliases);
  return b;
}

TEST_F(SSHConfigTest, SectionsAndDirectives) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<HostBlock> want;
  };
  // Takes the block by value, changes that copy and returns it, so an expected block can be
  // written inline in the table.
  auto with = [](HostBlock b, auto f) {
    f(b);
    return b;
  };
  // Less obvious rows: Port 99999 is kept although no TCP port is that high, while the
  // twenty-digit number is dropped and leaves the default. "IdentityFile path-with=sign" is cut at
  // the equals sign, giving an unknown keyword and no key file. "Host\talpha beta" is cut at the
  // blank, so its keyword is "Host\talpha" and no section starts; the User line after it still
  // belongs to alpha.
  const std::vector<Case> cases = {
      {"several patterns are kept in order", "Host web db\n  HostName web.example\n",
       {with(Block({"web", "db"}), [](HostBlock& b) { b.HostName = "web.example"; })}},
      {"wildcard-only sections apply nowhere",
       "Host *\n  User star\n  Port 2222\nHost *.internal\n  User inner\nHost a\n",
       {Block({"a"})}},
      {"a wildcard among several patterns starts a section", "Host web* db\n", {Block({"web*", "db"})}},
      {"lines before the first Host are ignored", "User early\nPort 1\nHost a\n", {Block({"a"})}},
      {"Match ends the section", "Host a\nMatch all\n  User m\n  HostName m\nHost b\n  User bee\n",
       {Block({"a"}), with(Block({"b"}), [](HostBlock& b) { b.User = "bee"; })}},
      {"Host without patterns is a section without aliases", "Host\n  HostName h\n",
       {with(Block({}), [](HostBlock& b) { b.HostName = "h"; })}},
      {"ports: signs allowed, junk and overflow ignored",
       "Host a\n Port abc\nHost b\n Port +2022\nHost c\n Port -5\nHost d\n Port 99999\nHost e\n Port "
       "99999999999999999999\nHost f\n Port +-3\n",
       {Block({"a"}), with(Block({"b"}), [](HostBlock& b) { b.Port = 2022; }),
        with(Block({"c"}), [](HostBlock& b) { b.Port = -5; }),
        with(Block({"d"}), [](HostBlock& b) { b.Port = 99999; }), Block({"e"}), Block({"f"})}},
      {"a repeated directive takes the later value", "Host a\n User one\n User two\n",
       {with(Block({"a"}), [](HostBlock& b) { b.User = "two"; })}},
      {"equals forms", "Host a\nHostName=alpha\nHost b\nHostName = beta\nHost c\nIdentityFile path-with=sign\n",
       {with(Block({"a"}), [](HostBlock& b) { b.HostName = "alpha"; }),
        with(Block({"b"}), [](HostBlock& b) { b.HostName = "beta"; }), Block({"c"})}},
      {"cut at the first tab only without a blank", "Host\talpha\nHost\talpha beta\n  User u\n",
       {with(Block({"alpha"}), [](HostBlock& b) { b.User = "u"; })}},
      {"keywords ignore case, values keep quotes",
       "HOST a\n  HOSTNAME \"quoted host\"\n  USER 'bob'\n  IdentityFile \"~/.ssh/id\"\n",
       {with(Block({"a"}), [](HostBlock& b) {
         b.HostName = "\"quoted host\"";
         b.User = "'bob'";
         // The value starts with a quote and not with a tilde, so it is not expanded either.
         b.IdentityFile = "\"~/.ssh/id\"";
       })}},
      {"yes-like values", "Host a\n ForwardAgent YES\n Compression on\nHost b\n ForwardAgent 1\n Compression true\n"
                          "Host c\n ForwardAgent yes\n ForwardAgent no\n Compression off\n",
       {with(Block({"a"}), [](HostBlock& b) { b.ForwardAgent = b.Compression = true; }),
        with(Block({"b"}), [](HostBlock& b) { b.ForwardAgent = b.Compression = true; }), Block({"c"})}},
      {"comments, blank lines, unknown keys and Include change nothing",
       "# top\n\n   # indented comment\nInclude other\nHost a\n  ProxyCommand nc %h %p\n  LocalForward 1 x:2\n"
       "  Include more\n",
       {Block({"a"})}},
      {"tilde expansion and ProxyJump as written", "Host a\n IdentityFile ~/.ssh/id_ed25519\n ProxyJump  u@j:1,k\n",
       {with(Block({"a"}), [](HostBlock& b) {
         b.IdentityFile = "/home/tester/.ssh/id_ed25519";
         // The blanks before the value are trimmed, but the list stays whole here; picking a hop
         // from it is left to ParseProxyJump.
         b.ProxyJump = "u@j:1,k";
       })}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustParse(c.text), c.want);
  }
}

// The cut is made at the first equals sign if there is one, else at the first blank, else at the
// first tab. That is why "ProxyCommand ssh -o A=b x" splits inside its argument. Both halves are
// trimmed, but runs of blanks inside the value survive.
TEST_F(SSHConfigTest, SplitDirective) {
  struct Case {
    const char* line;
    const char* keyword;
    const char* value;
  } cases[] = {
      {"HostName alpha", "HostName", "alpha"},
      {"HostName=alpha", "HostName", "alpha"},
      {"HostName = alpha", "HostName", "alpha"},
      {"ProxyCommand ssh -o A=b x", "ProxyCommand ssh -o A", "b x"},
      {"Host\talpha", "Host", "alpha"},
      {"Host\talpha beta", "Host\talpha", "beta"},
      {"Keyword", "Keyword", ""},
      {"Key  spaced   value ", "Key", "spaced   value"},
      {"=value", "", "value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Directive d = SplitDirective(c.line);
    EXPECT_EQ(d.keyword, c.keyword);
    EXPECT_EQ(d.value, c.value);
  }
}

// A leading "~/" is what triggers expansion, so "~" and "~bob/..." come back unchanged. The joined
// path is also tidied: "~/./keys//id" under "/home/u/" loses the dot and the doubled slashes. With
// an empty home the input is returned as it is, rather than turned into a path from the root.
TEST_F(SSHConfigTest, ExpandTilde) {
  EXPECT_EQ(ExpandTilde("~/.ssh/id_rsa", "/home/u"), "/home/u/.ssh/id_rsa");
  EXPECT_EQ(ExpandTilde("~/./keys//id", "/home/u/"), "/home/u/keys/id");
  EXPECT_EQ(ExpandTilde("~/", "/home/u"), "/home/u");
  EXPECT_EQ(ExpandTilde("~", "/home/u"), "~");
  EXPECT_EQ(ExpandTilde("~bob/.ssh/id", "/home/u"), "~bob/.ssh/id");
  EXPECT_EQ(ExpandTilde("/abs/id", "/home/u"), "/abs/id");
  EXPECT_EQ(ExpandTilde("~/.ssh/id", ""), "~/.ssh/id");
}

// The first entry of the list becomes the hop. The user ends at the first @, so "a@b@c:7" gives
// user a and host b@c. A suffix that is not a number stays in the host, as in "jump.example:ssh",
// and the port falls back to 22. A blank first entry means no hop; the second is not tried in its
// place.
TEST_F(SSHConfigTest, ParseProxyJump) {
  struct Case {
    const char* value;
    bool hop;
    const char* user;
    const char* host;
    int64_t port;
  } cases[] = {
      {"admin@jump.example:2222,other@second:22", true, "admin", "jump.example", 2222},
      {"jump.example", true, "", "jump.example", 22},
      {"jump.example:ssh", true, "", "jump.example:ssh", 22},
      {"  u@h  ", true, "u", "h", 22},
      {"a@b@c:7", true, "a", "b@c", 7},
      {"[fe80::1]:2200", true, "", "[fe80::1]", 2200},
      {"none", false, "", "", 0},
      {"", false, "", "", 0},
      {" ,second", false, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto j = ParseProxyJump(c.value);
    ASSERT_EQ(j.has_value(), c.hop);
    // Rows that expect no hop end here, since there is no value to read the fields from.
    if (!j) continue;
    EXPECT_EQ(j->Username, c.user);
    EXPECT_EQ(j->Host, c.host);
    EXPECT_EQ(j->Port, c.port);
    EXPECT_EQ(j->AuthMethod, "publickey");
    EXPECT_EQ(j->SecretMode, "ask-every-time");
    EXPECT_EQ(j->PrivateKeyPath, "");
  }
}

TEST_F(SSHConfigTest, FileErrors) {
  auto missing = ParseFile(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "sshconfig: failed to open " + dir_ + "/nope: no such file or directory");

  auto empty = ParseFile("");
  ASSERT_FALSE(empty);
  // rfind with position 0 tests for a prefix. The system's reason after it is left open.
  EXPECT_EQ(empty.error().Text().rfind("sshconfig: failed to open : ", 0), 0u) << empty.error().Text();

  // On Linux a folder can be opened for reading, so it has a message of its own instead of "failed
  // to open".
  auto folder = ParseFile(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "sshconfig: " + dir_ + " is a directory");
}

TEST_F(SSHConfigTest, FileSizeLimit) {
  // Pad with a comment line so the file lands exactly on the limit.
  std::string head = "Host sized\n  HostName sized.example\n#";
  // The head ends in '#', so the padding continues that comment; the 1 taken off leaves room for
  // the last newline. The loop below overwrites bytes instead of inserting them, which keeps the
  // size. The later pieces are then bare runs of x, unknown keywords that change nothing.
  std::string text = head + std::string(kMaxFileSize - head.size() - 1, 'x') + "\n";
  ASSERT_EQ(text.size(), kMaxFileSize);
  // The comment line is longer than the line limit, so split it up.
  for (size_t i = head.size() + 100000; i < text.size() - 1; i += 100000) text[i] = '\n';
  auto ok = ParseFile(Write("exact", text));
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].HostName, "sized.example");

  EXPECT_TRUE(Parse(text));
  // One more '#' would be harmless as content, so size alone can cause the refusal. Parse holds to
  // the same limit as ParseFile.
  EXPECT_FALSE(Parse(text + "#"));
  auto big = ParseFile(Write("big", text + "#"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "sshconfig: config file is too large: 5242881 bytes exceeds 5242880 bytes");
}

TEST_F(SSHConfigTest, EndlessDeviceStopsAtTheSizeLimit) {
  // A character device reports size 0 and never ends; the read must stop.
  auto r = ParseFile("/dev/zero");
  // The count in the message is the limit plus one, the same as for a file one byte too long. The
  // input also has no newline, yet the size error is the one reported, not the line length error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sshconfig: config file is too large: 5242881 bytes exceeds 5242880 bytes");
}

TEST_F(SSHConfigTest, HostBlockLimit) {
  std::string text;
  // Exactly the maximum number of blocks, with one alias each, so ToProfiles must return as many
  // profiles.
  for (size_t i = 0; i < kMaxHostBlocks; ++i) text += "Host h" + std::to_string(i) + "\n  Port 2\n";
  // Wildcard-only sections and Match sections are not stored, so not counted.
  text += "Host *\n  User x\nMatch all\n";
  auto ok = ParseFile(Write("max", text));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), kMaxHostBlocks);
  EXPECT_EQ(ToProfiles(*ok, "f").size(), kMaxHostBlocks);

  // A bare "Host" stores a block without aliases, so it counts towards the limit even though it
  // would give no profile.
  for (const char* extra : {"Host one-more\n", "Host\n"}) {
    auto over = ParseFile(Write("over", text + extra));
    ASSERT_FALSE(over) << extra;
    EXPECT_EQ(over.error().Text(), "sshconfig: too many Host blocks (max 5000)");
  }
}

TEST_F(SSHConfigTest, LineLengthLimit) {
  const std::string before = "Host kept\n  HostName kept.example\n";
  // The carriage return counts towards the limit.
  const std::string longest = "# " + std::string(kMaxLineLength - 3, 'x') + "\r";
  // 2 characters for "# ", the limit minus 3 of x and 1 carriage return add up to the limit; the
  // newline is not counted.
  ASSERT_EQ(longest.size(), kMaxLineLength);
  auto ok = ParseFile(Write("longest", before + longest + "\nHost after\n"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), 2u);

  // The first two lines are one byte over: 2 + (limit - 1), and 2 + (limit - 2) + 1 for the
  // carriage return. The third has no newline, so it runs on into "Host after" as a single line of
  // over a mebibyte.
  for (const std::string& tail : {"# " + std::string(kMaxLineLength - 1, 'x') + "\n",
                                  "# " + std::string(kMaxLineLength - 2, 'x') + "\r\n",
                                  "User " + std::string(1 << 20, 'u')}) {
    auto r = ParseFile(Write("long", before + tail + "Host after\n"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "sshconfig: read error: line exceeds 262143 bytes");
  }
}

TEST_F(SSHConfigTest, HostileBytesNeverCrash) {
  // NULs, stray carriage returns, invalid UTF-8 and '=' everywhere.
  std::vector<uint8_t> junk = RandomBytes(1 << 20);
  // A newline at least every 97 bytes keeps lines far below the length limit, and 1 MiB is below
  // the size limit. Parse must therefore succeed on the noise, not merely return an error.
  for (size_t i = 0; i < junk.size(); i += 97) junk[i] = '\n';
  std::string text(junk.begin(), junk.end());
  text += "\nHost \xff\xfe\x00z\n  Port \x80\n  HostName=\xc3\n";
  auto r = Parse(text);
  ASSERT_TRUE(r) << r.error().Text();
  (void)ToProfiles(*r, "x");
}

TEST_F(SSHConfigTest, CarriageReturnsAreDropped) {
  // TQ_TEST_DATA is a string literal joined to the file name at compile time, so the build has to
  // define it.
  auto r = ParseFile(TQ_TEST_DATA "/crlf_config");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Aliases, std::vector<std::string>{"crlf"});
  EXPECT_EQ((*r)[0].HostName, "crlf.example");
  EXPECT_EQ((*r)[0].Port, 2022);
}

TEST_F(SSHConfigTest, RealWorldFileToProfiles) {
  auto blocks = ParseFile(TQ_TEST_DATA "/realworld_config");
  ASSERT_TRUE(blocks) << blocks.error().Text();
  auto profiles = ToProfiles(*blocks, "SSH Config");

  std::vector<std::string> names;
  // A set drops duplicates, so it matches the profile count below only if every ID is different.
  std::set<std::string> ids;
  for (const auto& p : profiles) {
    names.push_back(p.DisplayName);
    ids.insert(p.ID);
    EXPECT_TRUE(IsUUID(p.ID));
    EXPECT_EQ(p.Protocol, "ssh");
    EXPECT_EQ(p.Folder, "SSH Config");
    EXPECT_EQ(p.Tags, std::vector<std::string>{"ssh-config-import"});
    // Defaults outside the ssh block come from a new SSH profile.
    EXPECT_EQ(p.ConnectTimeout, 30);
    EXPECT_EQ(p.TerminalScrollback, 10000);
    // Fatal on failure, because the next line dereferences it.
    ASSERT_TRUE(p.SSH);
    const auto& s = *p.SSH;
    EXPECT_EQ(s.AuthMethods, (std::vector<std::string>{"publickey", "password"}));
    EXPECT_EQ(s.SecretMode, "ask-every-time");
    EXPECT_EQ(s.KeySecretMode, "");
    EXPECT_EQ(s.HostKeyPolicy, "ask");
    EXPECT_EQ(s.TerminalType, "xterm-256color");
    EXPECT_EQ(s.KeepaliveInterval, 0);
    EXPECT_EQ(s.KeepaliveCountMax, 0);
    EXPECT_FALSE(s.AutoReconnect);
    EXPECT_FALSE(s.PortForwards);
    EXPECT_FALSE(s.LoginScripts);
    EXPECT_FALSE(s.EnvVars);
    EXPECT_EQ(s.ProxyType, "");
    EXPECT_EQ(s.ProxyPort, 0);
  }
  EXPECT_EQ(ids.size(), profiles.size());
  // Order matters as well as content: the checks below pick profiles by index.
  EXPECT_EQ(names, (std::vector<std::string>{"bastion", "db-primary", "web01", "quoted", "equals", "legacy",
                                             "ipv6", "tail"}));

  const auto& bastion = profiles[0];
  EXPECT_EQ(bastion.Host, "bastion.corp.example");
  EXPECT_EQ(bastion.Port, 2200);
  EXPECT_EQ(bastion.Username, "ops");
  EXPECT_EQ(bastion.SSH->PrivateKeyPath, "/home/tester/.ssh/id_ed25519");
  EXPECT_TRUE(bastion.SSH->AgentAuth);
  EXPECT_TRUE(bastion.SSH->AgentForwarding);
  EXPECT_FALSE(bastion.SSH->Compression);  // "Host *" settings are not inherited
  EXPECT_FALSE(bastion.SSH->JumpHosts);

  const auto& db = profiles[1];
  EXPECT_EQ(db.Host, "10.0.0.5");
  EXPECT_EQ(db.Port, 22);
  ASSERT_TRUE(db.SSH->JumpHosts);
  // JumpHosts holds a single hop, in line with ParseProxyJump returning at most one.
  ASSERT_EQ(db.SSH->JumpHosts->size(), 1u);
  const auto& hop = (*db.SSH->JumpHosts)[0];
  EXPECT_EQ(hop.Username, "ops");
  EXPECT_EQ(hop.Host, "bastion.corp.example");
  EXPECT_EQ(hop.Port, 2200);
  EXPECT_EQ(hop.AuthMethod, "publickey");
  EXPECT_EQ(hop.SecretMode, "ask-every-time");

  const auto& web = profiles[2];
  EXPECT_EQ(web.Host, "web01.example.org");
  EXPECT_EQ(web.Username, "deploy");
  EXPECT_TRUE(web.SSH->Compression);
  EXPECT_FALSE(web.SSH->AgentAuth);

  const auto& quoted = profiles[3];
  EXPECT_EQ(quoted.Host, "quoted");  // no HostName: the first alias
  // The quotes are kept and hide the tilde, so the path stays as written.
  EXPECT_EQ(quoted.SSH->PrivateKeyPath, "\"~/.ssh/my key\"");

  const auto& eq = profiles[4];
  EXPECT_EQ(eq.Host, "10.1.1.1");
  EXPECT_EQ(eq.Port, 2022);
  EXPECT_EQ(eq.Username, "root");

  const auto& legacy = profiles[5];
  EXPECT_EQ(legacy.Host, "legacy.example.net");
  EXPECT_EQ(legacy.Port, 22);
  EXPECT_FALSE(legacy.SSH->JumpHosts);
  EXPECT_FALSE(legacy.SSH->AgentForwarding);
  EXPECT_EQ(legacy.Username, "");  // the Match section's User went nowhere

  const auto& v6 = profiles[6];
  ASSERT_TRUE(v6.SSH->JumpHosts);
  // The brackets remain part of the host, and the port is what follows the closing one.
  EXPECT_EQ((*v6.SSH->JumpHosts)[0].Host, "[fe80::1]");
  EXPECT_EQ((*v6.SSH->JumpHosts)[0].Port, 2222);

  EXPECT_EQ(profiles[7].Host, "tail.example.com");
}

TEST_F(SSHConfigTest, SectionWithoutAliasesYieldsNoProfile) {
  auto blocks = MustParse("Host\n  HostName lonely\nHost a\n");
  // The section without aliases is still a block here; ToProfiles is the step that leaves it out.
  ASSERT_EQ(blocks.size(), 2u);
  auto profiles = ToProfiles(blocks, "");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].DisplayName, "a");
  // Without a HostName the alias serves as the host, and HostName "lonely" from the section before
  // is not carried over.
  EXPECT_EQ(profiles[0].Host, "a");
  EXPECT_EQ(profiles[0].SSH->PrivateKeyPath, "");
}

// Removing HOME partway is fine for later tests, as TearDown puts the saved value back.
TEST_F(SSHConfigTest, DefaultConfigPath) {
  EXPECT_EQ(DefaultConfigPath(), "/home/tester/.ssh/config");
  ::unsetenv("HOME");
  // Without HOME the password database answers.
  std::string fromPasswd = DefaultConfigPath();
  // The home folder in the password database differs between machines, so just the ending is
  // compared.
  EXPECT_FALSE(fromPasswd.empty());
  EXPECT_TRUE(fromPasswd.ends_with("/.ssh/config")) << fromPasswd;
}

}  // namespace
}  // namespace tq::sshconfig
