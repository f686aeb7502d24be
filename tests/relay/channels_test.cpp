// Channel and key commands through the real dispatcher, with an in-memory credential store.
#include <filesystem>
#include <fstream>

#include "relay/channels.hpp"
#include "relay/fixture.hpp"

namespace {
using relaytest::RelayTest;
namespace json = boost::json;

// Reads in binary mode, so line ends are compared as they are on disk. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the folder first, because a stream does not do that. The temporary stream is closed at
// the end of the statement, so the text is on file when the function returns.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Builds the config argument of save_channel. The defaults are the values that the store itself
// uses for id, kind and name, so most tests need to give only the address.
json::object config(const std::string& base, const std::string& id = "custom-default", const std::string& kind = "custom",
                    const std::string& name = "自定义中转站") {
  return {{"id", id}, {"kind", kind}, {"name", name}, {"baseUrl", base}};
}

class Channels : public RelayTest {};

// Here a success reads "ok:" with its JSON, while an error is its bare message. The default
// channel has an empty address, so reading it works but a request through it is refused.
TEST_F(Channels, NoDocumentGivesTheDefaultAndWritesNothing) {
  EXPECT_EQ(text(call("get_channel")),
            R"(ok:{"config":{"id":"custom-default","kind":"custom","name":"自定义中转站","baseUrl":""},"hasApiKey":false,"keyHint":""})");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "channel.json"));
  EXPECT_EQ(text(call("relay_fetch", {{"method", "POST"}, {"path", "/x"}})), "尚未配置 Base URL");
}

// Blanks around the address and the key are removed, as are the slashes at the end of the address.
// The id and kind sent here are replaced by the fixed ones, and only the name is kept as given.
TEST_F(Channels, SaveNormalisesAndWritesTheDocumentAtomically) {
  auto a = call("save_channel", {{"config", config("  https://relay.example/v1/// ", "other", "openai", "我的")},
                                 {"apiKey", "  sk-abcdefghijklmnop  "},
                                 {"clearKey", false}});
  // The hint shows the first two and the last four characters of the trimmed key, with the rest
  // masked.
  EXPECT_EQ(text(a),
            R"(ok:{"config":{"id":"custom-default","kind":"custom","name":"我的","baseUrl":"https://relay.example/v1"},"hasApiKey":true,"keyHint":"sk•••••••••••••mnop"})");
  // The exact layout is part of the check: two blanks of indentation, this order of members and no
  // line feed at the end.
  EXPECT_EQ(read_file(data_dir() / "channel.json"),
            "{\n  \"id\": \"custom-default\",\n  \"kind\": \"custom\",\n  \"name\": \"我的\",\n  \"baseUrl\": \"https://relay.example/v1\"\n}");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "channel.json.tmp"));
  // Looks into the store directly, past the commands, to see under which service and account the
  // key is kept.
  EXPECT_EQ(*store->get("quillomer", "custom-default"), std::optional<std::string>("sk-abcdefghijklmnop"));
  EXPECT_EQ(text(call("reveal_channel_key")), R"(ok:"sk-abcdefghijklmnop")");
}

