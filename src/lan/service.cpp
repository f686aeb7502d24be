#include "lan/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/object.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include "bridge/events.hpp"
#include "common/data_dir.hpp"
#include "common/guard.hpp"
#include "common/json_text.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "common/os_error.hpp"
#include "docs/fs_util.hpp"
#include "lan/clock.hpp"
#include "lan/identity.hpp"
#include "lan/names.hpp"

namespace lan {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::mutex g_slot_lock;
Service g_slot;
// One lan_start at a time: overlapping starts end with one service, the later call answering
// its info.
AsyncMutex g_start;

Service current() {
  std::lock_guard l(g_slot_lock);
  return g_slot;
}

#ifdef QUILLOMER_TESTING
// A test build starts the LAN service only inside a network namespace of the test rig: the rig's
// wrapper records the root namespace, and the process must be somewhere else.
common::Status test_namespace_guard() {
  const char* root = std::getenv("QUILLOMER_LAN_ROOT_NETNS");
  if (!root || !*root) return common::fail("test build: the LAN service runs only under scripts/lan-rig.sh");
  char buf[128];
  ssize_t n = ::readlink("/proc/self/ns/net", buf, sizeof buf - 1);
  if (n <= 0) return common::fail("test build: cannot read this process's network namespace");
  if (std::string_view(buf, static_cast<size_t>(n)) == root)
    return common::fail("test build: refusing to start the LAN service in the root network namespace");
  return {};
}
#endif

}  // namespace

void ServerHandle::on_shutdown(std::function<void()> action) {
  bool run_now = false;
  {
    std::lock_guard l(lock_);
    if (requested_) run_now = true;
    else action_ = action;
  }
  if (run_now && action) action();
}

void ServerHandle::shutdown() {
  std::function<void()> action;
  {
    std::lock_guard l(lock_);
    requested_ = true;
    action = std::move(action_);
    action_ = nullptr;
  }
  if (action) action();
}

bool ServerHandle::shutdown_requested() const {
  std::lock_guard l(lock_);
  return requested_;
}

LanService::LanService(LanState initial)
    : stop(common::runtime().io().get_executor()),
      state(std::move(initial)),
      net_changed(common::runtime().io().get_executor()) {}

Seams& seams() {
  // Each part plugs itself in (install_server, install_discovery, ...); one not plugged in stays empty.
  static Seams s;
  return s;
}

common::Result<Service> lan_handle() {
  if (auto s = current()) return s;
  return common::fail(kNotStarted);
}

Task<std::vector<LanPeer>> snapshot_peers(Service service) {
  auto st = co_await service->state.lock();
  std::vector<LanPeer> out;
  out.reserve(st->peers.size());
  for (const auto& [_, p] : st->peers) out.push_back(p);
  co_return out;
}

Task<void> expire_peers(Service service) {
  // The cut-off is taken before the lock: a long wait for it does not move the cut-off.
  const std::uint64_t now = now_ms();
  const std::uint64_t cutoff = now < 30'000 ? 0 : now - 30'000;
  std::vector<LanPeer> left;
  {
    auto st = co_await service->state.lock();
    const size_t before = st->peers.size();
    std::erase_if(st->peers, [&](const auto& kv) { return kv.second.lastSeenAt < cutoff; });
    if (st->peers.size() == before) co_return;
    for (const auto& [_, p] : st->peers) left.push_back(p);
  }
  emit_peers(left);
}

void emit_peers(const std::vector<LanPeer>& peers) {
  json::array list;
  for (const auto& p : peers) list.push_back(peer_event_value(p));
  json::object payload;
  payload["peers"] = std::move(list);
  bridge::emit_event("lan://peers", std::move(payload));
}

void emit_lan_error(std::string_view message) {
  json::object payload;
  payload["message"] = message;
  bridge::emit_event("lan://error", std::move(payload));
}

json::value lan_info_value(const LanInfo& info) {
  json::object o;
  o["visible"] = info.visible;
  o["alias"] = info.alias;
  o["fingerprint"] = info.fingerprint;
  json::array ips;
  for (const auto& ip : info.ips) ips.push_back(json::string(ip));
  o["ips"] = std::move(ips);
  return o;
}

Task<LanInfo> lan_info(Service service) {
  LanInfo info;
  auto st = co_await service->state.lock();
  {
    auto net = co_await service->net.lock();
    if (*net)
      for (const auto& a : (*net)->addrs) info.ips.push_back(a.to_string());
  }
  info.visible = st->visible;
  info.alias = st->alias;
  info.fingerprint = st->fingerprint;
  co_return info;
}

std::string local_alias() {
  auto dir = common::app_data_dir();
  if (!dir) return kUnnamed;
  auto text = docs::read_whole_file(*dir / "account.json");
  if (!text) return kUnnamed;
  auto doc = common::parse_json_text(*text);
  if (!doc || !doc->is_object()) return kUnnamed;
  const auto* nick = doc->as_object().if_contains("nickname");
  if (!nick || !nick->is_string()) return kUnnamed;
  auto trimmed = common::trim_unicode_space(std::string_view(nick->as_string()));
  if (trimmed.empty()) return kUnnamed;
  return std::string(trimmed);
}

common::Result<fs::path> lan_outbox_dir() {
  Q_TRY(dir, common::app_data_dir());
  fs::path out = dir / "lan-outbox";
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return common::fail("无法创建发件目录: " + common::os_error_text(ec.value()));
  return out;
}

