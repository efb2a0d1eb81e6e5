/*
 * Derives keys from passwords and encrypts or decrypts whole messages held in memory. SealGCM and
 * OpenGCM both get a ready context from Setup and differ in how they treat the tag, which sits at
 * the end of the sealed bytes. Failures carry one of the kinds declared in the header, while the
 * text comes from OpenSSL's error queue or a fallback. The queue is emptied whenever it is
 * consulted, so an old entry does not turn up in a later message.
 */
#include "secrets/crypto.hpp"

#include <argon2.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/format.hpp"
#include "core/random.hpp"

namespace tq::secrets {
namespace {

// Reports the earliest queued error and drops the others. The fallback is used when OpenSSL queued
// nothing, as when a check made here failed.
std::string OpenSSLText(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Error Kinded(const char* kind, std::string text) { return Error::Kind(kind, std::move(text)); }

// Creates the context and sets up AES-256-GCM with the key and nonce.
Result<Ctx> Setup(const Key& key, std::span<const uint8_t> nonce, bool encrypt) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(Kinded(kCipherSetup, OpenSSLText("cannot allocate cipher context")));
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // Only the cipher is chosen in this step. The nonce length can be set once the cipher is known
  // and has to be set before the nonce itself, so key and nonce follow in a second init call.
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
    return Fail(Kinded(kCipherSetup, OpenSSLText("cannot set up AES-256")));
  if (nonce.size() != kNonceSize ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1)
    return Fail(Kinded(kModeSetup, OpenSSLText("invalid nonce length")));
  if (init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return Fail(Kinded(kCipherSetup, OpenSSLText("cannot set the key")));
  return ctx;
}

#ifdef TQ_FUZZ_KDF_CACHE
// Fuzz builds only: a derivation takes about half a second, so results are
// kept per password and salt (a few at most) and the readers behind them run
// at fuzzing speed.
struct KdfMemo {
  std::mutex mu;
  std::map<std::pair<Bytes, Bytes>, Key> keys;
};
KdfMemo& Memo() {
  static KdfMemo* m = new KdfMemo;
  return *m;
}
#endif

}  // namespace

Status DeriveKey(std::span<const uint8_t> password, std::span<const uint8_t> salt, Key& out) {
#ifdef TQ_FUZZ_KDF_CACHE
  std::pair<Bytes, Bytes> memoKey{Bytes(password.begin(), password.end()), Bytes(salt.begin(), salt.end())};
  {
    // The lock covers just the lookup and is released before the slow derivation, so two threads
    // may derive the same key at once; emplace then keeps the first entry.
    std::lock_guard lock(Memo().mu);
    if (auto it = Memo().keys.find(memoKey); it != Memo().keys.end()) {
      out = it->second;
      return Ok();
    }
  }
#endif
  int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, password.data(), password.size(),
                             salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    // The key is derived straight into the caller's buffer, so a failure clears it and no partial
    // key remains there.
    Wipe(out.data(), out.size());
    return Fail(std::string(argon2_error_message(rc)));
  }
#ifdef TQ_FUZZ_KDF_CACHE
  std::lock_guard lock(Memo().mu);
  // A full cache is emptied at once instead of tracking which entry is oldest.
  if (Memo().keys.size() >= 16) Memo().keys.clear();
  Memo().keys.emplace(std::move(memoKey), out);
#endif
  return Ok();
}

// The nonce is taken as given. GCM needs a fresh one for every message under the same key, and
// providing it is up to the caller.
Result<Bytes> SealGCM(const Key& key, std::span<const uint8_t> nonce, std::span<const uint8_t> plain) {
  // EVP lengths are ints, so the plain text and its tag together must stay within INT32_MAX.
  if (plain.size() > size_t(INT32_MAX) - kTagSize) return Fail(Kinded(kCipherSetup, "plain text too large"));
  auto ctx = Setup(key, nonce, true);
  if (!ctx) return Fail(ctx.error());
  Bytes out(plain.size() + kTagSize);
  int n = 0, tail = 0;
  // GCM output is as long as its input, so the tag goes right behind it: 5 plain bytes give 21
  // sealed bytes with the tag at offset 5.
  if (EVP_EncryptUpdate(ctx->get(), out.data(), &n, plain.data(), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), out.data() + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), out.data() + plain.size()) != 1) {
    return Fail(Kinded(kCipherSetup, OpenSSLText("encryption failed")));
  }
  return out;
}

Result<Bytes> OpenGCM(const Key& key, std::span<const uint8_t> nonce, std::span<const uint8_t> sealed) {
  // Exactly 16 bytes is the shortest valid input: a tag alone, which opens to an empty result.
  if (sealed.size() < kTagSize) return Fail(Kinded(kAuthFailed, "message authentication failed"));
  if (sealed.size() > size_t(INT32_MAX)) return Fail(Kinded(kAuthFailed, "message too large"));
  auto ctx = Setup(key, nonce, false);
  if (!ctx) return Fail(ctx.error());
  size_t len = sealed.size() - kTagSize;
  Bytes out(len);
  int n = 0, tail = 0;
  // The tag is handed over before the final step, which checks it.
  Bytes tag(sealed.begin() + std::ptrdiff_t(len), sealed.end());
  // The order is fixed: DecryptUpdate writes plain bytes before they are verified, and only
  // DecryptFinal tells whether the tag matches. The result must therefore not be used until all
  // three calls have succeeded.
  bool ok = EVP_DecryptUpdate(ctx->get(), out.data(), &n, sealed.data(), int(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx->get(), out.data() + n, &tail) == 1;
  if (!ok) {
    ERR_clear_error();
    // The buffer may already hold unverified plain text, so it is cleared before the error is
    // returned.
    Wipe(out);
    return Fail(Kinded(kAuthFailed, "message authentication failed"));
  }
  return out;
}

}  // namespace tq::secrets
