#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "fixtures.hpp"
#include "storage/fieldcrypt.hpp"
#include "storage/store.hpp"
#include "support/storage/tempdb.hpp"

namespace tq::storage {
namespace {

using fixtures::FullProfile;
using testsupport::RawDB;
using testsupport::TempDir;

const std::string kTOTP = "JBSWY3DPEHPK3PXP";
const std::string kProxy = "pr0xy\"pass<&>";

Json RawSSH(const std::string& path, const std::string& id) {
  RawDB raw(path);
  auto j = ParseJSON(raw.One("SELECT ssh_config FROM profiles WHERE id = ?1", {id}));
  EXPECT_TRUE(j);
  return j ? *j : Json();
}

void SetRawSSH(const std::string& path, const std::string& id, const Json& block) {
  RawDB raw(path);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw.Handle(), "UPDATE profiles SET ssh_config = ?1 WHERE id = ?2", -1, &st, nullptr),
            SQLITE_OK);
  std::string text = DumpJSON(block);
  sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
}

// A key provider that keeps its key in memory, as a credential store would.
class MemoryKeys : public FieldKeyProvider {
 public:
  Result<std::optional<FieldKey>> LoadFieldKey() override {
    ++loads;
    if (failLoad) return Fail("keyring locked");
    return key;
  }
  Status SaveFieldKey(const FieldKey& k) override {
    if (failSave) return Fail("keyring unavailable");
    if (key) return Fail(Error::Kind(kErrKeyExists, "exists"));
    key = k;
    return Ok();
  }
  std::optional<FieldKey> key;
  bool failLoad = false;
  bool failSave = false;
  int loads = 0;
};

TEST(SecretsAtRest, NeverInClearAndReadBackUnchanged) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  auto store = NewStore(path);
  ASSERT_TRUE(store);
  auto p = FullProfile("ssh", "s1");
  ASSERT_TRUE((*store)->CreateProfile(p));

  RawDB raw(path);
  const std::string column = raw.One("SELECT ssh_config FROM profiles WHERE id = 's1'");
  EXPECT_FALSE(Contains(column, kTOTP));
  EXPECT_FALSE(Contains(column, "pr0xy"));
  Json block = *ParseJSON(column);
  for (const char* key : {"totpSecret", "proxyPassword"}) {
    std::string v = block[key];
    EXPECT_TRUE(HasPrefix(v, kSealedPrefix)) << v;
  }
  EXPECT_NE(block["totpSecret"], block["proxyPassword"]);
  EXPECT_EQ(block["proxyUsername"], "proxyuser");  // only the two secrets are sealed

  auto got = (*store)->GetProfile("s1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SSH->TOTPSecret, kTOTP);
  EXPECT_EQ(got->SSH->ProxyPassword, kProxy);
  EXPECT_EQ(*got, p);

  // The same value sealed twice differs (fresh nonce); update re-seals.
  auto again = *got;
  ASSERT_TRUE((*store)->UpdateProfile(again));
  EXPECT_NE(RawSSH(path, "s1")["totpSecret"], block["totpSecret"]);
  EXPECT_EQ((*store)->GetProfile("s1")->SSH->TOTPSecret, kTOTP);

  // Empty secrets stay empty.
  auto none = FullProfile("ssh", "s2");
  none.SSH->TOTPSecret.clear();
  none.SSH->ProxyPassword.clear();
  ASSERT_TRUE((*store)->CreateProfile(none));
  EXPECT_EQ(RawSSH(path, "s2")["totpSecret"], "");
  EXPECT_EQ(RawSSH(path, "s2")["proxyPassword"], "");

  // Every read path opens them.
  for (const auto& q : {(*store)->ListProfiles(), (*store)->SearchProfiles("Name"), (*store)->ListFavourites()}) {
    ASSERT_TRUE(q);
    bool seen = false;
    for (const auto& x : *q) {
      if (x.ID == "s1") {
        seen = true;
        EXPECT_EQ(x.SSH->TOTPSecret, kTOTP);
      }
    }
    EXPECT_TRUE(seen);
  }
}

