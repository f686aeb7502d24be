// The tray icon on a private session bus: a dbus-daemon of the test's own and a small
// StatusNotifierWatcher, talking to the real StatusNotifierItem and its dbusmenu menu.

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/runtime.hpp"
#include "support/temp_home.hpp"
#include "tray/icons.hpp"
#include "tray/tray.hpp"

namespace {
using namespace std::chrono_literals;

// A dbus-daemon for this test process only.
class PrivateBus {
 public:
  // Forks a daemon whose stdout is a pipe and takes the first line it prints as the bus address.
  // On any failure the address stays empty, which SetUp() turns into a failed assertion.
  PrivateBus() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, 2);
      ::close(fds[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // The write end is closed in the parent by now, so a child that exits without printing gives
    // end of file here and an empty address, not a read that blocks forever.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    address_ = line;
  }
  ~PrivateBus() {
    // The check matters: after a failed pipe or fork pid_ is -1, and kill(-1, SIGTERM) would
    // signal every process this user may signal. The wait afterwards reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A StatusNotifierWatcher on its own connection and thread, as a desktop's tray host runs one.
class FakeWatcher {
 public:
  // Blocks until run() has reported through the promise, so the object is registered and the bus
  // has answered the name request before a test goes on. The same hand-over makes context_ and
  // loop_, written by the thread, visible to stop().
  explicit FakeWatcher(std::string address) : address_(std::move(address)) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    ok_ = started.get();
  }
  ~FakeWatcher() { stop(); }

  bool ok() const { return ok_; }
  std::vector<std::string> items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  // A second call does nothing, since the thread is no longer joinable. That also keeps it from
  // touching context_ and loop_, which run() has freed by then.
  void stop() {
    if (!thread_.joinable()) return;
    // The quit is queued on the watcher's own context, not called directly. run() reports ready
    // before it enters the loop, and a direct quit landing in that gap would be lost, leaving the
    // join below waiting forever.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }

 private:
  static constexpr const char* kXml = R"xml(<node>
    <interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    </interface></node>)xml";

  // Runs on the watcher's thread. Each registration is kept as "service@sender", so a test gets
  // the item's bus name by cutting at the '@'.
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeWatcher*>(self_ptr);
    // The "&s" format borrows the string from params, so it is not freed here and has to be copied
    // into items_.
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    {
      std::lock_guard lock(self->mu_);
      self->items_.push_back(std::string(service) + "@" + sender);
    }
    // The reply goes out only after the item is stored, so a caller that has its answer is already
    // in items(). A null value stands for an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void run(std::promise<bool>& ready) {
    context_ = g_main_context_new();
    // Must come before the object is registered: GDBus delivers method calls to the context that
    // is the thread's default at registration, and only this one is served by the loop below.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    // A connection of its own, not the process's shared session connection, so the watcher has its
    // own unique name and closing it leaves the other connections alone.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool ok = conn != nullptr;
    if (ok) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_method, nullptr, nullptr, {}};
      // The object is exported before the name is requested, so whoever sees the name appear can
      // call it at once. GDBus holds a bare pointer to this object; stop() joins the thread, and
      // so closes the connection, before the members go.
      ok = g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                             nullptr, nullptr) != 0;
      g_dbus_node_info_unref(node);
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = ok && r;
      if (r) g_variant_unref(r);
    }
    // Reported on failure too, or the constructor would hang. The loop then runs even without a
    // connection, so stop() works the same way in both cases.
    ready.set_value(ok);
    g_main_loop_run(loop_);
    if (conn) {
      // Closing the connection makes the bus release the watcher's name, which is how a test makes
      // the tray host disappear.
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::string address_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Guards items_, which the watcher's thread fills and the test thread reads.
  std::mutex mu_;
  std::vector<std::string> items_;
  bool ok_ = false;
};

class Window : public tray::MainWindow {
 public:
  std::atomic<int> presented{0};
  std::atomic<bool> fail{false};  // present() throws, as a toolkit call may
  bool exists() const override { return true; }
  void present() override {
    // Thrown before the count goes up, so a failed call leaves presented unchanged. The key-like
    // text is there for the log test, which expects it masked as "sk-***".
    if (fail) throw std::runtime_error("present failed, key sk-abcdef123");
    ++presented;
  }
  common::Status hide() override { return {}; }
  bool needs_attention() const override { return false; }
};

