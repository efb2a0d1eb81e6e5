#include "storage/fieldcrypt.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"

namespace tq::storage {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr uint64_t kKeyFileMax = 4096;
constexpr size_t kMaxClear = size_t{1} << 30;  // EVP takes int lengths

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::optional<FieldKey>> FileFieldKeyProvider::LoadFieldKey() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FieldKey>{};
    return Failf("failed to read field key %s: %s", path_, ErrnoText(errno));
  }
  auto data = ReadFile(path_, kKeyFileMax);
  if (!data) return Failf("failed to read field key %s: %w", path_, data.error());
  auto raw = Base64Decode(TrimSpace(*data));
  Wipe(*data);
  if (!raw || raw->size() != kFieldKeySize) {
    if (raw) Wipe(*raw);
    return Failf("field key %s is damaged", path_);
  }
  FieldKey key{};
  std::memcpy(key.data(), raw->data(), kFieldKeySize);
  Wipe(*raw);
  return std::optional<FieldKey>(key);
}

Status FileFieldKeyProvider::SaveFieldKey(const FieldKey& key) {
  std::string tmp = JoinPath(DirName(path_), "." + BaseName(path_) + ".tmp-" + HexEncode(RandomBytes(6)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("failed to write field key %s: %s", path_, ErrnoText(errno));
  ::fchmod(fd, 0600);
  std::string text = Base64Encode(std::span<const uint8_t>(key)) + "\n";
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  int err = errno;
  Wipe(text);
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return Failf("failed to write field key %s: %s", path_, ErrnoText(err));
  }
  // link() refuses an existing name, so a key already in place always wins.
  int rc = ::link(tmp.c_str(), path_.c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return Fail(Error::Kind(kErrKeyExists, Sprintf("field key %s already exists", path_)));
    return Failf("failed to install field key %s: %s", path_, ErrnoText(err));
  }
  int dfd = ::open(DirName(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<std::optional<FieldKey>> FallbackFieldKeyProvider::LoadFieldKey() {
  std::optional<Error> firstErr;
  if (primary_) {
    auto k = primary_->LoadFieldKey();
    if (k && *k) return k;
    if (!k) firstErr = k.error();
  }
  if (secondary_) {
    auto k = secondary_->LoadFieldKey();
    if (k && *k) return k;
    if (!k && !firstErr) firstErr = k.error();
  }
  if (firstErr) return Fail(*firstErr);
  return std::optional<FieldKey>{};
}

Status FallbackFieldKeyProvider::SaveFieldKey(const FieldKey& key) {
  if (primary_) {
    auto st = primary_->SaveFieldKey(key);
    if (st || st.error().Is(kErrKeyExists) || !secondary_) return st;
  }
  if (secondary_) return secondary_->SaveFieldKey(key);
  return Fail("no field key provider");
}

FieldCipher::~FieldCipher() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(openCtx_));
  if (key_) Wipe(key_->data(), key_->size());
}

Result<const FieldKey*> FieldCipher::KeyForWrite() {
  if (key_) return &*key_;
  if (!keys_) return Fail("no field key provider");
  auto loaded = keys_->LoadFieldKey();
  if (!loaded) return Failf("failed to load field key: %w", loaded.error());
  if (!*loaded) {
    FieldKey fresh{};
    RandomFill(fresh);
    auto st = keys_->SaveFieldKey(fresh);
    if (!st && !st.error().Is(kErrKeyExists)) {
      Wipe(fresh.data(), fresh.size());
      return Failf("failed to save field key: %w", st.error());
    }
    if (st) {
      key_ = fresh;
    } else {
      // Someone else installed a key first: use theirs.
      loaded = keys_->LoadFieldKey();
      if (!loaded || !*loaded) {
        Wipe(fresh.data(), fresh.size());
        return Fail("failed to load field key after a concurrent creation");
      }
      key_ = **loaded;
    }
    Wipe(fresh.data(), fresh.size());
  } else {
    key_ = **loaded;
    Wipe((*loaded)->data(), (*loaded)->size());
  }
  readMiss_ = false;
  return &*key_;
}

const FieldKey* FieldCipher::KeyForRead() {
  if (key_) return &*key_;
  if (readMiss_ || !keys_) return nullptr;
  auto loaded = keys_->LoadFieldKey();
  if (!loaded || !*loaded) {
    readMiss_ = true;
    return nullptr;
  }
  key_ = **loaded;
  Wipe((*loaded)->data(), (*loaded)->size());
  return &*key_;
}

Result<std::string> FieldCipher::Seal(std::string_view clear, std::string_view context) {
  if (clear.size() > kMaxClear || context.size() > kMaxClear) return Fail("secret too large to encrypt");
  std::lock_guard lock(mu_);
  auto key = KeyForWrite();
  if (!key) return Fail(key.error());

  std::vector<uint8_t> out(kNonceSize + clear.size() + kTagSize);
  RandomFill(std::span<uint8_t>(out.data(), kNonceSize));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, (*key)->data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, reinterpret_cast<const uint8_t*>(clear.data()),
                              static_cast<int>(clear.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + clear.size()) == 1;
  if (!ok) return Fail("failed to encrypt a secret");
  return std::string(kSealedPrefix) + Base64Encode(std::span<const uint8_t>(out));
}

std::optional<std::string> FieldCipher::Open(std::string_view stored, std::string_view context) {
  if (!IsSealed(stored)) return std::nullopt;
  auto raw = Base64Decode(stored.substr(kSealedPrefix.size()));
  if (!raw || raw->size() < kNonceSize + kTagSize || raw->size() > kMaxClear || context.size() > kMaxClear) {
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  const FieldKey* key = KeyForRead();
  if (key == nullptr) return std::nullopt;

  size_t ctLen = raw->size() - kNonceSize - kTagSize;
  std::string clear(ctLen, '\0');
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(openCtx_);
  if (ctx == nullptr) {
    // The key schedule is set up once; each value then only sets its nonce.
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr || EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, key->data(), nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      return std::nullopt;
    }
    openCtx_ = ctx;
  }
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, raw->data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(clear.data()), &len, raw->data() + kNonceSize,
                              static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                                const_cast<uint8_t*>(raw->data() + kNonceSize + ctLen)) == 1;
  int fin = 0;
  if (ok) ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(clear.data()) + len, &fin) == 1;
  if (!ok) {
    Wipe(clear);
    return std::nullopt;
  }
  return clear;
}

}  // namespace tq::storage
