#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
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

// A key place that keeps its key in memory, as a credential store would;
// it can be made unreachable, refuse to save, or read back another key.
class MemoryKeys : public FieldKeyProvider {
 public:
  Result<std::optional<FieldKey>> LoadFieldKey() override {
    ++loads;
    if (!reachable) return Fail("keyring not answering");
    if (lieAfterSave && saves > 0) return std::optional<FieldKey>(*lieAfterSave);
    return key;
  }
  Status SaveFieldKey(const FieldKey& k) override {
    if (!reachable) return Fail("keyring not answering");
    if (failSave) return Fail("keyring unavailable");
    if (key) return Fail(Error::Kind(kErrKeyExists, "exists"));
    key = k;
    ++saves;
    return Ok();
  }
  Status DeleteFieldKey() override {
    if (shared) return Fail("shared: kept");
    key.reset();
    return Ok();
  }
  bool Shared() const override { return shared; }
  uint64_t Generation() override { return generation; }
  std::string Describe() const override { return "the memory keyring"; }

  std::optional<FieldKey> key;
  std::optional<FieldKey> lieAfterSave;  // reads back another key once it was given one
  bool reachable = true;
  bool failSave = false;
  bool shared = false;  // other data folders keep their key here too
  int loads = 0;
  int saves = 0;
  uint64_t generation = 0;
};

FieldKey KeyOf(uint8_t fill) {
  FieldKey k{};
  k.fill(fill);
  return k;
}

// The ID part of a sealed value ("" for the first form).
std::string SealedKeyID(const std::string& v) {
  if (!HasPrefix(v, kSealedPrefix)) return "";
  return v.substr(kSealedPrefix.size(), 16);
}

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

TEST(SecretsAtRest, UnopenableValuesAreNamedWithTheirReasonAndTheRowReturned) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  auto store = NewStore(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->CreateProfile(FullProfile("ssh", "t1")));
  ASSERT_TRUE((*store)->CreateProfile(FullProfile("ssh", "t2")));
  const Json original = RawSSH(path, "t1");
  const std::string sealed = original["totpSecret"];
  const std::string head = sealed.substr(0, kSealedPrefix.size() + 17);  // prefix, key ID and ':'
  auto body = sealed.substr(head.size());

  std::string flipped = body;
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string stored, why;
  } cases[] = {
      {head + flipped, "the stored value is damaged"},                   // a changed byte fails the tag
      {head + body.substr(0, 10), "the stored value is damaged"},        // too short
      {head + "!!!not base64!!!", "the stored value is damaged"},        // not Base64
      {std::string(kSealedPrefix), "the stored value is damaged"},       // nothing at all
      {std::string(kSealedPrefix) + "0123456789abcdef:" + body, "sealed with a key that cannot be reached now"},
      {std::string(RawSSH(path, "t2")["totpSecret"]), "the stored value is damaged"},  // sealed for another profile
      {std::string(original["proxyPassword"]), "the stored value is damaged"},         // sealed for the other field
      {std::string(kSealedPrefixV1) + flipped, "it does not open with the field key at hand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Json block = original;
    block["totpSecret"] = c.stored;
    SetRawSSH(path, "t1", block);
    auto got = (*store)->GetProfile("t1");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->SSH->TOTPSecret, "");
    ASSERT_EQ(got->UnavailableSecrets.size(), 1u);
    EXPECT_TRUE(HasPrefix(got->UnavailableSecrets["ssh.totpSecret"], c.why)) << got->UnavailableSecrets["ssh.totpSecret"];
    EXPECT_EQ(got->SSH->ProxyPassword, kProxy);
    EXPECT_EQ(got->SSH->ProxyUsername, "proxyuser");
    EXPECT_EQ(got->DisplayName, "Name ssh");
    // The page sees the reason; the value is never taken for an empty secret.
    Json j = *got;
    EXPECT_EQ(j["unavailableSecrets"].size(), 1u);
    EXPECT_TRUE(j["unavailableSecrets"].contains("ssh.totpSecret"));
    EXPECT_EQ((*store)->ListProfiles()->size(), 2u);

    // Writing the profile back as it was read keeps the value as stored.
    ASSERT_TRUE((*store)->UpdateProfile(*got));
    EXPECT_EQ(RawSSH(path, "t1")["totpSecret"], c.stored);
    EXPECT_EQ((*store)->GetProfile("t1")->SSH->ProxyPassword, kProxy);
  }
  // A readable profile has no such member in its JSON.
  EXPECT_FALSE(Json(*(*store)->GetProfile("t2")).contains("unavailableSecrets"));
}