TEST_F(Channels, KeyUpdates) {
  use_relay("https://r.example", "first-key-123");
  // Absent, null or blank keys leave the stored key alone.
  for (json::object args : {json::object{}, json::object{{"apiKey", nullptr}}, json::object{{"apiKey", " \t "}}}) {
    // The config is always sent, so what differs between the three rounds is only how the key is
    // left out.
    args["config"] = config("https://r.example");
    args["clearKey"] = false;
    ASSERT_TRUE(call("save_channel", args));
    EXPECT_EQ(text(call("reveal_channel_key")), R"(ok:"first-key-123")");
  }
  // clearKey wins over a key sent with it.
  auto cleared = call("save_channel", {{"config", config("https://r.example")}, {"apiKey", "new-key-456"}, {"clearKey", true}});
  EXPECT_EQ(text(cleared), R"(ok:{"config":{"id":"custom-default","kind":"custom","name":"自定义中转站","baseUrl":"https://r.example"},"hasApiKey":false,"keyHint":""})");
  EXPECT_EQ(text(call("reveal_channel_key")), "尚未保存 API Key");
  // Clearing when nothing is stored is silent.
  EXPECT_TRUE(call("save_channel", {{"config", config("https://r.example")}, {"clearKey", true}}));
}

// The blank key is put into the store directly, since save_channel would take a blank key as
// "leave the stored one alone" and never write it.
TEST_F(Channels, BlankStoredKeyCountsAsNone) {
  ASSERT_TRUE(store->set("quillomer", "custom-default", "   "));
  EXPECT_NE(text(call("get_channel")).find("\"hasApiKey\":false,\"keyHint\":\"\""), std::string::npos);
  EXPECT_EQ(text(call("reveal_channel_key")), "尚未保存 API Key");
}

// Goes through the three ways a store can fail, one at a time, lifting each before the next. A
// failed read counts as no key, a failed write is reported by the save, and a store that does not
// open is reported by every command here except the one that reads a status.
TEST_F(Channels, StoreFailures) {
  use_relay("https://r.example", "first-key-123");
  store->fail_reads("locked");
  EXPECT_EQ(text(call("reveal_channel_key")), "尚未保存 API Key");
  EXPECT_NE(text(call("get_channel")).find("\"hasApiKey\":false"), std::string::npos);
  // Without lifting the read failure, the next part could not be told apart from this one.
  store->fail_reads(std::nullopt);

  store->fail_writes("写入被拒绝");
  auto a = call("save_channel", {{"config", config("https://new.example")}, {"apiKey", "k-2"}, {"clearKey", false}});
  EXPECT_EQ(text(a), "保存 Key 失败: 写入被拒绝");
  // The document was written before the key failed; it stays.
  EXPECT_NE(read_file(data_dir() / "channel.json").find("https://new.example"), std::string::npos);
  store->fail_writes(std::nullopt);

  store->fail_open("The name org.freedesktop.secrets was not provided by any .service files");
  const std::string no_store = "无法打开系统凭据库: The name org.freedesktop.secrets was not provided by any .service files";
  EXPECT_EQ(text(call("reveal_channel_key")), no_store);
  // Clearing a key needs the store as well, so it fails here although no new key is sent.
  EXPECT_EQ(text(call("save_channel", {{"config", config("https://r.example")}, {"clearKey", true}})), no_store);
  EXPECT_EQ(text(call("save_direct_key", {{"id", "deepseek"}, {"apiKey", "k"}, {"clearKey", false}})), no_store);
  EXPECT_EQ(text(call("reveal_direct_key", {{"id", "deepseek"}})), no_store);
  EXPECT_EQ(text(call("relay_fetch", {{"method", "POST"}, {"path", "/x"}})), no_store);
  // Reading a status never fails: no store means no key.
  EXPECT_EQ(text(call("get_direct_channel", {{"id", "deepseek"}})), R"(ok:{"hasApiKey":false,"keyHint":""})");
}

// The document is written before the key is touched. When the first step fails the second is not
// made, so the old key is still there and no new key is stored beside an old address.
TEST_F(Channels, FailedDocumentWriteLeavesTheKey) {
  use_relay("https://r.example", "first-key-123");
  // A folder where the temporary file must go makes the write fail.
  std::filesystem::create_directories(data_dir() / "channel.json.tmp");
  auto a = call("save_channel", {{"config", config("https://r.example")}, {"apiKey", "second-key-456"}, {"clearKey", false}});
  ASSERT_FALSE(a);
  // The rest of the message comes from the system, so only the start is fixed.
  EXPECT_TRUE(a.error().starts_with("保存通道配置失败: ")) << a.error();
  EXPECT_EQ(text(call("reveal_channel_key")), R"(ok:"first-key-123")");
}

TEST_F(Channels, BrokenDocuments) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "通道配置损坏: EOF while parsing a value at line 1 column 0"},
      {"{\n  \"id\": \"custom-default\",\n  \"kind\": \"custom\",\n  \"name\": \"n\"\n}",
       "通道配置损坏: missing field `baseUrl` at line 5 column 1"},
      {"{\"id\":\"a\",\"kind\":\"custom\",\"id\":\"b\",\"name\":\"n\",\"baseUrl\":\"https://x\"}",
       "通道配置损坏: duplicate field `id` at line 1 column 30"},
      {"{\"id\":\"a\",\"kind\":\"custom\",\"name\":3,\"baseUrl\":\"https://x\"}",
       "通道配置损坏: invalid type: integer `3`, expected a string at line 1 column 34"},
      {"[]", "通道配置损坏: invalid type: sequence, expected a map at line 1 column 2"},
  };
  for (const auto& [doc, expected] : cases) {
    // The file is replaced behind the back of the commands, so each of them has to read it again
    // and none may answer from memory. All three must report the same text.
    write_file(data_dir() / "channel.json", doc);
    EXPECT_EQ(text(call("get_channel")), expected) << doc;
    EXPECT_EQ(text(call("reveal_channel_key")), expected) << doc;
    EXPECT_EQ(text(call("relay_fetch", {{"method", "POST"}, {"path", "/x"}})), expected) << doc;
  }
  // Extra members are ignored; saving rewrites a broken document without reading it.
  write_file(data_dir() / "channel.json",
             R"({"id":"custom-default","kind":"custom","name":"n","baseUrl":"https://x","extra":[1,{"id":2}]})");
  EXPECT_TRUE(call("get_channel"));
  // Cut off after an opening brace, this would be an error for any command that reads it first;
  // the save must succeed all the same.
  write_file(data_dir() / "channel.json", "{oops");
  EXPECT_TRUE(call("save_channel", {{"config", config("https://y")}, {"clearKey", false}}));
  EXPECT_NE(text(call("get_channel")).find("https://y"), std::string::npos);
}

