/*
 * Writes peer records as JSON in two shapes: text put together by hand, and a value for events.
 * Boost.JSON objects keep the order in which members were inserted, so in both shapes the order of
 * the statements is the order of the keys.
 */
#include "lan/peer.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "common/json_text.hpp"

namespace lan {

std::string peer_json_text(const LanPeer& p) {
  std::string out = "{\"id\":";
  common::append_json_string(out, p.id);
  out += ",\"alias\":";
  common::append_json_string(out, p.alias);
  if (p.deviceModel) {
    out += ",\"deviceModel\":";
    common::append_json_string(out, *p.deviceModel);
  }
  if (p.deviceType) {
    out += ",\"deviceType\":";
    common::append_json_string(out, *p.deviceType);
  }
  out += ",\"ip\":";
  common::append_json_string(out, p.ip);
  out += fmt::format(",\"port\":{},\"protocol\":", p.port);
  common::append_json_string(out, p.protocol);
  // fmt reads the doubled brace as one literal brace, so a time of 5 ends the text with
  // "lastSeenAt":5}.
  out += fmt::format(",\"lastSeenAt\":{}}}", p.lastSeenAt);
  return out;
}

// An empty list gives "[]".
std::string peers_json_text(const std::vector<LanPeer>& peers) {
  std::string out = "[";
  for (size_t i = 0; i < peers.size(); ++i) {
    if (i) out += ',';
    out += peer_json_text(peers[i]);
  }
  out += ']';
  return out;
}

boost::json::value peer_event_value(const LanPeer& p) {
  boost::json::object o;
  // Keep these assignments alphabetical; a new member goes at its sorted place.
  o["alias"] = p.alias;
  if (p.deviceModel) o["deviceModel"] = *p.deviceModel;
  if (p.deviceType) o["deviceType"] = *p.deviceType;
  o["id"] = p.id;
  o["ip"] = p.ip;
  o["lastSeenAt"] = p.lastSeenAt;
  o["port"] = p.port;
  o["protocol"] = p.protocol;
  return o;
}

}  // namespace lan
