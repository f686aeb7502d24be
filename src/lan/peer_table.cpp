/*
 * Builds device records and applies sightings to the peer table. remember_peer has record_sighting
 * update the table and copy it under the state lock, then saves the device, emits the copy and may
 * start an avatar fetch with the lock released. device_info_of and record_sighting lock nothing
 * themselves, so their callers must hold the state.
 */
#include "lan/peer_table.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>

#include "common/guard.hpp"
#include "common/text.hpp"
#include "lan/clock.hpp"
#include "lan/peers_known.hpp"

namespace lan {

DeviceInfo device_info_of(const LanState& state, std::optional<bool> announce) {
  DeviceInfo d;
  d.alias = state.alias;
  d.version = "2.0";
  d.deviceModel = "Quillomer";
  d.deviceType = "desktop";
  d.fingerprint = state.fingerprint;
  d.port = 53317;
  d.protocol = "https";
  d.download = false;
  d.announce = announce;
  return d;
}

Task<DeviceInfo> local_device_info(Service service, std::optional<bool> announce) {
  auto st = co_await service->state.lock();
  co_return device_info_of(*st, announce);
}

LanPeer peer_from_info(const DeviceInfo& info, const std::string& ip, std::uint64_t now) {
  LanPeer p;
  p.id = info.fingerprint;
  // Trimming only decides whether the alias is blank; a usable one is stored with its outer
  // spaces.
  p.alias = common::trim_unicode_space(info.alias).empty() ? std::string(kUnnamed) : info.alias;
  p.deviceModel = info.deviceModel;
  p.deviceType = info.deviceType;
  p.ip = ip;
  p.port = info.port == 0 ? kLanPort : info.port;
  p.protocol = "https";
  p.lastSeenAt = now;
  return p;
}

std::optional<Sighting> record_sighting(LanState& state, const DeviceInfo& info, const std::string& ip,
                                        std::uint64_t now) {
  if (info.fingerprint.empty() || info.fingerprint == state.fingerprint) return std::nullopt;
  Sighting s;
  // Must be asked before the assignment below, after which the fingerprint is always in the table.
  s.is_new = !state.peers.contains(info.fingerprint);
  s.peer = peer_from_info(info, ip, now);
  const LanPeer& p = s.peer;
  state.peers[p.id] = p;
  s.snapshot.reserve(state.peers.size());
  for (const auto& [_, peer] : state.peers) s.snapshot.push_back(peer);
  return s;
}

Task<void> remember_peer(Service service, DeviceInfo info, std::string from) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(from, ec);
  if (ec || address.is_v6()) co_return;
  std::optional<Sighting> seen;
  {
    auto st = co_await service->state.lock();
    seen = record_sighting(*st, info, address.to_v4().to_string(), now_ms());
  }
  if (!seen) co_return;
  // Lives in the coroutine frame until the pool work has been awaited, so the pointer to it stays
  // valid.
  KnownPeer known{seen->peer.id, seen->peer.alias, seen->peer.ip, seen->peer.port, seen->peer.lastSeenAt};
  // A pointer capture: GCC 12 destroys a coroutine argument's non-trivial lambda captures twice.
  co_await on_blocking_pool([p = &known] { remember_known_peer(*p); });
  emit_peers(seen->snapshot);
  if (seen->peer.deviceModel == "Quillomer") {
    // The fetch runs as its own coroutine, so remember_peer finishes without waiting for it.
    if (auto avatar = seams().avatar_task)
      asio::co_spawn(co_await asio::this_coro::executor, avatar(service, seen->peer, seen->is_new),
                     common::LogEnd{"邻座头像"});
  }
}

Task<common::Result<boost::json::value>> lan_peers() {
  auto service = lan_handle();
  if (!service) co_return std::unexpected(service.error());
  auto peers = co_await snapshot_peers(*service);
  // The compact writer fixes the members' order; the answer goes out as that text's value.
  boost::system::error_code ec;
  auto value = boost::json::parse(peers_json_text(peers), ec);
  if (ec) co_return std::unexpected(ec.message());
  co_return value;
}

}  // namespace lan
