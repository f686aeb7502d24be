// Peer avatars: the own picture served to peers, the pictures of product peers fetched and kept in
// lan-avatars, and the map of them.
#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>

#include <exception>
#include <fstream>
#include <system_error>

#include "bridge/events.hpp"
#include "common/data_dir.hpp"
#include "common/guard.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "docs/fs_util.hpp"
#include "lan/clock.hpp"
#include "lan/pinned_client.hpp"
#include "lan/transfer.hpp"

namespace lan {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Ten minutes, the least time between a recorded attempt and the next unforced fetch for the same
// peer.
constexpr std::uint64_t kRecheckMs = 600'000;
constexpr std::size_t kAvatarLimit = 400'000;

// The casts matter where char is signed: a raw 0xFF byte would compare as -1.
bool is_jpeg(std::string_view bytes) {
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF;
}

http::Response avatar_answer(std::optional<std::string> bytes) {
  if (!bytes || !is_jpeg(*bytes)) return http::Response::empty(404);
  return http::Response{200, {{"Content-Type", "image/jpeg"}}, std::move(*bytes)};
}

Task<void> avatar_serve(Service service, http::ExchangePtr exchange) {
  bool visible;
  {
    // The state lock is held just long enough to copy the flag, not during the file read.
    auto st = co_await service->state.lock();
    visible = st->visible;
  }
  if (!visible) {
    exchange->respond(http::Response::empty(403));
    co_return;
  }
  std::optional<std::string> bytes = co_await on_blocking_pool([]() -> std::optional<std::string> {
    auto dir = common::app_data_dir();
    if (!dir) return std::nullopt;
    auto text = docs::read_whole_file(*dir / "avatar.jpg");
    if (!text) return std::nullopt;
    return std::move(*text);
  });
  exchange->respond(avatar_answer(std::move(bytes)));
}

// Called after a 403 or 404 and after a successful save. Other failures leave no mark, so the next
// unforced fetch need not wait. `id` is a reference, so the caller must keep it alive while
// awaiting.
Task<void> mark_avatar_tried(Service service, const std::string& id) {
  auto tried = co_await service->avatar_tried_at.lock();
  (*tried)[id] = now_ms();
}

// Saves one download: a temporary file of its own, renamed over the avatar, so that two fetches
// for one peer never interleave their bytes. The saved path, or nothing.
std::optional<std::string> save_avatar(const std::string& id, const std::string& bytes) {
  auto data = common::app_data_dir();
  if (!data) return std::nullopt;
  fs::path dir = *data / "lan-avatars";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  fs::path target = dir / (id + ".jpg");
  // Lies in the same folder as the target so that the rename stays within one file system. Its
  // "tmp" ending makes load_avatar_index pass over leftovers.
  fs::path temp = dir / ("." + id + "." + new_uuid_v4() + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check below catches a failed open, write or flush alike.
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      return std::nullopt;
    }
  }
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    return std::nullopt;
  }
  return target.string();
}

}  // namespace

// Returns at once. The completion handler keeps its own hold on the exchange so that it can still
// answer when the coroutine throws.
void handle_avatar(Service service, http::ExchangePtr exchange) {
  asio::co_spawn(common::runtime().io(), avatar_serve(std::move(service), exchange), [exchange](std::exception_ptr e) {
    if (e) {
      common::log_exception("邻座头像请求", e);
      exchange->respond(http::Response::empty(404));
    }
  });
}

// Sends the whole map, not a change. Both callers in this file hold the avatars lock meanwhile, so
// the map cannot change while it is read.
void emit_avatars(const std::map<std::string, std::string>& avatars) {
  json::object items;
  for (const auto& [k, v] : avatars) items[k] = v;
  bridge::emit_event("lan://avatars", json::object{{"items", std::move(items)}});
}

