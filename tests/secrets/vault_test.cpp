/*
 * Exercises SecretStore, a password-locked store of named secrets kept in one JSON file, against
 * real files in temporary folders. The usual path is Initialise or Unlock to obtain the key,
 * SetSecret or a delete to rewrite the file, and then a look at the result from two sides: the
 * JSON read back directly, and a second SecretStore on the same folder standing in for a restart.
 * A sealed password check stored among the secrets ties these steps together, since it lets a
 * vault without entries refuse a wrong password. The last tests swap files with another
 * implementation to hold both to one format.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <filesystem>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "secrets/vault.hpp"
#include "support/formats/helpers.hpp"

namespace tq::secrets {

// Reads key_ from outside the class, so the tests can see whether the key bytes are zeroed. It
// stands outside the unnamed namespace because it needs a name that other files can refer to. The
// reference looks into the live store, so it shows the key as it is at the moment of the check.
struct SecretStoreTestPeer {
  static const Key& KeyOf(const SecretStore& s) { return s.key_; }
};

namespace {

using tq::testing::ReadAll;
using tq::testing::TempDir;
using tq::testing::WriteAll;

bool AllZero(const Key& k) {
  for (uint8_t b : k)
    if (b != 0) return false;
  return true;
}

// An inode number belongs to the file and not to its name, so it tells a file replaced by a rename
// from one rewritten in place.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

class VaultTest : public ::testing::Test {
 protected:
  // The order of these members matters: dir is built from tmp, and file from dir, and members are
  // initialised in the order they are declared.
  TempDir tmp;
  std::string dir = tmp / "data/vault";  // parents do not exist yet
  std::string file = dir + "/vault.json";
};

TEST_F(VaultTest, InitialiseWritesTheDocumentAndRefusesASecondTime) {
  SecretStore store(dir);
  EXPECT_FALSE(store.IsInitialised());
  EXPECT_FALSE(store.IsUnlocked());
  ASSERT_TRUE(store.Initialise("master"));
  EXPECT_TRUE(store.IsInitialised());
  EXPECT_TRUE(store.IsUnlocked());
  // Owner-only access on both the file and its folder, whatever the umask of the test run.
  EXPECT_EQ(tq::testing::ModeOf(file), 0600u);
  EXPECT_EQ(tq::testing::ModeOf(dir), 0700u);

  std::string text = ReadAll(file);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"salt\": \"")) << text;
  EXPECT_TRUE(text.ends_with("\"\n  }\n}")) << text;  // no final newline
  auto doc = ParseJSON(text);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  // Sorted names would read salt, secrets, version, so this also shows that the order of writing
  // survives both the dump and the parse.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "salt", "secrets"}));
  std::string salt = (*doc)["salt"];
  // 32 bytes make 11 groups of three, the last one padded, and each group becomes 4 characters: 11
  // * 4 = 44.
  EXPECT_EQ(salt.size(), 44u);
  auto raw = Base64Decode(salt);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);
  // No secrets yet, only the password check: one more member of "secrets".
  ASSERT_EQ((*doc)["secrets"].size(), 1u);
  auto check = Base64Decode((*doc)["secrets"][kVaultCheckName].get<std::string>());
  ASSERT_TRUE(check);
  EXPECT_EQ(check->size(), kNonceSize + kVaultCheckValue.size() + kTagSize);
  EXPECT_TRUE(store.ListKeys().empty());

  // The refusal must leave everything alone: the file keeps its exact bytes and the store stays
  // unlocked under the first password.
  auto again = store.Initialise("other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "secrets: vault already initialised");
  EXPECT_EQ(ReadAll(file), text);
  EXPECT_TRUE(store.IsUnlocked());
}

TEST_F(VaultTest, RoundTripSurvivesRestartAndRefusesWrongPassword) {
  const std::string pw = "correct horse";
  {
    // The block ends this store's life before the file is examined, so what follows can rest only
    // on what reached the disk.
    SecretStore store(dir);
    ASSERT_TRUE(store.Initialise(pw));
    ASSERT_TRUE(store.SetSecret("profile:p1:password", "hunter2"));
    // The length is passed because the value holds a zero byte: built from the literal alone, the
    // string would stop after "bin". The 8 bytes are 3 letters, the zero, 3 letters and 0xff,
    // which is not valid UTF-8, so values must be treated as raw bytes.
    ASSERT_TRUE(store.SetSecret("profile:p1:totp", std::string("bin\0ary\xff", 8)));
    ASSERT_TRUE(store.SetSecret("a-first", "x"));
    EXPECT_EQ(store.GetSecret("profile:p1:password").value(), "hunter2");
  }
  // The file's entries: ascending names, each Base64 of nonce + ciphertext + tag.
  auto doc = ParseJSON(ReadAll(file)).value();
  std::vector<std::string> names;
  for (auto it = doc["secrets"].begin(); it != doc["secrets"].end(); ++it) {
    names.push_back(it.key());
    if (it.key() == kVaultCheckName) continue;
    auto raw = Base64Decode(it->get<std::string>());
    ASSERT_TRUE(raw);
    // Ciphertext is as long as its plaintext: 1 byte for "x", 8 for the binary value, 7 for
    // "hunter2". Nonce and tag add a fixed amount to each.
    size_t plainLen = it.key() == "a-first" ? 1 : it.key() == "profile:p1:totp" ? 8 : 7;
    EXPECT_EQ(raw->size(), kNonceSize + plainLen + kTagSize) << it.key();
  }
  // The check's name begins with an underscore, which sorts before the lower-case letters, so it
  // comes first. The erase of the first name below depends on that.
  EXPECT_EQ(names, (std::vector<std::string>{kVaultCheckName, "a-first", "profile:p1:password", "profile:p1:totp"}));
  names.erase(names.begin());  // the check is no secret
  EXPECT_EQ(ReadAll(file).find("hunter2"), std::string::npos);

  SecretStore reopened(dir);  // as after a restart
  EXPECT_TRUE(reopened.IsInitialised());
  EXPECT_FALSE(reopened.IsUnlocked());

  auto wrong = reopened.Unlock("wrong horse");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "secrets: incorrect master password or corrupt vault");
  EXPECT_FALSE(reopened.IsUnlocked());
  // A refused password must leave no derived key behind in memory, not merely a store that says it
  // is locked.
  EXPECT_TRUE(AllZero(SecretStoreTestPeer::KeyOf(reopened)));
  EXPECT_EQ(reopened.GetSecret("profile:p1:password").error().Text(), "secrets: vault is locked");

  ASSERT_TRUE(reopened.Unlock(pw));
  EXPECT_FALSE(AllZero(SecretStoreTestPeer::KeyOf(reopened)));
  EXPECT_EQ(reopened.GetSecret("profile:p1:password").value(), "hunter2");
  EXPECT_EQ(reopened.GetSecret("profile:p1:totp").value(), std::string("bin\0ary\xff", 8));
  auto keys = reopened.ListKeys();
  // ListKeys is sorted before the comparison, so the test does not depend on the order in which it
  // returns names.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, names);

  reopened.Lock();
  EXPECT_FALSE(reopened.IsUnlocked());
  EXPECT_TRUE(AllZero(SecretStoreTestPeer::KeyOf(reopened)));
  EXPECT_TRUE(reopened.ListKeys().empty());
  reopened.Lock();  // twice is harmless
}

TEST_F(VaultTest, EmptyVaultRefusesAWrongPassword) {
  {
    // No secret is added, so the check is the only thing in the file that can tell one password
    // from another.
    SecretStore store(dir);
    ASSERT_TRUE(store.Initialise("first"));
  }
  SecretStore store(dir);
  auto wrong = store.Unlock("a typo");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "secrets: incorrect master password or corrupt vault");
  EXPECT_FALSE(store.IsUnlocked());
  EXPECT_TRUE(AllZero(SecretStoreTestPeer::KeyOf(store)));
  // Nothing can be sealed under the typo, and the real password still opens it.
  EXPECT_EQ(store.SetSecret("k", "v").error().Text(), "secrets: vault is locked");
  ASSERT_TRUE(store.Unlock("first"));
  ASSERT_TRUE(store.SetSecret("k", "v"));
  store.Lock();
  EXPECT_FALSE(store.Unlock("a typo"));
  ASSERT_TRUE(store.Unlock("first"));
  EXPECT_EQ(store.GetSecret("k").value(), "v");

  // A damaged check reads as a wrong password, as a damaged entry would.
  store.Lock();
  auto doc = ParseJSON(ReadAll(file)).value();
  std::string check = doc["secrets"][kVaultCheckName];
  // The choice between 'A' and 'B' guarantees a change whatever was there, and keeps the text
  // valid Base64. Character 20 starts at bit 120, so byte 15 of the decoded data is altered:
  // decoding still works and it is the decryption that must fail.
  check[20] = check[20] == 'A' ? 'B' : 'A';
  doc["secrets"][kVaultCheckName] = check;
  WriteAll(file, DumpJSON(doc, 2));
  EXPECT_EQ(store.Unlock("first").error().Text(), "secrets: incorrect master password or corrupt vault");
}

// A file written before the check existed unlocks as it always did: an
// empty one with any password, one with entries only with its own; the
// first write that leaves an entry adds the check.
TEST_F(VaultTest, VaultsWrittenWithoutTheCheckUnlockAsBefore) {
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(std::string(TQ_TEST_DATA) + "/vault_empty_independent.json", file);
  {
    SecretStore store(dir);
    // With neither an entry nor a check there is nothing to test the key against, so two different
    // passwords in a row are both accepted.
    ASSERT_TRUE(store.Unlock("anything at all"));
    ASSERT_TRUE(store.DeleteSecret("nothing"));  // still empty: no check under an unproved password
    EXPECT_FALSE(ParseJSON(ReadAll(file)).value()["secrets"].contains(kVaultCheckName));
    store.Lock();
    ASSERT_TRUE(store.Unlock("the first password"));
    // This write settles the vault's password: the entry and the check are both sealed under the
    // key of the second unlock, and from then on the first password is refused.
    ASSERT_TRUE(store.SetSecret("profile:p:password", "v"));
  }
  auto doc = ParseJSON(ReadAll(file)).value();
  EXPECT_TRUE(doc["secrets"].contains(kVaultCheckName));
  SecretStore store(dir);
  EXPECT_FALSE(store.Unlock("anything at all"));
  ASSERT_TRUE(store.Unlock("the first password"));
  EXPECT_EQ(store.GetSecret("profile:p:password").value(), "v");
}

TEST_F(VaultTest, TheCheckIsNoSecret) {
  SecretStore store(dir);
  ASSERT_TRUE(store.Initialise("pw"));
  ASSERT_TRUE(store.SetSecret("profile:p1:password", "a"));
  EXPECT_EQ(store.ListKeys(), std::vector<std::string>{"profile:p1:password"});
  // Reading the check by name gives the same answer as a name that does not exist, so callers
  // cannot tell that it is there.
  EXPECT_EQ(store.GetSecret(kVaultCheckName).error().Text(), "secrets: key \"__quorl_vault_check__\" not found");
  // Replacing or removing the check would take away the only proof of the password that an empty
  // vault has, so both are errors, while deleting an ordinary absent name succeeds.
  EXPECT_FALSE(store.SetSecret(kVaultCheckName, "x"));
  EXPECT_FALSE(store.DeleteSecret(kVaultCheckName));
  // This removes the one real entry, so the refusal below can come only from the check.
  ASSERT_TRUE(store.DeleteProfileSecrets("p1"));
  EXPECT_TRUE(store.ListKeys().empty());
  store.Lock();
  EXPECT_FALSE(store.Unlock("not pw"));  // the check is still there
  EXPECT_TRUE(store.Unlock("pw"));
}

TEST_F(VaultTest, WritesUseFreshNoncesReplaceAndDelete) {
  SecretStore store(dir);
  ASSERT_TRUE(store.Initialise("pw"));
  ASSERT_TRUE(store.SetSecret("one", "same"));
  ASSERT_TRUE(store.SetSecret("two", "same"));
  auto doc = ParseJSON(ReadAll(file)).value();
  // Equal plaintexts under one key must still differ in the file. If they matched, the nonce would
  // have been reused.
  EXPECT_NE(doc["secrets"]["one"], doc["secrets"]["two"]);

  ASSERT_TRUE(store.SetSecret("one", "newer"));
  EXPECT_EQ(store.GetSecret("one").value(), "newer");
  EXPECT_EQ(ParseJSON(ReadAll(file)).value()["secrets"].size(), 3u);  // with the check

  ASSERT_TRUE(store.DeleteSecret("two"));
  ASSERT_TRUE(store.DeleteSecret("never-there"));
  EXPECT_EQ(store.GetSecret("two").error().Text(), "secrets: key \"two\" not found");

  // Near misses for the profile "p1": "p10" shares its first characters and "xp1" contains it.
  // Only names starting with "profile:p1:", closing colon included, may go, so two of the four are
  // left.
  for (const char* n : {"profile:p1:password", "profile:p1:totp", "profile:p10:password", "profile:xp1:password"})
    ASSERT_TRUE(store.SetSecret(n, "v"));
  ASSERT_TRUE(store.DeleteProfileSecrets("p1"));
  auto keys = store.ListKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"one", "profile:p10:password", "profile:xp1:password"}));

  // The file is rewritten even when nothing matched (a new file replaces it).
  ino_t before = InodeOf(file);
  ASSERT_TRUE(store.DeleteProfileSecrets("nobody"));
  // The old file still exists while its successor is being written, so the two cannot have the
  // same inode number.
  EXPECT_NE(InodeOf(file), before);
  EXPECT_EQ(tq::testing::ModeOf(file), 0600u);
}

TEST_F(VaultTest, InitialiseThatCannotWriteStaysUnlockedInMemory) {
  // A regular file as a parent makes creating the folder fail for every user, root included, which
  // removing permissions would not.
  WriteAll(tmp / "plain-file", "x");
  SecretStore store(tmp / "plain-file/vault");
  auto r = store.Initialise("pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("secrets: failed to create store directory: ")) << r.error().Text();
  // The two states part here: the key is in memory, so the store counts as unlocked, but
  // IsInitialised goes by what is at the vault path, and nothing is there.
  EXPECT_TRUE(store.IsUnlocked());
  EXPECT_FALSE(store.IsInitialised());
}

TEST_F(VaultTest, LockedStoreRefusesEveryEntryOperation) {
  SecretStore store(dir);
  const std::string locked = "secrets: vault is locked";
  EXPECT_EQ(store.SetSecret("a", "b").error().Text(), locked);
  EXPECT_EQ(store.GetSecret("a").error().Text(), locked);
  EXPECT_EQ(store.DeleteSecret("a").error().Text(), locked);
  EXPECT_EQ(store.DeleteProfileSecrets("p").error().Text(), locked);
  // ListKeys has no way to return an error, so a locked store looks the same as an empty one to
  // its callers.
  EXPECT_TRUE(store.ListKeys().empty());
  EXPECT_FALSE(std::filesystem::exists(dir));  // nothing touched the disk
}

TEST_F(VaultTest, UnlockReportsDamagedOrMissingFiles) {
  SecretStore store(dir);
  auto missing = store.Unlock("pw");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "secrets: failed to load vault: failed to stat vault file: stat " + file + ": no such file or directory");

  // Creates the vault folder and, inside it, a folder named vault.json. The later remove takes
  // away only the inner one, so the cases below have a place to write their files.
  std::filesystem::create_directories(file);
  EXPECT_TRUE(store.IsInitialised());
  EXPECT_EQ(store.Unlock("pw").error().Text(), "secrets: failed to load vault: vault path is a directory");
  std::filesystem::remove(file);

  // Broken JSON and JSON of the wrong shape share one message, while a salt that is missing or not
  // Base64 has its own. "AAAA" is valid Base64, so the cases that use it fail for the shape of
  // their secrets.
  struct Case {
    std::string content, wantPrefix;
  } cases[] = {
      {"{not json", "secrets: failed to load vault: failed to parse vault file: "},
      {"[1,2]", "secrets: failed to load vault: failed to parse vault file: "},
      {R"({"salt":"AAAA","secrets":{"a":7}})", "secrets: failed to load vault: failed to parse vault file: "},
      {R"({"salt":"AAAA","secrets":[]})", "secrets: failed to load vault: failed to parse vault file: "},
      {R"({"salt":"%%%","secrets":{}})", "secrets: corrupt vault salt: "},
      {R"({"secrets":{}})", "secrets: corrupt vault salt: "},
  };
  for (const auto& c : cases) {
    WriteAll(file, c.content);
    auto r = store.Unlock("pw");
    ASSERT_FALSE(r) << c.content;
    EXPECT_TRUE(r.error().Text().starts_with(c.wantPrefix)) << c.content << " -> " << r.error().Text();
    EXPECT_FALSE(store.IsUnlocked());
  }

  // One byte over the limit. The content is only spaces and would not parse either, so the message
  // shows that the size is tested before the parse.
  std::string big(kMaxVaultFileSize + 1, ' ');
  WriteAll(file, big);
  EXPECT_EQ(store.Unlock("pw").error().Text(),
            "secrets: failed to load vault: vault file is too large: 10485761 bytes exceeds 10485760 bytes");
}

TEST_F(VaultTest, ReadsAFileOfExactlyTheLimitAndNullSecrets) {
  std::filesystem::create_directories(dir);
  std::string head = R"({"version":7,"salt":"5IXKQcuy+yexza6Jrdyc7xVgyS3no7XooA4aE2gKe3Q=","secrets":null,"pad":")";
  // The 2 subtracted are the closing quote and brace added at the end, so head, filler and ending
  // come to exactly the limit, which is still accepted.
  std::string doc = head + std::string(kMaxVaultFileSize - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(doc.size(), kMaxVaultFileSize);
  WriteAll(file, doc);
  SecretStore store(dir);
  // A null "secrets" counts as an empty set, and with no check in it this password cannot be
  // refused.
  ASSERT_TRUE(store.Unlock("pw"));
  EXPECT_TRUE(store.ListKeys().empty());
  // The next write puts the document back in its own form.
  ASSERT_TRUE(store.SetSecret("k", "v"));
  auto j = ParseJSON(ReadAll(file)).value();
  // The file said version 7 and carried an extra member. Neither is kept, because a write builds
  // the document from the store's own state.
  EXPECT_EQ(j["version"], 1);
  EXPECT_FALSE(j.contains("pad"));
}

TEST_F(VaultTest, DamagedEntriesAreReportedPerEntry) {
  {
    SecretStore store(dir);
    ASSERT_TRUE(store.Initialise("pw"));
    ASSERT_TRUE(store.SetSecret("a", "good"));
  }
  auto doc = ParseJSON(ReadAll(file)).value();
  std::string good = doc["secrets"]["a"];
  // Three kinds of damage, each caught at a different stage: too few bytes to hold nonce and tag,
  // text that is not Base64, and well-formed data whose decryption fails.
  doc["secrets"]["b-short"] = Base64Encode(std::string(11, 'n'));
  doc["secrets"]["c-not-base64"] = "***";
  std::string flipped = good;
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  doc["secrets"]["d-tampered"] = flipped;
  WriteAll(file, DumpJSON(doc, 2));

  SecretStore store(dir);
  // Damaged neighbours do not stop the unlock. Each one shows up only when its own name is read,
  // so one bad entry does not cost the user the others.
  ASSERT_TRUE(store.Unlock("pw"));  // the key is proven on "a"
  EXPECT_EQ(store.GetSecret("a").value(), "good");
  EXPECT_EQ(store.GetSecret("b-short").error().Text(), "ciphertext too short");
  EXPECT_TRUE(store.GetSecret("c-not-base64").error().Text().starts_with("failed to decode secret: "));
  EXPECT_TRUE(store.GetSecret("d-tampered").error().Text().starts_with("decryption failed: "));

  // A file without the check proves on one entry; a damaged one reads as a
  // wrong password.
  doc["secrets"].erase("a");
  // What remains are the three damaged entries, so whichever one is tried, the correct password
  // cannot be proven and the key must be cleared again.
  doc["secrets"].erase(kVaultCheckName);
  WriteAll(file, DumpJSON(doc, 2));
  store.Lock();
  EXPECT_EQ(store.Unlock("pw").error().Text(), "secrets: incorrect master password or corrupt vault");
  EXPECT_TRUE(AllZero(SecretStoreTestPeer::KeyOf(store)));
}

TEST_F(VaultTest, CrashDuringWriteLeavesTheOldVaultReadable) {
  SecretStore store(dir);
  ASSERT_TRUE(store.Initialise("pw"));
  ASSERT_TRUE(store.SetSecret("kept", "old value"));
  const std::string before = ReadAll(file);
  // The present vault has to fit under the 4096-byte limit set in the child, so that it is the
  // large new value that exceeds it.
  ASSERT_LT(before.size(), 4096u);

  // A child process dies part-way through writing the next version: the file
  // size limit kills it with SIGXFSZ once the write passes 4 KiB.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The limit applies to the child alone. SIGXFSZ is put back to its default because an ignored
    // signal is inherited across fork, and the write would then fail with an error instead of
    // killing the process.
    struct rlimit lim {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::signal(SIGXFSZ, SIG_DFL);
    // 200000 bytes become at least 266668 characters of Base64, far past the limit. Should the
    // call return after all, _exit leaves with 0 or 3 without running the exit handlers copied
    // from the parent, and the parent sees an exit where it expects a signal.
    auto r = store.SetSecret("big", std::string(200000, 'z'));
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

  EXPECT_EQ(ReadAll(file), before);
  // A new store is needed to judge the disk: the one above still holds its entries in memory,
  // whatever happened to the file.
  SecretStore after(dir);
  ASSERT_TRUE(after.Unlock("pw"));
  EXPECT_EQ(after.GetSecret("kept").value(), "old value");
  EXPECT_FALSE(after.GetSecret("big"));
  // The half-written temporary file does not get in the way of the next write.
  ASSERT_TRUE(after.SetSecret("next", "v"));
  SecretStore third(dir);
  ASSERT_TRUE(third.Unlock("pw"));
  EXPECT_EQ(third.GetSecret("next").value(), "v");
}

TEST_F(VaultTest, FailedWriteKeepsTheEntryInMemory) {
  SecretStore store(dir);
  ASSERT_TRUE(store.Initialise("pw"));
  ASSERT_TRUE(store.SetSecret("a", "1"));
  std::filesystem::remove(file);
  // This remove accepts only an empty folder and throws otherwise, so it also shows that the
  // earlier writes left no temporary files behind.
  std::filesystem::remove(dir);
  auto r = store.SetSecret("b", "2");  // the vault folder is gone
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("no such file or directory"), std::string::npos) << r.error().Text();
  // The error concerns the disk only. The new value is already in memory and can be read, so a
  // caller must not take a failed SetSecret as a value left unchanged.
  EXPECT_EQ(store.GetSecret("b").value(), "2");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(VaultTest, AVaultFileThatIsALinkIsNeitherReadNorReplaced) {
  SecretStore store(dir);
  ASSERT_TRUE(store.Initialise("pw"));
  ASSERT_TRUE(store.SetSecret("a", "1"));
  const std::string elsewhere = tmp / "elsewhere.json";
  // The vault is moved and linked back with its contents intact, so a refusal can only be about
  // the link itself.
  std::filesystem::rename(file, elsewhere);
  const std::string target = ReadAll(elsewhere);
  ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
  const std::string refused = file + " is a symbolic link, which is never followed";

  auto write = store.SetSecret("b", "2");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().Text(), refused);
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  // Neither the link nor the file it points to may change: a rename over the path would have
  // replaced the first, a write through it the second.
  EXPECT_EQ(ReadAll(elsewhere), target);

  SecretStore again(dir);
  // A link at the path still counts as an initialised vault, even though Unlock refuses to read
  // it.
  EXPECT_TRUE(again.IsInitialised());
  auto unlock = again.Unlock("pw");
  ASSERT_FALSE(unlock);
  EXPECT_EQ(unlock.error().Text(), "secrets: failed to load vault: " + refused);
  EXPECT_FALSE(again.IsUnlocked());
}

TEST_F(VaultTest, ReadersAndWritersShareTheStore) {
  SecretStore store(dir);
  ASSERT_TRUE(store.Initialise("pw"));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(store.SetSecret("k" + std::to_string(i), "v" + std::to_string(i)));
  // Failures are counted across threads and judged once, after the joins, in the thread that runs
  // the test.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it while the thread runs. The rest is taken by
    // reference, which holds because the threads are joined before those objects go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Starting points are staggered, so thread 3 begins at k3, wraps from k7 to k0, and the
        // readers ask for different names at the same time.
        int k = (i + t) % 8;
        auto v = store.GetSecret("k" + std::to_string(k));
        if (!v || *v != "v" + std::to_string(k)) ++bad;
      }
    });
  }
  threads.emplace_back([&] {
    // The writer uses only the names w0 to w4, never those being read, so each read has one right
    // value. The 50 writes overwrite each name ten times.
    for (int i = 0; i < 50; ++i)
      if (!store.SetSecret("w" + std::to_string(i % 5), std::string(100, char('a' + i % 26)))) ++bad;
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  SecretStore reopened(dir);
  ASSERT_TRUE(reopened.Unlock("pw"));
  // 8 names starting with k and 5 starting with w. The check is not listed.
  EXPECT_EQ(reopened.ListKeys().size(), 13u);
}

TEST(VaultFormat, ReadsAVaultWrittenByTheIndependentImplementation) {
  TempDir tmp;
  std::filesystem::copy_file(std::string(TQ_TEST_DATA) + "/vault_independent.json", tmp / "vault.json");
  SecretStore store(tmp.Path());
  ASSERT_TRUE(store.Unlock("correct horse battery"));
  const std::string id = "profile:11111111-2222-4333-8444-555555555555:";
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // "c" of "cret" would become part of \xa9.
  EXPECT_EQ(store.GetSecret(id + "password").value(), "s\xc3\xa9" "cret pass");
  EXPECT_EQ(store.GetSecret(id + "totp").value(), "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(store.GetSecret("github-token").value(), "ghp_example");
  store.Lock();
  EXPECT_FALSE(store.Unlock("correct horse"));
}

TEST(VaultFormat, TheIndependentImplementationReadsOurVault) {
  if (auto why = tq::testing::PythonUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir tmp;
  SecretStore store(tmp.Path());
  // The password has a non-ASCII letter, so both sides must turn the same UTF-8 bytes into the
  // key.
  ASSERT_TRUE(store.Initialise("pässword"));
  // The check is an entry like any other, sealed with the derived key.
  auto check = tq::testing::RunFormats({"vault-read", tmp / "vault.json", "pässword", kVaultCheckName});
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, kVaultCheckValue);
  ASSERT_TRUE(store.SetSecret("profile:x:password", "from C++ \xe2\x9c\x93"));
  auto out = tq::testing::RunFormats({"vault-read", tmp / "vault.json", "pässword", "profile:x:password"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "from C++ \xe2\x9c\x93");
  // The reader has to fail on a wrong password; otherwise the successful reads above would prove
  // little.
  EXPECT_FALSE(tq::testing::RunFormats({"vault-read", tmp / "vault.json", "passw0rd", kVaultCheckName}));
}

// The independent writer's vault with secrets, made before the check: ours
// unlocks it, adds the check at its next write, and the writer's own reader
// still reads every entry and the check.
TEST(VaultFormat, AnOlderIndependentVaultGetsTheCheckAndStaysReadable) {
  if (auto why = tq::testing::PythonUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir tmp;
  std::filesystem::copy_file(std::string(TQ_TEST_DATA) + "/vault_independent.json", tmp / "vault.json");
  SecretStore store(tmp.Path());
  // This file has no check yet, so the refusal comes from trying the key on an existing entry.
  EXPECT_FALSE(store.Unlock("correct horse"));
  ASSERT_TRUE(store.Unlock("correct horse battery"));
  ASSERT_TRUE(store.SetSecret("profile:new:password", "added"));
  const std::string path = tmp / "vault.json";
  // The result is compared whole and not dereferenced, so a failed run counts as unequal and the
  // test goes on to the next line.
  EXPECT_EQ(tq::testing::RunFormats({"vault-read", path, "correct horse battery", kVaultCheckName}), kVaultCheckValue);
  // An entry from before the rewrite still opens with the same password, so the write must have
  // kept the salt.
  EXPECT_EQ(tq::testing::RunFormats({"vault-read", path, "correct horse battery", "github-token"}), "ghp_example");
  EXPECT_EQ(tq::testing::RunFormats({"vault-read", path, "correct horse battery", "profile:new:password"}), "added");
  store.Lock();
  EXPECT_FALSE(store.Unlock("correct horse"));
  ASSERT_TRUE(store.Unlock("correct horse battery"));
}

}  // namespace
}  // namespace tq::secrets
