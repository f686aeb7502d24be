/*
 * Keeps the table of LAN peers current through multicast datagrams and direct HTTPS requests.
 * discovery_loop waits for a stop, a change of network, a datagram or a tick; datagrams go through
 * read_datagram to on_datagram, and ticks expire peers, announce and at times start a probe. The
 * probe contacts remembered peers directly, which can also find devices that multicast does not
 * reach. Both paths store what they learn with remember_peer. State and network data are copied
 * out under short locks, so peer requests do not run with a lock held. install_discovery hands
 * these functions to the service through its seams.
 */
#include "lan/discovery.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "bridge/events.hpp"
#include "common/guard.hpp"
#include "common/json_text.hpp"
#include "lan/identity.hpp"
#include "lan/interfaces.hpp"
#include "lan/peer_table.hpp"
#include "lan/peers_known.hpp"
#include "lan/pinned_client.hpp"

namespace lan {
namespace ip = boost::asio::ip;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

DiscoveryTimings g_timings;

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_dotted_ipv4(const std::string& text) {
  if (text.size() > 15) return false;
  boost::system::error_code ec;
  (void)ip::make_address_v4(text, ec);
  return !ec;
}

common::Result<DeviceInfo> read_answer(const PeerAnswer& a, std::string_view what) {
  if (a.status < 200 || a.status > 299) return common::fail(fmt::format("{} {} {}", what, a.status, a.reason));
  auto read = read_device_info(a.body);
  if (!read) return common::fail(read.error.text());
  return *read.info;
}

std::shared_ptr<NetState> copy_net(const std::shared_ptr<NetState>& n) { return n; }

}  // namespace

DiscoveryTimings& discovery_timings() { return g_timings; }


Task<common::Result<DeviceInfo>> post_register(DeviceInfo record, std::string ip, std::uint16_t port,
                                               std::string fingerprint) {
  auto client = pinned_client(ascii_lower(fingerprint), 5);
  if (!client) co_return std::unexpected(client.error());
  record.announce.reset();
  PeerRequest r;
  r.method = "POST";
  r.host = ip;
  r.port = port;
  r.target = "/api/localsend/v2/register";
  r.content_type = "application/json";
  r.body = device_info_json(record);
  auto answer = co_await client->send(std::move(r));
  if (!answer) co_return std::unexpected(answer.error());
  co_return read_answer(*answer, "register");
}

Task<common::Result<DeviceInfo>> fetch_peer_info(std::string ip, std::uint16_t port) {
  // Nothing is pinned here, so the fingerprint in the answer is just what the peer states;
  // probe_known_peers pins its next register to it.
  auto client = pinned_client(std::nullopt, 3);
  if (!client) co_return std::unexpected(client.error());
  PeerRequest r;
  r.host = ip;
  r.port = port;
  r.target = "/api/localsend/v2/info";
  auto answer = co_await client->send(std::move(r));
  if (!answer) co_return std::unexpected(answer.error());
  co_return read_answer(*answer, "info");
}

Task<void> register_task(DeviceInfo record, std::string ip, std::uint16_t port, std::string fingerprint) {
  (void)co_await post_register(std::move(record), std::move(ip), port, std::move(fingerprint));
}

Task<void> probe_known_peers(Service service) {
  // The exchange claims the pass in one step, so of two callers just one goes on. Clear is
  // declared after it: a refused caller must not release the flag, while each later exit, an
  // exception included, does.
  if (service->probe_busy.exchange(true)) co_return;
  struct Clear {
    Service s;
    ~Clear() { s->probe_busy = false; }
  } clear{service};
  {
    auto st = co_await service->state.lock();
    // A hidden device stops here, since a register would state its record to the peers.
    if (!st->visible) co_return;
  }
  const DeviceInfo own = co_await local_device_info(service, std::nullopt);
  std::vector<std::string> own_addrs;
  {
    auto n = co_await service->net.lock();
    if (*n)
      for (const auto& a : (*n)->addrs) own_addrs.push_back(a.to_string());
  }
  auto candidates = co_await on_blocking_pool([] { return load_known_peers(); });
  {
    auto st = co_await service->state.lock();
    for (const auto& [_, p] : st->peers)
      candidates = update_known_peers(std::move(candidates), KnownPeer{p.id, p.alias, p.ip, p.port, p.lastSeenAt});
  }
  for (const auto& c : candidates) {
    // Skips this device itself, by fingerprint and by address, so a saved entry that points at an
    // own address is not contacted either.
    if (c.fingerprint == own.fingerprint) continue;
    if (std::find(own_addrs.begin(), own_addrs.end(), c.ip) != own_addrs.end()) continue;
    const std::uint16_t port = c.port == 0 ? kLanPort : c.port;
    auto registered = co_await post_register(own, c.ip, port, c.fingerprint);
    if (registered) {
      if (is_dotted_ipv4(c.ip)) co_await remember_peer(service, *registered, c.ip);
      continue;
    }
    // Reached when the pinned register failed, for instance because the peer now has another
    // certificate. Its stated fingerprint then pins a second register, and the peer is remembered
    // whatever that one returns; a peer that gives no info is passed over.
    auto info = co_await fetch_peer_info(c.ip, port);
    if (!info) continue;
    (void)co_await post_register(own, c.ip, port, info->fingerprint);
    if (is_dotted_ipv4(c.ip)) co_await remember_peer(service, *info, c.ip);
  }
}

