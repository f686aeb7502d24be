/*
 * Connects the bridge's command table to the LAN service. A table entry wraps a coroutine body in
 * answer_with, which runs it on the shared io context and passes the body's value or error text to
 * the reply. The bodies fetch data or change the service, then turn the outcome into a JSON value.
 * register_commands also installs the server, discovery and work parts and lets the transfer and
 * work modules add commands of their own.
 */
#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "bridge/command.hpp"
#include "common/guard.hpp"
#include "common/runtime.hpp"
#include "lan/peer_table.hpp"
#include "lan/discovery.hpp"
#include "lan/http/lan_server.hpp"
#include "lan/service.hpp"
#include "lan/work.hpp"
#include "lan/transfer.hpp"

namespace lan {

namespace {

// Runs a command body as a coroutine on the run time and answers with its result.
void answer_with(asio::awaitable<bridge::Answer> body, bridge::Reply reply) {
  asio::co_spawn(common::runtime().io(), std::move(body), [reply](std::exception_ptr e, bridge::Answer answer) {
    // A body that throws has produced no answer, so the details go to the log and the caller gets
    // just the general internal error text.
    if (e) {
      common::log_exception("邻座命令", e);
      reply(std::unexpected(std::string(common::kInternalError)));
    } else reply(std::move(answer));
  });
}

Task<bridge::Answer> start_body() {
  auto info = co_await lan_start();
  if (!info) co_return std::unexpected(info.error());
  co_return lan_info_value(*info);
}

Task<bridge::Answer> stop_body() {
  co_await lan_stop();
  co_return boost::json::value(nullptr);
}

Task<bridge::Answer> history_body() {
  auto service = lan_handle();
  if (!service) co_return std::unexpected(service.error());
  std::vector<LanTransfer> copy;
  {
    // The list is copied under the lock and turned into JSON after the block ends, so a long
    // history does not keep other users of the state waiting.
    auto st = co_await (*service)->state.lock();
    copy = st->transfers;
  }
  co_return transfers_value(copy);
}

Task<bridge::Answer> peers_body() { co_return co_await lan_peers(); }
Task<bridge::Answer> set_visible_body(bool visible) {
  auto done = co_await lan_set_visible(visible);
  if (!done) co_return std::unexpected(done.error());
  co_return boost::json::value(nullptr);
}

Task<bridge::Answer> refresh_body() {
  auto info = co_await lan_refresh();
  if (!info) co_return std::unexpected(info.error());
  co_return lan_info_value(*info);
}

}  // namespace

void register_commands(bridge::CommandTable& table) {
  install_server();
  install_discovery();
  table.add_async_raw("lan_start", [](bridge::Args, bridge::Reply reply) { answer_with(start_body(), std::move(reply)); });
  table.add_async_raw("lan_stop", [](bridge::Args, bridge::Reply reply) { answer_with(stop_body(), std::move(reply)); });
  table.add_async_raw("lan_history",
                      [](bridge::Args, bridge::Reply reply) { answer_with(history_body(), std::move(reply)); });
  register_transfer_commands(table);
  install_work_parts();
  register_work_commands(table);
  table.add_async_raw("lan_peers", [](bridge::Args, bridge::Reply reply) { answer_with(peers_body(), std::move(reply)); });
  table.add_async_raw("lan_set_visible", [](bridge::Args args, bridge::Reply reply) {
    auto visible = args.boolean("visible");
    // An argument that cannot be read is answered here, before a coroutine starts.
    if (!visible) return reply(std::unexpected(visible.error()));
    answer_with(set_visible_body(*visible), std::move(reply));
  });
  table.add_async_raw("lan_refresh",
                      [](bridge::Args, bridge::Reply reply) { answer_with(refresh_body(), std::move(reply)); });
}

}  // namespace lan
