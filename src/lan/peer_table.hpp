#pragma once
#include <optional>
#include <string>
#include <vector>

#include "lan/device_info.hpp"
#include "lan/service.hpp"

namespace lan {

// The own record: alias and fingerprint from the state, the product's fixed values, `announce` as
// given (none leaves it out when written).
Task<DeviceInfo> local_device_info(Service service, std::optional<bool> announce = std::nullopt);
DeviceInfo device_info_of(const LanState& state, std::optional<bool> announce);

// The table's record of a device heard at `ip` at time `now`: a blank alias reads "未命名", port 0
// reads 53317.
LanPeer peer_from_info(const DeviceInfo& info, const std::string& ip, std::uint64_t now);

// One sighting applied to the table (`state` held by the caller): nothing when it is the own or an
// empty fingerprint; otherwise the record as stored, whether it is new, and a copy of the table.
struct Sighting {
  LanPeer peer;
  bool is_new = false;
  std::vector<LanPeer> snapshot;
};
std::optional<Sighting> record_sighting(LanState& state, const DeviceInfo& info, const std::string& ip,
                                        std::uint64_t now);

// Upserts the device heard from `from` (an IPv6 sender changes nothing), remembers it in
// lan-known.json, emits "lan://peers" and, for a product peer, starts its avatar fetch.
Task<void> remember_peer(Service service, DeviceInfo info, std::string from);

// The command `lan_peers`: the table as a JSON array, or "邻座还没启动".
Task<common::Result<boost::json::value>> lan_peers();

}  // namespace lan
