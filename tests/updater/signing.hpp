/*
 * Generates a throwaway Ed25519 key pair and writes the text files minisign would write for it, so
 * tests can feed a verifier real signatures. The constructor fills the key, its eight-byte id and
 * the raw public key, and the other methods only read them. Signing goes through raw_sign twice:
 * over the message or its digest, then over that signature joined to the trusted comment. Each
 * public method returns Base64 of a whole file whose key or signature lines are Base64 themselves.
 */
#pragma once
// Minisign keys and signatures made with OpenSSL in the test, in minisign's file formats.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/base64.hpp"

namespace updatertest {

class SigningKey {
 public:
  SigningKey() : key_(nullptr, EVP_PKEY_free) {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &raw);
    key_.reset(raw);
    id_.resize(8);
    RAND_bytes(reinterpret_cast<unsigned char*>(id_.data()), 8);
    public_.resize(32);
    // In and out value: the buffer size going in, the key length coming out. An Ed25519 public key
    // is 32 bytes.
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(public_.data()), &n);
  }

  // Base64 of the public-key file, as the build setting holds it.
  std::string public_key_setting() const {
    // The inner Base64 covers 2 + 8 + 32 = 42 bytes: algorithm, key id, key. The id must be the
    // one sign() writes, as it ties a signature to its key.
    std::string file = "untrusted comment: minisign public key\n" + common::base64_encode("Ed" + id_ + public_) + "\n";
    return common::base64_encode(file);
  }

  // Base64 of a signature file over `data`: "ED" (prehashed, BLAKE2b-512) or legacy "Ed".
  std::string sign(std::string_view data, bool prehashed = true, std::string trusted = "timestamp:1\tfile:q") const {
    std::string message(data);
    if (prehashed) {
      unsigned char digest[64];
      unsigned int len = 0;
      EVP_Digest(data.data(), data.size(), digest, &len, EVP_blake2b512(), nullptr);
      // From here the 64-byte digest is the message, so "ED" and "Ed" signatures over the same
      // data differ.
      message.assign(reinterpret_cast<char*>(digest), len);
    }
    std::string sig = raw_sign(message);
    // The second signature covers the raw 64 bytes and the comment text without its "trusted
    // comment: " label, so changing either one invalidates it.
    std::string global = raw_sign(sig + trusted);
    std::string file = "untrusted comment: signature from minisign secret key\n" +
                       common::base64_encode((prehashed ? "ED" : "Ed") + id_ + sig) + "\ntrusted comment: " + trusted +
                       "\n" + common::base64_encode(global) + "\n";
    return common::base64_encode(file);
  }

 private:
  std::string raw_sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 hashes internally; OpenSSL then accepts only the one-shot
    // EVP_DigestSign, not update calls.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::string out(64, '\0');
    size_t len = 64;
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return out;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string id_, public_;
};

}  // namespace updatertest
