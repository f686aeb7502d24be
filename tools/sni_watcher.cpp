// A minimal StatusNotifierWatcher for the end-to-end tests: it owns the watcher's name on the
// session bus, accepts item registrations and lists them, as a desktop's tray host would. It prints
// "ready" once the name is owned and runs until it is stopped.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// GDBus checks incoming calls against this description before the handlers run, so on_method can
// rely on a string argument and on_property is asked only for the three properties declared here.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Filled by on_method and read by on_property in registration order; both run on the main loop's
// thread, so no lock is needed.
std::vector<std::string> g_items;
GMainLoop* g_loop = nullptr;

// Stores ":1.42" when the sender ":1.42" passes "/StatusNotifierItem", and "org.example.Item" when
// that name is passed. Registering a host changes nothing and just gets the empty reply.
void on_method(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar* iface,
               const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" borrows the string from params, so it must not be freed; name keeps a copy.
    g_variant_get(params, "(&s)", &service);
    // An item may register by bus name or by object path (then the sender names it).
    std::string name = service && service[0] == '/' ? std::string(sender) : std::string(service ? service : "");
    g_items.push_back(name);
    // The null destination broadcasts the signal to every subscriber on the bus.
    g_dbus_connection_emit_signal(connection, nullptr, path, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", name.c_str()), nullptr);
  }
  // Each call must be answered exactly once, or the caller waits until its timeout; this also
  // consumes the invocation.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer) {
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    // Naming the type up front lets an empty list still end as a valid empty array.
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& item : g_items) g_variant_builder_add(&b, "s", item.c_str());
    return g_variant_builder_end(&b);
  }
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) {
  std::puts("ready");
  // Standard output to a pipe is block-buffered, so without the flush a waiting parent would not
  // see the line.
  std::fflush(stdout);
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fputs("sni_watcher: the watcher name is taken or the bus is gone\n", stderr);
  g_main_loop_quit(g_loop);
}

// Runs before the name is requested, so the object already answers by the time "ready" is printed.
void on_bus(GDBusConnection* connection, const gchar*, gpointer) {
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

// GLib dispatches this from the main loop rather than in signal context, so quitting the loop here
// is allowed.
gboolean on_signal(gpointer) {
  g_main_loop_quit(g_loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  // Created first because the signal and name callbacks use g_loop.
  g_loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                               on_bus, on_name_acquired, on_name_lost, nullptr, nullptr);
  g_main_loop_run(g_loop);
  g_bus_unown_name(owner);
  g_main_loop_unref(g_loop);
  return 0;
}
