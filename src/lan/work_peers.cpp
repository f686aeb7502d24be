/*
 * Collects the shared works of nearby devices and keeps them in the service. refresh_work_catalogs
 * asks the suitable peers in turn, filters what they send through read_cards and replaces the
 * cache with the new list; cached_work_catalogs returns a copy of that cache without any request.
 * The cache is also the memory between refreshes, since a peer that fails to answer keeps its
 * earlier items. peer_catalogs_json gives either list the form the page receives.
 */
#include <boost/json.hpp>
#include <map>

#include "common/text.hpp"
#include "common/json_text.hpp"
#include "lan/pack_work.hpp"
#include "lan/pinned_client.hpp"
#include "lan/work.hpp"

// The shared works of nearby colleagues: asked one peer after another, kept in the service.
namespace lan {

namespace json = boost::json;

namespace {

// A larger catalog counts as unreadable: a peer may not push any amount into memory.
constexpr std::size_t kCatalogLimit = 4u << 20;

// Accepts integers only: 3.0 and -1 fail, and so does a null pointer, which stands for a missing
// key.
bool non_negative(const json::value* v) { return v && (v->is_uint64() || (v->is_int64() && v->get_int64() >= 0)); }

// Copies just the known keys, so anything else a peer sends goes no further. One missing or wrong
// field drops the whole card; only nodeCount may be absent or null.
std::optional<json::object> read_card(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  const auto* kind = o->if_contains("kind");
  if (!kind || !kind->is_string() || !parse_work_kind(kind->get_string())) return std::nullopt;
  json::object card;
  card["kind"] = *kind;
  for (auto key : {"id", "name", "groupName"}) {
    const auto* s = o->if_contains(key);
    if (!s || !s->is_string()) return std::nullopt;
    card[key] = *s;
  }
  for (auto key : {"updatedAt", "fileCount", "byteSize"}) {
    const auto* n = o->if_contains(key);
    if (!non_negative(n)) return std::nullopt;
    card[key] = n->to_number<std::uint64_t>();
  }
  if (const auto* n = o->if_contains("nodeCount"); n && !n->is_null()) {
    if (!non_negative(n)) return std::nullopt;
    card["nodeCount"] = n->to_number<std::uint64_t>();
  }
  return card;
}

// readable separates bad JSON from valid JSON without cards. Both give an empty array, but only
// the second may replace the items known so far. A bad card is left out without costing the
// others.
json::array read_cards(const std::string& body, bool& readable) {
  json::array out;
  auto value = common::parse_json_text(body);
  readable = value.has_value();
  if (!value) return out;
  const auto* o = value->if_object();
  const json::value* items = o ? o->if_contains("items") : nullptr;
  if (!items || !items->is_array()) return out;
  for (const auto& item : items->get_array())
    if (auto card = read_card(item)) out.push_back(std::move(*card));
  return out;
}

Task<common::Result<PeerAnswer>> ask_catalog(PinnedClient client, PeerRequest* req) {
  co_return co_await client.send(std::move(*req));
}

}  // namespace

json::value peer_catalogs_json(const std::vector<PeerCatalog>& list) {
  json::array out;
  for (const auto& c : list)
    out.push_back(json::object{{"peerId", c.peer_id}, {"alias", c.alias}, {"online", c.online}, {"items", c.items}});
  return out;
}

// The cache is locked twice, briefly, and not during a request, so a slow peer doesn't hold up
// cached_work_catalogs. A peer missing from the snapshot gets no entry, and its old items go with
// the replaced list.
Task<common::Result<std::vector<PeerCatalog>>> refresh_work_catalogs() {
  auto service = lan_handle();
  if (!service) co_return common::fail(service.error());
  co_await expire_peers(*service);
  const auto peers = co_await snapshot_peers(*service);
  std::map<std::string, PeerCatalog> previous;
  {
    auto cache = co_await (*service)->work_catalogs.lock();
    for (const auto& c : *cache) previous[c.peer_id] = c;
  }
  std::vector<PeerCatalog> fresh;
  for (const auto& peer : peers) {
    if (peer.deviceModel != std::optional<std::string>("Quillomer")) continue;
    PeerCatalog before;
    if (auto it = previous.find(peer.id); it != previous.end()) before = std::move(it->second);
    // Starts from what was known, under the current alias, so a timeout, a 500 or unreadable JSON
    // changes neither online nor items.
    PeerCatalog entry{peer.id, peer.alias, before.online, before.items};
    if (auto client = pinned_client(common::lower_ascii(peer.id), work_catalog_seconds())) {
      PeerRequest req;
      req.host = peer.ip;
      req.port = peer.port ? peer.port : 53317;
      req.target = "/api/quillomer/work/v1/catalog";
      req.answer_limit = kCatalogLimit;
      PeerRequest* req_ptr = &req;
      auto answer = co_await ask_catalog(*client, req_ptr);
      // Only a readable 2xx answer brings new items. A 404 still proves the peer is there, so it
      // counts as online with no works; a 403 marks it offline but keeps its known items.
      if (answer && answer->status >= 200 && answer->status <= 299) {
        bool readable = false;
        auto items = read_cards(answer->body, readable);
        if (readable) entry = {peer.id, peer.alias, true, std::move(items)};
      } else if (answer && answer->status == 404) {
        entry = {peer.id, peer.alias, true, {}};
      } else if (answer && answer->status == 403) {
        entry.online = false;
      }
    }
    fresh.push_back(std::move(entry));
  }
  {
    auto cache = co_await (*service)->work_catalogs.lock();
    *cache = fresh;
  }
  co_return fresh;
}

Task<common::Result<std::vector<PeerCatalog>>> cached_work_catalogs() {
  auto service = lan_handle();
  if (!service) co_return common::fail(service.error());
  auto cache = co_await (*service)->work_catalogs.lock();
  co_return *cache;
}

}  // namespace lan
