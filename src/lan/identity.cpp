/*
 * Creates, stores and reloads the device's LAN identity: a self-signed certificate, its private
 * key and the SHA-256 fingerprint of the certificate. Loading parses the state document, turns its
 * key reference back into PEM, recomputes the fingerprint and saves the result again. Unusable
 * content or a lost key leads to a new identity, while a failed read of the document's text or of
 * the key is returned as an error, so that a passing fault does not replace the identity. Saving
 * places the key first and then writes a document that holds only a reference to it; an empty
 * key_ref is what marks a key as not yet placed.
 */
#include "lan/identity.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <sys/stat.h>

#include "common/data_dir.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "docs/fs_util.hpp"
#include "lan/safe_write.hpp"
#include "platform/credentials.hpp"

namespace lan {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// These prefixes are stored in the document's keyPem and matched again by resolve_key. If one
// changes, references already written no longer match, the key counts as lost and the device gets
// a new identity.
constexpr std::string_view kKeyringRef = "keyring:";
constexpr std::string_view kFileRef = "file:";

// The freeing function is a template argument, so the deleter has no state. unique_ptr does not
// call it for a null pointer.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME, X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;

std::string ssl_error(std::string_view what) {
  // ERR_get_error gives the oldest queued error, usually the root cause; the rest is cleared so it
  // cannot show up in a later message.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return fmt::format("生成邻座身份失败: {}", what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("生成邻座身份失败: {}: {}", what, buf);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The bytes belong to the BIO, so they are copied into the string before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// One instance for the whole process, so that all saves of the state document take their tickets
// from the same object.
OrderedDocument& state_document() {
  static OrderedDocument doc("写入邻座状态失败: ");
  return doc;
}

// One log line the first time the key has to go to a file in this process.
void log_key_file_once(std::string_view why) {
  static std::once_flag once;
  std::call_once(once, [&] {
    (void)common::append_log("warn", fmt::format("邻座身份私钥存入数据目录的文件 {}（系统凭据库不可用: {}）", kKeyFile, why));
  });
}

common::Result<LanStateFile> new_identity() {
  Q_TRY(id, make_identity());
  LanStateFile f;
  f.cert_pem = id.cert_pem;
  f.key_pem = id.key_pem;
  f.fingerprint = id.fingerprint;
  f.visible = true;
  f.version = 1;
  // The identity is saved before it is handed out, so a caller does not get one that could not be
  // stored. The save also fills in key_ref.
  Q_CHECK(save_lan_state(f));
  return f;
}

// Parses the document: one object with the five keys of the right types (no key twice).
std::optional<LanStateFile> parse_state(std::string_view text) {
  common::JsonReadOptions opts;
  opts.reject_duplicate_keys = true;
  auto doc = common::parse_json_text(text, opts);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto& o = doc->as_object();
  const auto* version = o.if_contains("version");
  const auto* visible = o.if_contains("visible");
  const auto* fp = o.if_contains("fingerprint");
  const auto* cert = o.if_contains("certPem");
  const auto* key = o.if_contains("keyPem");
  if (!version || !visible || !fp || !cert || !key) return std::nullopt;
  // The parser may hold an integer as signed or unsigned, and both are accepted; negative numbers
  // and fractions are refused. The bound below keeps the 32-bit cast exact: 4294967296 would
  // otherwise become 0.
  std::uint64_t v = 0;
  if (version->is_uint64()) v = version->as_uint64();
  else if (version->is_int64() && version->as_int64() >= 0) v = static_cast<std::uint64_t>(version->as_int64());
  else return std::nullopt;
  if (v > 0xFFFFFFFFu) return std::nullopt;
  if (!visible->is_bool() || !fp->is_string() || !cert->is_string() || !key->is_string()) return std::nullopt;
  LanStateFile f;
  f.version = static_cast<std::uint32_t>(v);
  f.visible = visible->as_bool();
  f.fingerprint = std::string(fp->as_string());
  f.cert_pem = std::string(cert->as_string());
  // At this point key_pem holds what the document stores, either a reference or plain PEM.
  // load_lan_state replaces it with the PEM that resolve_key returns.
  f.key_pem = std::string(key->as_string());
  return f;
}

enum class KeyLookup { Found, Lost };
struct KeyResult {
  KeyLookup kind;
  std::string pem;
};

// Turns the stored keyPem back into the PEM text. Lost: the key is gone for good (a new identity
// follows); an error: it cannot be read now (the caller fails and keeps the document).
common::Result<KeyResult> resolve_key(const fs::path& dir, LanStateFile& f) {
  // For a plain PEM key_ref stays empty, which makes the next save move the key to the credential
  // store or the key file. The two reference forms set key_ref on success, so the save leaves the
  // key where it is. Any other text counts as lost.
  const std::string stored = f.key_pem;
  if (stored.starts_with("-----BEGIN")) return KeyResult{KeyLookup::Found, stored};  // plain PEM: moved at the save
  if (stored.starts_with(kKeyringRef)) {
    auto store = platform::credential_store();
    if (auto opened = store->open(); !opened) return common::fail(fmt::format("读取邻座状态失败: {}", opened.error()));
    auto got = store->get(platform::kCredentialService, stored.substr(kKeyringRef.size()));
    if (!got) return common::fail(fmt::format("读取邻座状态失败: {}", got.error()));
    // Two levels: a failed lookup was returned as an error above, whereas a lookup that worked but
    // found no entry, or an empty one, means the key is gone.
    if (!*got || (*got)->empty()) return KeyResult{KeyLookup::Lost, {}};
    f.key_ref = stored;
    return KeyResult{KeyLookup::Found, **got};
  }
  if (stored.starts_with(kFileRef)) {
    std::string name = stored.substr(kFileRef.size());
    // Only the one fixed name is accepted, so the document cannot direct the read to another path:
    // "file:../other" counts as lost.
    if (name != kKeyFile) return KeyResult{KeyLookup::Lost, {}};
    auto text = docs::read_file_errno(dir / name);
    if (!text) {
      // A missing file means the key is gone. Other failures, such as a denied permission, are
      // reported, because the key may still be there.
      if (docs::is_not_found(text.error())) return KeyResult{KeyLookup::Lost, {}};
      return common::fail(fmt::format("读取邻座状态失败: {}", common::os_error_text(text.error())));
    }
    if (text->empty()) return KeyResult{KeyLookup::Lost, {}};
    f.key_ref = stored;
    return KeyResult{KeyLookup::Found, *text};
  }
  return KeyResult{KeyLookup::Lost, {}};
}

// Writes key_ref, not key_pem, under "keyPem", so the private key stays out of the document. The
// key must therefore have been placed before this is called.
std::string state_document_text(const LanStateFile& f) {
  json::object o;
  o["version"] = 1;
  o["visible"] = f.visible;
  o["fingerprint"] = f.fingerprint;
  o["certPem"] = f.cert_pem;
  o["keyPem"] = f.key_ref;
  return common::to_document_text_in_order(o);
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable has to be unsigned: a negative char would shift to a negative index. Byte
  // 0x0f gives "0f", high half first.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// The fingerprint is part of the account name, so the key of a new identity gets its own entry
// instead of overwriting an earlier one.
std::string key_account(std::string_view fingerprint) { return fmt::format("lan-identity:{}", fingerprint); }

common::Result<std::vector<std::string>> pem_certificates(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return common::fail("out of memory");
  std::vector<std::string> out;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!PEM_read_bio(bio.get(), &name, &header, &data, &len)) {
      // PEM_read_bio also fails at the normal end of the text, with "no start line" as the last
      // error. That ends the loop, so a text with no blocks gives an empty list, not an error.
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;  // no more blocks
      return common::fail("malformed PEM");
    }
    std::string section = name ? name : "";
    std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (section != "CERTIFICATE") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // Parsing serves only as a check; the bytes returned are those decoded from the PEM. d2i_X509
    // advances the pointer it is given, hence the separate variable.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
      ERR_clear_error();
      return common::fail("malformed certificate");
    }
    out.push_back(std::move(der));
  }
  return out;
}

