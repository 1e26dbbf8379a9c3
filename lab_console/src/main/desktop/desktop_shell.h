#pragma once
// The desktop program's window: the GTK window with its web view, the invoke
// bridge to the dispatcher, the native menu, the single-instance hand-over and
// the test-only control channel. The command handlers reach it as their
// AppHandle.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "commands/dispatch.h"
#include "main/context.h"
#include "main/instance_guard.h"
#include "main/menu.h"
#include "main/test_hooks.h"
#include "native_clipboard/clipboard.h"

namespace zorvela::shell {

// A test switch of the environment: set to "1", or to `value` when given.
bool test_switch(const char* name, const char* value = nullptr);

// Test-only: lines for the harness on standard output.
void harness_line(const std::string& line);

// The GTK clipboard's text, read on the main loop (the nested loop of a
// wait call lets the owner answer, our own window included).
class GtkTextClipboard : public clipboard::SystemClipboard {
 public:
  bool open() override;
  std::optional<std::string> read_text() override;

 private:
  GtkClipboard* clipboard_ = nullptr;
};

class DesktopShell : public commands::AppHandle {
 public:
  DesktopShell(app::AppState& state, const commands::Dispatcher& dispatcher, AppContext context)
      : state_(state), dispatcher_(dispatcher), context_(std::move(context)) {}

  app::AppState& state() override { return state_; }

  void emit(std::string_view event, const std::string& payload_json) override;

  int shell_open(const std::string& target) override;

  std::optional<std::string> clipboard_set_text(const std::string& text) override;

  std::optional<std::vector<std::string>> file_dialog(const commands::FileDialogRequest& request) override;

  std::optional<std::string> set_native_menu_labels(const json::Value& labels) override;
  clipboard::SystemClipboard* system_clipboard() override { return &clipboard_; }

  void schedule_exit() override;

  // Hands work to the UI thread (runs at once when already on it).
  static void on_ui_thread(std::function<void()> fn);

  GtkWidget* build_native_menu(const NativeMenuLabels& labels);

  void forward_menu_event(const char* id) { emit("menu-event", menu_event_payload(id ? id : "")); }

  void set_menu(GtkWidget* bar);

  // The web view with its page already loading, so the page's processes start
  // while the rest of the window is built; create_main_window makes it when
  // it was not made before.
  void create_web_view();
  void create_main_window();

  // The set-up hook: stale jobs and unfinished batches of the previous run
  // are settled, then the window's close request ends the tracking processes.
  void app_setup_recover();

  void reveal_main_window();

  void watch_guard(InstanceGuard& guard);

  void set_holding_invokes(bool hold);

  void start_test_control();

  // The media server's base address for the page's media elements.
  void set_media_base(std::string base) { media_base_ = std::move(base); }

 private:
  static void serve_app_request(WebKitURISchemeRequest* request, gpointer);

  static void serve_asset_request(WebKitURISchemeRequest* request, gpointer);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer);

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);

  // The page's place, kept for a reload after its web process dies.
  static void on_place_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  // The text a message of the program's own page carries; nothing from another page or of another kind.
  std::optional<std::string> own_page_text(WebKitJavascriptResult* result) const;

  // The web process died: the page is loaded again, told why, with its place.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

  void restore_page();

  // The bridge as the next page gets it; `restored` is a JSON object or "null".
  void install_bridge(const std::string& restored);

  GtkWidget* find_menu_item(GtkWidget* shell_widget, const std::string& id);

  std::optional<std::vector<std::string>> run_file_dialog(const commands::FileDialogRequest& request);

  // Test-only: lets a WebDriver session drive the main window's own view.
  void allow_automation(WebKitWebContext* web);

  void handle_control_line(const std::string& line);

  app::AppState& state_;
  const commands::Dispatcher& dispatcher_;
  AppContext context_;
  InstanceGuard* guard_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GdkWindowState window_state_ = GdkWindowState(0);
  std::string media_base_;
  bool allow_foreign_once_ = false;
  // Counts the documents the view committed: a reply meant for a page that has
  // gone never reaches the one that replaced it.
  std::uint64_t page_generation_ = 0;
  std::string place_json_ = "null";
  std::string restore_reason_;
  bool restoring_ = false;
  gint64 last_restore_us_ = 0;
  unsigned restore_delay_ms_ = 0;
  bool holding_ = false;
  std::vector<commands::Invoke> held_;
  GtkTextClipboard clipboard_;
};

// The whole program after the crash hook: guard, state, dispatcher, context,
// window and main loop; the process's exit status.
int run_desktop(int argc, char** argv);

}  // namespace zorvela::shell
