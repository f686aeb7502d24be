/*
 * Keeps remembered devices in a JSON file, the last saved one first. remember_known_peer runs the
 * whole cycle under one mutex: load and parse the list, move the device to the front, write it
 * back. A file that can't be read or parsed counts as an empty list, so the next save replaces it.
 */
#include "lan/peers_known.hpp"

#include <boost/json.hpp>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>

#include "common/data_dir.hpp"
#include "common/json_text.hpp"
#include "common/os_error.hpp"
#include "lan/safe_write.hpp"

namespace lan {
namespace json = boost::json;

namespace {

constexpr const char* kFileName = "lan-known.json";

// One object for the whole process, so every save draws its ticket from the same place.
OrderedDocument& known_document() {
  static OrderedDocument doc("写入邻座已知同事失败: ");
  return doc;
}

// Held from load to save. Otherwise two sightings could start from the same list and the later
// write would lose the other's device.
std::mutex& remember_lock() {
  static std::mutex m;
  return m;
}

// Boost.JSON may hold a whole number as signed or unsigned, so both kinds are accepted. With max
// 65535, 53317 passes, while -1, 70000 and 80.0 give nothing.
std::optional<std::uint64_t> unsigned_of(const json::value& v, std::uint64_t max) {
  if (v.is_uint64()) return v.get_uint64() <= max ? std::optional(v.get_uint64()) : std::nullopt;
  if (v.is_int64() && v.get_int64() >= 0 && static_cast<std::uint64_t>(v.get_int64()) <= max)
    return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// A record either as an object (unknown keys ignored) or as an array of its values in field order;
// `required` leading fields must be there, the rest may be left out.
std::optional<std::vector<const json::value*>> record_fields(const json::value& v,
                                                             std::initializer_list<std::string_view> names,
                                                             std::size_t required) {
  // A null pointer means the field is absent. A JSON null still has a pointer, so it passes the
  // required check and is left to the caller's type tests.
  std::vector<const json::value*> out(names.size(), nullptr);
  if (const auto* o = v.if_object()) {
    std::size_t i = 0;
    for (auto name : names) out[i++] = o->if_contains(name);
  } else if (const auto* a = v.if_array()) {
    // For the five peer fields, an array of four leaves lastSeenAt absent, three fails the
    // required check and six is refused here.
    if (a->size() > names.size()) return std::nullopt;
    for (std::size_t i = 0; i < a->size(); ++i) out[i] = &(*a)[i];
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < required; ++i)
    if (!out[i]) return std::nullopt;
  return out;
}

std::optional<KnownPeer> read_peer(const json::value& v) {
  auto f = record_fields(v, {"fingerprint", "alias", "ip", "port", "lastSeenAt"}, 4);
  if (!f) return std::nullopt;
  const auto& fields = *f;
  if (!fields[0]->is_string() || !fields[1]->is_string() || !fields[2]->is_string()) return std::nullopt;
  auto port = unsigned_of(*fields[3], 65535);
  if (!port) return std::nullopt;
  KnownPeer p{std::string(fields[0]->get_string()), std::string(fields[1]->get_string()),
              std::string(fields[2]->get_string()), static_cast<std::uint16_t>(*port), 0};
  // Left out, the time stays 0; present but not an unsigned number, it rejects the record.
  if (fields[4]) {
    auto seen = unsigned_of(*fields[4], std::numeric_limits<std::uint64_t>::max());
    if (!seen) return std::nullopt;
    p.lastSeenAt = *seen;
  }
  return p;
}

}  // namespace

std::optional<std::vector<KnownPeer>> parse_known_peers(std::string_view text) {
  auto doc = common::parse_json_text(text, {.reject_duplicate_keys = true});
  if (!doc) return std::nullopt;
  auto f = record_fields(*doc, {"version", "items"}, 2);
  // The version only has to be an unsigned 32-bit number; its value selects nothing.
  if (!f || !unsigned_of(*(*f)[0], std::numeric_limits<std::uint32_t>::max()) || !(*f)[1]->is_array())
    return std::nullopt;
  std::vector<KnownPeer> out;
  // One bad record rejects the whole list, not just itself.
  for (const auto& item : (*f)[1]->get_array()) {
    auto p = read_peer(item);
    if (!p) return std::nullopt;
    out.push_back(std::move(*p));
  }
  return out;
}

std::vector<KnownPeer> load_known_peers() {
  auto dir = common::app_data_dir();
  if (!dir) return {};
  auto text = common::read_file_with_os_error(*dir / kFileName);
  if (!text) return {};
  return parse_known_peers(*text).value_or(std::vector<KnownPeer>{});
}

std::vector<KnownPeer> update_known_peers(std::vector<KnownPeer> list, const KnownPeer& peer) {
  if (peer.fingerprint.empty() || peer.ip.empty()) return list;
  // Erasing first keeps one entry per fingerprint: B seen again in [A, B, C] gives [B, A, C]. The
  // cut below then drops entries from the end, those saved longest ago.
  std::erase_if(list, [&](const KnownPeer& p) { return p.fingerprint == peer.fingerprint; });
  list.insert(list.begin(), peer);
  if (list.size() > kKnownPeersMax) list.resize(kKnownPeersMax);
  return list;
}

std::string known_peers_text(const std::vector<KnownPeer>& list) {
  json::array items;
  // Capped here as well, because save_known_peers takes a list of any length.
  for (std::size_t i = 0; i < list.size() && i < kKnownPeersMax; ++i) {
    const auto& p = list[i];
    json::object o;
    o["fingerprint"] = p.fingerprint;
    o["alias"] = p.alias;
    o["ip"] = p.ip;
    o["port"] = p.port;
    o["lastSeenAt"] = p.lastSeenAt;
    items.push_back(std::move(o));
  }
  json::object doc;
  doc["version"] = 1;
  doc["items"] = std::move(items);
  return common::to_document_text_in_order(doc);
}

common::Status save_known_peers(const std::vector<KnownPeer>& list) {
  Q_TRY(dir, common::app_data_dir());
  auto& doc = known_document();
  return doc.write(dir / kFileName, known_peers_text(list), doc.ticket());
}

// Reads and writes files while holding a mutex, so it belongs on the blocking pool, where
// remember_peer runs it. A failed save is not reported to the caller.
void remember_known_peer(const KnownPeer& peer) {
  if (peer.fingerprint.empty() || peer.ip.empty()) return;
  std::lock_guard guard(remember_lock());
  auto list = load_known_peers();
  auto it = std::ranges::find(list, peer.fingerprint, &KnownPeer::fingerprint);
  // A changed address, port or alias skips the freshness test and is saved at once.
  if (it != list.end() && it->ip == peer.ip && it->port == peer.port && it->alias == peer.alias) {
    // Capped at the largest value, because a sum that wrapped to a small number would make every
    // sighting look stale and write the file again.
    std::uint64_t fresh_until = it->lastSeenAt > std::numeric_limits<std::uint64_t>::max() - kKnownPeerFreshMs
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : it->lastSeenAt + kKnownPeerFreshMs;
    if (peer.lastSeenAt < fresh_until) return;
  }
  (void)save_known_peers(update_known_peers(std::move(list), peer));
}

}  // namespace lan
