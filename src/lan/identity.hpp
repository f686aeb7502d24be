#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lan {

inline constexpr const char* kStateFile = "lan-state.json";
// Where the private key goes when no credential store can be reached: a 0600 file beside
// lan-state.json.
inline constexpr const char* kKeyFile = "lan-state.key";

// The device identity and visibility as kept in lan-state.json.
struct LanStateFile {
  std::uint32_t version = 1;
  bool visible = true;
  std::string fingerprint;
  std::string cert_pem;
  std::string key_pem;  // plain PEM in memory
  // Where the key is kept at rest ("keyring:{account}" or "file:{name}"); empty until it is stored.
  std::string key_ref;
};

// Reads lan-state.json or makes a new identity, and writes the document back.
common::Result<LanStateFile> load_lan_state();
// Writes lan-state.json; the key goes to the credential store (or, with none reachable, to the
// key file) unless it is kept there already. "写入邻座状态失败: {}".
common::Status save_lan_state(LanStateFile& file);

// A new P-256 key with its self-signed certificate "quillomer-lan".
struct Identity {
  std::string cert_pem, key_pem, fingerprint;
};
common::Result<Identity> make_identity();

// The DER bytes of every CERTIFICATE block of a PEM text, in order; an error when the PEM text is
// malformed.
common::Result<std::vector<std::string>> pem_certificates(std::string_view pem);
// hex_lower(SHA-256(bytes)).
std::string sha256_hex(std::string_view bytes);
std::string hex_lower(std::string_view bytes);

// The account name of the identity's key in the credential store.
std::string key_account(std::string_view fingerprint);

}  // namespace lan
