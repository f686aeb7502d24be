#pragma once
// A running service with its HTTPS server and the transfer parts, in the test's loopback-only
// namespace; the test itself plays a sending device from 127.0.0.1 through the pinned client, and
// curl from 127.0.0.2 plays a second device.
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "lan/clock.hpp"
#include "lan/http/lan_server.hpp"
#include "lan/lan_fixture.hpp"
#include "lan/pinned_client.hpp"
#include "lan/rig.hpp"
#include "lan/transfer.hpp"
#include "lan/server/http_fixture.hpp"

namespace lantest {
namespace fs = std::filesystem;

class TransferTest : public LanTest {
 protected:
  void SetUp() override {
    LanTest::SetUp();
    lan::seams().run_server = lan::run_lan_server;
    lan::install_transfer_parts();
    lan::seams().avatar_task = nullptr;
    lan::seams().refresh_avatars = nullptr;
    lan::timings().tick = std::chrono::milliseconds(50);
    arm_listening();
  }
  void TearDown() override {
    stop_and_wait();
    lan::lan_server_options() = {};
    lan::route_seams() = {};
    LanTest::TearDown();
  }

  // Stops the service and starts it again on the same data folder.
  void restart() {
    stop_and_wait();
    arm_listening();
    start();
  }

  void start() {
    auto info = call("lan_start", boost::json::object{});
    ASSERT_TRUE(info) << info.error();
    fingerprint = std::string(info->at("fingerprint").as_string());
    ASSERT_EQ(listening_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    listening_ready_ = true;
    service = *lan::lan_handle();
  }

  template <class F>
  void with_state(F f) {
    run([](lan::Service s, F* fn) -> lan::Task<void> {
      auto st = co_await s->state.lock();
      (*fn)(*st);
    }(service, &f));
  }
  std::vector<lan::LanTransfer> history() {
    std::vector<lan::LanTransfer> out;
    with_state([&](lan::LanState& st) { out = st.transfers; });
    return out;
  }
  bool has_incoming() {
    bool b = false;
    with_state([&](lan::LanState& st) { b = st.incoming.has_value(); });
    return b;
  }

  std::vector<boost::json::value> wait_events(const std::string& name, std::size_t count,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (events->named(name).size() < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return events->named(name);
  }

  // A request to the own server from 127.0.0.1.
  static common::Result<lan::PeerAnswer> request(lan::PeerRequest req, std::chrono::seconds limit = std::chrono::seconds(30)) {
    req.host = "127.0.0.1";
    req.port = 53317;
    lan::PinnedClient client(std::nullopt, limit);
    return run(client.send(std::move(req)));
  }
  static std::future<common::Result<lan::PeerAnswer>> request_async(lan::PeerRequest req,
                                                                     std::chrono::seconds limit = std::chrono::seconds(30)) {
    return std::async(std::launch::async, [req, limit] { return request(req, limit); });
  }

  // An offer from 127.0.0.1; `files` maps key -> {name, size}.
  static lan::PeerRequest offer_request(const std::vector<std::tuple<std::string, std::string, std::uint64_t>>& files,
                                        const std::string& alias = "发送者", std::uint16_t port = 53317) {
    boost::json::object fs_obj;
    for (const auto& [key, name, size] : files)
      fs_obj[key] = boost::json::object{{"id", key}, {"fileName", name}, {"size", size}, {"fileType", "text/plain"}};
    boost::json::object body{{"info", boost::json::object{{"alias", alias}, {"version", "2.0"}, {"deviceModel", "Test"},
                                                           {"fingerprint", "feed"}, {"port", port}}},
                             {"files", fs_obj}};
    lan::PeerRequest req;
    req.method = "POST";
    req.target = "/api/localsend/v2/prepare-upload?pin=1";
    req.content_type = "application/json";
    req.answer_limit = 4 << 20;  // the tokens of an offer of thousands of files
    req.body = boost::json::serialize(body);
    return req;
  }

  // Offers, waits for the offer event, accepts; answers the session id and the tokens.
  std::pair<std::string, std::map<std::string, std::string>> accepted_offer(
      const std::vector<std::tuple<std::string, std::string, std::uint64_t>>& files) {
    const std::size_t seen = events->named("lan://incoming").size();
    // Deadlines, not pauses: an offer of thousands of files takes a while to read under the
    // sanitizers on a loaded machine. The offer's own request waits for the offer to be read and
    // then answered, so its limit covers the wait for the event and the answer after it.
    auto answer = request_async(offer_request(files), std::chrono::seconds(120));
    auto incoming = wait_events("lan://incoming", seen + 1, std::chrono::seconds(60));
    EXPECT_EQ(incoming.size(), seen + 1);
    if (incoming.size() != seen + 1) return {};
    std::string id(incoming.back().at("sessionId").as_string());
    EXPECT_TRUE(call("lan_respond", boost::json::object{{"sessionId", id}, {"accept", true}}));
    auto res = answer.get();
    EXPECT_TRUE(res && res->status == 200) << (res ? std::to_string(res->status) + " " + res->body : res.error());
    if (!res || res->status != 200) return {};
    auto parsed = lan::read_prepare_res(res->body);
    EXPECT_TRUE(parsed);
    return {id, parsed ? parsed->files : std::map<std::string, std::string>{}};
  }

  // An upload from 127.0.0.1 whose body is `pieces`; `between` runs before each piece after the first.
  static lan::PeerRequest upload_request(const std::string& session, const std::string& key, const std::string& token,
                                         std::vector<std::string> pieces, std::function<void(std::size_t)> between = {}) {
    lan::PeerRequest req;
    req.method = "POST";
    req.target = "/api/localsend/v2/upload?sessionId=" + session + "&fileId=" + key + "&token=" + token;
    auto state = std::make_shared<std::pair<std::vector<std::string>, std::size_t>>(std::move(pieces), 0);
    req.next_piece = [state, between]() -> lan::Task<common::Result<std::string>> {
      if (state->second >= state->first.size()) co_return std::string();
      // On the blocking pool: a hook that waits for another request must not hold the
      // connection thread that request may need.
      if (state->second > 0 && between) {
        const std::size_t sent = state->second;
        co_await lan::on_blocking_pool([&between = between, sent] { between(sent); });
      }
      co_return state->first[state->second++];
    };
    return req;
  }

  fs::path inbox() { return data_dir() / "lan-inbox"; }
  // The names in a folder, sorted; none when it is missing.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> inbox_names() { return names_in(inbox()); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // curl from the second loopback address (another device).
  static lanhttp::CurlResult curl_from_other(const std::string& args, const std::string& path) {
    return lanhttp::curl("--interface 127.0.0.2 " + args, path);
  }

  std::string fingerprint;
  lan::Service service;

 private:
  void arm_listening() {
    auto listening = std::make_shared<std::promise<void>>();
    listening_ = listening->get_future();
    lan::lan_server_options().listening = [listening] { listening->set_value(); };
  }
  // Stops the service and waits for its server's end, so that the next start binds the port again.
  void stop_and_wait() {
    const std::size_t ended = events->named("lan://port-busy").size();
    run(lan::lan_stop());
    if (listening_ready_) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (events->named("lan://port-busy").size() == ended && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    listening_ready_ = false;
  }

  std::future<void> listening_;
  bool listening_ready_ = false;
};

}  // namespace lantest
