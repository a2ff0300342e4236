// notify_peer: the desktop's notification service (org.freedesktop.Notifications)
// for the toast tests, on the bus that DBUS_SESSION_BUS_ADDRESS names.
//
//   notify_peer [--id N]
//       Takes the service's name; prints "ready" once it owns it, then one
//       JSON line {"app_name":...,"summary":...,"body":...,"timeout":...}
//       per notification and answers it with id N (default 1; 0 plays a
//       service that did not show it). Runs until it is killed; exits 1 when
//       the name cannot be had.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// GDBus checks each call against this description and answers an unknown method or wrong argument
// types itself, so OnCall meets only these four methods with these arguments.
constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// Set in main before the name is requested, because OnBusAcquired takes its first interface.
GDBusNodeInfo* g_node = nullptr;
// Given unchanged to each Notify, so two notifications get the same id.
guint32 g_answer_id = 1;

void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Notify") == 0) {
    const gchar* app = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    gint32 timeout = 0;
    // A null place skips an argument: here the replaced id, the icon, the actions and the hints.
    g_variant_get(params, "(&susss@as@a{sv}i)", &app, nullptr, nullptr, &summary, &body, nullptr, nullptr, &timeout);
    // Flushed before the reply is sent, so the line is already out when the sender gets its id.
    std::cout << nlohmann::json{{"app_name", app}, {"summary", summary}, {"body", body}, {"timeout", timeout}}.dump()
              << std::endl;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", g_answer_id));
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    // Length 0 makes an empty string array without reading the null pointer: the service claims no
    // optional capability.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@as)", g_variant_new_strv(nullptr, 0)));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "notify_peer", "nuvarel", "1", "1.2"));
  } else {
    // CloseNotification ends here; it has no out arguments, and null sends the empty reply its
    // caller may wait for.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

const GDBusInterfaceVTable kVTable = {OnCall, nullptr, nullptr, {nullptr}};

// GIO calls this once connected but before it requests the name, so the object is in place by the
// time a client sees the name owned.
void OnBusAcquired(GDBusConnection* connection, const gchar*, gpointer) {
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", g_node->interfaces[0], &kVTable,
                                    nullptr, nullptr, nullptr);
}

void OnNameAcquired(GDBusConnection*, const gchar*, gpointer) { std::cout << "ready" << std::endl; }

// Runs when another owner holds the name and also when the session bus cannot be reached.
void OnNameLost(GDBusConnection*, const gchar*, gpointer) {
  std::cerr << "notify_peer: the service name could not be had\n";
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--id") == 0) g_answer_id = static_cast<guint32>(std::stoul(argv[2]));
  g_node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // This only starts the request; the callbacks run from the main loop below.
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, OnBusAcquired,
                 OnNameAcquired, OnNameLost, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
