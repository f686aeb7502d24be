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

// A command whose body starts work that answers later (through `reply`), run on the blocking pool:
// its set-up may read files; what it waits for afterwards holds no thread.
void add_blocking_raw(CommandTable& table, std::string name, std::function<void(Args, Reply)> body);

}  // namespace bridge
