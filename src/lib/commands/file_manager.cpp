#include "lib/commands/file_manager.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/runtime/child.h"

namespace commands {

namespace {

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GString = std::unique_ptr<char, GFree>;

// A session bus only where one is announced: asking GLib for one otherwise may start a bus of
// its own.
GDBusConnection* session_bus() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  bool announced = std::getenv("DBUS_SESSION_BUS_ADDRESS") ||
                   (runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus"));
  if (!announced) return nullptr;
  return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

bool file_manager_available(GDBusConnection* bus) {
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.FileManager1"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  bool has = false;
  if (owner) {
    g_variant_get(owner, "(b)", &has);
    g_variant_unref(owner);
  }
  if (has) return true;
  GVariant* names = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, nullptr);
  if (!names) return false;
  GVariantIter* iter = nullptr;
  const char* name = nullptr;
  g_variant_get(names, "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &name))
    if (std::string_view(name) == "org.freedesktop.FileManager1") has = true;
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return has;
}

}  // namespace

Result<void> show_item_in_file_manager(const std::string& path) {
  std::error_code ec;
  bool is_folder = std::filesystem::is_directory(path, ec);
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // Paths travel as file URIs, which no receiver can mistake for an option.
  GString uri(g_filename_to_uri(absolute.c_str(), nullptr, nullptr));
  if (!uri) return std::unexpected(rt::os_error_text(EINVAL));

  if (GDBusConnection* bus = session_bus()) {
    bool sent = false;
    if (file_manager_available(bus)) {
      const char* uris[] = {uri.get(), nullptr};
      g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             "org.freedesktop.FileManager1", is_folder ? "ShowFolders" : "ShowItems",
                             g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                             nullptr, nullptr, nullptr);
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      sent = true;
    }
    g_object_unref(bus);
    if (sent) return {};
  }

  // No file manager on the bus: open the folder itself (the one holding a file).
  std::filesystem::path folder = is_folder ? absolute : absolute.parent_path();
  GString folder_uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
  rt::SpawnSpec spec{"xdg-open", {folder_uri.get()}, false, false, false};
  spec.ends_with_process = false;  // the file manager it starts stays open after we quit
  auto child = rt::Child::spawn(spec);
  if (!child) return std::unexpected(child.error());
  // Not waited for by the command; a thread of its own reaps it.
  std::thread([c = *child] { (void)c->wait(); }).detach();
  return {};
}

}  // namespace commands