TEST(SecretsAtRest, TheFirstSealedFormStillOpensAndIsResealedWithTheKeyID) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  auto store = NewStore(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->CreateProfile(FullProfile("ssh", "v1")));
  // The first form had no key ID in front of the same body.
  Json block = RawSSH(path, "v1");
  for (const char* k : {"totpSecret", "proxyPassword"}) {
    std::string v = block[k];
    block[k] = std::string(kSealedPrefixV1) + v.substr(kSealedPrefix.size() + 17);
  }
  SetRawSSH(path, "v1", block);
  auto fresh = NewStore(path);
  auto got = (*fresh)->GetProfile("v1");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->UnavailableSecrets.empty());
  EXPECT_EQ(got->SSH->TOTPSecret, kTOTP);
  EXPECT_EQ(got->SSH->ProxyPassword, kProxy);
  ASSERT_TRUE((*fresh)->UpdateProfile(*got));
  auto key = FileFieldKeyProvider(dir.File(kFieldKeyFileName)).LoadFieldKey();
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(SealedKeyID(RawSSH(path, "v1")["totpSecret"]), FieldKeyID(**key));
}

// A lost key file: nothing reads as empty, a write as read changes nothing
// sealed, a new secret is refused with the reason and no new key is made;
// once the key is back, everything reads again.
TEST(SecretsAtRest, LostKeyIsNeverReplacedAndWritesKeepWhatIsSealed) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  const std::string keyPath = dir.File(kFieldKeyFileName);
  {
    auto store = NewStore(path);
    ASSERT_TRUE((*store)->CreateProfile(FullProfile("ssh", "lost")));
  }
  const std::string keyText = *ReadFile(keyPath);
  const Json sealedBefore = RawSSH(path, "lost");
  ASSERT_EQ(::unlink(keyPath.c_str()), 0);
  {
    auto store = NewStore(path);
    auto got = (*store)->GetProfile("lost");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->SSH->TOTPSecret, "");
    EXPECT_EQ(got->SSH->ProxyPassword, "");
    for (const char* f : {"ssh.totpSecret", "ssh.proxyPassword"}) {
      EXPECT_EQ(got->UnavailableSecrets[f],
                "sealed with a key that cannot be reached now (the key file quorl-field.key holds no key)");
    }
    // An edit of other fields, as the page sends it, keeps both sealed texts.
    got->DisplayName = "Renamed";
    ASSERT_TRUE((*store)->UpdateProfile(*got));
    Json after = RawSSH(path, "lost");
    EXPECT_EQ(after["totpSecret"], sealedBefore["totpSecret"]);
    EXPECT_EQ(after["proxyPassword"], sealedBefore["proxyPassword"]);

    // A new secret cannot be sealed: the key is not made again.
    auto p = FullProfile("ssh", "after");
    auto st = (*store)->CreateProfile(p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "storage: failed to create profile: failed to encrypt totpSecret: the key of the stored secrets cannot "
              "be reached (the key file quorl-field.key holds no key); no new key is made while sealed secrets are "
              "stored; to save new secrets, clear the ones no key opens: \"Renamed\" ssh.totpSecret, ssh.proxyPassword");
    EXPECT_FALSE(FileExists(keyPath));
    EXPECT_FALSE((*store)->GetProfile("after"));
    // Typing a new value over the unavailable one is refused the same way, and changes nothing.
    got->SSH->ProxyPassword = "typed";
    EXPECT_FALSE((*store)->UpdateProfile(*got));
    EXPECT_EQ(RawSSH(path, "lost")["proxyPassword"], sealedBefore["proxyPassword"]);
    // Profiles without secrets are still written.
    auto plain = FullProfile("ssh", "plain");
    plain.SSH->TOTPSecret.clear();
    plain.SSH->ProxyPassword.clear();
    ASSERT_TRUE((*store)->CreateProfile(plain));
    EXPECT_FALSE(FileExists(keyPath));

    // The key comes back while the store is open: it is found.
    ASSERT_TRUE(WriteFileAtomic(keyPath, keyText, 0600));
    auto back = (*store)->GetProfile("lost");
    EXPECT_EQ(back->SSH->TOTPSecret, kTOTP);
    EXPECT_EQ(back->SSH->ProxyPassword, kProxy);
    EXPECT_EQ(back->DisplayName, "Renamed");
    EXPECT_TRUE(back->UnavailableSecrets.empty());
  }
  ASSERT_TRUE(WriteFileAtomic(keyPath, "not a key\n", 0600));
  auto store = NewStore(path);
  ASSERT_TRUE(store);
  auto got = (*store)->GetProfile("lost");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SSH->TOTPSecret, "");
  EXPECT_TRUE(Contains(got->UnavailableSecrets["ssh.totpSecret"], "is damaged")) << got->UnavailableSecrets["ssh.totpSecret"];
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
  // asking the provider row after row while nothing changed there.
  auto empty = std::make_shared<MemoryKeys>();
  auto other = NewStore(path, empty);
  ASSERT_TRUE(other);
  for (int i = 0; i < 5; ++i) {
    auto got = (*other)->GetProfile("m1");
    EXPECT_EQ(got->SSH->TOTPSecret, "");
    EXPECT_EQ(got->UnavailableSecrets.size(), 2u);
  }
  EXPECT_EQ(empty->loads, 1);
  EXPECT_FALSE((*other)->CreateProfile(FullProfile("ssh", "m2")));  // no new key over sealed values
  EXPECT_FALSE(empty->key);

  // A provider that cannot save refuses the write instead of storing clear text.
  auto broken = std::make_shared<MemoryKeys>();
  broken->failSave = true;
  auto third = NewStore(dir.File("third.db"), broken);
  ASSERT_TRUE(third);
  auto st = (*third)->CreateProfile(FullProfile("ssh", "x"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Contains(st.error().Text(), "keyring unavailable")) << st.error().Text();
}