Task<void> probe_task(Service service) { co_await probe_known_peers(std::move(service)); }

namespace {

struct Datagram {
  DeviceInfo info;
  ip::udp::endpoint from;
};

// Waits until the current socket has a datagram to read (at most the receive limit). Only
// readiness is awaited, so a wait that loses the race to another event takes no datagram with it:
// the datagram stays queued for the next pass.
Task<std::shared_ptr<ip::udp::socket>> wait_readable(Service service) {
  std::shared_ptr<ip::udp::socket> socket;
  {
    auto n = co_await service->net.lock();
    if (*n) socket = (*n)->socket;
  }
  // Without a socket the wait lasts until the network changes; returning at once would make
  // discovery_loop spin.
  if (!socket) {
    co_await service->net_changed.wait();
    co_return nullptr;
  }
  asio::steady_timer limit(co_await asio::this_coro::executor, g_timings.receive_limit);
  boost::system::error_code ec, timer_ec;
  auto which = co_await (socket->async_wait(ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec)) ||
                         limit.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
  // Index 0 is the socket. A timeout or wait error answers null, and the next pass picks up
  // whatever socket is current.
  if (which.index() != 0 || ec) co_return nullptr;
  co_return socket;
}

// Takes one datagram from a readable socket and reads it as a DeviceInfo; nothing for garbage.
std::optional<Datagram> read_datagram(ip::udp::socket& socket) {
  std::array<char, 4096> buffer{};
  ip::udp::endpoint from;
  boost::system::error_code ec;
  // Readiness is a hint, so the read must not block: with nothing queued it returns an error at
  // once instead of stalling the thread.
  socket.non_blocking(true, ec);
  const std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
  if (ec) return std::nullopt;  // nothing after all, or a datagram longer than the buffer
  auto doc = common::parse_json_text(std::string_view(buffer.data(), n));
  if (!doc) return std::nullopt;
  auto read = device_info_from_value(*doc);
  if (!read) return std::nullopt;
  return Datagram{std::move(*read.info), from};
}

Task<void> on_datagram(Service service, Datagram d) {
  std::string own;
  {
    auto st = co_await service->state.lock();
    own = st->fingerprint;
  }
  if (d.info.fingerprint == own) co_return;
  const std::string sender = d.from.address().to_string();
  co_await remember_peer(service, d.info, sender);
  // Absent and false both end here. The answer below is built with false, so two devices do not
  // answer each other without end.
  if (d.info.announce != true) co_return;
  std::shared_ptr<ip::udp::socket> socket;
  {
    auto n = co_await service->net.lock();
    if (*n) socket = (*n)->socket;
  }
  if (!socket) co_return;
  const DeviceInfo reply = co_await local_device_info(service, false);
  const std::uint16_t port = d.info.port == 0 ? kLanPort : d.info.port;
  const std::string text = device_info_json(reply);
  boost::system::error_code ec;
  // Goes to the port the record states, not the port the datagram came from. A failed send is
  // ignored; the register that follows states the same identity by another way.
  co_await socket->async_send_to(asio::buffer(text), ip::udp::endpoint(d.from.address(), port),
                                 asio::redirect_error(asio::use_awaitable, ec));
  // Spawned, so a slow peer does not hold up the receiving loop.
  asio::co_spawn(co_await asio::this_coro::executor, register_task(reply, sender, port, d.info.fingerprint),
                 common::LogEnd{"邻座登记"});
}

Task<void> on_tick(Service service, std::uint8_t& ticks) {
  co_await expire_peers(service);
  co_await announce_once(service);
  ++ticks;
  // With a 2000 ms tick the first probe starts at the fourth tick, about 6 s after the loop
  // begins, then every 8 s. The counter wraps from 255 to 0, which keeps the rhythm because 256
  // divides by 4.
  if (ticks % 4 == 0) asio::co_spawn(co_await asio::this_coro::executor, probe_task(service), common::LogEnd{"邻座探测"});
}

}  // namespace