TEST(SecretsAtRest, KeyFileIsMadeOnceWithMode0600AndSurvivesReopening) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  const std::string keyPath = dir.File(kFieldKeyFileName);
  {
    auto store = NewStore(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->CreateProfile(models::NewProfile("telnet")));
    EXPECT_FALSE(FileExists(keyPath));  // no secret written yet, no key needed
    ASSERT_TRUE((*store)->CreateProfile(FullProfile("ssh", "k1")));
  }
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = ReadFile(keyPath);
  ASSERT_TRUE(text);
  auto raw = Base64Decode(TrimSpace(*text));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), kFieldKeySize);

  auto store = NewStore(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->CreateProfile(FullProfile("ssh", "k2")));
  EXPECT_EQ(*ReadFile(keyPath), *text);  // the key is never replaced
  EXPECT_EQ((*store)->GetProfile("k1")->SSH->TOTPSecret, kTOTP);
  EXPECT_EQ((*store)->GetProfile("k2")->SSH->ProxyPassword, kProxy);
}

TEST(SecretsAtRest, LegacyClearRowsAreRead) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  auto store = NewStore(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->CreateProfile(FullProfile("ssh", "legacy")));
  Json block = RawSSH(path, "legacy");
  block["totpSecret"] = "OLDCLEARSECRET";
  block["proxyPassword"] = "enc:looks-like-but-is-not";
  SetRawSSH(path, "legacy", block);
  auto got = (*store)->GetProfile("legacy");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SSH->TOTPSecret, "OLDCLEARSECRET");
  EXPECT_EQ(got->SSH->ProxyPassword, "enc:looks-like-but-is-not");
  // Writing it again seals it.
  ASSERT_TRUE((*store)->UpdateProfile(*got));
  EXPECT_FALSE(Contains(RawSSH(path, "legacy").dump(), "OLDCLEARSECRET"));
}

TEST(SecretsAtRest, UnopenableValuesReadAsEmptyWithTheRowReturned) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  auto store = NewStore(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->CreateProfile(FullProfile("ssh", "t1")));
  ASSERT_TRUE((*store)->CreateProfile(FullProfile("ssh", "t2")));
  const Json original = RawSSH(path, "t1");
  const std::string sealed = original["totpSecret"];
  auto body = sealed.substr(kSealedPrefix.size());

  std::string flipped = body;
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      std::string(kSealedPrefix) + flipped,                       // a changed byte fails the tag
      std::string(kSealedPrefix) + body.substr(0, 10),            // too short
      std::string(kSealedPrefix) + "!!!not base64!!!",            // not Base64
      std::string(kSealedPrefix),                                 // nothing at all
      std::string(RawSSH(path, "t2")["totpSecret"]),              // sealed for another profile
      std::string(original["proxyPassword"]),                     // sealed for the other field
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad);
    Json block = original;
    block["totpSecret"] = bad;
    SetRawSSH(path, "t1", block);
    auto got = (*store)->GetProfile("t1");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->SSH->TOTPSecret, "");
    EXPECT_EQ(got->SSH->ProxyPassword, kProxy);
    EXPECT_EQ(got->SSH->ProxyUsername, "proxyuser");
    EXPECT_EQ(got->DisplayName, "Name ssh");
    EXPECT_EQ((*store)->ListProfiles()->size(), 2u);
  }
}

TEST(SecretsAtRest, LostKeyReadsEmptyAndDamagedKeyRefusesWrites) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  const std::string keyPath = dir.File(kFieldKeyFileName);
  {
    auto store = NewStore(path);
    ASSERT_TRUE((*store)->CreateProfile(FullProfile("ssh", "lost")));
  }
  ASSERT_EQ(::unlink(keyPath.c_str()), 0);
  {
    auto store = NewStore(path);
    auto got = (*store)->GetProfile("lost");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->SSH->TOTPSecret, "");
    EXPECT_EQ(got->SSH->ProxyPassword, "");
    // A write after that makes a new key and works.
    auto p = FullProfile("ssh", "after");
    ASSERT_TRUE((*store)->CreateProfile(p));
    EXPECT_EQ((*store)->GetProfile("after")->SSH->TOTPSecret, kTOTP);
  }
  ASSERT_TRUE(WriteFileAtomic(keyPath, "not a key\n", 0600));
  auto store = NewStore(path);
  ASSERT_TRUE(store);
  auto got = (*store)->GetProfile("after");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SSH->TOTPSecret, "");
  auto write = (*store)->CreateProfile(FullProfile("ssh", "refused"));
  ASSERT_FALSE(write);
  EXPECT_TRUE(HasPrefix(write.error().Text(), "storage: failed to create profile: failed to encrypt totpSecret: "))
      << write.error().Text();
  EXPECT_EQ(*ReadFile(keyPath), "not a key\n");  // a damaged key is not replaced behind the user's back
  EXPECT_FALSE((*store)->GetProfile("refused"));
}