// Two places, as the application wires them: the credential store first,
// then the key file.
struct TwoPlaces {
  std::shared_ptr<MemoryKeys> keyring = std::make_shared<MemoryKeys>();
  std::shared_ptr<FileFieldKeyProvider> file;
  explicit TwoPlaces(const TempDir& dir) : file(std::make_shared<FileFieldKeyProvider>(dir.File(kFieldKeyFileName))) {}
  std::vector<std::shared_ptr<FieldKeyProvider>> Places() const { return {keyring, file}; }
};

TEST(FieldKeyPlaces, KeyMadeWhileTheKeyringIsAwayMovesThereOnlyAfterItReadsBack) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  auto file = std::make_shared<FileFieldKeyProvider>(dir.File(kFieldKeyFileName));
  auto away = std::make_shared<MemoryKeys>();
  away->reachable = false;
  auto store = NewStore(path, std::vector<std::shared_ptr<FieldKeyProvider>>{away, file});
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->CreateProfile(FullProfile("ssh", "a")));
  ASSERT_TRUE(FileExists(file->Path()));
  const FieldKey key = **file->LoadFieldKey();

  // The keyring answers but reads back another key: the file copy stays.
  away->reachable = true;
  away->lieAfterSave = KeyOf(9);
  (*store)->RefreshFieldKeys();
  EXPECT_EQ(away->saves, 1);
  EXPECT_TRUE(FileExists(file->Path()));
  EXPECT_EQ((*store)->GetProfile("a")->SSH->TOTPSecret, kTOTP);

  // A keyring that refuses to save: the file copy stays.
  auto refusing = std::make_shared<MemoryKeys>();
  refusing->failSave = true;
  auto second = NewStore(path, std::vector<std::shared_ptr<FieldKeyProvider>>{refusing, file});
  EXPECT_EQ((*second)->GetProfile("a")->SSH->TOTPSecret, kTOTP);
  EXPECT_TRUE(FileExists(file->Path()));
  EXPECT_FALSE(refusing->key);

  // One that takes the key and gives it back: the file copy goes.
  auto keyring = std::make_shared<MemoryKeys>();
  auto third = NewStore(path, std::vector<std::shared_ptr<FieldKeyProvider>>{keyring, file});
  EXPECT_EQ((*third)->GetProfile("a")->SSH->ProxyPassword, kProxy);
  ASSERT_TRUE(keyring->key);
  EXPECT_EQ(*keyring->key, key);
  EXPECT_FALSE(FileExists(file->Path()));

  // A later start reads with the keyring's key; new values carry its ID.
  auto again = NewStore(path, std::vector<std::shared_ptr<FieldKeyProvider>>{keyring, file});
  ASSERT_TRUE((*again)->CreateProfile(FullProfile("ssh", "b")));
  EXPECT_EQ(SealedKeyID(RawSSH(path, "b")["proxyPassword"]), FieldKeyID(key));
  EXPECT_EQ((*again)->GetProfile("a")->SSH->ProxyPassword, kProxy);
  EXPECT_FALSE(FileExists(file->Path()));
  EXPECT_EQ(keyring->saves, 1);
}

