// The transfer commands and the mounting of the transfer parts.
#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>
#include <exception>

#include "bridge/command.hpp"
#include "common/guard.hpp"
#include "common/runtime.hpp"
#include "lan/http/lan_server.hpp"
#include "lan/transfer.hpp"

namespace lan {
namespace json = boost::json;

namespace {

// Runs a command body on the shared run time and returns at once; the reply goes out later, from
// the completion handler.
void answer_with(asio::awaitable<bridge::Answer> body, bridge::Reply reply) {
  asio::co_spawn(common::runtime().io(), std::move(body), [reply](std::exception_ptr e, bridge::Answer answer) {
    // When the body threw, `answer` is only a default-made value, so `e` has to be looked at
    // first. The exception goes to the log and the caller gets just the general internal error
    // text.
    if (e) {
      common::log_exception("邻座传输命令", e);
      reply(std::unexpected(std::string(common::kInternalError)));
    } else reply(std::move(answer));
  });
}

// A Status carries no value, so success becomes JSON null; a failure keeps its error text.
bridge::Answer null_or(const common::Status& status) {
  if (!status) return std::unexpected(status.error());
  return json::value(nullptr);
}

// All or nothing: the first item that cannot be read fails the whole list, and its error is
// reported under "files". An empty array passes here as an empty list.
common::Result<std::vector<LanSendFile>> send_items(const bridge::Args& args) {
  auto files = args.json("files");
  if (!files) return std::unexpected(files.error());
  if (!files->is_array()) return std::unexpected(args.error("files", bridge::unexpected_detail(*files, "a sequence")));
  std::vector<LanSendFile> out;
  for (const auto& v : files->as_array()) {
    auto item = read_lan_send_file(v);
    if (!item) return std::unexpected(args.error("files", item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// The bodies take their arguments by value because the coroutine runs on after the command handler
// and its `args` are gone.
Task<bridge::Answer> send_body(std::string peer_id, std::vector<LanSendFile> items, std::optional<std::string> pin) {
  auto done = co_await lan_send(std::move(peer_id), std::move(items), std::move(pin));
  co_return null_or(done);
}

// The local `service` shares ownership, so the LanService stays alive across the wait even if
// lan_stop empties the slot meanwhile.
Task<bridge::Answer> respond_body(std::string id, bool accept) {
  auto service = lan_handle();
  if (!service) co_return std::unexpected(service.error());
  co_await lan_respond(*service, std::move(id), accept);
  co_return json::value(nullptr);
}

Task<bridge::Answer> cancel_body(std::string id) {
  auto service = lan_handle();
  if (!service) co_return std::unexpected(service.error());
  co_await lan_cancel(*service, std::move(id));
  co_return json::value(nullptr);
}

Task<bridge::Answer> shelf_body(std::string id) {
  auto service = lan_handle();
  if (!service) co_return std::unexpected(service.error());
  co_return co_await lan_add_to_shelf(*service, std::move(id));
}

Task<bridge::Answer> avatars_body() {
  auto service = lan_handle();
  if (!service) co_return std::unexpected(service.error());
  json::object items;
  {
    // The lock covers only the copying and is released at the end of this block, before the answer
    // is built.
    auto avatars = co_await (*service)->avatars.lock();
    for (const auto& [k, v] : *avatars) items[k] = v;
  }
  co_return json::value(std::move(items));
}

}  // namespace

// lan_start copies the service's seams when it runs, so this has to come before it: a part mounted
// later is not seen by that copy. Calling it again just assigns the same handlers.
void install_transfer_parts() {
  auto& routes = route_seams();
  routes.prepare_upload = handle_prepare_upload;
  routes.upload = handle_upload;
  routes.cancel = handle_cancel;
  routes.avatar = handle_avatar;
  auto& parts = seams();
  parts.load_avatar_index = load_avatar_index;
  parts.refresh_avatars = refresh_avatars;
  parts.avatar_task = avatar_task;
}

void register_transfer_commands(bridge::CommandTable& table) {
  install_transfer_parts();
  // lan_send waits for the whole transfer on the run time; no blocking-pool thread is held.
  table.add_async_raw("lan_send", [](bridge::Args args, bridge::Reply reply) {
    auto peer = args.str("peerId");
    if (!peer) return reply(std::unexpected(peer.error()));
    auto items = send_items(args);
    if (!items) return reply(std::unexpected(items.error()));
    auto pin = args.opt_str("pin");
    // This tests whether the argument could be read, not whether a pin was given: a missing pin is
    // an empty optional inside a good result and goes on to lan_send.
    if (!pin) return reply(std::unexpected(pin.error()));
    answer_with(send_body(std::move(*peer), std::move(*items), std::move(*pin)), std::move(reply));
  });
  table.add_async_raw("lan_respond", [](bridge::Args args, bridge::Reply reply) {
    auto id = args.str("sessionId");
    if (!id) return reply(std::unexpected(id.error()));
    auto accept = args.boolean("accept");
    // Tests the reading, not the answer: with `accept` false the check passes and `*accept` hands
    // false on as a decline.
    if (!accept) return reply(std::unexpected(accept.error()));
    answer_with(respond_body(std::move(*id), *accept), std::move(reply));
  });
  table.add_async_raw("lan_cancel", [](bridge::Args args, bridge::Reply reply) {
    auto id = args.str("sessionId");
    if (!id) return reply(std::unexpected(id.error()));
    answer_with(cancel_body(std::move(*id)), std::move(reply));
  });
  table.add_async_raw("lan_add_to_shelf", [](bridge::Args args, bridge::Reply reply) {
    auto id = args.str("transferId");
    if (!id) return reply(std::unexpected(id.error()));
    answer_with(shelf_body(std::move(*id)), std::move(reply));
  });
  table.add_sync("lan_open_inbox", [](const bridge::Args&) -> bridge::Answer {
    // The service is only checked for, not used: opening the inbox needs no handle, but the
    // command still fails while the service is not started.
    if (auto running = lan_handle(); !running) return std::unexpected(running.error());
    return null_or(lan_open_inbox());
  });
  table.add_async_raw("lan_avatars", [](bridge::Args, bridge::Reply reply) { answer_with(avatars_body(), std::move(reply)); });
}

}  // namespace lan