common::Result<Identity> make_identity() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return common::fail(ssl_error("key"));
  X509Ptr cert(X509_new());
  if (!cert) return common::fail(ssl_error("certificate"));
  X509_set_version(cert.get(), X509_VERSION_3);
  // A random positive 16-byte serial, as certificate generators commonly use.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return common::fail(ssl_error("serial"));
  // Clearing the top bit keeps the number positive within 16 bytes: a first byte of 0xff becomes
  // 0x7f, and DER needs no extra leading zero.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return common::fail(ssl_error("serial"));
  // Both bounds are constants, so the certificate does not depend on the device's clock. The _X509
  // setter picks the time encoding that the standard asks for in each year.
  if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") ||
      !ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z"))
    return common::fail(ssl_error("validity"));
  // This pointer belongs to the certificate and must not be freed. Setting the same name as issuer
  // copies it, and issuer equal to subject makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("quillomer-lan"), -1,
                                  -1, 0) ||
      !X509_set_issuer_name(cert.get(), name))
    return common::fail(ssl_error("name"));
  ExtPtr san(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:quillomer-lan"));
  if (!san || !X509_add_ext(cert.get(), san.get(), -1)) return common::fail(ssl_error("subject alternative name"));
  if (!X509_set_pubkey(cert.get(), key.get())) return common::fail(ssl_error("public key"));
  // Signing comes after every field is set, because the signature covers them all; a later change
  // would invalidate it.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return common::fail(ssl_error("signature"));

  BioPtr cert_bio(BIO_new(BIO_s_mem())), key_bio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the key is written unencrypted, as a "PRIVATE KEY" block. That is one
  // of the labels make_server_tls accepts.
  if (!cert_bio || !key_bio || !PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return common::fail(ssl_error("PEM"));
  // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free. The
  // fingerprint covers the same DER bytes that pem_certificates later decodes from the PEM, so a
  // reload computes the same value.
  unsigned char* der = nullptr;
  int der_len = i2d_X509(cert.get(), &der);
  if (der_len <= 0) return common::fail(ssl_error("DER"));
  std::string fp = sha256_hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(der_len)));
  OPENSSL_free(der);
  return Identity{bio_text(cert_bio.get()), bio_text(key_bio.get()), fp};
}

