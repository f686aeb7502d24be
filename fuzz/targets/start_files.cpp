// The documents read when the program starts, each with the rule for one it cannot use. The
// first byte picks the document, the rest is its content:
//   lan-state.json      read or replaced by a new identity; the fingerprint is always the
//                       certificate's, and the key is never written out as plain text
//   lan-known.json      read as empty when unusable, and overwritten whole at the next write
//   lan-transfers.json  the same; no record comes back still open
//   library.json        an unusable one is answered with an error and kept byte for byte
//   webhooks.json       the same
#include <boost/json.hpp>
#include <limits>

#include "common/data_dir.hpp"
#include "common/json_text.hpp"
#include "library/bodies.hpp"
#include "library/state.hpp"
#include "lan/identity.hpp"
#include "lan/peers_known.hpp"
#include "lan/transfers.hpp"
#include "platform/credentials.hpp"
#include "targets/common.hpp"
#include "webhook/commands.hpp"
#include "webhook/store.hpp"

namespace fs = std::filesystem;

namespace {

void lan_state(const fs::path& dir, std::string_view text) {
  const fs::path file = dir / lan::kStateFile;
  fuzz::write_file(file, text);
  // What the document held, read independently: a usable identity keeps its certificate.
  std::optional<std::string> old_cert;
  bool old_visible = true;
  {
    common::JsonReadOptions o;
    o.reject_duplicate_keys = true;
    auto doc = common::parse_json_text(text, o);
    if (doc && doc->is_object()) {
      const auto& obj = doc->as_object();
      auto* cert = obj.if_contains("certPem");
      auto* key = obj.if_contains("keyPem");
      auto* visible = obj.if_contains("visible");
      auto* fp = obj.if_contains("fingerprint");
      auto* version = obj.if_contains("version");
      bool version_ok = version && ((version->is_uint64() && version->as_uint64() <= 0xFFFFFFFFu) ||
                                    (version->is_int64() && version->as_int64() >= 0 && version->as_int64() <= 0xFFFFFFFF));
      if (cert && cert->is_string() && key && key->is_string() && visible && visible->is_bool() && fp && fp->is_string() &&
          version_ok && !cert->as_string().empty() && key->as_string().starts_with("-----BEGIN")) {
        auto certs = lan::pem_certificates(std::string(cert->as_string()));
        if (certs && !certs->empty()) {
          old_cert = std::string(cert->as_string());
          old_visible = visible->as_bool();
        }
      }
    }
  }

  auto loaded = lan::load_lan_state();
  FUZZ_CHECK(loaded.has_value());
  if (old_cert) {
    FUZZ_CHECK(loaded->cert_pem == *old_cert && loaded->visible == old_visible);
  } else {
    // Unusable (this reading sees only plain keys as usable): a new identity, visible.
    FUZZ_CHECK(loaded->visible);
    FUZZ_CHECK(loaded->cert_pem.find("BEGIN CERTIFICATE") != std::string::npos);
  }
  auto certs = lan::pem_certificates(loaded->cert_pem);
  FUZZ_CHECK(certs && !certs->empty());
  FUZZ_CHECK(loaded->fingerprint == lan::sha256_hex(certs->front()));
  FUZZ_CHECK(loaded->fingerprint.size() == 64);
  // The document written back reads as the same identity and holds no plain key.
  auto written = fuzz::read_file(file);
  FUZZ_CHECK(written.has_value());
  auto doc = common::parse_json_text(*written);
  FUZZ_CHECK(doc && doc->is_object());
  const auto* key = doc->as_object().if_contains("keyPem");
  FUZZ_CHECK(key && key->is_string() && !key->as_string().starts_with("-----BEGIN"));
  FUZZ_CHECK(doc->as_object().at("fingerprint") == boost::json::value(loaded->fingerprint));
  FUZZ_CHECK(doc->as_object().at("certPem") == boost::json::value(loaded->cert_pem));
  auto again = lan::load_lan_state();
  FUZZ_CHECK(again && again->fingerprint == loaded->fingerprint && again->key_pem == loaded->key_pem);
}

void lan_known(const fs::path& dir, std::string_view text) {
  const fs::path file = dir / "lan-known.json";
  fuzz::write_file(file, text);
  auto parsed = lan::parse_known_peers(text);
  auto loaded = lan::load_known_peers();
  FUZZ_CHECK(loaded == parsed.value_or(std::vector<lan::KnownPeer>{}));
  // The next sighting writes the whole document again, readable, with the peer first.
  // Seen last at the end of time: a sighting that is never "still fresh", so it is always written.
  lan::KnownPeer peer{"f00d", "书房电脑", "192.168.1.9", 53317, std::numeric_limits<std::uint64_t>::max()};
  lan::remember_known_peer(peer);
  auto written = fuzz::read_file(file);
  FUZZ_CHECK(written.has_value());
  auto after = lan::parse_known_peers(*written);
  FUZZ_CHECK(after.has_value());
  FUZZ_CHECK(*after == lan::update_known_peers(loaded, peer));
}

void lan_transfers(const fs::path& dir, std::string_view text) {
  const fs::path file = dir / lan::kTransfersFile;
  fuzz::write_file(file, text);
  auto loaded = lan::load_transfers();
  auto parsed = lan::parse_transfers_document(text);
  FUZZ_CHECK(loaded.size() == (parsed ? parsed->size() : 0));
  for (const auto& t : loaded) FUZZ_CHECK(t.status != "sending" && t.status != "receiving");
  lan::LanTransfer record;
  record.id = "t-new";
  record.direction = "in";
  record.fileName = "报告.docx";
  record.status = "done";
  auto list = loaded;
  list.insert(list.begin(), record);
  FUZZ_CHECK(lan::save_transfers(list).has_value());
  auto written = fuzz::read_file(file);
  FUZZ_CHECK(written.has_value());
  auto after = lan::parse_transfers_document(*written);
  FUZZ_CHECK(after.has_value());
  list.resize(std::min(list.size(), lan::kHistoryLimit));
  FUZZ_CHECK(*after == list);
}

void library_json(const fs::path& dir, std::string_view text) {
  const fs::path file = dir / "library.json";
  fuzz::write_file(file, text);
  auto config = library::load_library_config();
  if (!config) {
    FUZZ_CHECK(config.error().starts_with("读取素材库配置失败: "));
    FUZZ_CHECK(!library::root_command());
    FUZZ_CHECK(!library::favorites_command());
    FUZZ_CHECK(!library::favorite_command("a", true));
    FUZZ_CHECK(fuzz::read_file(file) == std::string(text));
    return;
  }
  // A readable document writes back to one that reads the same.
  auto again = common::parse_json_text(library::library_config_text(*config));
  FUZZ_CHECK(again.has_value());
  fuzz::write_file(file, library::library_config_text(*config));
  auto reread = library::load_library_config();
  FUZZ_CHECK(reread && reread->root == config->root && reread->last_relative == config->last_relative &&
             reread->favorites == config->favorites && reread->version == config->version);
}

void webhooks_json(const fs::path& dir, std::string_view text) {
  const fs::path file = dir / "webhooks.json";
  fuzz::write_file(file, text);
  auto robots = webhook::load_webhook_store();
  if (!robots) {
    FUZZ_CHECK(!webhook::list_webhooks());
    FUZZ_CHECK(!webhook::delete_webhook("wh_1"));
    FUZZ_CHECK(fuzz::read_file(file) == std::string(text));
    return;
  }
  auto listed = webhook::list_webhooks();
  FUZZ_CHECK(listed.has_value());
  auto reread = webhook::store_from_text(webhook::store_text(*robots));
  FUZZ_CHECK(reread && *reread == *robots);
  if (!robots->empty() && webhook::is_webhook_id(robots->front().id)) {
    FUZZ_CHECK(webhook::delete_webhook(robots->front().id).has_value());
    auto after = webhook::load_webhook_store();
    FUZZ_CHECK(after && after->size() < robots->size());
  }
}

}  // namespace

FUZZ_TARGET(start_files) {
  if (size < 1) return 0;
  static const bool once = [] {
    // The key goes to a credential store in memory: no Secret Service is asked.
    platform::set_credential_store(std::make_shared<platform::MemoryCredentialStore>());
    return true;
  }();
  (void)once;
  const fs::path home = fuzz::scratch_dir() / "start";
  std::error_code ec;
  fs::remove_all(home, ec);
  fs::create_directories(home);
  {
    fuzz::DataHomeHere here(home);
    auto dir = common::app_data_dir();
    FUZZ_CHECK(dir.has_value());
    std::string_view text = fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 5) {
      case 0: lan_state(*dir, text); break;
      case 1: lan_known(*dir, text); break;
      case 2: lan_transfers(*dir, text); break;
      case 3: library_json(*dir, text); break;
      case 4: webhooks_json(*dir, text); break;
    }
  }
  fs::remove_all(home, ec);
  return 0;
}
