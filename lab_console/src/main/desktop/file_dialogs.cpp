/*
 * Puts GTK's file chooser and native menu changes behind calls that a command can make from its
 * own thread, and lets a WebDriver session use the main window's view. The blocking calls share
 * one pattern: post a lambda through on_ui_thread, let it fulfil a promise, and wait on the
 * future. A chooser request is reported to the harness first, then answered either from a test
 * file or by a real dialog. Menu labels are decoded before any UI work, so a bad argument leaves
 * the current menu bar in place.
 */
#include <fstream>
#include <future>

#include "commands/args.h"
#include "desktop_shell.h"
#include "records/codec.h"

namespace zorvela::shell {

namespace {

const char* kind_name(commands::FileDialogRequest::Kind kind) {
  switch (kind) {
    case commands::FileDialogRequest::Kind::OpenOne: return "open";
    case commands::FileDialogRequest::Kind::OpenMany: return "open-many";
    case commands::FileDialogRequest::Kind::Save: return "save";
  }
  return "";
}

// Test-only: the chooser is answered from a file the test writes, one path a
// line, or "cancel".
std::optional<std::vector<std::string>> test_answer(const char* file) {
  // A file that cannot be opened yields an empty list, not a cancellation. A "cancel" line drops
  // the paths read before it.
  std::ifstream in(file);
  std::vector<std::string> paths;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "cancel") return std::nullopt;
    if (!line.empty()) paths.push_back(line);
  }
  return paths;
}

}  // namespace

std::optional<std::vector<std::string>> DesktopShell::file_dialog(const commands::FileDialogRequest& request) {
  // The chooser lives on the UI thread; the asynchronous command waits for it.
  auto done = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
  auto answer = done->get_future();
  // The promise sits behind a shared_ptr because std::function needs a copyable callable and a
  // promise can only be moved. On the UI thread the lambda runs at once, so the result is set
  // before get() and the wait cannot block.
  on_ui_thread([this, request, done] {
    try {
      done->set_value(run_file_dialog(request));
    } catch (...) {
      // Carries the exception to the waiting thread, where get() rethrows it; otherwise it would
      // unwind into the main loop.
      done->set_exception(std::current_exception());
    }
  });
  return answer.get();
}

std::optional<std::vector<std::string>> DesktopShell::run_file_dialog(const commands::FileDialogRequest& request) {
  std::string exts;
  // Joins with commas and no leading one: {"csv", "tsv"} becomes "csv,tsv".
  for (const auto& e : request.extensions) exts += (exts.empty() ? "" : ",") + e;
  harness_line(std::string("event dialog ") + kind_name(request.kind) + " " + request.filter_name + " " + exts + " " +
               request.proposed_name);
  // The event line above is written in both cases, so a test can check the request even though no
  // dialog opens.
  if (const char* file = test_setting("ZORVELA_TEST_DIALOG_ANSWER")) return test_answer(file);

  const bool save = request.kind == commands::FileDialogRequest::Kind::Save;
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(request.title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                  save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                  GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, request.kind == commands::FileDialogRequest::Kind::OpenMany);
  if (!request.filter_name.empty()) {
    // The new filter has a floating reference that the chooser takes over when it is added, so it
    // is not released here.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    for (const auto& e : request.extensions) {
      std::string upper = e;
      // Patterns are case-sensitive, so "mp4" is added as both "*.mp4" and "*.MP4". The unsigned
      // char cast keeps toupper defined for bytes above 127.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
      gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
  }
  std::optional<std::vector<std::string>> out;
  // gtk_dialog_run spins a nested main loop, so other UI events are still handled while it waits.
  // Cancel, Escape or closing the dialog leaves `out` empty, which callers see as no choice.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    out.emplace();
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
      out->emplace_back(static_cast<char*>(f->data));
      // The caller owns each returned name as well as the list nodes, hence the separate
      // g_slist_free below.
      g_free(f->data);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(dialog);
  return out;
}

std::optional<std::string> DesktopShell::set_native_menu_labels(const json::Value& labels) {
  NativeMenuLabels decoded;
  try {
    decoded = records::from_tree<NativeMenuLabels>(labels);
  } catch (const std::exception& e) {
    return commands::invalid_args_text("labels", "local_set_native_menu_labels", e.what());
  }
  // Menus are built and installed on the UI thread; the command waits.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  on_ui_thread([this, decoded, done] {
    // `decoded` is captured by value, and the command returns only after the new bar is installed.
    set_menu(build_native_menu(decoded));
    done->set_value();
  });
  finished.get();
  // No value means success; a returned string is the error text.
  return std::nullopt;
}

void DesktopShell::allow_automation(WebKitWebContext* web) {
  webkit_web_context_set_automation_allowed(web, TRUE);
  g_signal_connect(
      web, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "lab_console");
        webkit_application_info_set_version(info, 0, 1, 10);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // The session gets the main window's view, never a window of its own.
        g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) {
                           auto* s = static_cast<DesktopShell*>(self);
                           // Null until create_web_view has made the view.
                           return s->view_ ? GTK_WIDGET(s->view_) : nullptr;
                         }),
                         self);
        harness_line("event automation");
      }),
      this);
}

}  // namespace zorvela::shell