common::Result<LanStateFile> load_lan_state() {
  Q_TRY(dir, common::app_data_dir());
  const fs::path path = dir / kStateFile;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return new_identity();
  auto text = docs::read_file_errno(path);
  if (!text) return common::fail(fmt::format("读取邻座状态失败: {}", common::os_error_text(text.error())));
  auto parsed = parse_state(*text);
  // An empty fingerprint is no reason to reject the document, since it is computed again below.
  if (!parsed || parsed->cert_pem.empty() || parsed->key_pem.empty()) return new_identity();
  LanStateFile f = std::move(*parsed);
  Q_TRY(key, resolve_key(dir, f));
  if (key.kind == KeyLookup::Lost || key.pem.empty()) return new_identity();
  f.key_pem = key.pem;
  auto certs = pem_certificates(f.cert_pem);
  if (!certs || certs->empty()) return new_identity();
  // Taken from the first certificate, whatever the document said. This must come before the save,
  // which names the credential account after the fingerprint when a plain key has to be placed.
  f.fingerprint = sha256_hex(certs->front());
  // The save that follows may fail without failing the load: the identity in memory is complete,
  // and if key_ref is still empty the next save tries again to place the key.
  f.version = 1;
  (void)save_lan_state(f);
  return f;
}

common::Status save_lan_state(LanStateFile& f) {
  Q_TRY(dir, common::app_data_dir());
  // The key is placed before the document is written, so the document does not refer to a key that
  // was never stored. key_ref is set on the caller's object and stays set even if the document
  // write then fails.
  if (f.key_ref.empty()) {
    // Not kept anywhere yet (a new identity, or a plain key from an older document).
    auto store = platform::credential_store();
    const std::string account = key_account(f.fingerprint);
    auto opened = store->open();
    // Only a store that cannot be opened leads to the key file. A store that opens but refuses the
    // key fails the save, and the key is not written to disk instead.
    if (opened) {
      if (auto put = store->set(platform::kCredentialService, account, f.key_pem); !put)
        return common::fail(fmt::format("写入邻座状态失败: {}", put.error()));
      f.key_ref = std::string(kKeyringRef) + account;
    } else {
      static OrderedDocument key_doc("写入邻座状态失败: ");
      Q_CHECK(key_doc.write(dir / kKeyFile, f.key_pem, key_doc.ticket(), 0600));
      ::chmod((dir / kKeyFile).c_str(), 0600);
      log_key_file_once(opened.error());
      f.key_ref = std::string(kFileRef) + kKeyFile;
    }
  }
  auto& doc = state_document();
  const auto ticket = doc.ticket();
  return doc.write(dir / kStateFile, state_document_text(f), ticket);
}

}  // namespace lan