// A data folder left with two keys (one in each place) by an older version:
// each value opens with the key it names, whichever place answers, and
// neither key is ever replaced.
TEST(FieldKeyPlaces, ValuesOpenWithTheKeyTheyNameWhicheverPlaceAnswers) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  TwoPlaces places(dir);
  places.keyring->key = KeyOf(1);
  {
    auto onlyKeyring = NewStore(path, std::shared_ptr<FieldKeyProvider>(places.keyring));
    ASSERT_TRUE((*onlyKeyring)->CreateProfile(FullProfile("ssh", "k1")));
  }
  ASSERT_TRUE(places.file->SaveFieldKey(KeyOf(2)));
  {
    places.keyring->reachable = false;
    auto onlyFile = NewStore(path, places.Places());
    ASSERT_TRUE((*onlyFile)->CreateProfile(FullProfile("ssh", "k2")));
    EXPECT_EQ(SealedKeyID(RawSSH(path, "k2")["totpSecret"]), FieldKeyID(KeyOf(2)));
    auto k1 = (*onlyFile)->GetProfile("k1");
    EXPECT_EQ(k1->SSH->TOTPSecret, "");
    EXPECT_TRUE(HasPrefix(k1->UnavailableSecrets["ssh.totpSecret"],
                          "sealed with a key that cannot be reached now (the memory keyring cannot be reached: "
                          "keyring not answering; the key file quorl-field.key holds another key)"))
        << k1->UnavailableSecrets["ssh.totpSecret"];
  }
  places.keyring->reachable = true;
  auto both = NewStore(path, places.Places());
  for (const char* id : {"k1", "k2"}) {
    auto got = (*both)->GetProfile(id);
    EXPECT_EQ(got->SSH->TOTPSecret, kTOTP) << id;
    EXPECT_EQ(got->SSH->ProxyPassword, kProxy) << id;
  }
  // Two different keys: nothing is moved or removed.
  EXPECT_EQ(*places.keyring->key, KeyOf(1));
  EXPECT_EQ(**places.file->LoadFieldKey(), KeyOf(2));
}

