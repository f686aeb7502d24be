// Minisign signatures checked with OpenSSL: the key id, Ed25519 over the package (over its
// BLAKE2b-512 for prehashed "ED" signatures) and the global signature over the trusted comment.
#include <openssl/evp.h>

#include <memory>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "updater/updater.hpp"

namespace updater {

namespace {

UpdateError failed(std::string why) { return UpdateError{UpdateError::Kind::Signature, "minisign signature check failed: " + why}; }

// Splits without copying: the views point into `text`, which must outlive them. Empty lines in the
// middle are kept, because the callers pick lines by position; "a\r\nb\n" gives "a" and "b" with
// no empty third line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

// Ed25519 does its own hashing, so no digest is named and the message goes in as one piece. A key
// of the wrong length gives no EVP_PKEY and so false.
bool ed25519_verify(const std::string& public_key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // EVP_DigestVerify can also return a negative error, so only exactly 1 counts as a match.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char digest[64];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1 || length != 64)
    return std::nullopt;
  return std::string(reinterpret_cast<char*>(digest), length);
}

// The second line of a minisign file (after its "untrusted comment:" line), Base64-decoded.
std::optional<std::string> payload_line(const std::vector<std::string_view>& lines, size_t index) {
  if (lines.size() <= index) return std::nullopt;
  return common::base64_decode(common::trim_unicode_space(lines[index]));
}

}  // namespace

std::expected<void, UpdateError> verify_minisign(std::string_view public_key_base64, std::string_view signature_base64,
                                                 std::string_view data) {
  // The key.
  auto key_file = common::base64_decode(common::trim_unicode_space(public_key_base64));
  if (!key_file || key_file->empty()) return std::unexpected(failed("no usable public key"));
  auto key_lines = lines_of(*key_file);
  // The configured key is Base64 around either a whole minisign key file, whose second line holds
  // the key, or that key line alone.
  auto key = key_lines.size() >= 2 ? payload_line(key_lines, 1) : common::base64_decode(common::trim_unicode_space(*key_file));
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0) return std::unexpected(failed("malformed public key"));
  std::string key_id = key->substr(2, 8), public_key = key->substr(10, 32);

  // The signature file: Base64 of UTF-8 text.
  auto sig_file = common::base64_decode(common::trim_unicode_space(signature_base64));
  if (!sig_file)
    return std::unexpected(UpdateError{UpdateError::Kind::SignatureBase64, "the signature is not valid base64"});
  if (!common::is_valid_utf8(*sig_file))
    return std::unexpected(UpdateError{UpdateError::Kind::SignatureUtf8, "the signature is not valid UTF-8"});
  auto lines = lines_of(*sig_file);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature. Testing the full prefix here is what lets the later code cut it off without another
  // check.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return std::unexpected(failed("malformed signature"));
  auto sig = payload_line(lines, 1);
  auto global = payload_line(lines, 3);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the fixed cuts
  // below rely on this length.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::unexpected(failed("malformed signature"));
  std::string algorithm = sig->substr(0, 2), sig_key_id = sig->substr(2, 8), signature = sig->substr(10, 64);
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected(failed("unknown signature algorithm"));
  // The id only gives a clearer message; what proves the origin is the Ed25519 check.
  if (sig_key_id != key_id) return std::unexpected(failed("the package was signed with another key"));

  // Must live until ed25519_verify returns, since the view passed there points into it. It stays
  // empty for "Ed", which signs the package itself and needs no copy.
  std::string signed_bytes;
  if (algorithm == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return std::unexpected(failed("no BLAKE2b"));
    signed_bytes = std::move(*digest);
  }
  if (!ed25519_verify(public_key, algorithm == "ED" ? std::string_view(signed_bytes) : data, signature))
    return std::unexpected(failed("the package does not match its signature"));
  // The global signature covers the 64 signature bytes followed by the comment's text without its
  // prefix, so a comment cannot be moved to another signature.
  std::string trusted = signature + std::string(lines[2].substr(std::string_view("trusted comment: ").size()));
  if (!ed25519_verify(public_key, trusted, *global)) return std::unexpected(failed("the trusted comment was altered"));
  return {};
}

}  // namespace updater
