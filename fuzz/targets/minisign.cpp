// The update package's minisign signature: the signature file comes from the fuzzer, the package
// after its first NUL byte. A signature is accepted only when it is exactly what the build's key
// makes for the package and for its trusted comment (Ed25519 signatures are deterministic, and
// OpenSSL refuses non-canonical encodings), so any other text that verifies is a fault.
#include <openssl/evp.h>

#include <memory>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "targets/common.hpp"
#include "updater/updater.hpp"

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A fixed key, so that seeds signed with it keep verifying from run to run.
const unsigned char kSeed[32] = {0x51, 0x75, 0x69, 0x6c, 0x6c, 0x6f, 0x6d, 0x65, 0x72, 0x20, 0x66, 0x75, 0x7a, 0x7a, 0x20, 0x6b,
                                 0x65, 0x79, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
const std::string kKeyId = "\x10\x32\x54\x76\x98\xba\xdc\xfe";

const Key& key() {
  static Key k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed, sizeof kSeed), EVP_PKEY_free);
  FUZZ_CHECK(k != nullptr);
  return k;
}

std::string sign(std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string out(64, '\0');
  size_t len = out.size();
  FUZZ_CHECK(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key().get()) == 1);
  FUZZ_CHECK(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1);
  return out;
}

const std::string& public_key_setting() {
  static const std::string setting = [] {
    std::string raw(32, '\0');
    size_t n = raw.size();
    FUZZ_CHECK(EVP_PKEY_get_raw_public_key(key().get(), reinterpret_cast<unsigned char*>(raw.data()), &n) == 1);
    return common::base64_encode("untrusted comment: minisign public key\n" + common::base64_encode("Ed" + kKeyId + raw) +
                                 "\n");
  }();
  return setting;
}

std::string blake2b512(std::string_view data) {
  unsigned char digest[64];
  unsigned int len = 0;
  FUZZ_CHECK(EVP_Digest(data.data(), data.size(), digest, &len, EVP_blake2b512(), nullptr) == 1);
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// The signature file `file` is the one the key makes for `data`.
void check_accepted(const std::string& file, std::string_view data) {
  auto lines = lines_of(file);
  FUZZ_CHECK(lines.size() >= 4);
  auto sig = common::base64_decode(common::trim_unicode_space(lines[1]));
  auto global = common::base64_decode(common::trim_unicode_space(lines[3]));
  FUZZ_CHECK(sig && sig->size() == 74 && global && global->size() == 64);
  const std::string algorithm = sig->substr(0, 2);
  FUZZ_CHECK(algorithm == "Ed" || algorithm == "ED");
  FUZZ_CHECK(sig->substr(2, 8) == kKeyId);
  const std::string expected = sign(algorithm == "ED" ? blake2b512(data) : std::string(data));
  FUZZ_CHECK(sig->substr(10) == expected);
  const std::string prefix = "trusted comment: ";
  FUZZ_CHECK(lines[2].starts_with(prefix));
  FUZZ_CHECK(*global == sign(expected + lines[2].substr(prefix.size())));
}

}  // namespace

FUZZ_TARGET(minisign) {
  std::string_view in = fuzz::as_text(data, size);
  const size_t nul = in.find('\0');
  const std::string file(in.substr(0, nul));
  const std::string_view package = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  auto verified = updater::verify_minisign(public_key_setting(), common::base64_encode(file), package);
  if (verified) check_accepted(file, package);
  else FUZZ_CHECK(verified.error().is_signature());
  // The fuzzer's bytes as the Base64 text itself: most are not Base64, and none may verify
  // unless they decode to the file the key makes.
  auto raw = updater::verify_minisign(public_key_setting(), file, package);
  if (raw) {
    auto decoded = common::base64_decode(common::trim_unicode_space(file));
    FUZZ_CHECK(decoded.has_value());
    check_accepted(*decoded, package);
  }
  return 0;
}
