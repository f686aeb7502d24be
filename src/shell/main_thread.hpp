#pragma once
#include <functional>

namespace shell {

// Runs `work` on the main thread (the GTK loop's): at once when called there, otherwise queued
// to the main loop. GTK and the web view are only ever touched from the main thread.
void on_main_thread(std::function<void()> work);

// Queues `work` to the main loop even when called on the main thread (to leave a signal handler
// before acting on the widget that emitted it).
void later_on_main_thread(std::function<void()> work);

}  // namespace shell
