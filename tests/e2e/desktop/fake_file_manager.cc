// A stand-in file manager for the desktop tests: owns
// org.freedesktop.FileManager1 on the session bus and appends every
// ShowItems call to the file named on the command line, one line per call:
// the URIs separated by spaces, then " startup=" and the startup id.
// Prints "ready" on standard output once the name is owned.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

std::string record_path;

void onCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
            GDBusMethodInvocation* inv, gpointer) {
  if (std::string(method) != "ShowItems") {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  GVariantIter* uris = nullptr;
  const char* startup = nullptr;
  g_variant_get(params, "(as&s)", &uris, &startup);
  std::string line;
  const char* uri = nullptr;
  while (g_variant_iter_next(uris, "&s", &uri)) line += std::string(line.empty() ? "" : " ") + uri;
  g_variant_iter_free(uris);
  line += std::string(" startup=") + startup + "\n";
  if (FILE* f = std::fopen(record_path.c_str(), "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RECORD-FILE\n", argv[0]);
    return 2;
  }
  record_path = argv[1];
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    std::fprintf(stderr, "session bus: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      +[](GDBusConnection*, const char*, gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); }, loop,
      nullptr);
  g_main_loop_run(loop);
  return 0;
}
