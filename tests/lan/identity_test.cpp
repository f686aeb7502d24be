// The device identity: the certificate as OpenSSL's own tool reads it, the load rules of
// lan-state.json, where the private key is kept, and saves that fail.
#include <array>
#include <cstdio>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>

#include "common/data_dir.hpp"
#include "lan/identity.hpp"
#include "lan_fixture.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using testsupport::slurp;
using testsupport::spit;

std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

class IdentityTest : public lantest::LanTest {
 protected:
  json::object state_doc() { return json::parse(slurp(data_dir() / "lan-state.json")).as_object(); }
  void write_state(const json::object& o) { spit(data_dir() / "lan-state.json", json::serialize(o)); }
};

TEST_F(IdentityTest, NewCertificateAsOpensslReadsIt) {
  auto loaded = lan::load_lan_state();
  ASSERT_TRUE(loaded) << loaded.error();
  const fs::path pem = root() / "cert.pem";
  spit(pem, loaded->cert_pem);
  const std::string text = shell("openssl x509 -noout -text -in " + pem.string());
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("Subject: CN = quillomer-lan\n"), std::string::npos);
  EXPECT_NE(text.find("Issuer: CN = quillomer-lan\n"), std::string::npos);
  EXPECT_NE(text.find("DNS:quillomer-lan\n"), std::string::npos);
  EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos);
  EXPECT_NE(text.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos);
  EXPECT_NE(shell("openssl verify -CAfile " + pem.string() + " " + pem.string()).find(": OK"), std::string::npos);
  const std::string digest = shell("openssl x509 -outform der -in " + pem.string() + " | sha256sum");
  EXPECT_EQ(digest.substr(0, 64), loaded->fingerprint);

  // The document: five keys in order, two-space indent, no line break at the end; the key is not
  // in it but named.
  const std::string doc = slurp(data_dir() / "lan-state.json");
  EXPECT_EQ(doc.rfind("{\n  \"version\": 1,\n  \"visible\": true,\n  \"fingerprint\": \"" + loaded->fingerprint +
                          "\",\n  \"certPem\": \"-----BEGIN CERTIFICATE-----\\n",
                      0),
            0u)
      << doc;
  EXPECT_EQ(doc.back(), '}');
  EXPECT_EQ(doc.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(state_doc().at("keyPem"), json::value("keyring:lan-identity:" + loaded->fingerprint));
  auto kept = store->get("quillomer", "lan-identity:" + loaded->fingerprint);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, loaded->key_pem);
  EXPECT_EQ(loaded->key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  // The key belongs to the certificate.
  const fs::path key = root() / "key.pem";
  spit(key, loaded->key_pem);
  EXPECT_EQ(shell("openssl pkey -pubout -in " + key.string()), shell("openssl x509 -noout -pubkey -in " + pem.string()));

  // Loaded again: the same identity.
  auto again = lan::load_lan_state();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, loaded->fingerprint);
  EXPECT_EQ(again->key_pem, loaded->key_pem);
}

TEST_F(IdentityTest, LoadRulesOfTheDocument) {
  auto base = lan::load_lan_state();
  ASSERT_TRUE(base);
  const json::object good = state_doc();
  auto second = lan::make_identity();
  ASSERT_TRUE(second);

  struct Case {
    const char* name;
    std::function<void(json::object&)> edit;
    bool same_identity;
    std::function<void(const lan::LanStateFile&)> check;
  };
  const Case cases[] = {
      {"edited fingerprint is computed again", [](json::object& o) { o["fingerprint"] = std::string(64, 'a'); }, true,
       nullptr},
      {"version 7 written back as 1", [](json::object& o) { o["version"] = 7; }, true, nullptr},
      {"hidden stays hidden", [](json::object& o) { o["visible"] = false; }, true,
       [](const lan::LanStateFile& f) { EXPECT_FALSE(f.visible); }},
      {"visible as text", [](json::object& o) { o["visible"] = "yes"; }, false, nullptr},
      {"no visible", [](json::object& o) { o.erase("visible"); }, false, nullptr},
      {"key only in certPem", [&](json::object& o) { o["certPem"] = second->key_pem; }, false, nullptr},
      {"empty certPem", [](json::object& o) { o["certPem"] = ""; }, false, nullptr},
      {"empty keyPem", [](json::object& o) { o["keyPem"] = ""; }, false, nullptr},
      {"malformed PEM",
       [](json::object& o) { o["certPem"] = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"; }, false,
       nullptr},
      {"two certificates: the first counts, both stay",
       [&](json::object& o) { o["certPem"] = std::string(o["certPem"].as_string()) + second->cert_pem; }, true,
       [&](const lan::LanStateFile& f) {
         EXPECT_NE(f.cert_pem.find(second->cert_pem), std::string::npos);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object doc = good;
    c.edit(doc);
    write_state(doc);
    auto loaded = lan::load_lan_state();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->fingerprint == base->fingerprint, c.same_identity);
    if (!c.same_identity) EXPECT_TRUE(loaded->visible);
    if (c.check) c.check(*loaded);
    const auto written = state_doc();
    EXPECT_EQ(written.at("version"), json::value(1));
    EXPECT_EQ(written.at("fingerprint"), json::value(loaded->fingerprint));
    auto certs = lan::pem_certificates(loaded->cert_pem);
    ASSERT_TRUE(certs && !certs->empty());
    EXPECT_EQ(lan::sha256_hex(certs->front()), loaded->fingerprint);
  }

  // Not JSON at all: a new identity.
  spit(data_dir() / "lan-state.json", "{\"version\":1,");
  auto fresh = lan::load_lan_state();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->fingerprint, base->fingerprint);
}

TEST_F(IdentityTest, AFolderInPlaceOfTheDocumentFailsWithTheSystemsText) {
  fs::create_directories(data_dir() / "lan-state.json");
  auto loaded = lan::load_lan_state();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "读取邻座状态失败: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(data_dir() / "lan-state.json"));
}

TEST_F(IdentityTest, WithoutACredentialStoreTheKeyGoesToAPrivateFileLoggedOnce) {
  store->fail_open("no Secret Service");
  auto loaded = lan::load_lan_state();
  ASSERT_TRUE(loaded) << loaded.error();
  const fs::path key = data_dir() / "lan-state.key";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(slurp(key), loaded->key_pem);
  EXPECT_EQ(state_doc().at("keyPem"), json::value("file:lan-state.key"));

  auto again = lan::load_lan_state();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, loaded->fingerprint);
  EXPECT_EQ(again->key_pem, loaded->key_pem);

  // A second identity in this process (the first one's key file gone) logs nothing more.
  fs::remove(key);
  auto replaced = lan::load_lan_state();
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->fingerprint, loaded->fingerprint);
  const std::string log = slurp(data_dir() / "logs" / "app.log");
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("lan-state.key", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_EQ(log.find("PRIVATE"), std::string::npos);
}