void clean_outbox(std::uint64_t now_unix_ms) {
  auto dir = lan_outbox_dir();
  if (!dir) return;
  const std::uint64_t cutoff = now_unix_ms < 86'400'000 ? 0 : now_unix_ms - 86'400'000;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2) && !it->is_symlink(e2)) continue;  // sub-folders stay
    auto written = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    auto sys = std::chrono::file_clock::to_sys(written);
    if (unix_ms(sys) < cutoff) fs::remove(it->path(), e2);
  }
}

Task<common::Result<LanInfo>> lan_start() {
#ifdef QUILLOMER_TESTING
  if (auto ok = test_namespace_guard(); !ok) co_return std::unexpected(ok.error());
#endif
  auto one_start = co_await g_start.lock();
  if (auto running = current()) co_return co_await lan_info(running);

  auto loaded = co_await on_blocking_pool([] { return load_lan_state(); });
  if (!loaded) co_return std::unexpected(loaded.error());
  auto [alias, transfers] = co_await on_blocking_pool([] {
    auto alias = local_alias();
    flush_history();  // the last service's final saves land before the list is read back
    auto transfers = load_transfers();
    clean_outbox(now_ms());
    // No session of the new service owns a partial file yet: what is left came from a run that ended.
    clear_lan_partials();
    return std::pair(std::move(alias), std::move(transfers));
  });

  LanState initial;
  initial.alias = alias;
  initial.fingerprint = loaded->fingerprint;
  initial.cert_pem = loaded->cert_pem;
  initial.key_pem = loaded->key_pem;
  initial.visible = loaded->visible;
  initial.transfers = transfers;
  auto service = std::make_shared<LanService>(std::move(initial));
  {
    std::lock_guard l(g_slot_lock);
    g_slot = service;
  }

  auto& io = common::runtime().io();
  const Seams parts = seams();
  if (parts.run_server) {
    auto server = [](Service s, Task<void> run) -> Task<void> {
      co_await std::move(run);
      s->server_ready = true;  // it ended: nothing more to wait for
    };
    asio::co_spawn(io, server(service, parts.run_server(service, loaded->cert_pem, loaded->key_pem)),
                   common::LogEnd{"邻座服务器"});
    // Announcing before the server listens sends peers that hear it to a closed port ("Connection
    // refused"); its set-up runs on the blocking pool, which can lag under load. A few seconds at most.
    for (int i = 0; i < 250 && !service->server_ready; ++i) co_await sleep_for(std::chrono::milliseconds(20));
  } else {
    service->server_ready = true;
  }
  // The loop races its waits with `||`, whose cancellation of the losing waits is not safe
  // against those waits starting on another worker thread at the same moment (a lost cancel left
  // the loop waiting for good: no announcement sent, none received). A strand keeps the loop and
  // every wait it starts on one thread at a time.
  if (parts.discovery_loop)
    asio::co_spawn(asio::make_strand(io), parts.discovery_loop(service), common::LogEnd{"邻座发现循环"});
  if (parts.open_interfaces) {
    auto opened = co_await parts.open_interfaces(service);
    if (!opened) emit_lan_error(opened.error());
  }
  {
    json::object payload;
    payload["visible"] = loaded->visible;
    bridge::emit_event("lan://visible", std::move(payload));
  }
  emit_history(transfers);
  if (parts.load_avatar_index) co_await parts.load_avatar_index(service);
  asio::co_spawn(io, start_up_task(service), common::LogEnd{"邻座启动任务"});
  co_await sleep_for(timings().start_answer_delay);
  co_return co_await lan_info(service);
}

Task<std::string> push_history(Service service, LanTransfer record) {
  std::string id = record.id;
  std::vector<LanTransfer> copy;
  std::uint64_t ticket = 0;
  {
    auto st = co_await service->state.lock();
    st->transfers.insert(st->transfers.begin(), std::move(record));
    if (st->transfers.size() > kHistoryLimit) st->transfers.resize(kHistoryLimit);
    copy = st->transfers;
    ticket = history_ticket();
  }
  keep_history(std::move(copy), ticket);
  co_return id;
}

Task<void> finish_history(Service service, std::string id, std::string status,
                          std::optional<std::string> error, std::optional<std::string> path) {
  std::vector<LanTransfer> copy;
  std::uint64_t ticket = 0;
  {
    auto st = co_await service->state.lock();
    for (auto& t : st->transfers) {
      if (t.id != id) continue;
      t.status = std::move(status);
      t.error = std::move(error);
      if (path) t.path = std::move(path);
      t.finishedAt = now_ms();
      break;
    }
    copy = st->transfers;
    ticket = history_ticket();
  }
  keep_history(std::move(copy), ticket);
}

Task<void> lan_stop() {
  Service service;
  {
    std::lock_guard l(g_slot_lock);
    service = std::move(g_slot);
    g_slot = nullptr;
  }
  if (service) {
    service->stop.stop();
    service->server->shutdown();
  }
  // The history as it stands is on disk once the service has stopped.
  co_await on_blocking_pool([] { flush_history(); });
}

Task<void> start_up_task(Service service) {
  const Seams parts = seams();
  if (parts.probe_known_peers) co_await parts.probe_known_peers(service);
  co_await sleep_for(timings().start_up_pause);
  if (parts.refresh_avatars) co_await parts.refresh_avatars(service, false);
}

}  // namespace lan
