/*
 * Spawns coroutine bodies on the blocking pool and turns their outcome into a reply, and registers
 * callback-style bodies as async commands.
 */
#include "bridge/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "common/guard.hpp"
#include "common/runtime.hpp"

namespace bridge {

void answer_with_task(common::Task<Answer> body, Reply reply) {
  boost::asio::co_spawn(common::runtime().blocking_pool().get_executor(), std::move(body), [reply](std::exception_ptr e, Answer answer) {
    // After an exception the answer parameter holds no result of the body, so e decides first.
    if (!e) return reply(std::move(answer));
    common::log_exception("命令任务", e);
    reply(std::unexpected(std::string(common::kInternalError)));
  });
}

void add_blocking_raw(CommandTable& table, std::string name, std::function<void(Args, Reply)> body) {
  table.add(std::move(name), Command{Mode::Async, false, answered_once(std::move(body)), true});
}

}  // namespace bridge
