// The tray icon as a StatusNotifierItem of our own on the session bus, with its menu exported
// through libdbusmenu. The tray host asks for the item's properties, calls Activate on a left
// click and shows the menu on a right click.

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <fmt/format.h>
#include <mutex>
#include <string>

#include "common/guard.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "tray/icons.hpp"
#include "tray/tray.hpp"

namespace tray {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Key under which add_item() attaches an id to each menu item and on_item_activated() finds it
// again.
constexpr const char* kItemIdKey = "quillomer-item-id";

// Introspection data that build() parses and registers with GDBus, so names and types here must
// agree with what property() returns. A new property of a type other than "s" needs its own branch
// there, because the fallback hands out a string.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Takes ownership of the error and frees it, so the caller must read whatever else it needs from
// it first. A null error gives a generic text.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The element type is passed explicitly because GVariant cannot infer it from an array without
// children.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// a(iiay) with one 32 × 32 image in ARGB32, network byte order.
GVariant* pixmap(Image image) {
  const auto& rgba = icon_rgba(image);
  std::vector<std::uint8_t> argb(rgba.size());
  // Moves alpha to the front, byte by byte, so the result doesn't depend on the machine's
  // endianness: an opaque pixel 0, 122, 255, 255 in RGBA becomes 255, 0, 122, 255.
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  // The bytes are copied into the variant, so the local buffer may go out of scope when this
  // returns.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  // The "@" inserts the finished byte array as it is and takes over its floating reference, so
  // nothing has to be released here.
  GVariant* entry = g_variant_new("(ii@ay)", kIconSize, kIconSize, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1);
}

// One tray item, from bus connection to menu. build() is called once after construction, and the
// destructor undoes whatever part of it succeeded. GLib callbacks receive the raw `this`, which is
// why teardown() has to detach them. The controller is held weakly because it owns the icon
// through set_icon(), and a strong pointer back would keep both alive forever.
class StatusNotifier final : public TrayIcon {
 public:
  explicit StatusNotifier(std::weak_ptr<Controller> controller) : controller_(std::move(controller)) {}
  ~StatusNotifier() override { teardown(); }

  common::Status build();

  // Reads only an atomic, so it needs no lock while the bus callbacks change the flag.
  bool available() const override { return registered_.load(); }

  void set_image(Image image) override {
    {
      // The lock covers just the comparison and the store. It is released before the signal goes
      // out, and an unchanged image returns early without bothering the host.
      std::lock_guard lock(image_lock_);
      if (image_ == image) return;
      image_ = image;
    }
    // Emitting is thread-safe in GDBus; the host then reads IconPixmap again.
    if (connection_) {
      // A null destination broadcasts the signal to whoever listens. It carries no image data; the
      // pixels travel only when IconPixmap is read through property().
      g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, "NewIcon", nullptr, nullptr);
    }
  }