// The key kept only in the keyring and deleted there: the clear error, and
// never a new key, in either place.
TEST(FieldKeyPlaces, KeyDeletedFromTheKeyringWithNoFileCopyIsAClearError) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  TwoPlaces places(dir);
  {
    auto store = NewStore(path, places.Places());
    ASSERT_TRUE((*store)->CreateProfile(FullProfile("ssh", "k")));
  }
  ASSERT_TRUE(places.keyring->key);
  EXPECT_FALSE(FileExists(places.file->Path()));
  places.keyring->key.reset();
  auto store = NewStore(path, places.Places());
  auto got = (*store)->GetProfile("k");
  EXPECT_EQ(got->UnavailableSecrets["ssh.proxyPassword"],
            "sealed with a key that cannot be reached now (the memory keyring holds no key; the key file "
            "quorl-field.key holds no key)");
  auto st = (*store)->CreateProfile(FullProfile("ssh", "n"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNoFieldKey)) << st.error().Text();
  EXPECT_FALSE(places.keyring->key);
  EXPECT_FALSE(FileExists(places.file->Path()));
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

// The page reads a profile while the key is away and saves it after the
// key came back: what it never had stays as stored unless it typed a new
// value or cleared the field (dropped it from the unavailable names).
TEST(SecretsAtRest, ASaveKeepsWhatThePageCouldNotReadWhenTheKeyCameBack) {
  struct Case {
    const char* name;
    std::function<void(models::Profile&)> edit;
    std::string wantTOTP, wantProxy;
  };
  const std::vector<Case> cases = {
      {"sent back as read", [](models::Profile&) {}, kTOTP, kProxy},
      {"other fields edited", [](models::Profile& p) { p.DisplayName = "Renamed"; }, kTOTP, kProxy},
      {"proxy password cleared",
       [](models::Profile& p) { p.UnavailableSecrets.erase("ssh.proxyPassword"); }, kTOTP, ""},
      {"proxy password typed", [](models::Profile& p) { p.SSH->ProxyPassword = "typed"; }, kTOTP, "typed"},
      {"both cleared", [](models::Profile& p) { p.UnavailableSecrets.clear(); }, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto keyring = std::make_shared<MemoryKeys>();
    auto store = NewStore(dir.File("quorl.db"), std::shared_ptr<FieldKeyProvider>(keyring));
    ASSERT_TRUE((*store)->CreateProfile(FullProfile("ssh", "p")));
    // Read by a fresh run while the keyring is away: both are unavailable.
    keyring->reachable = false;
    auto reader = NewStore(dir.File("quorl.db"), std::shared_ptr<FieldKeyProvider>(keyring));
    auto read = (*reader)->GetProfile("p");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->UnavailableSecrets.size(), 2u);
    // The page holds the record as JSON and sends it back so.
    auto held = models::FromJSON<models::Profile>(Json(*read));
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_EQ(held->UnavailableSecrets, read->UnavailableSecrets);
    c.edit(*held);
    // The keyring answers again before the save.
    keyring->reachable = true;
    ++keyring->generation;
    ASSERT_TRUE((*reader)->UpdateProfile(*held));
    auto back = (*NewStore(dir.File("quorl.db"), std::shared_ptr<FieldKeyProvider>(keyring)))->GetProfile("p");
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->UnavailableSecrets.empty());
    EXPECT_EQ(back->SSH->TOTPSecret, c.wantTOTP);
    EXPECT_EQ(back->SSH->ProxyPassword, c.wantProxy);
  }
}

