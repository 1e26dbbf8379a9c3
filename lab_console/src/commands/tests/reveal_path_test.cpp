// Revealing a path: over a file manager that a test owns on a private session
// bus (SessionBusReveal, run under dbus-run-session), else through an xdg-open
// stand-in on PATH that records its arguments.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "command_harness.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace zj = zorvela::json;
namespace fsys = std::filesystem;
using namespace zorvela::commands::testing;
using zorvela::testing::ScopedEnv;
using zorvela::testing::TempDir;

namespace {

// Passed through a shell, this name would split at its blanks and its semicolon, or leave a quote
// open. It therefore shows that the path travels as one argument, and that a file URI made from it
// is escaped.
const char* kAwkwardFolder = "a b 'c\" ;d";

// An xdg-open that writes its arguments, one per line, and nothing else.
struct OpenerStandIn {
  // Declared before log, whose initialiser needs dir; members are set up in declaration order.
  TempDir dir;
  ScopedEnv env;
  fsys::path log = dir / "argv.txt";
  explicit OpenerStandIn(bool installed = true) {
    fsys::create_directories(dir / "bin");
    if (installed) {
      // The script writes its argument count and then the arguments to argv.tmp, and moves that
      // file to argv.txt when it is complete. A test polling for the log therefore cannot read a
      // half-written one.
      zorvela::testing::write_text(dir / "bin" / "xdg-open",
                                   "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"" +
                                       (dir / "argv.tmp").string() + "\"\nmv \"" + (dir / "argv.tmp").string() +
                                       "\" \"" + log.string() + "\"\n");
      ::chmod((dir / "bin" / "xdg-open").c_str(), 0755);
    }
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  }
  // The recorded arguments once the stand-in has run.
  std::vector<std::string> argv() {
    // The opener may still be running when the command answers, so its log is polled for. On a
    // timeout the test is marked failed and an empty list is returned.
    EXPECT_TRUE(zorvela::testing::wait_until([&] { return fsys::exists(log); })) << "xdg-open was not started";
    std::vector<std::string> lines;
    std::string all = fsys::exists(log) ? zorvela::testing::read_text(log) : "";
    // A line's end is its newline, which is dropped: "1\n/a b\n" gives {"1", "/a b"}, with no
    // empty entry at the end.
    for (std::size_t at = 0; at < all.size();) {
      auto nl = all.find('\n', at);
      lines.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }
};

// A project-like folder whose name holds blanks, quotes and a semicolon.
struct Items {
  TempDir tmp;
  // Made canonical so that expected paths compare equal as text even where the temporary folder is
  // reached through a link. folder and file are built from it, so the order of these members
  // matters.
  fsys::path dir = fsys::canonical(tmp.path());
  fsys::path folder = dir / kAwkwardFolder;
  fsys::path file = folder / "fish one.json";
  Items() {
    fsys::create_directories(folder);
    zorvela::testing::write_text(file, "{}");
  }
};

std::string reveal_failure(const std::string& path) { return failure(invoke("local_reveal_path", {{"path", path}})); }

TEST(RevealPath, MissingPathsAreRefusedAndNothingStarts) {
  OpenerStandIn opener;
  Items items;
  // The trailing blank must be kept as part of the name, not trimmed into a path that exists.
  // "gone/.." must not be shortened as text to items.dir, which exists, because the system cannot
  // walk through a missing folder.
  for (const std::string& path : {std::string(""), (items.dir / "gone").string(), items.file.string() + " ",
                                  (items.dir / "gone" / "..").string()})
    EXPECT_EQ(reveal_failure(path), "path does not exist: " + path);
  // The link itself is there but its target is not, and that counts as a missing path.
  fsys::create_symlink(items.dir / "nowhere", items.dir / "dangling");
  EXPECT_EQ(reveal_failure((items.dir / "dangling").string()),
            "path does not exist: " + (items.dir / "dangling").string());
  // An opener started by mistake would write its log a little later, so it is given a moment
  // before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fsys::exists(opener.log));
}

TEST(RevealPath, WithoutASessionBusTheFolderOpensAsOneArgument) {
  Items items;
  // A file opens the folder that holds it, and a folder opens its parent. A trailing slash or a
  // "." at the end must not make the folder count as its own parent, and the ".." is resolved
  // before the parent is taken.
  struct Case {
    fsys::path given;
    fsys::path opened;
  } cases[] = {
      {items.file, items.folder},
      {items.folder, items.dir},
      {items.folder.string() + "/", items.dir},
      {items.folder / ".." / kAwkwardFolder / ".", items.dir},
  };
  for (const auto& c : cases) {
    OpenerStandIn opener;
    // No socket exists at this path, so connecting to the bus fails and the command has to fall
    // back to xdg-open.
    opener.env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (opener.dir / "no-bus").string());
    EXPECT_EQ(ok(invoke("local_reveal_path", {{"path", c.given.string()}})), zj::Value(nullptr));
    EXPECT_EQ(opener.argv(), (std::vector<std::string>{"1", c.opened.string()})) << c.given;
  }
  // No opener installed: the system's text for a program that is not there.
  OpenerStandIn none(false);
  none.env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (none.dir / "no-bus").string());
  EXPECT_EQ(reveal_failure(items.file.string()), "No such file or directory (os error 2)");
}

