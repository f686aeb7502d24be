#include "shell/commands.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <algorithm>
#include <cstdlib>

#include "app/dialog_options.hpp"
#include "app/settings.hpp"
#include "common/guard.hpp"
#include "shell/dialogs.hpp"
#include "shell/main_thread.hpp"
#include "shell/main_window.hpp"

namespace shell {
namespace json = boost::json;
using bridge::Answer;
using bridge::Args;

namespace {

common::Result<MainWindow*> window_or_error() {
  MainWindow* w = main_window();
  if (!w) return common::fail("window not found: main");
  return w;
}

// A window command without arguments and without a result. Window commands run on the main
// thread: GTK is only ever touched there.
void add_window_action(bridge::CommandTable& t, const char* name, void (*action)(MainWindow&)) {
  t.add_sync_main(name, [action](const Args&) -> Answer {
    Q_TRY(w, window_or_error());
    action(*w);
    return nullptr;
  });
}

#ifdef QUILLOMER_AUTOMATION
// A test build may answer every dialog with a fixed value instead of showing it, so end-to-end
// tests can run flows that go through a dialog.
const char* test_dialog_answer() { return std::getenv("QUILLOMER_TEST_DIALOG_ANSWER"); }
#endif

void add_dialog(bridge::CommandTable& t, const char* name, bool save) {
  t.add_async_raw(name, [save](Args a, bridge::Reply reply) {
    auto options_value = a.opt_json("options");
    if (!options_value) return reply(std::unexpected(options_value.error()));
    auto options = app::read_dialog_options(options_value->value_or(json::value(nullptr)));
    if (!options) return reply(std::unexpected(a.error("options", options.error())));
#ifdef QUILLOMER_AUTOMATION
    if (const char* fixed = test_dialog_answer()) {
      boost::system::error_code ec;
      json::value v = json::parse(fixed, ec);
      return reply(ec ? json::value(nullptr) : v);
    }
#endif
    on_main_thread([options = std::move(*options), save, reply]() {
      // The reply ignores a second answer: a dialog shown before a throw may still answer.
      common::guarded_reply("文件对话框", reply, [&] {
        MainWindow* w = main_window();
        GtkWindow* parent = w ? w->gtk_window() : nullptr;
        if (save) {
          show_save_dialog(parent, options, reply);
        } else {
          show_open_dialog(parent, options, reply);
        }
      });
    });
  });
}

}  // namespace

void register_commands(bridge::CommandTable& t, bool with_dialogs) {
  t.add_sync("app_version", bridge::Keys{}, [](const Args&) -> Answer { return json::value(app::version()); });

  add_window_action(t, "window_minimize", [](MainWindow& w) { w.minimize(); });
  add_window_action(t, "window_unminimize", [](MainWindow& w) { (void)w.unminimize(); });
  add_window_action(t, "window_toggle_maximize", [](MainWindow& w) { w.toggle_maximize(); });
  add_window_action(t, "window_show", [](MainWindow& w) { (void)w.show(); });
  add_window_action(t, "window_hide", [](MainWindow& w) { w.hide(); });
  add_window_action(t, "window_set_focus", [](MainWindow& w) { (void)w.set_focus(); });
  add_window_action(t, "window_close", [](MainWindow& w) { w.request_close(); });
  add_window_action(t, "window_destroy", [](MainWindow& w) { w.destroy_later(); });

  t.add_sync_main("window_is_maximized", [](const Args&) -> Answer {
    Q_TRY(w, window_or_error());
    return json::value(w->is_maximized());
  });
  t.add_sync_main("window_start_dragging", [](const Args&) -> Answer {
    Q_TRY(w, window_or_error());
    Q_CHECK(w->start_dragging());
    return nullptr;
  });
  t.add_sync_main("dropped_uri_list", [](const Args&) -> Answer {
    Q_TRY(w, window_or_error());
    return json::value(w->dropped_uri_list());
  });
  t.add_sync_main("window_intercept_close", [](const Args& a) -> Answer {
    Q_TRY(enabled, a.boolean("enabled"));
    Q_TRY(w, window_or_error());
    w->set_close_interception(enabled);
    return nullptr;
  });

  if (with_dialogs) {
    add_dialog(t, "dialog_open", false);
    add_dialog(t, "dialog_save", true);
  }

#ifdef QUILLOMER_AUTOMATION
  // Test build only, for the measurements: a 1 ms timer on the main loop records the longest gap
  // between its ticks; each call answers the longest gap (ms) since the previous call.
  t.add_sync_main("test_main_loop_gaps", [](const Args&) -> Answer {
    static gint64 last = 0, longest = 0;
    static guint timer = 0;
    if (!timer) {
      last = g_get_monotonic_time();
      timer = g_timeout_add(1, +[](gpointer) -> gboolean {
        gint64 now = g_get_monotonic_time();
        longest = std::max(longest, now - last);
        last = now;
        return G_SOURCE_CONTINUE;
      }, nullptr);
    }
    double answer = static_cast<double>(longest) / 1000.0;
    longest = 0;
    last = g_get_monotonic_time();
    return json::value(answer);
  });

  // Test build only: sends `count` messages over a stream channel from a worker, then answers
  // `count`, so end-to-end tests can check that no answer overtakes its stream.
  t.add_async_raw("test_stream_burst", [](Args a, bridge::Reply reply) {
    auto count = a.u64("count");
    if (!count) return reply(std::unexpected(count.error()));
    auto channel = a.channel("onEvent");
    if (!channel) return reply(std::unexpected(channel.error()));
    for (std::uint64_t i = 1; i <= *count; ++i) {
      json::object m;
      m["type"] = "data";
      m["n"] = i;
      channel->send(std::move(m));
    }
    reply(json::value(*count));
  });
#endif
}

}  // namespace shell