Task<void> discovery_loop(Service service) {
  auto ex = co_await asio::this_coro::executor;
  // The first tick at once; missed ticks come back to back after a stall.
  auto next_tick = std::chrono::steady_clock::now();
  asio::steady_timer tick_timer(ex);
  std::uint8_t ticks = 0;
  // Each pass races the four sources afresh and takes the first that is ready; an expired tick
  // timer is ready at once.
  while (!service->stop.stopped()) {
    tick_timer.expires_at(next_tick);
    boost::system::error_code tick_ec;
    // The variant index follows the operand order, so the cases below must change with it. The
    // losing waits are cancelled, which is why each pass starts them anew.
    auto which = co_await (service->stop.wait() || service->net_changed.wait() || wait_readable(service) ||
                           tick_timer.async_wait(asio::redirect_error(asio::use_awaitable, tick_ec)));
    switch (which.index()) {
      case 0:
        break;  // the loop condition reads the value
      case 1:
        break;  // the next receive attempt reads the new socket
      case 2:
        if (auto& socket = std::get<2>(which))
          if (auto d = read_datagram(*socket)) co_await on_datagram(service, std::move(*d));
        break;
      case 3:
        // Counts from the due time, not from now, so 300 ms of work in a tick does not shift the
        // ones after it.
        next_tick += g_timings.tick;
        co_await on_tick(service, ticks);
        break;
    }
  }
}

Task<common::Status> lan_set_visible(bool visible) {
  auto service = lan_handle();
  if (!service) co_return std::unexpected(service.error());
  auto svc = *service;
  {
    // One change of visibility at a time, without holding the state across the file's I/O.
    static AsyncMutex one_at_a_time;
    // Held until the new values are in memory, so two overlapping calls cannot save one value and
    // keep the other.
    auto turn = co_await one_at_a_time.lock();
    // Memory changes only once the document is saved: a failed load or save leaves memory, file
    // and the page as they were.
    auto saved = co_await on_blocking_pool([visible]() -> common::Result<std::string> {
      auto file = load_lan_state();
      if (!file) return std::unexpected(file.error());
      file->visible = visible;
      if (auto ok = save_lan_state(*file); !ok) return std::unexpected(ok.error());
      return local_alias();
    });
    if (!saved) co_return std::unexpected(saved.error());
    auto st = co_await svc->state.lock();
    st->visible = visible;
    st->alias = *saved;
  }
  bridge::emit_event("lan://visible", boost::json::object{{"visible", visible}});
  if (visible) {
    std::shared_ptr<NetState> net;
    {
      auto n = co_await svc->net.lock();
      net = *n;
    }
    if (net) co_await send_announce(net, co_await local_device_info(svc, true));
  } else {
    std::shared_ptr<void> responder;
    {
      // A std::mutex must not be held across a co_await, and the responder is moved out so that
      // its destructor runs after the lock is released.
      std::lock_guard l(svc->mdns_lock);
      responder = std::move(svc->mdns);
      svc->mdns = nullptr;
    }
    responder.reset();
  }
  co_return common::Status{};
}

Task<common::Result<LanInfo>> lan_refresh() {
  auto service = lan_handle();
  if (!service) co_return std::unexpected(service.error());
  auto svc = *service;
  {
    auto alias = co_await on_blocking_pool([] { return local_alias(); });
    auto st = co_await svc->state.lock();
    st->alias = alias;
  }
  if (auto opened = co_await open_lan_interfaces(svc); !opened) emit_lan_error(opened.error());
  // The order matters: expiry and the snapshot come after the probe so that the emitted list
  // reflects its answers. If another pass is running, this call returns at once without waiting
  // for it.
  co_await probe_known_peers(svc);
  co_await expire_peers(svc);
  emit_peers(co_await snapshot_peers(svc));
  if (auto refresh = seams().refresh_avatars) co_await refresh(svc, true);
  co_return co_await lan_info(svc);
}

void install_discovery() {
  auto& s = seams();
  s.discovery_loop = [](Service svc) { return discovery_loop(std::move(svc)); };
  s.open_interfaces = [](Service svc) -> Task<common::Status> {
    // The seam answers with a bare status, so the value of a successful opening is dropped and
    // just an error is passed on.
    auto opened = co_await open_lan_interfaces(std::move(svc));
    if (!opened) co_return std::unexpected(opened.error());
    co_return common::Status{};
  };
  s.probe_known_peers = [](Service svc) { return probe_known_peers(std::move(svc)); };
}

}  // namespace lan