 private:
  // Handles all four methods of the interface. ContextMenu, SecondaryActivate and Scroll get an
  // empty reply and have no further effect.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<StatusNotifier*>(self_ptr);
    // Replying before the click is handled keeps the host from waiting while the controller works.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Left click. The menu opens on the host's right click through the exported menu.
    if (g_strcmp0(method, "Activate") == 0) {
      // The C++ work runs inside common::guarded because an exception must not unwind through the
      // C frames of GLib that called this handler.
      common::guarded("托盘点击", [self] {
        // If the controller is already gone, the click is dropped.
        if (auto c = self->controller_.lock()) c->on_activate();
      });
    }
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer self_ptr) {
    GVariant* value = nullptr;
    // GDBus expects either a value or a set error. When the guarded call fails, the assignment
    // never happened, so value is still null and the error is filled in instead.
    if (!common::guarded("托盘属性", [&] { value = property(static_cast<StatusNotifier*>(self_ptr), name); })) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "%s", common::kInternalError);
    }
    return value;
  }

  // Builds a fresh variant for each read. The returned reference is floating and GDBus takes it
  // over.
  static GVariant* property(StatusNotifier* self, std::string_view p) {
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(kTrayId);
    if (p == "Title") return g_variant_new_string(kTooltip);
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") {
      Image image;
      {
        // Copies the image out under the lock so that the pixel conversion runs without holding it
        // and set_image() isn't kept waiting.
        std::lock_guard lock(self->image_lock_);
        image = self->image_;
      }
      return pixmap(image);
    }
    // The same red image whatever image_ holds. Since Status stays "Active", a blink becomes
    // visible through IconPixmap and NewIcon, not through this property.
    if (p == "AttentionIconPixmap") return pixmap(Image::Alert);
    if (p == "OverlayIconPixmap") return empty_pixmaps();
    // The fields are icon name, icon pixmaps, title and text; only the title is filled.
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), kTooltip, "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the remaining names and theme path
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer self_ptr) {
    auto* self = static_cast<StatusNotifier*>(self_ptr);
    // Borrowed pointer, set by add_item(); it must not be freed here.
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (!id) return;
    common::guarded("托盘菜单", [self, id] {
      if (auto c = self->controller_.lock()) c->on_menu_item(id);
    });
  }

  // The watcher came (back): a restarted tray host forgets its items, so register again.
  static void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer self_ptr) {
    auto* self = static_cast<StatusNotifier*>(self_ptr);
    // The watch also reports a watcher that was already running when it started. build() has
    // registered with that one and noted its owner, so this skips a second registration. A
    // restarted watcher has a new unique name and passes, and so does the same owner after a
    // failed registration, because registered_ is then false.
    if (self->registered_.load() && self->watcher_owner_ == owner) return;
    self->watcher_owner_ = owner;
    // Asynchronous so that a slow host can't block the main loop for up to the 5000 ms timeout.
    // The cancellable lets teardown() abandon the call.
    g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           self->cancellable_, &StatusNotifier::on_registered, self);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer self_ptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
      // Must be read before take_error() frees the error. Cancellation means teardown() has run
      // and the object may be destroyed, so self_ptr is touched only once that is ruled out.
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      const std::string text = take_error(error);
      if (!cancelled) {
        static_cast<StatusNotifier*>(self_ptr)->registered_ = false;
        common::guarded("托盘重新登记", [&] { (void)common::append_log("warn", fmt::format("托盘重新登记失败: {}", text)); });
      }
      return;
    }
    g_variant_unref(reply);
    static_cast<StatusNotifier*>(self_ptr)->registered_ = true;
  }

  // watcher_owner_ is left as it is: with registered_ false, on_watcher_appeared() registers again
  // even if the owner is the same.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self_ptr) {
    // Without a tray host the window must not hide: there would be no way back to it.
    static_cast<StatusNotifier*>(self_ptr)->registered_ = false;
  }

  // Appends an entry to root_, which must exist already. The returned pointer is borrowed, as the
  // menu tree holds the remaining reference.
  DbusmenuMenuitem* add_item(const char* id, const char* label) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
    // Stores the bare pointer without a copy or a destroy function, so the id must outlive the
    // item. The constants from the header do.
    g_object_set_data(G_OBJECT(item), kItemIdKey, const_cast<char*>(id));
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&StatusNotifier::on_item_activated), this);
    dbusmenu_menuitem_child_append(root_, item);
    // The parent took its own reference when the child was appended; this drops the one from
    // creation.
    g_object_unref(item);
    return item;
  }

  // Copes with a build() that stopped at any step: each resource is checked before release and
  // reset afterwards. The connection goes last because unregistering the object and releasing the
  // name still need it.
  void teardown() {
    if (cancellable_) {
      // Comes first so that a registration still under way ends as cancelled and on_registered()
      // leaves this object alone.
      g_cancellable_cancel(cancellable_);
      g_object_unref(cancellable_);
      cancellable_ = nullptr;
    }
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    watch_id_ = 0;
    if (root_) {
      // Others may still hold references to the items after root_ is released, so their handlers
      // are cut off from this object explicitly.
      for (GList* l = dbusmenu_menuitem_get_children(root_); l; l = l->next) {
        g_signal_handlers_disconnect_by_data(l->data, this);
      }
    }
    if (server_) g_object_unref(server_);
    server_ = nullptr;
    if (root_) g_object_unref(root_);
    root_ = nullptr;
    if (connection_ && object_id_) g_dbus_connection_unregister_object(connection_, object_id_);
    object_id_ = 0;
    // A non-empty name means the bus granted it, since build() clears it otherwise. The release
    // waits at most a second and its failure is ignored.
    if (connection_ && !bus_name_.empty()) {
      GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", bus_name_.c_str()), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    if (connection_) g_object_unref(connection_);
    connection_ = nullptr;
    registered_ = false;
  }

  std::weak_ptr<Controller> controller_;
  GDBusConnection* connection_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  guint object_id_ = 0;
  guint watch_id_ = 0;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  // Well-known name owned by this item; empty while none is held.
  std::string bus_name_;
  // Unique bus name of the watcher last registered with, used to tell a restarted host from the
  // known one.
  std::string watcher_owner_;
  // True only while a watcher has accepted the item; this is what available() reports.
  std::atomic<bool> registered_{false};
  mutable std::mutex image_lock_;
  Image image_ = Image::Normal;
};

