#include "bridge/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "common/log.hpp"
#include "common/runtime.hpp"

namespace bridge {

void answer_with_task(common::Task<Answer> body, Reply reply) {
  boost::asio::co_spawn(common::runtime().blocking_pool().get_executor(), std::move(body), [reply](std::exception_ptr e, Answer answer) {
    if (!e) return reply(std::move(answer));
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    (void)common::append_log("error", "command task failed: " + what);
    reply(std::unexpected(std::string("内部错误")));
  });
}

void add_blocking_raw(CommandTable& table, std::string name, std::function<void(Args, Reply)> body) {
  table.add(std::move(name), Command{Mode::Async, false, std::move(body), true});
}

}  // namespace bridge
