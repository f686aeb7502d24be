#pragma once
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "lan/device_info.hpp"
#include "lan/service.hpp"

namespace lan {

// One pass over the remembered peers and the peer table: pinned register, else unpinned info and
// a register pinned to the fingerprint it states. Returns at once while another pass runs.
Task<void> probe_known_peers(Service service);
Task<void> probe_task(Service service);

// POST register to a peer, pinned to `fingerprint` (lower-cased); the body never carries
// `announce`. Answers the peer's record or an error text ("register 403 Forbidden", ...).
Task<common::Result<DeviceInfo>> post_register(DeviceInfo record, std::string ip, std::uint16_t port,
                                               std::string fingerprint);
// GET info from a peer, any certificate accepted, within 3 s.
Task<common::Result<DeviceInfo>> fetch_peer_info(std::string ip, std::uint16_t port);
Task<void> register_task(DeviceInfo record, std::string ip, std::uint16_t port, std::string fingerprint);

// The multicast discovery of one running service: receives datagrams, answers announcements,
// and ticks every 2 s (expiry, announcement, a probe every fourth tick). Ends on the stop signal.
Task<void> discovery_loop(Service service);

// Discovery's timing, shortened by tests.
struct DiscoveryTimings {
  std::chrono::milliseconds tick{2000};
  std::chrono::milliseconds receive_limit{2000};
};
DiscoveryTimings& discovery_timings();

// Plugs the network side, the discovery loop and probing into the service.
void install_discovery();

// The commands lan_set_visible and lan_refresh.
Task<common::Status> lan_set_visible(bool visible);
Task<common::Result<LanInfo>> lan_refresh();

}  // namespace lan