// A key gone for good: saving a new secret names what holds the lost
// values; only the listed values that still do not open are cleared, and
// once none is left a new key seals.
TEST(LostFieldKey, ClearingTheUnreadableValuesLetsANewKeySeal) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  const std::string keyPath = dir.File(kFieldKeyFileName);
  {
    auto store = NewStore(path);
    auto a = FullProfile("ssh", "a");
    a.DisplayName = "Alpha";
    ASSERT_TRUE((*store)->CreateProfile(a));
    auto b = FullProfile("ssh", "b");
    b.DisplayName = "Beta";
    b.SSH->TOTPSecret.clear();
    ASSERT_TRUE((*store)->CreateProfile(b));
  }
  const std::string keyText = *ReadFile(keyPath);
  ASSERT_EQ(::unlink(keyPath.c_str()), 0);
  auto store = NewStore(path);
  auto list = (*store)->ListUnreadableSecrets();
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> named;
  for (const auto& u : *list) named.push_back(u.DisplayName + " " + u.Field + " " + u.ProfileID);
  EXPECT_EQ(named, (std::vector<std::string>{"Alpha ssh.totpSecret a", "Alpha ssh.proxyPassword a",
                                             "Beta ssh.proxyPassword b"}));
  for (const auto& u : *list) EXPECT_TRUE(HasPrefix(u.Reason, "sealed with a key that cannot be reached now")) << u.Reason;

  auto refused = (*store)->CreateProfile(FullProfile("ssh", "new"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrNoFieldKey));
  EXPECT_TRUE(Contains(refused.error().Text(),
                       "; to save new secrets, clear the ones no key opens: \"Alpha\" ssh.totpSecret, "
                       "ssh.proxyPassword; \"Beta\" ssh.proxyPassword"))
      << refused.error().Text();

  // A field that holds no sealed value is refused as a name; a partial clear leaves the refusal.
  EXPECT_FALSE((*store)->ClearUnreadableSecrets({{"a", "Alpha", "ssh.username", ""}}));
  auto one = (*store)->ClearUnreadableSecrets({(*list)[0]});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(RawSSH(path, "a")["totpSecret"], "");
  EXPECT_TRUE(HasPrefix(RawSSH(path, "a")["proxyPassword"].get<std::string>(), kSealedPrefix));
  EXPECT_FALSE((*store)->CreateProfile(FullProfile("ssh", "new")));
  EXPECT_FALSE(FileExists(keyPath));

  // The rest, once listed again: a new key is made and the new secret reads back.
  auto rest = (*store)->ListUnreadableSecrets();
  ASSERT_EQ(rest->size(), 2u);
  auto two = (*store)->ClearUnreadableSecrets(*rest);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, 2);
  ASSERT_TRUE((*store)->CreateProfile(FullProfile("ssh", "new")));
  ASSERT_TRUE(FileExists(keyPath));
  EXPECT_NE(*ReadFile(keyPath), keyText);
  auto fresh = NewStore(path);
  EXPECT_EQ((*fresh)->GetProfile("new")->SSH->ProxyPassword, kProxy);
  auto a = (*fresh)->GetProfile("a");
  EXPECT_EQ(a->SSH->ProxyPassword, "");
  EXPECT_TRUE(a->UnavailableSecrets.empty());
  EXPECT_EQ(a->SSH->ProxyUsername, "proxyuser");  // only the secrets were emptied
  EXPECT_TRUE((*fresh)->ListUnreadableSecrets()->empty());
}

// A value listed as unreadable whose key came back before the confirmation
// is not cleared.
TEST(LostFieldKey, AValueThatOpensAgainIsNotCleared) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  auto keyring = std::make_shared<MemoryKeys>();
  {
    auto store = NewStore(path, std::shared_ptr<FieldKeyProvider>(keyring));
    ASSERT_TRUE((*store)->CreateProfile(FullProfile("ssh", "a")));
  }
  keyring->reachable = false;
  auto store = NewStore(path, std::shared_ptr<FieldKeyProvider>(keyring));
  auto list = (*store)->ListUnreadableSecrets();
  ASSERT_EQ(list->size(), 2u);
  keyring->reachable = true;
  ++keyring->generation;
  auto cleared = (*store)->ClearUnreadableSecrets(*list);
  ASSERT_TRUE(cleared) << cleared.error().Text();
  EXPECT_EQ(*cleared, 0);
  EXPECT_EQ((*store)->GetProfile("a")->SSH->TOTPSecret, kTOTP);
}