TEST_F(IdentityTest, APlainKeyIsMovedToTheStoreAtTheNextSave) {
  auto id = lan::make_identity();
  ASSERT_TRUE(id);
  json::object doc{{"version", 1}, {"visible", false}, {"fingerprint", ""}, {"certPem", id->cert_pem},
                   {"keyPem", id->key_pem}};
  write_state(doc);
  auto loaded = lan::load_lan_state();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->fingerprint, id->fingerprint);
  EXPECT_EQ(loaded->key_pem, id->key_pem);
  EXPECT_FALSE(loaded->visible);
  EXPECT_EQ(state_doc().at("keyPem"), json::value("keyring:lan-identity:" + id->fingerprint));
  EXPECT_EQ(slurp(data_dir() / "lan-state.json").find("PRIVATE KEY"), std::string::npos);
}

TEST_F(IdentityTest, AStoredKeyThatCannotBeReadNowFailsAndKeepsTheDocument) {
  auto first = lan::load_lan_state();
  ASSERT_TRUE(first);
  const std::string before = slurp(data_dir() / "lan-state.json");

  store->fail_reads("Cannot get secret of a locked object");
  auto locked = lan::load_lan_state();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "读取邻座状态失败: Cannot get secret of a locked object");
  EXPECT_EQ(slurp(data_dir() / "lan-state.json"), before);

  store->fail_reads(std::nullopt);
  store->fail_open("The name org.freedesktop.secrets was not provided by any .service files");
  auto absent = lan::load_lan_state();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().rfind("读取邻座状态失败: The name", 0), 0u);
  EXPECT_EQ(slurp(data_dir() / "lan-state.json"), before);
  EXPECT_FALSE(fs::exists(data_dir() / "lan-state.key"));

  // Once the store answers again, the same identity comes back.
  store->fail_open(std::nullopt);
  auto back = lan::load_lan_state();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fingerprint, first->fingerprint);

  // An entry that is gone for good (another user's copy of the folder): a new identity.
  ASSERT_TRUE(store->remove("quillomer", lan::key_account(first->fingerprint)));
  auto fresh = lan::load_lan_state();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->fingerprint, first->fingerprint);
}

TEST_F(IdentityTest, TwoDataFoldersSharingAKeyringKeepTheirOwnKeys) {
  auto a = lan::load_lan_state();
  ASSERT_TRUE(a);
  const fs::path other = root() / "other";
  fs::create_directories(other);
  setenv("XDG_DATA_HOME", other.c_str(), 1);
  auto b = lan::load_lan_state();
  ASSERT_TRUE(b);
  setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
  ASSERT_NE(a->fingerprint, b->fingerprint);
  auto again = lan::load_lan_state();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key_pem, a->key_pem);
}

TEST_F(IdentityTest, KeyInGnomeKeyring) {
  platform::set_credential_store(nullptr);
  if (!platform::secret_service_running()) GTEST_SKIP() << "no Secret Service on the session bus (scripts/with-keyring.sh)";
  auto loaded = lan::load_lan_state();
  ASSERT_TRUE(loaded) << loaded.error();
  auto real = platform::credential_store();
  auto kept = real->get("quillomer", lan::key_account(loaded->fingerprint));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, loaded->key_pem);
  auto again = lan::load_lan_state();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, loaded->fingerprint);
  (void)real->remove("quillomer", lan::key_account(loaded->fingerprint));
}

// A save that runs out of space leaves the earlier document whole.
TEST_F(IdentityTest, ASaveThatRunsOutOfSpaceKeepsTheOldDocument) {
  const fs::path small = root() / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (the rig runs tests as root in a private mount namespace)";
  setenv("XDG_DATA_HOME", small.c_str(), 1);
  auto loaded = lan::load_lan_state();
  ASSERT_TRUE(loaded) << loaded.error();
  const fs::path doc = small / "com.quillomer.desktop" / "lan-state.json";
  const std::string before = slurp(doc);
  {
    std::ofstream fill(small / "filler", std::ios::binary);
    std::string block(4096, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  lan::LanStateFile changed = *loaded;
  changed.visible = false;
  auto saved = lan::save_lan_state(changed);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "写入邻座状态失败: No space left on device (os error 28)");
  EXPECT_EQ(slurp(doc), before);
  for (const auto& e : fs::directory_iterator(doc.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
  ::umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