// Only the exact name "deepseek" selects the direct channel. No name, "relay", the default id and
// even "DeepSeek" in mixed case all lead to the relay.
TEST_F(Channels, ResolveChannel) {
  // Another scheme, or the scheme in capitals, is saved but refused for requests.
  for (const char* base : {"ftp://r.example", "HTTPS://r.example", "r.example"}) {
    use_relay(base, "relay-key-123");
    EXPECT_EQ(text(call("relay_fetch", {{"method", "POST"}, {"path", "/x"}})), "Base URL 必须以 http:// 或 https:// 开头");
  }
  use_relay("https://relay.example/v1", "relay-key-123");
  for (auto channel : {json::value(nullptr), json::value("relay"), json::value("custom-default"), json::value("DeepSeek")}) {
    // A JSON null in the list stands for no channel given and is turned into an empty optional.
    auto r = relay::resolve_channel(channel.is_null() ? std::nullopt : std::optional<std::string>(channel.as_string().c_str()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->direct);
    EXPECT_EQ(r->base_url, "https://relay.example/v1");
    EXPECT_EQ(r->key, "relay-key-123");
    EXPECT_EQ(r->label(), "中转站");
  }
  // Although a relay key is stored at this point, it is not used in place of the missing direct
  // key.
  EXPECT_EQ(relay::resolve_channel("deepseek").error(), "尚未保存 API Key");
  ASSERT_TRUE(call("save_direct_key", {{"id", "deepseek"}, {"apiKey", " ds-key-0123 "}, {"clearKey", false}}));
  auto direct = relay::resolve_channel("deepseek");
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->direct);
  EXPECT_EQ(direct->key, "ds-key-0123");
  EXPECT_EQ(direct->label(), "DeepSeek 官方");
  // Only the scheme is checked, so the test does not depend on the address itself.
  EXPECT_TRUE(direct->base_url.starts_with("https://")) << direct->base_url;
}

// The direct commands compare the id exactly and refuse anything else, unlike resolve_channel,
// which falls back to the relay for such names.
TEST_F(Channels, DirectChannelCommands) {
  for (const char* id : {"DeepSeek", "custom-default", ""}) {
    EXPECT_EQ(text(call("get_direct_channel", {{"id", id}})), "不支持的官方通道");
    EXPECT_EQ(text(call("save_direct_key", {{"id", id}, {"apiKey", "k"}, {"clearKey", false}})), "不支持的官方通道");
    EXPECT_EQ(text(call("reveal_direct_key", {{"id", id}})), "不支持的官方通道");
  }
  EXPECT_EQ(text(call("get_direct_channel", {{"id", "deepseek"}})), R"(ok:{"hasApiKey":false,"keyHint":""})");
  EXPECT_EQ(text(call("reveal_direct_key", {{"id", "deepseek"}})), "尚未保存 API Key");
  EXPECT_EQ(text(call("save_direct_key", {{"id", "deepseek"}, {"apiKey", "sk-0123456789abcdef"}, {"clearKey", false}})),
            R"(ok:{"hasApiKey":true,"keyHint":"sk•••••••••••••cdef"})");
  EXPECT_EQ(text(call("reveal_direct_key", {{"id", "deepseek"}})), R"(ok:"sk-0123456789abcdef")");
  // The relay's entry is another one.
  EXPECT_EQ(text(call("reveal_channel_key")), "尚未保存 API Key");
  // As with the relay's key, clearing wins over the key sent in the same call.
  EXPECT_EQ(text(call("save_direct_key", {{"id", "deepseek"}, {"apiKey", "x"}, {"clearKey", true}})),
            R"(ok:{"hasApiKey":false,"keyHint":""})");
}

// These messages come from checking the arguments, before a command does its work. clearKey has to
// be present, while apiKey may be missing, as KeyUpdates shows.
TEST_F(Channels, ArgumentErrorsAreTheBridges) {
  EXPECT_EQ(text(call("save_channel", {{"config", {{"id", "a"}, {"kind", "b"}, {"name", "c"}}}, {"clearKey", false}})),
            "invalid args `config` for command `save_channel`: missing field `baseUrl`");
  EXPECT_EQ(text(call("save_channel", {{"config", config("x")}})),
            "invalid args `clearKey` for command `save_channel`: command save_channel missing required key clearKey");
  EXPECT_EQ(text(call("get_direct_channel")),
            "invalid args `id` for command `get_direct_channel`: command get_direct_channel missing required key id");
}

}  // namespace