// The menu's items as the host reads them: (id, label), in order.
std::vector<std::pair<int, std::string>> menu_items(GDBusConnection* c, const std::string& item);

// One bus serves the whole suite, while each test gets its own runtime, window and controller. The
// test thread has to keep iterating GLib's default context for the item's handlers to run;
// as_client() and pump_until() do that.
class StatusNotifier : public testsupport::TempHome {
 protected:
  static void SetUpTestSuite() {
    bus_ = new PrivateBus();
    // GLib finds the session bus through this variable, so it has to be set before anything in the
    // process asks for that bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  void SetUp() override {
    TempHome::SetUp();
    // A failure here skips the test body but not TearDown(), which therefore must not rely on the
    // controller having been created.
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
    tray::Outputs out{
        .emit = [this](std::string_view name, boost::json::value payload) {
          // Throws before the lock and the push, so a failed emit leaves no event behind.
          if (emit_fails) throw std::runtime_error("page gone");
          std::lock_guard lock(mu);
          events.push_back(std::string(name) + " " + boost::json::serialize(payload));
        },
        .exit = [](int) {},
        .notify = [](std::string_view) -> common::Status { return {}; },
    };
    // An hour is far longer than a test runs, so quit_fallback cannot elapse while a test looks at
    // pending_quit().
    controller = tray::Controller::create(window, rt.io().get_executor(), out, tray::Timings{.quit_fallback = 1h});
  }
  void TearDown() override {
    rt.shutdown();
    TempHome::TearDown();
  }