// Exports the object, claims a name, prepares the menu and only then announces the item, because
// the host may start reading properties and the menu as soon as it is registered. On failure it
// simply returns and leaves the cleanup to the destructor.
common::Status StatusNotifier::build() {
  GError* error = nullptr;
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection_) return common::fail(fmt::format("连不上会话总线: {}", take_error(error)));
  cancellable_ = g_cancellable_new();

  // Parsed once and shared by all items of the process.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&StatusNotifier::on_method, &StatusNotifier::on_property, nullptr, {}};
  object_id_ = g_dbus_connection_register_object(connection_, kItemPath, node->interfaces[0], &vtable, this, nullptr,
                                                 &error);
  if (!object_id_) return common::fail(fmt::format("托盘对象登记失败: {}", take_error(error)));

  static std::atomic<int> counter{0};
  // The counter keeps names apart when a process creates several items: process 4242 gets
  // org.kde.StatusNotifierItem-4242-1, then -2.
  bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++counter);
  GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!owned) {
    // The name isn't ours, so teardown() must not try to release it.
    bus_name_.clear();
    return common::fail(fmt::format("托盘名称登记失败: {}", take_error(error)));
  }
  guint32 answer = 0;
  g_variant_get(owned, "(u)", &answer);
  g_variant_unref(owned);
  // 1 means this connection became the primary owner. Because queueing is refused, a name held
  // elsewhere gives a different answer at once.
  if (answer != 1) {
    bus_name_.clear();
    return common::fail("托盘名称已被占用");
  }

  root_ = dbusmenu_menuitem_new();
  add_item(kMenuOpenId, kMenuOpenText);
  add_item(kMenuQuitId, kMenuQuitText);
  server_ = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(server_, root_);

  // This first registration is synchronous, so the caller learns right away whether a tray exists.
  // Without auto-start, a missing watcher is an error rather than a reason to launch one.
  GVariant* registered = g_dbus_connection_call_sync(connection_, kWatcherName, kWatcherPath, kWatcherName,
                                                     "RegisterStatusNotifierItem",
                                                     g_variant_new("(s)", bus_name_.c_str()), nullptr,
                                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  if (!registered) return common::fail(fmt::format("会话总线上没有 StatusNotifierWatcher: {}", take_error(error)));
  g_variant_unref(registered);
  registered_ = true;

  // Notes who the watcher is so that the first on_watcher_appeared() recognises it. If the query
  // fails the owner stays empty and that callback registers once more.
  GVariant* owner = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kWatcherName),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (owner) {
    const gchar* unique = nullptr;
    // "&s" borrows the string from the variant, so it is copied into watcher_owner_ before the
    // variant is released.
    g_variant_get(owner, "(&s)", &unique);
    watcher_owner_ = unique ? unique : "";
    g_variant_unref(owner);
  }
  watch_id_ = g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             &StatusNotifier::on_watcher_appeared, &StatusNotifier::on_watcher_vanished,
                                             this, nullptr);
  return {};
}

}  // namespace

// The item is handed out only after a successful build(); otherwise the last reference goes away
// here and its destructor cleans up.
common::Result<std::shared_ptr<TrayIcon>> create_status_notifier(std::weak_ptr<Controller> controller) {
  auto item = std::make_shared<StatusNotifier>(std::move(controller));
  Q_CHECK(item->build());
  return std::shared_ptr<TrayIcon>(std::move(item));
}

namespace {

std::mutex g_source_lock;
std::function<std::shared_ptr<MainWindow>()> g_window_source;

// Without a window from the shell: one that does not exist.
class NoWindow final : public MainWindow {
 public:
  bool exists() const override { return false; }
  void present() override {}
  common::Status hide() override { return common::fail("找不到主窗口"); }
  bool needs_attention() const override { return false; }
};

}  // namespace

// Only matters before setup() creates the controller; a source set later doesn't replace the
// window of an existing one.
void set_main_window_source(std::function<std::shared_ptr<MainWindow>()> source) {
  std::lock_guard lock(g_source_lock);
  g_window_source = std::move(source);
}

void setup() {
  if (!current()) {
    std::function<std::shared_ptr<MainWindow>()> source;
    {
      std::lock_guard lock(g_source_lock);
      // Copied so that the source runs without the lock held and may itself call
      // set_main_window_source() without deadlocking.
      source = g_window_source;
    }
    std::shared_ptr<MainWindow> window = source ? source() : nullptr;
    if (!window) window = std::make_shared<NoWindow>();
    install(Controller::create(std::move(window), common::runtime().io().get_executor()));
  }
  // Fetched again rather than kept from above, because install() keeps the first controller if
  // another one got in before.
  auto controller = current();
  auto icon = create_status_notifier(controller);
  if (!icon) {
    (void)common::append_log("error", fmt::format("托盘创建失败: {}", icon.error()));
    // The controller stays installed without an icon, so the operations on it remain usable.
    return;
  }
  controller->set_icon(std::move(*icon));
}

}  // namespace tray
