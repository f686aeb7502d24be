#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lan {

// One device seen recently on the LAN: an entry of the peer table, keyed by its fingerprint.
struct LanPeer {
  std::string id;  // the device's certificate fingerprint as it reported it
  std::string alias;
  std::optional<std::string> deviceModel;
  std::optional<std::string> deviceType;
  std::string ip;  // dotted IPv4
  std::uint16_t port = 53317;
  std::string protocol = "https";
  std::uint64_t lastSeenAt = 0;

  bool operator==(const LanPeer&) const = default;
};

// The compact JSON form (command answers, the offer event): keys in the order id, alias,
// deviceModel, deviceType, ip, port, protocol, lastSeenAt; absent optionals left out.
std::string peer_json_text(const LanPeer& peer);
std::string peers_json_text(const std::vector<LanPeer>& peers);
// The same members as a JSON value whose object lists its keys in ascending byte order (the form
// of the "lan://peers" event).
boost::json::value peer_event_value(const LanPeer& peer);

}  // namespace lan