TEST(SecretsAtRest, ProviderOfTheApplicationIsUsed) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  auto keys = std::make_shared<MemoryKeys>();
  {
    auto store = NewStore(path, keys);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->CreateProfile(FullProfile("ssh", "m1")));
    EXPECT_TRUE(keys->key);
    EXPECT_FALSE(FileExists(dir.File(kFieldKeyFileName)));
  }
  auto store = NewStore(path, keys);
  EXPECT_EQ((*store)->GetProfile("m1")->SSH->TOTPSecret, kTOTP);

  // Without that key the secrets cannot be read, and reading does not keep
  // asking the provider row after row.
  auto empty = std::make_shared<MemoryKeys>();
  auto other = NewStore(path, empty);
  ASSERT_TRUE(other);
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*other)->GetProfile("m1")->SSH->TOTPSecret, "");
  EXPECT_EQ(empty->loads, 1);

  // A provider that cannot save refuses the write instead of storing clear text.
  auto broken = std::make_shared<MemoryKeys>();
  broken->failSave = true;
  auto third = NewStore(dir.File("third.db"), broken);
  ASSERT_TRUE(third);
  auto st = (*third)->CreateProfile(FullProfile("ssh", "x"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Contains(st.error().Text(), "keyring unavailable")) << st.error().Text();
}

TEST(FieldKeyProviders, FileProviderNeverReplacesAKey) {
  TempDir dir;
  FileFieldKeyProvider a(dir.File("k"));
  auto none = a.LoadFieldKey();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  FieldKey k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  ASSERT_TRUE(a.SaveFieldKey(k1));
  auto again = a.SaveFieldKey(k2);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrKeyExists));
  EXPECT_EQ(**a.LoadFieldKey(), k1);
  // No temporary files are left behind.
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path())) ++files;
  EXPECT_EQ(files, 1);

  auto missingDir = FileFieldKeyProvider(dir.File("no/such/k")).SaveFieldKey(k1);
  EXPECT_FALSE(missingDir);
}

TEST(FieldKeyProviders, RacingCreatorsAgreeOnOneKey) {
  TempDir dir;
  const std::string db = dir.File("quorl.db");
  {
    auto s = NewStore(db);
    ASSERT_TRUE(s);
  }
  constexpr int kStores = 6;
  std::vector<std::shared_ptr<Store>> stores;
  for (int i = 0; i < kStores; ++i) stores.push_back(*NewStore(db));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      if (!stores[i]->CreateProfile(FullProfile("ssh", "race" + std::to_string(i)))) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto fresh = NewStore(db);
  for (int i = 0; i < kStores; ++i) {
    EXPECT_EQ((*fresh)->GetProfile("race" + std::to_string(i))->SSH->TOTPSecret, kTOTP) << i;
  }
}

TEST(FieldKeyProviders, FallbackReadsEitherAndSavesToTheFirstThatTakesIt) {
  auto primary = std::make_shared<MemoryKeys>();
  auto secondary = std::make_shared<MemoryKeys>();
  FallbackFieldKeyProvider both(primary, secondary);
  FieldKey k{};
  k.fill(7);

  primary->failSave = true;
  ASSERT_TRUE(both.SaveFieldKey(k));
  EXPECT_FALSE(primary->key);
  EXPECT_TRUE(secondary->key);
  // The key made while the primary was away is still found.
  primary->failSave = false;
  primary->failLoad = true;
  EXPECT_EQ(**both.LoadFieldKey(), k);
  primary->failLoad = false;
  EXPECT_EQ(**both.LoadFieldKey(), k);

  auto p2 = std::make_shared<MemoryKeys>();
  auto s2 = std::make_shared<MemoryKeys>();
  FallbackFieldKeyProvider fresh(p2, s2);
  ASSERT_TRUE(fresh.SaveFieldKey(k));
  EXPECT_TRUE(p2->key);
  EXPECT_FALSE(s2->key);
  EXPECT_FALSE(*FallbackFieldKeyProvider(std::make_shared<MemoryKeys>(), std::make_shared<MemoryKeys>()).LoadFieldKey());
}

}  // namespace
}  // namespace tq::storage