// org.freedesktop.FileManager1 on the session bus, served from a thread of
// its own; records every ShowItems call, or answers each with an error.
class FileManagerService {
 public:
  // Waits until serve() has reported, so a test that holds a constructed object knows that the
  // name is owned. An empty string means success; other text becomes the exception's message.
  explicit FileManagerService(bool fail = false) : fail_(fail) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    const std::string problem = started.get();
    if (!problem.empty()) {
      // The destructor does not run when a constructor throws, and destroying a thread that is
      // still joinable ends the process, so the thread is joined here first.
      stop();
      throw std::runtime_error(problem);
    }
  }
  ~FileManagerService() { stop(); }

  // Returns a copy made under the lock, because on_call appends from the service thread.
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

 private:
  // GDBus checks incoming calls against this description before on_call sees them, so the handler
  // can unpack an array of strings and a string without testing the types.
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
      "<arg type='s' name='startup_id' direction='in'/></method>"
      "</interface></node>";

  void serve(std::promise<std::string>& ready) {
    context_ = g_main_context_new();
    // GDBus delivers calls on the context that is the thread's default when the object is
    // registered. Pushing it first makes on_call run on this thread, in loop_.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A connection of its own, not the one GIO shares within the process, so closing it in stop()
    // leaves code under test that uses the shared one alone.
    if (address)
      bus_ =
          g_dbus_connection_new_for_address_sync(address,
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, &error);
    g_free(address);
    // The promise has to be fulfilled on this path too, or the constructor would wait for ever.
    if (!bus_) {
      ready.set_value(std::string("no session bus: ") + (error ? error->message : "?"));
      if (error) g_error_free(error);
      g_main_context_pop_thread_default(context_);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {&FileManagerService::on_call, nullptr, nullptr, {}};
    // Registered before the name is requested, so the object is already in place when the first
    // caller finds the name.
    g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* owned =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // Stays 0 when the request itself fails, so a failed call is reported in the same way as a
    // refused name.
    guint32 code = 0;
    if (owned) {
      g_variant_get(owned, "(u)", &code);
      g_variant_unref(owned);
    }
    ready.set_value(code == 1 ? "" : "the file manager name is taken");
    if (code == 1) g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FileManagerService*>(self_ptr);
    if (self->fail_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "cannot show");
      return;
    }
    std::vector<std::string> uris;
    GVariantIter* iter = nullptr;
    const gchar* startup = nullptr;
    // The "&" formats lend pointers into parameters instead of copying. The strings are copied
    // into uris before the invocation is answered, which gives up the invocation and the
    // parameters it holds.
    g_variant_get(parameters, "(as&s)", &iter, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_loop(iter, "&s", &uri)) uris.emplace_back(uri);
    g_variant_iter_free(iter);
    uris.emplace_back(std::string("startup:") + startup);
    {
      // Recorded before the reply is sent, so a caller that has its answer also finds the call in
      // calls().
      std::lock_guard<std::mutex> hold(self->lock_);
      self->calls_.push_back(uris);
    }
    (void)method;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void stop() {
    if (loop_) g_main_loop_quit(loop_);
    // Joined before the connection is closed and the loop released, as the service thread uses
    // both.
    if (thread_.joinable()) thread_.join();
    if (bus_) {
      // Closing the connection makes the bus drop the name, so a later test can count on nobody
      // owning it.
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
    loop_ = nullptr;
    context_ = nullptr;
  }

  bool fail_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex lock_;
  std::vector<std::vector<std::string>> calls_;
};

// Undoes the percent escapes of a file URI. A malformed one gives an empty string, which fails the
// comparison with the expected path.
std::string path_of(const std::string& uri) {
  gchar* name = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

TEST(SessionBusReveal, TheFileManagerShowsTheItemAsMessageData) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  Items items;
  // Installed although it should stay idle: its missing log at the end proves that the fallback
  // was not taken.
  OpenerStandIn opener;
  FileManagerService manager;
  EXPECT_EQ(ok(invoke("local_reveal_path", {{"path", items.file.string()}})), zj::Value(nullptr));
  EXPECT_EQ(ok(invoke("local_reveal_path", {{"path", items.folder.string() + "/"}})), zj::Value(nullptr));
  // A relative path is shown by its absolute form.
  {
    // The working directory belongs to the whole process, so it is put back right after the call.
    const auto before = fsys::current_path();
    fsys::current_path(items.folder);
    EXPECT_EQ(ok(invoke("local_reveal_path", {{"path", "fish one.json"}})), zj::Value(nullptr));
    fsys::current_path(before);
  }
  // A link is shown as itself; a ".." after a link leads where the system goes.
  fsys::create_directories(items.dir / "elsewhere" / "deep");
  // jump points to elsewhere/deep, so "jump/.." is elsewhere for the system, while shortening the
  // text would give items.folder.
  fsys::create_directory_symlink(items.dir / "elsewhere" / "deep", items.folder / "jump");
  fsys::create_symlink(items.file, items.folder / "link to fish");
  EXPECT_EQ(ok(invoke("local_reveal_path", {{"path", (items.folder / "link to fish").string()}})), zj::Value(nullptr));
  EXPECT_EQ(ok(invoke("local_reveal_path", {{"path", (items.folder / "jump" / "..").string()}})), zj::Value(nullptr));
  const auto calls = manager.calls();
  // The entries are read by index below, in the order of the reveals above, so a wrong count must
  // end the test here.
  ASSERT_EQ(calls.size(), 5u);
  for (const auto& c : calls) {
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1], "startup:");
    EXPECT_EQ(c[0].rfind("file:///", 0), 0u) << c[0];
  }
  EXPECT_EQ(path_of(calls[0][0]), items.file.string());
  // The slash given at the end of the folder is gone from the URI.
  EXPECT_EQ(path_of(calls[1][0]), items.folder.string());
  EXPECT_EQ(path_of(calls[2][0]), items.file.string());
  EXPECT_EQ(path_of(calls[3][0]), (items.folder / "link to fish").string());
  EXPECT_EQ(path_of(calls[4][0]), (items.dir / "elsewhere").string());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fsys::exists(opener.log));
}

TEST(SessionBusReveal, AFileManagerThatIsAbsentOrFailsFallsBackToTheFolder) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  Items items;
  {
    OpenerStandIn opener;  // nobody owns the file manager name
    EXPECT_EQ(ok(invoke("local_reveal_path", {{"path", items.file.string()}})), zj::Value(nullptr));
    EXPECT_EQ(opener.argv(), (std::vector<std::string>{"1", items.folder.string()}));
  }
  {
    OpenerStandIn opener;
    // The name is owned here, but the call is answered with an error, and that must lead to the
    // same fallback as a missing owner.
    FileManagerService failing(true);
    EXPECT_EQ(ok(invoke("local_reveal_path", {{"path", items.file.string()}})), zj::Value(nullptr));
    EXPECT_EQ(opener.argv(), (std::vector<std::string>{"1", items.folder.string()}));
  }
}

}  // namespace