  // Runs a client's blocking calls on another thread while this one serves the item's handlers.
  template <class F>
  auto as_client(F f) -> decltype(f(static_cast<GDBusConnection*>(nullptr))) {
    // Were these calls made on the test thread, they would block the very context that has to
    // answer them and run into their timeout. Capturing by reference is fine because the future is
    // collected before this function returns.
    auto fut = std::async(std::launch::async, [&] {
      GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
          bus_->address().c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      // The result is stored, so f must return a value; that is why callers with nothing to report
      // return 0.
      auto result = f(conn);
      g_object_unref(conn);
      return result;
    });
    while (fut.wait_for(1ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
    return fut.get();
  }
  // The menu as the host reads it, once the item has published it (it may come after the item).
  std::vector<std::pair<int, std::string>> published_menu(const std::string& item) {
    std::vector<std::pair<int, std::string>> labels;
    // A failed call and an empty menu look alike here and are both retried. After 5000 tries the
    // result is empty, so callers check the size before indexing.
    for (int i = 0; i < 5000 && labels.empty(); ++i) {
      labels = as_client([&](GDBusConnection* c) { return menu_items(c, item); });
      if (labels.empty()) std::this_thread::sleep_for(1ms);
    }
    return labels;
  }
  // Gives up silently after 5000 rounds, at least five seconds, so callers check the condition
  // again with an EXPECT.
  void pump_until(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<std::string> event_list() {
    std::lock_guard lock(mu);
    return events;
  }

  static PrivateBus* bus_;
  // Declared before the controller, which is given its executor, so it is destroyed only after the
  // fixture has dropped its reference to the controller.
  common::Runtime rt{1, 1};
  std::shared_ptr<Window> window = std::make_shared<Window>();
  std::shared_ptr<tray::Controller> controller;
  std::mutex mu;
  std::vector<std::string> events;
  std::atomic<bool> emit_fails{false};
};
PrivateBus* StatusNotifier::bus_ = nullptr;

// Returns null on an error reply or after 5000 ms; otherwise the caller owns the reply. Freshly
// built args are consumed by the call, so each call needs new ones.
GVariant* call(GDBusConnection* c, const std::string& dest, const char* path, const char* iface, const char* method,
               GVariant* args) {
  return g_dbus_connection_call_sync(c, dest.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                     nullptr, nullptr);
}

GVariant* property(GDBusConnection* c, const std::string& dest, const char* name) {
  GVariant* r = call(c, dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!r) return nullptr;
  GVariant* inner = nullptr;
  // Get wraps the value in a variant. "v" hands out a reference of its own, so inner outlives the
  // reply and the caller has to release it.
  g_variant_get(r, "(v)", &inner);
  g_variant_unref(r);
  return inner;
}

// A value as GLib prints it (the printed text is the caller's to free).
std::string printed(GVariant* v) {
  // FALSE leaves out type annotations, but strings keep their quotes, hence expectations such as
  // "'Quillomer'" with quotes inside.
  gchar* text = g_variant_print(v, FALSE);
  std::string out(text);
  g_free(text);
  return out;
}

// The menu's items as the host reads them: (id, label), in order.
std::vector<std::pair<int, std::string>> menu_items(GDBusConnection* c, const std::string& item) {
  std::vector<std::pair<int, std::string>> out;
  // Asks for the root item 0, all levels below it (-1) and, through the empty list, all
  // properties.
  GVariant* r = call(c, item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!r) return out;
  // The reply is (revision, layout) and a layout is (id, properties, children), hence the indexes
  // 1 and 2. Only direct children of the root are listed; deeper levels are not walked.
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children travel as an array of variants, so each has to be unboxed before its fields can be
    // read.
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* child_props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    child_props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    g_variant_lookup(child_props, "label", "&s", &label);
    // label points into child_props, so it is copied before the release below. An item without a
    // label is kept with an empty string.
    out.emplace_back(id, label ? label : "");
    g_variant_unref(child_props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

TEST_F(StatusNotifier, WithoutAWatcherThereIsNoTray) {
  // The bus is running but nobody owns the watcher's name, so creation has to return an error with
  // a readable reason.
  auto icon = tray::create_status_notifier(controller);
  ASSERT_FALSE(icon);
  EXPECT_TRUE(icon.error().starts_with("会话总线上没有 StatusNotifierWatcher")) << icon.error();
}

TEST_F(StatusNotifier, RegistersShowsItsIconAndMenuAndAnswersClicks) {
  auto watcher = std::make_unique<FakeWatcher>(bus_->address());
  ASSERT_TRUE(watcher->ok());
  auto icon = tray::create_status_notifier(controller);
  ASSERT_TRUE(icon) << icon.error();
  controller->set_icon(*icon);
  EXPECT_TRUE(controller->has_tray_icon());
  ASSERT_EQ(watcher->items().size(), 1u);
  const std::string item = watcher->items()[0].substr(0, watcher->items()[0].find('@'));
  EXPECT_THAT(item, ::testing::StartsWith("org.kde.StatusNotifierItem-"));

  // What a tray host reads.
  auto props = as_client([&](GDBusConnection* c) {
    std::map<std::string, std::string> out;
    for (const char* name : {"Id", "Title", "Status", "Menu", "ItemIsMenu", "Category"}) {
      GVariant* v = property(c, item, name);
      out[name] = v ? printed(v) : "<none>";
      if (v) g_variant_unref(v);
    }
    GVariant* tip = property(c, item, "ToolTip");
    out["ToolTip"] = tip ? printed(tip) : "<none>";
    if (tip) g_variant_unref(tip);
    GVariant* pix = property(c, item, "IconPixmap");
    // If the property cannot be read the key is simply absent, and the comparison below fails on
    // an empty string instead of crashing.
    if (pix) {
      GVariant* first = g_variant_get_child_value(pix, 0);
      gint32 w = 0, h = 0;
      GVariant* bytes = nullptr;
      g_variant_get(first, "(ii@ay)", &w, &h, &bytes);
      out["IconPixmap"] = fmt::format("{}x{}:{}", w, h, g_variant_n_children(bytes));
      g_variant_unref(bytes);
      g_variant_unref(first);
      g_variant_unref(pix);
    }
    return out;
  });
  EXPECT_EQ(props["Id"], "'quillomer-tray'");
  EXPECT_EQ(props["Title"], "'Quillomer'");
  EXPECT_EQ(props["Menu"], "'/MenuBar'");
  EXPECT_EQ(props["ItemIsMenu"], "false");
  EXPECT_EQ(props["ToolTip"], "('', [], 'Quillomer', '')");
  // One 32x32 image at four bytes a pixel: 32 * 32 * 4 = 4096 bytes.
  EXPECT_EQ(props["IconPixmap"], "32x32:4096");

  // The menu: two items, in order.
  auto labels = published_menu(item);
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].second, "打开 Quillomer");
  EXPECT_EQ(labels[1].second, "退出");

  // Left click restores the window.
  as_client([&](GDBusConnection* c) {
    GVariant* r = call(c, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
    if (r) g_variant_unref(r);
    return 0;
  });
  pump_until([&] { return window->presented.load() == 1; });
  EXPECT_EQ(window->presented.load(), 1);

  // "退出" from the menu asks the page.
  as_client([&](GDBusConnection* c) {
    // The event carries the id read from the layout, not the item's position in the menu.
    GVariant* r = call(c, item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", labels[1].first, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    return 0;
  });
  pump_until([&] { return !event_list().empty(); });
  EXPECT_THAT(event_list(), ::testing::ElementsAre("app://quit-requested null"));
  EXPECT_TRUE(controller->pending_quit());

  // The tray host goes away: no tray to hide into. It comes back: the item registers again.
  watcher.reset();
  pump_until([&] { return !controller->has_tray_icon(); });
  EXPECT_FALSE(controller->has_tray_icon());
  watcher = std::make_unique<FakeWatcher>(bus_->address());
  ASSERT_TRUE(watcher->ok());
  pump_until([&] { return controller->has_tray_icon(); });
  EXPECT_TRUE(controller->has_tray_icon());
  // The new watcher began with an empty list, so one entry means the item registered again, and
  // only once.
  EXPECT_EQ(watcher->items().size(), 1u);
  controller->set_icon(nullptr);
}

// The tray host's calls come through GDBus and libdbusmenu, which cannot take an exception: a click
// whose handling throws is logged (masked), the item stays on the bus and the next click works.
TEST_F(StatusNotifier, AClickWhoseHandlingThrowsIsLoggedAndTheItemGoesOn) {
  FakeWatcher watcher(bus_->address());
  ASSERT_TRUE(watcher.ok());
  auto icon = tray::create_status_notifier(controller);
  ASSERT_TRUE(icon) << icon.error();
  controller->set_icon(*icon);
  ASSERT_EQ(watcher.items().size(), 1u);
  const std::string item = watcher.items()[0].substr(0, watcher.items()[0].find('@'));
  // Reads the whole file anew on each call; a log that does not exist yet gives an empty string,
  // so it can be polled.
  const auto log = [&] {
    std::ifstream in(data_dir() / "logs" / "app.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // True means a normal reply came back. An error reply or a timeout gives false, so the checks
  // below also show that a throwing handler still answers its caller.
  auto click = [&](const char* path, const char* iface, const char* method, GVariant* args) {
    return as_client([&](GDBusConnection* c) {
      GVariant* r = call(c, item, path, iface, method, args);
      if (r) g_variant_unref(r);
      return r != nullptr;
    });
  };
  auto labels = published_menu(item);
  ASSERT_EQ(labels.size(), 2u);

  window->fail = true;
  emit_fails = true;
  EXPECT_TRUE(click("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0)));
  EXPECT_TRUE(click("/MenuBar", "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", labels[1].first, "clicked", g_variant_new_int32(0), 0u)));
  // Waits for the message of the second click, the menu one, before the log is examined for both.
  pump_until([&] { return log().find("page gone") != std::string::npos; });
  const std::string text = log();
  EXPECT_NE(text.find("托盘点击 异常结束: present failed, key sk-***"), std::string::npos) << text;
  EXPECT_NE(text.find("托盘菜单 异常结束: page gone"), std::string::npos) << text;
  EXPECT_EQ(text.find("abcdef123"), std::string::npos) << text;

  window->fail = false;
  emit_fails = false;
  EXPECT_TRUE(click("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0)));
  // The count reaches 1, not 2, because the click that threw was never counted.
  pump_until([&] { return window->presented.load() == 1; });
  EXPECT_EQ(window->presented.load(), 1);
  EXPECT_TRUE(controller->has_tray_icon());
  controller->set_icon(nullptr);
}

}  // namespace
