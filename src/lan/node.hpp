#pragma once
#include <iosfwd>

namespace lan {

// A headless program for LAN tests: the program's commands through the real dispatcher, without
// a window. Reads one call a line, {"id": n, "cmd": name, "args": {...}}, and writes one line per
// answer, {"id": n, "ok": value} or {"id": n, "error": text}, and per event,
// {"event": name, "payload": value}. A tray stands in with a hidden window (so offers make it
// blink); its icon changes and notifications are written as the events "tray://icon" and
// "tray://notification". Ends at the end of input; answers the exit code.
int run_node(std::istream& in, std::ostream& out);

}  // namespace lan
