#pragma once
// Commands whose bodies are coroutines of the run time: they hold no thread while they wait.
#include <functional>
#include <memory>
#include <string>

#include "bridge/command.hpp"
#include "common/task.hpp"

namespace bridge {

// Runs `body` as a task on the blocking pool (see common/task.hpp) and answers with its result;
// an exception answers 「内部错误」 and is logged.
void answer_with_task(common::Task<Answer> body, Reply reply);

// Keeps `owner` alive until `task` (which holds references into it) has ended.
template <class Owner>
common::Task<Answer> holding(std::shared_ptr<Owner> owner, common::Task<Answer> task) {
  (void)owner;
  co_return co_await std::move(task);
}

// A command whose body is a coroutine: the arguments are read on a worker, then the body runs
// as a task of the run time.
void add_task(CommandTable& table, std::string name, std::function<common::Task<Answer>(Args)> body);

}  // namespace bridge
