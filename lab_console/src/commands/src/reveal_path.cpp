#include "reveal_path.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "base/atomic_file.h"
#include "base/process.h"
#include "base/text.h"
#include "commands/dispatch.h"

namespace zorvela::commands {

namespace stdfs = std::filesystem;

namespace {

constexpr int kBusTimeoutMs = 3000;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// A private connection to the session bus named by the environment at this
// moment, closed again after the one call; the shared singleton would keep
// whatever bus the process saw first.
bool show_over_session_bus(const std::string& uri) {
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!address) return false;
  raw = nullptr;
  GDBusConnection* bus =
      g_dbus_connection_new_for_address_sync(address,
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &raw);
  error.reset(raw);
  g_free(address);
  if (!bus) return false;
  const gchar* uris[] = {uri.c_str(), nullptr};
  raw = nullptr;
  // The item travels as a message argument: no shell ever sees it.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &raw);
  error.reset(raw);
  if (reply) g_variant_unref(reply);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return reply != nullptr;
}

// No file manager on the bus: the item's folder in the default folder viewer.
void open_folder(const stdfs::path& folder) {
  proc::SpawnOptions o;
  o.argv = {"xdg-open", folder.string()};
  o.stdout_mode = proc::Stream::Null;
  o.stderr_mode = proc::Stream::Null;
  proc::Child child;
  try {
    child = proc::spawn(o);
  } catch (const proc::SpawnError& e) {
    throw CommandError(fs::os_error_text(e.code()));
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  // Not awaited: a thread of its own reaps it whenever it ends.
  std::thread([c = std::move(child)]() mutable { c.wait(); }).detach();
}

}  // namespace

json::Value reveal_path(Call& call) {
  const auto path = call.args.required<std::string>("path");
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) throw CommandError("path does not exist: " + path);
  // The item's folder is resolved (a ".." after a link goes where the system
  // goes); the item itself stays as named, so a link is shown as the link.
  std::error_code ec;
  const stdfs::path given = stdfs::absolute(stdfs::path(path), ec);
  if (ec) throw CommandError(ec.message());
  const stdfs::path name = given.filename();
  const bool whole = name.empty() || name == "." || name == "..";
  const stdfs::path item = whole ? stdfs::canonical(given, ec) : stdfs::canonical(given.parent_path(), ec) / name;
  if (ec) throw CommandError(ec.message());

  GError* raw = nullptr;
  gchar* uri = g_filename_to_uri(item.c_str(), nullptr, &raw);
  ErrorPtr error(raw);
  if (uri) {
    const bool shown = show_over_session_bus(uri);
    g_free(uri);
    if (shown) return nullptr;
  }
  open_folder(item.parent_path());
  return nullptr;
}

}  // namespace zorvela::commands
