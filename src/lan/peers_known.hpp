#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lan {

// One remembered peer of lan-known.json.
struct KnownPeer {
  std::string fingerprint;
  std::string alias;
  std::string ip;
  std::uint16_t port = 0;
  std::uint64_t lastSeenAt = 0;

  bool operator==(const KnownPeer&) const = default;
};

inline constexpr std::size_t kKnownPeersMax = 32;
inline constexpr std::uint64_t kKnownPeerFreshMs = 60'000;

// The list of lan-known.json in file order; empty when the file is missing or unreadable in any way.
std::vector<KnownPeer> load_known_peers();
// The document's text read into the list; nothing when it is not a whole, valid document.
std::optional<std::vector<KnownPeer>> parse_known_peers(std::string_view text);
// The peer first and once, the list cut to 32; a peer without fingerprint or address changes nothing.
std::vector<KnownPeer> update_known_peers(std::vector<KnownPeer> list, const KnownPeer& peer);
// Writes the first 32 entries ("写入邻座已知同事失败: {}"), whole (temporary file and rename).
common::Status save_known_peers(const std::vector<KnownPeer>& list);
std::string known_peers_text(const std::vector<KnownPeer>& list);
// Records the peer when its remembered entry is missing, changed or 60,000 ms old; the read, update
// and write run under one process-wide lock, so concurrent sightings never lose each other's
// writes. Failures are dropped.
void remember_known_peer(const KnownPeer& peer);

}  // namespace lan
