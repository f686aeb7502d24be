// App settings, catalog paths and public JSON.
#include <filesystem>
#include <fstream>

#include "fakes/vendor.hpp"
#include "relay/fixture.hpp"

namespace {
using relaytest::RelayTest;
namespace json = boost::json;

// Reads and writes settings.json directly, so the tests can plant any text and check the exact
// bytes that a command leaves behind.
class AppSettings : public RelayTest {
 protected:
  // The directory is made first because ofstream does not create parents. The stream is a
  // temporary, so the file is flushed and closed before the next command reads it.
  void write(const std::string& text) {
    std::filesystem::create_directories(data_dir());
    std::ofstream(data_dir() / "settings.json", std::ios::binary) << text;
  }
  // Returns an empty string when the file does not exist.
  std::string read() {
    std::ifstream in(data_dir() / "settings.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(AppSettings, Reading) {
  // No settings file has been written yet; that gives the defaults, not an error.
  EXPECT_EQ(text(call("get_app_settings")), R"(ok:{"catalogUrl":""})");
  const std::pair<std::string, std::string> cases[] = {
      {"{}", R"(ok:{"catalogUrl":""})"},
      {R"({"catalogUrl":"https://c.example/m.json","other":1})", R"(ok:{"catalogUrl":"https://c.example/m.json"})"},
      {"{\n  \"catalogUrl\": 5\n}", "读取设置失败: invalid type: integer `5`, expected a string at line 2 column 17"},
      {"not json", "读取设置失败: syntax error at line 1 column 0"},
  };
  for (const auto& [doc, expected] : cases) {
    write(doc);
    EXPECT_EQ(text(call("get_app_settings")), expected) << doc;
  }
}

TEST_F(AppSettings, SavingTrimsAndRewritesWhole) {
  // Saving has to work over a file that cannot be parsed, or a damaged file could never be
  // replaced from the app.
  write("{broken");
  EXPECT_EQ(text(call("save_app_settings", {{"settings", {{"catalogUrl", "  https://c.example/m.json \n"}}}})),
            R"(ok:{"catalogUrl":"https://c.example/m.json"})");
  EXPECT_EQ(read(), "{\n  \"catalogUrl\": \"https://c.example/m.json\"\n}");
  EXPECT_EQ(text(call("get_app_settings")), R"(ok:{"catalogUrl":"https://c.example/m.json"})");
  // A missing catalogUrl is saved as empty; the address stored before is not kept.
  EXPECT_EQ(text(call("save_app_settings", {{"settings", json::object{}}})), R"(ok:{"catalogUrl":""})");
  EXPECT_EQ(read(), "{\n  \"catalogUrl\": \"\"\n}");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "settings.json.tmp"));
}

TEST_F(AppSettings, SaveFailure) {
  // A directory at the temporary file's path keeps the save from opening it for writing, which
  // forces the failure.
  std::filesystem::create_directories(data_dir() / "settings.json.tmp");
  auto a = call("save_app_settings", {{"settings", {{"catalogUrl", "x"}}}});
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("保存设置失败: ")) << a.error();
}

TEST_F(AppSettings, CatalogPaths) {
  auto a = call("get_catalog_paths");
  ASSERT_TRUE(a) << a.error();
  const std::string dir = data_dir().string();
  EXPECT_EQ(a->at("dataDir"), dir.c_str());
  EXPECT_EQ(a->at("modelsPath"), (dir + "/models.json").c_str());
  EXPECT_EQ(a->at("cachePath"), (dir + "/models.cache.json").c_str());
  // Asking for the paths only names the files and does not create the models file.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "models.json"));
}

TEST_F(AppSettings, FetchPublicJson) {
  fakes::HttpServer server([](const fakes::Request& r) {
    if (r.target == "/m.json") return fakes::FakeVendor::json_answer(200, R"({"models":[{"id":"a","price":0.5}]})");
    if (r.target == "/bad.json") return fakes::FakeVendor::json_answer(200, "<html>");
    return fakes::FakeVendor::json_answer(404, "{}");
  });
  auto a = call("fetch_public_json", {{"url", "  " + server.url("/m.json") + " "}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, json::parse(R"({"models":[{"id":"a","price":0.5}]})"));
  EXPECT_EQ(server.requests().at(0).header("accept"), "application/json");
  // The request for a public list carries no authorization value.
  EXPECT_EQ(server.requests().at(0).header("authorization"), "");
  // The 404 body "{}" is valid JSON, so this shows that the status decides before the body does.
  EXPECT_EQ(text(call("fetch_public_json", {{"url", server.url("/missing.json")}})), "拉取模型清单失败 (404)");
  EXPECT_EQ(text(call("fetch_public_json", {{"url", server.url("/bad.json")}})), "远程清单不是合法 JSON");
  for (const char* bad : {"", "   ", "ftp://x/m.json", "HTTPS://x/m.json", "x/m.json"})
    EXPECT_EQ(text(call("fetch_public_json", {{"url", bad}})), "清单地址必须以 http:// 或 https:// 开头") << bad;
  // Nothing listens on this port, so the connection itself fails and no status is received.
  auto refused = call("fetch_public_json", {{"url", "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/m.json"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("连不上中转站")) << refused.error();
}

}  // namespace
