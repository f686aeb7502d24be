#include "shell/main_thread.hpp"

#include <glib.h>

#include "common/guard.hpp"

namespace shell {
namespace {

gboolean run_once(gpointer data) {
  // The main loop cannot take an exception: work that throws is logged and the loop goes on.
  common::guarded("主线程任务", *static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void on_main_thread(std::function<void()> work) {
  // Not g_main_context_invoke: from a worker it would run the work right there whenever the loop
  // is not running (before start, during shutdown).
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return;
  }
  later_on_main_thread(std::move(work));
}

void later_on_main_thread(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), destroy);
}

}  // namespace shell