// A place shared with other data folders: its key seals only for a folder
// whose values it opens, is copied to that folder's own place and never
// removed; a folder it opens nothing of makes its own key, or refuses.
TEST(FieldKeyPlaces, ASharedKeySealsOnlyForTheFolderWhoseValuesItOpens) {
  auto shared = std::make_shared<MemoryKeys>();
  shared->key = KeyOf(7);
  shared->shared = true;
  auto placesOf = [&](const TempDir& dir, std::shared_ptr<MemoryKeys> own) {
    return std::vector<std::shared_ptr<FieldKeyProvider>>{
        own, std::make_shared<FileFieldKeyProvider>(dir.File(kFieldKeyFileName)), shared};
  };
  // Two folders written by an older version, both under the shared key.
  TempDir a, b;
  for (TempDir* d : {&a, &b}) {
    auto old = std::make_shared<MemoryKeys>();
    old->key = KeyOf(7);
    auto s = NewStore(d->File("quorl.db"), std::shared_ptr<FieldKeyProvider>(old));
    ASSERT_TRUE((*s)->CreateProfile(FullProfile("ssh", "old")));
  }
  for (TempDir* d : {&a, &b}) {
    auto own = std::make_shared<MemoryKeys>();
    auto s = NewStore(d->File("quorl.db"), placesOf(*d, own));
    // The first write of the run proves the shared key on the stored values.
    ASSERT_TRUE((*s)->CreateProfile(FullProfile("ssh", "next")));
    EXPECT_EQ(SealedKeyID(RawSSH(d->File("quorl.db"), "next")["totpSecret"]), FieldKeyID(KeyOf(7)));
    ASSERT_TRUE(own->key);
    EXPECT_EQ(*own->key, KeyOf(7));
    EXPECT_EQ((*s)->GetProfile("old")->SSH->ProxyPassword, kProxy);
  }
  ASSERT_TRUE(shared->key);
  EXPECT_EQ(*shared->key, KeyOf(7));  // still there for any other folder

  // A new folder: its own key, never the shared one.
  TempDir fresh;
  auto own = std::make_shared<MemoryKeys>();
  auto s = NewStore(fresh.File("quorl.db"), placesOf(fresh, own));
  ASSERT_TRUE((*s)->CreateProfile(FullProfile("ssh", "p")));
  ASSERT_TRUE(own->key);
  EXPECT_NE(*own->key, KeyOf(7));
  EXPECT_EQ(SealedKeyID(RawSSH(fresh.File("quorl.db"), "p")["totpSecret"]), FieldKeyID(*own->key));

  // A copied folder whose key stayed behind: the shared key opens nothing of
  // it, so nothing is sealed under it.
  TempDir copy;
  {
    auto elsewhere = std::make_shared<MemoryKeys>();
    elsewhere->key = KeyOf(3);
    auto w = NewStore(copy.File("quorl.db"), std::shared_ptr<FieldKeyProvider>(elsewhere));
    ASSERT_TRUE((*w)->CreateProfile(FullProfile("ssh", "c")));
  }
  auto ownCopy = std::make_shared<MemoryKeys>();
  auto c = NewStore(copy.File("quorl.db"), placesOf(copy, ownCopy));
  auto st = (*c)->CreateProfile(FullProfile("ssh", "c2"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNoFieldKey)) << st.error().Text();
  EXPECT_FALSE(ownCopy->key);
  EXPECT_EQ((*c)->ListUnreadableSecrets()->size(), 2u);
}

}  // namespace
}  // namespace tq::storage