Task<void> fetch_peer_avatar(Service service, LanPeer peer, bool force) {
  if (peer.deviceModel != std::optional<std::string>("Quillomer")) co_return;
  if (!force) {
    std::uint64_t last = 0;
    {
      auto tried = co_await service->avatar_tried_at.lock();
      if (auto it = tried->find(peer.id); it != tried->end()) last = it->second;
    }
    const std::uint64_t now = now_ms();
    if (now == 0) co_return;
    // The subtraction is unsigned, so a clock set back would wrap to a huge value; it counts as 0
    // instead. With last = 1,000,000 and now = 1,500,000, 500,000 ms have passed and the fetch is
    // skipped. A peer without a record has last = 0 and passes.
    const std::uint64_t elapsed = last > now ? 0 : now - last;
    if (elapsed < kRecheckMs) co_return;
  }
  auto client = pinned_client(common::lower_ascii(peer.id), 5);
  if (!client) co_return;
  PeerRequest req;
  req.host = peer.ip;
  req.port = peer.port;
  req.target = "/api/quillomer/v1/avatar";
  req.answer_limit = kAvatarLimit;
  auto answer = co_await client->send(std::move(req));
  if (!answer) co_return;
  if (answer->status == 403 || answer->status == 404) {
    co_await mark_avatar_tried(service, peer.id);
    co_return;
  }
  if (answer->status < 200 || answer->status > 299) co_return;
  if (answer->body.size() > kAvatarLimit || !is_jpeg(answer->body)) co_return;
  // on_blocking_pool accepts only trivially destructible callables, hence the raw pointers. `peer`
  // and `answer` live in this coroutine's frame until the await ends.
  const std::string* id = &peer.id;
  const std::string* body = &answer->body;
  std::optional<std::string> saved = co_await on_blocking_pool([id, body] { return save_avatar(*id, *body); });
  if (!saved) co_return;
  co_await mark_avatar_tried(service, peer.id);
  auto avatars = co_await service->avatars.lock();
  (*avatars)[peer.id] = *saved;
  emit_avatars(*avatars);
}

// Peers are fetched one after another, so a slow one delays those behind it.
Task<void> refresh_avatars(Service service, bool force) {
  auto peers = co_await snapshot_peers(service);
  for (const auto& p : peers) co_await fetch_peer_avatar(service, p, force);
}

// The service is looked up afresh before each attempt, as it may have stopped during the pause.
// The second attempt is forced, because a 403 or 404 on the first has just recorded a time that
// would block it for ten minutes.
Task<void> avatar_task(Service, LanPeer peer, bool is_new) {
  auto first = lan_handle();
  if (!first) co_return;
  co_await fetch_peer_avatar(*first, peer, false);
  if (!is_new) co_return;
  co_await sleep_for(timings().avatar_second_try);
  auto again = lan_handle();
  if (!again) co_return;
  {
    auto avatars = co_await (*again)->avatars.lock();
    if (avatars->contains(peer.id)) co_return;
  }
  co_await fetch_peer_avatar(*again, peer, true);
}

Task<void> load_avatar_index(Service service) {
  std::map<std::string, std::string> found = co_await on_blocking_pool([] {
    std::map<std::string, std::string> out;
    auto data = common::app_data_dir();
    if (!data) return out;
    std::error_code ec;
    fs::directory_iterator it(*data / "lan-avatars", ec), end;
    // A missing folder sets `ec` and gives an empty map; an error midway ends the scan but keeps
    // what was found.
    for (; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      auto dot = name.rfind('.');
      // "ab.jpg" yields the key "ab", while ".jpg" is skipped because its only dot comes first.
      if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "jpg") continue;
      std::string stem = name.substr(0, dot);
      // The key goes into a JSON event, which needs valid UTF-8.
      if (stem.empty() || !common::is_valid_utf8(stem)) continue;
      out[stem] = it->path().string();
    }
    return out;
  });
  auto avatars = co_await service->avatars.lock();
  // Merged rather than assigned, so avatars fetched during the scan stay in the map.
  for (auto& [k, v] : found) (*avatars)[k] = v;
  emit_avatars(*avatars);
}

}  // namespace lan
