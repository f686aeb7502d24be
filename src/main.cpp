#include <spawn.h>

#include <cstdio>
#include <cstdlib>

#include "app/start.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/tray_window.hpp"
#include "updater/updater.hpp"

extern char** environ;

int main(int argc, char** argv) {
  int code = 0;
  tray::set_main_window_source(&shell::tray_main_window);
  {
    shell::GtkShell shell(argc, argv);
    code = app::start(shell);
  }
  // After an install now, the new program starts detached once this one has let go of the
  // single-instance name (earlier, it would hand its launch over to this dying process).
  if (auto next = updater::take_relaunch()) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string path = next->string();
    char* args[] = {path.data(), nullptr};
    pid_t pid = 0;
    (void)posix_spawn(&pid, path.c_str(), nullptr, &attr, args, environ);
    posix_spawnattr_destroy(&attr);
  }
  // Tasks still running on the asynchronous run time end with the process, unanswered: nothing
  // waits for them (a blocking transfer could hold the exit for minutes).
  std::fflush(nullptr);
  std::_Exit(code);
}
