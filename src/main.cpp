#include <cstdio>
#include <cstdlib>

#include "app/start.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/tray_window.hpp"

int main(int argc, char** argv) {
  int code = 0;
  tray::set_main_window_source(&shell::tray_main_window);
  {
    shell::GtkShell shell(argc, argv);
    code = app::start(shell);
  }
  // Tasks still running on the asynchronous run time end with the process, unanswered: nothing
  // waits for them (a blocking transfer could hold the exit for minutes).
  std::fflush(nullptr);
  std::_Exit(code);
}
