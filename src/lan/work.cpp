/*
 * Answers other devices that ask which works are shared, and gives the page three commands for
 * shared works. A catalog request becomes a coroutine on the runtime's io context that checks
 * visibility, finds the data directory, builds the cards and responds through its exchange. The
 * commands run the same way but end in a Reply, with errors and exceptions turned into text.
 * install_work_parts hands the request handlers to the route seams, and register_work_commands
 * fills the command table.
 */
#include "lan/work.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "common/data_dir.hpp"
#include "common/guard.hpp"
#include "common/json_text.hpp"
#include "lan/http/lan_server.hpp"
#include "lan/work_catalog.hpp"

namespace lan {

namespace json = boost::json;

namespace {

// Takes the environment value only when all of it is one decimal number that fits 64 bits: "500"
// gives 500, while "12x", "-1" and an overflowing number fall back to built_in. Without
// QUILLOMER_TESTING the environment is not read at all.
std::uint64_t overridable(std::uint64_t built_in, [[maybe_unused]] const char* env_name) {
#ifdef QUILLOMER_TESTING
  if (const char* v = std::getenv(env_name)) {
    std::uint64_t n = 0;
    const char* end = v + std::strlen(v);
    if (auto [p, ec] = std::from_chars(v, end, n); ec == std::errc() && p == end) return n;
  }
#endif
  return built_in;
}

}  // namespace

std::uint64_t work_download_limit() { return overridable(kWorkMaxBytes, "QUILLOMER_TEST_WORK_DOWNLOAD_LIMIT"); }
std::uint64_t work_catalog_seconds() { return overridable(8, "QUILLOMER_TEST_WORK_CATALOG_SECONDS"); }

// Returns a copy of the flag, so the answer can be out of date by the time the caller acts on it.
Task<bool> is_visible(Service service) {
  auto st = co_await service->state.lock();
  co_return st->visible;
}

namespace {

Task<void> catalog_task(Service service, http::ExchangePtr exchange) {
  if (!co_await is_visible(service)) {
    exchange->respond(error_response(403, "已隐身，未接收"));
    co_return;
  }
  auto dir = common::app_data_dir();
  if (!dir) {
    exchange->respond(error_response(500, dir.error()));
    co_return;
  }
  json::array items;
  for (const auto& card : work_catalog(*dir)) items.push_back(card_json(card));
  exchange->respond(http::Response::json(common::to_compact_text_in_order(json::object{{"items", std::move(items)}})));
}

}  // namespace

http::Response error_response(unsigned status, std::string_view message) {
  http::Response r{status, {{"Content-Type", "application/json"}}, {}};
  r.body = common::to_compact_text(json::object{{"error", message}});
  return r;
}

void get_work_catalog(Service service, http::ExchangePtr exchange) {
  // The handler holds its own copy of the exchange: when the task has thrown, its frame no longer
  // serves, and a 500 still has to go out.
  asio::co_spawn(common::runtime().io(), catalog_task(std::move(service), exchange), [exchange](std::exception_ptr e) {
    if (e) {
      common::log_exception("邻座作品请求", e);
      exchange->respond(http::Response::empty(500));
    }
  });
}

void install_work_parts() {
  route_seams().work_catalog = get_work_catalog;
  route_seams().work_pack = get_work_pack;
}

namespace {

void answer_catalogs(Task<common::Result<std::vector<PeerCatalog>>> body, bridge::Reply reply) {
  asio::co_spawn(common::runtime().io(), std::move(body),
                 [reply](std::exception_ptr e, common::Result<std::vector<PeerCatalog>> list) {
                   // The exception is tested first, because asio passes a default-constructed
                   // result next to it that says nothing about the outcome.
                   if (e) {
                     common::log_exception("邻座作品命令", e);
                     reply(std::unexpected(std::string(common::kInternalError)));
                   } else if (!list) reply(std::unexpected(list.error()));
                   else reply(peer_catalogs_json(*list));
                 });
}

}  // namespace

void register_work_commands(bridge::CommandTable& table) {
  table.add_async_raw("lan_work_refresh",
                      [](bridge::Args, bridge::Reply reply) { answer_catalogs(refresh_work_catalogs(), std::move(reply)); });
  table.add_async_raw("lan_work_catalog",
                      [](bridge::Args, bridge::Reply reply) { answer_catalogs(cached_work_catalogs(), std::move(reply)); });
  // Arguments are checked in a fixed order and the first error is the answer, before any coroutine
  // starts. Whether the kind is a known word is left to clone_work.
  table.add_async_raw("lan_work_clone", [](bridge::Args args, bridge::Reply reply) {
    auto peer = args.str("peerId");
    if (!peer) return reply(std::unexpected(peer.error()));
    auto kind = args.str("kind");
    if (!kind) return reply(std::unexpected(kind.error()));
    auto remote = args.str("remoteId");
    if (!remote) return reply(std::unexpected(remote.error()));
    // The mode and the row to overwrite are the page's to apply; only their form is checked here.
    auto mode = args.str("mode");
    if (!mode) return reply(std::unexpected(mode.error()));
    auto overwrite = args.opt_str("overwriteLocalId");
    if (!overwrite) return reply(std::unexpected(overwrite.error()));
    // The strings move into the coroutine's own parameters, since args ends with this lambda while
    // the clone runs on.
    asio::co_spawn(common::runtime().io(), clone_work(std::move(*peer), std::move(*kind), std::move(*remote)),
                   [reply](std::exception_ptr e, common::Result<json::value> answer) {
                     if (e) {
                       common::log_exception("邻座作品命令", e);
                       reply(std::unexpected(std::string(common::kInternalError)));
                     } else if (!answer) reply(std::unexpected(answer.error()));
                     else reply(std::move(*answer));
                   });
  });
}

}  // namespace lan
