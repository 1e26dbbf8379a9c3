/*
 * Runs the program's window on GTK and WebKitGTK: it serves the page, passes the page's calls to
 * the dispatcher and sends replies and events back as scripts. A message arrives in
 * on_script_message, becomes an Invoke, and its reply returns through on_ui_thread, to be dropped
 * if another page has loaded meanwhile. Work from other threads reaches the widgets by that same
 * function. The view is created before the window that holds it, and app_setup_recover needs the
 * window to exist. When the web process dies, the page is loaded again, with its last reported
 * place handed over in the bridge script.
 */
#include "desktop_shell.h"

#include <glib-unix.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/paths.h"
#include "base/json.h"
#include "bridge_script.h"
#include "commands/close_listener.h"
#include "main/assets.h"
#include "main/origin.h"

namespace zorvela::shell {

// An unset switch is off. Without a value only the exact text "1" turns it on, so "true" does not;
// with a value the setting has to equal it, as in a switch that is on only when set to "setup".
bool test_switch(const char* name, const char* value) {
  const char* v = test_setting(name);
  if (!v) return false;
  return value ? std::strcmp(v, value) == 0 : std::strcmp(v, "1") == 0;
}

// Flushed line by line, because standard output into a pipe is buffered in blocks and a waiting
// reader would otherwise see the event late. The newline is joined on first so that the line goes
// out in one write.
void harness_line(const std::string& line) {
  if (!test_switch("ZORVELA_TEST_CONTROL")) return;
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// payload_json goes into the script unquoted, so it has to be complete JSON; the event name is
// quoted here. The leading && turns the call into nothing on a page that has no bridge. May be
// called from any thread.
void DesktopShell::emit(std::string_view event, const std::string& payload_json) {
  std::string script = "window.__ZORVELA_IPC__ && window.__ZORVELA_IPC__.__emit(" + json::quote(event, false) + ", " +
                       payload_json + ");";
  // The script is captured by value since it may run after emit has returned. view_ is tested
  // inside the task, on the UI thread, where the destroy handler clears it.
  auto run = [this, script] {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  on_ui_thread(std::move(run));
}

int DesktopShell::shell_open(const std::string& target) {
  std::string uri;
  if (target.rfind("https://", 0) == 0) {
    uri = target;
  } else {
    std::error_code ec;
    // GLib makes file URIs from absolute paths only. If the path can't be made absolute it comes
    // back empty, the conversion yields null, and the result is 2.
    gchar* u = g_filename_to_uri(std::filesystem::absolute(target, ec).c_str(), nullptr, nullptr);
    if (!u) return 2;
    uri = u;
    g_free(u);
  }
  GError* err = nullptr;
  gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err);
  if (err) g_error_free(err);
  // The system's open call reports success above 32; 31 means no application is associated.
  return launched ? 42 : 31;
}

// Returns no value on success and a message on failure. The length is passed along, so the text
// needs no terminator for GTK to find its end.
std::optional<std::string> DesktopShell::clipboard_set_text(const std::string& text) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return std::string("The native clipboard is not accessible due to being held by another party.");
  gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
  return std::nullopt;
}

// Has to succeed before read_text, which uses the clipboard_ stored here.
bool GtkTextClipboard::open() {
  // GTK is used from its main loop only; elsewhere the clipboard counts as held.
  if (!g_main_context_is_owner(g_main_context_default())) return false;
  clipboard_ = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  return clipboard_ != nullptr;
}

// Both waits run the main loop until the clipboard's owner answers, so other handlers can run
// before this returns. No value means that neither form gave any text.
std::optional<std::string> GtkTextClipboard::read_text() {
  // The UTF-8 target keeps the bytes as sent (an embedded NUL included);
  // other text forms go through GTK's own conversion.
  GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard_, gdk_atom_intern_static_string("UTF8_STRING"));
  if (data) {
    const gint length = gtk_selection_data_get_length(data);
    const guchar* bytes = gtk_selection_data_get_data(data);
    std::optional<std::string> text;
    // GTK reports a negative length when the owner could not supply this form. The bytes belong to
    // data, so they are copied before it is freed.
    if (length >= 0 && bytes)
      text = std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    gtk_selection_data_free(data);
    if (text) return text;
  }
  gchar* plain = gtk_clipboard_wait_for_text(clipboard_);
  if (!plain) return std::nullopt;
  std::string text(plain);
  g_free(plain);
  return text;
}

// On the thread that owns the default main context fn runs before this call returns; from other
// threads it is queued for the main loop. GLib passes on a bare pointer, so the function is moved
// to the heap and the callback takes over its ownership.
void DesktopShell::on_ui_thread(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        // The callback frees the task when it ends, so it must not run twice; G_SOURCE_REMOVE sees
        // to that.
        std::unique_ptr<std::function<void()>> t(static_cast<std::function<void()>*>(data));
        (*t)();
        return G_SOURCE_REMOVE;
      },
      task);
}

// Closing the window runs the close hook (tracking processes end) before the
// main loop stops, as a close by the user does.
void DesktopShell::schedule_exit() {
  // g_timeout_add attaches to the default main context, and the timer calls back 900 ms later with
  // this object, which has to be alive by then.
  on_ui_thread([this] {
    g_timeout_add(
        900,
        [](gpointer self) -> gboolean {
          auto* s = static_cast<DesktopShell*>(self);
          // Looked up when the timer fires, not when it is set, since the window may have gone in
          // between. With a window, closing it leads through delete-event and destroy to
          // gtk_main_quit; without one the loop is stopped directly.
          if (s->window_) gtk_window_close(GTK_WINDOW(s->window_));
          else gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        this);
  });
}

// Only builds the widgets; set_menu or create_main_window puts the bar into the window. Each entry
// carries its id as object data, which the shared activate handler and find_menu_item both read.
GtkWidget* DesktopShell::build_native_menu(const NativeMenuLabels& labels) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : native_menu_model(labels)) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : sub.items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      // The model is a temporary, so the id is duplicated. The item owns the copy and frees it
      // with g_free when it is destroyed or the data is replaced.
      g_object_set_data_full(G_OBJECT(mi), "zorvela-menu-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         static_cast<DesktopShell*>(self)->forward_menu_event(
                             static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "zorvela-menu-id")));
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

// Takes over the bar and destroys the one before it. Called before the window exists, it only
// stores the bar, and create_main_window packs it later.
void DesktopShell::set_menu(GtkWidget* bar) {
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = bar;
  if (box_) {
    gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
    // In a window that is already filled, packing places the bar after the web view, so it is
    // moved back to the top.
    gtk_box_reorder_child(GTK_BOX(box_), menu_bar_, 0);
    gtk_widget_show_all(menu_bar_);
  }
}

// Does nothing the second time: run_desktop calls it early, and create_main_window calls it again
// to be sure of a view.
void DesktopShell::create_web_view() {
  if (view_) return;
  WebKitWebContext* web = webkit_web_context_new();
  // The schemes are registered on the context before the view loads its first address; `this` is
  // the data given to the two request handlers.
  webkit_web_context_register_uri_scheme(web, kAppScheme.data(), &DesktopShell::serve_app_request, this, nullptr);
  webkit_web_context_register_uri_scheme(web, kAssetScheme.data(), &DesktopShell::serve_asset_request, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kAppScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAppScheme.data());
  // Media of the asset scheme plays in the secure page only as a secure scheme itself.
  webkit_security_manager_register_uri_scheme_as_secure(sec, kAssetScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAssetScheme.data());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive unheard. The part
  // after "::" has to match the registered name, which is also the name the bridge script posts
  // to.
  g_signal_connect(ucm, "script-message-received::zorvela", G_CALLBACK(&DesktopShell::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(ucm, "zorvela");
  g_signal_connect(ucm, (std::string("script-message-received::") + kPlaceHandler).c_str(),
                   G_CALLBACK(&DesktopShell::on_place_message), this);
  webkit_user_content_manager_register_script_message_handler(ucm, kPlaceHandler);

  // Automation only with the test-only switch; without it the program refuses every session.
  const bool automation = test_switch("ZORVELA_TEST_AUTOMATION");
  if (automation) allow_automation(web);
  // Context, content manager and automation flag can be set only while the view is being
  // constructed, hence g_object_new with properties. The view holds its own references, so the
  // local ones are dropped right after.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm,
                                       "is-controlled-by-automation", automation, nullptr));
  g_object_unref(web);
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_zoom_text_only(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&DesktopShell::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&DesktopShell::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&DesktopShell::on_web_process_terminated), this);
  // Installed before the load, because the script has to be in place when the document starts.
  // "null" tells the page that it replaces nothing.
  install_bridge("null");
  webkit_web_view_load_uri(view_, context_.start_url.c_str());
}

// restored is placed into the script as JavaScript, so it has to be JSON text or "null". Earlier
// scripts are removed first: the bridge returns early when one is already present, so an old
// script left in place would win over the new one. A page already loaded keeps the bridge it has.
void DesktopShell::install_bridge(const std::string& restored) {
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view_);
  webkit_user_content_manager_remove_all_scripts(ucm);
  std::string bridge = kBridgeScript;
  // Without a media server the placeholder becomes null, and convertFileSrc falls back to the
  // asset scheme; otherwise it becomes the quoted base address. The address therefore has to be
  // set before the bridge is installed.
  bridge.replace(bridge.find(kMediaBasePlaceholder), std::strlen(kMediaBasePlaceholder),
                 media_base_.empty() ? std::string("null") : json::quote(media_base_, false));
  bridge.replace(bridge.find(kRestoredPlaceholder), std::strlen(kRestoredPlaceholder), restored);
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

void DesktopShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* s = static_cast<DesktopShell*>(self);
  // Only a termination the program asked for leaves the view as it is.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory" : "crashed";
  std::fprintf(stderr, "The window's web process ended (%s); its page is loaded again.\n", why);
  harness_line(std::string("event web-process-terminated ") + why);
  s->restore_reason_ = why;
  // A page that keeps dying is loaded again ever more slowly, never given up.
  const gint64 now = g_get_monotonic_time();
  // Measured from the last reload, not from the last crash; 0 means that there was no reload yet.
  const bool recent = s->last_restore_us_ != 0 && now - s->last_restore_us_ < 60 * G_USEC_PER_SEC;
  // The first crash reloads with no delay. Crashes within 60 seconds of a reload then wait 1000,
  // 2000, 4000, 8000 and 16000 ms, and after that 30000, since 32000 is over the cap. One crash
  // after a quiet minute brings the delay back to 0.
  s->restore_delay_ms_ = recent ? std::min(30000u, s->restore_delay_ms_ ? s->restore_delay_ms_ * 2 : 1000u) : 0u;
  g_timeout_add(
      s->restore_delay_ms_,
      [](gpointer self) -> gboolean {
        static_cast<DesktopShell*>(self)->restore_page();
        return G_SOURCE_REMOVE;
      },
      s);
}

// Loads the start address again, not the one last shown; the page finds its way back by the reason
// and place in the bridge.
void DesktopShell::restore_page() {
  // The window may have been closed while the timer was waiting.
  if (!view_) return;
  last_restore_us_ = g_get_monotonic_time();
  json::Value restored = json::Value::object();
  restored["reason"] = restore_reason_;
  restored["place"] = json::loads(place_json_);
  // The bridge has to be replaced before the load begins. restoring_ then tells on_load_changed to
  // take the restore data out again once the new page is committed.
  install_bridge(json::dumps(restored, json::compact(false)));
  restoring_ = true;
  webkit_web_view_load_uri(view_, context_.start_url.c_str());
}

// The common gate for both message handlers. Gives no value when there is no view or address, when
// the page is of another origin, or when the message is not a string. The string is copied before
// GLib's memory is freed.
std::optional<std::string> DesktopShell::own_page_text(WebKitJavascriptResult* result) const {
  // Only pages of the program's own origin are heard.
  const char* page = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!page || !is_app_page(page)) return std::nullopt;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return std::nullopt;
  gchar* text = jsc_value_to_string(value);
  std::string out(text);
  g_free(text);
  return out;
}

void DesktopShell::on_place_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* s = static_cast<DesktopShell*>(self);
  const auto text = s->own_page_text(result);
  // A place is a few records (a video's zones at most); anything larger is not one.
  constexpr std::size_t kMaxPlace = 1024 * 1024;
  if (!text || text->size() > kMaxPlace) return;
  try {
    // Text that doesn't parse, or parses to something other than an object, leaves the last good
    // place as it was. The exception is caught here because it must not pass through the C code
    // that raised the signal.
    json::Value place = json::loads(*text, json::ReadOptions{false, false, false});
    // Kept as the window writes it, so only plain data reaches the next page's script.
    if (place.is_object()) s->place_json_ = json::dumps(place, json::compact(false));
  } catch (const std::exception&) {
  }
}

// Whatever was made earlier is put together here: a stored menu bar goes on top, and the view
// takes the remaining space.
void DesktopShell::create_main_window() {
  create_web_view();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), context_.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), context_.window.width, context_.window.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), context_.window.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), context_.window.decorations);
  g_object_set_data(G_OBJECT(window_), "zorvela-window-label", const_cast<char*>("main"));
  g_signal_connect(window_, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) {
                     static_cast<DesktopShell*>(self)->window_state_ = e->new_window_state;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     harness_line("event mapped");
                     return FALSE;
                   }),
                   nullptr);
  // GTK destroys the view along with the window, so both pointers are cleared at once; emit,
  // restore_page and reveal_main_window test them before use. Stopping the loop lets run_desktop
  // go on to its shutdown.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* s = static_cast<DesktopShell*>(self);
                     s->window_ = nullptr;
                     s->view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  if (menu_bar_) gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_widget_show_all(window_);
}

// Needs window_, so it runs after create_main_window. The emitter is connected before recovery
// starts, so that changes made by recovery are already reported to the page.
void DesktopShell::app_setup_recover() {
  // The callback holds this object, which is why run_desktop removes the emitter once the main
  // loop has ended. Switching to the UI thread is left to emit.
  state_.supervisor->set_change_emitter([this](std::uint64_t revision, const std::string& project_id) {
    json::Value payload = json::Value::object();
    payload["projectId"] = project_id;
    payload["revision"] = revision;
    emit(supervisor::kStateChangedEvent, json::dumps(payload, json::compact(false)));
  });
  supervisor::app_setup_recover(*state_.supervisor);
  // delete-event comes before destroy, so the listener runs while the window still exists.
  // Returning FALSE lets GTK go on to destroy it.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                     commands::close_request_listener(static_cast<DesktopShell*>(self)->state_);
                     return FALSE;  // never vetoes the close
                   }),
                   this);
}

// Each call handles another state: show a hidden window, deiconify a minimised one, present one
// that lies behind others. The event line is written even when there is no window.
void DesktopShell::reveal_main_window() {
  harness_line("event reveal");
  if (!window_) return;
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

// Keeps only a pointer, so the guard has to outlive the watch; run_desktop declares it before the
// shell. The socket is watched by the main loop, so the window is raised on the UI thread.
void DesktopShell::watch_guard(InstanceGuard& guard) {
  guard_ = &guard;
  g_unix_fd_add(
      guard.listen_fd(), G_IO_IN,
      +[](gint, GIOCondition, gpointer self) -> gboolean {
        auto* s = static_cast<DesktopShell*>(self);
        if (s->guard_->accept_hand_over()) s->reveal_main_window();
        // The watch stays in place, so later launches are noticed as well.
        return G_SOURCE_CONTINUE;
      },
      this);
}

// While holding, on_script_message queues calls in held_; letting go sends them in the order they
// arrived.
void DesktopShell::set_holding_invokes(bool hold) {
  holding_ = hold;
  if (!hold) {
    // The queue is emptied into a local before anything is dispatched, so the loop does not walk a
    // vector that a new call could change.
    auto held = std::move(held_);
    held_.clear();
    for (auto& inv : held) dispatcher_.dispatch_or_reject(std::move(inv));
  }
}

// Answers from memory. The body is copied into the GBytes, and the unrefs at the end drop only
// this function's references, as request and response hold what they still need.
void DesktopShell::serve_app_request(WebKitURISchemeRequest* request, gpointer) {
  AssetResponse r = answer_asset_request(webkit_uri_scheme_request_get_path(request));
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, r.mime.c_str());
  if (r.policy) {
    // The response takes ownership of the headers, so they are not freed here.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", r.policy->c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Serves a file that resolves below the program's data folder, whole or as one range. A path that
// doesn't resolve, a file that won't open and a size that can't be read all end in the same
// refusal, so the page can't tell them apart.
void DesktopShell::serve_asset_request(WebKitURISchemeRequest* request, gpointer) {
  auto path = resolve_asset_path(app::app_data_dir(), webkit_uri_scheme_request_get_path(request));
  GFile* file = path ? g_file_new_for_path(path->c_str()) : nullptr;
  GFileInputStream* stream = file ? g_file_read(file, nullptr, nullptr) : nullptr;
  std::error_code ec;
  const std::uint64_t size = stream ? std::filesystem::file_size(*path, ec) : 0;
  if (!stream || ec) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    if (stream) g_object_unref(stream);
    if (file) g_object_unref(file);
    return;
  }
  gboolean uncertain = FALSE;
  // Guessed from the file name alone; no content is passed in.
  gchar* type = g_content_type_guess(path->c_str(), nullptr, 0, &uncertain);
  gchar* mime = g_content_type_get_mime_type(type);
  // The media player reads by ranges; a range is answered from its first byte.
  const char* range = nullptr;
  if (SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request))
    range = soup_message_headers_get_one(in, "Range");
  // Both ends count as part of the range. With first 200 and last 299 of a 1000-byte file the
  // answer has 100 bytes, status 206 and "bytes 200-299/1000".
  AssetRange r = asset_range(range ? range : "", size);
  if (r.partial && r.first > 0)
    g_seekable_seek(G_SEEKABLE(stream), static_cast<goffset>(r.first), G_SEEK_SET, nullptr, nullptr);
  GInputStream* body = G_INPUT_STREAM(stream);
  GBytes* slice = nullptr;
  // With last at 299, 300 is below 1000, so the slice is read into memory. With last at 999 the
  // range reaches the end of the file, and the stream itself can go out from the position set
  // above.
  if (r.partial && r.last + 1 < size) {
    // A closed range ends before the file does: only its bytes go out.
    std::string bytes(r.last - r.first + 1, '\0');
    gsize got = 0;
    g_input_stream_read_all(body, bytes.data(), bytes.size(), &got, nullptr, nullptr);
    slice = g_bytes_new(bytes.data(), got);
    body = g_memory_input_stream_new_from_bytes(slice);
  } else {
    // Here body and stream are the same object, and both are released at the end, so it needs a
    // second reference. In the other branch body is a new stream of its own.
    g_object_ref(body);
  }
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(body, static_cast<gint64>(r.partial ? r.last - r.first + 1 : size));
  webkit_uri_scheme_response_set_status(resp, r.partial ? 206 : 200, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  // The page comes from another scheme than the asset, so its origin has to be allowed by name
  // before it may read the answer.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
  if (r.partial) {
    std::string cr = "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
    soup_message_headers_append(headers, "Content-Range", cr.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(body);
  if (slice) g_bytes_unref(slice);
  g_free(mime);
  g_free(type);
  g_object_unref(stream);
  g_object_unref(file);
}

// Returning TRUE means the decision was made here; FALSE leaves it to WebKit, as for response
// checks. Requests for a new window are refused whatever their address.
gboolean DesktopShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self) {
  auto* s = static_cast<DesktopShell*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  // Only the program's own pages load in the window.
  if ((uri && is_app_page(uri)) || s->allow_foreign_once_) {
    // The exception for a foreign address is good for one accepted navigation; a page of the
    // program's own uses it up as well.
    s->allow_foreign_once_ = false;
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void DesktopShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* s = static_cast<DesktopShell*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // Counted when a new document takes over the view. Replies compare this number with the one
    // noted at their call.
    ++s->page_generation_;
    // Only the page that replaces the dead one is told so.
    if (s->restoring_) {
      s->restoring_ = false;
      // The page being committed has its restore data; without this swap every later load would
      // again be told of the old crash.
      s->install_bridge("null");
    }
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    const char* uri = webkit_web_view_get_uri(view);
    harness_line(std::string("event loaded ") + (uri ? uri : ""));
  }
}

// Turns one message from the bridge into an Invoke. Messages that don't parse or lack a
// whole-number id or a text command are dropped without a reply, since there is no dependable call
// to settle.
void DesktopShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* s = static_cast<DesktopShell*>(self);
  // The bridge answers only pages of the program's own origin.
  const auto text = s->own_page_text(result);
  if (!text) return;
  json::Value msg;
  try {
    msg = json::loads(*text, json::ReadOptions{false, false, false});
  } catch (const std::exception&) {
    return;
  }
  if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer() || !msg.contains("cmd") ||
      !msg["cmd"].is_string())
    return;
  std::int64_t id = msg["id"].get<std::int64_t>();
  commands::Invoke inv;
  inv.command = msg["cmd"].get<std::string>();
  // The bridge marks binary arguments with bytes: true and doesn't send their content, so such a
  // call goes on without a payload. A missing payload becomes an empty object.
  if (msg.contains("bytes") && msg["bytes"] == true) {
    inv.payload.reset();
  } else {
    inv.payload = msg.contains("payload") ? msg["payload"] : json::Value::object();
  }
  inv.app = s;
  WebKitWebView* view = s->view_;
  // Keeps the view alive until the reply has been handled, even if the window closes first. Both
  // ways through the reply task release it once, so the resolver is to be called exactly once.
  g_object_ref(view);
  // Each page numbers its calls from 1. If page 3 asks with id 7 and page 4 loads before the
  // answer, page 4 may have a call 7 of its own, which the late reply would settle.
  const std::uint64_t generation = s->page_generation_;
  // Asynchronous commands finish on a pool thread, so the reply moves to the UI thread before it
  // touches the view or the page count.
  inv.resolver = [s, view, id, generation](commands::Reply reply) {
    on_ui_thread([s, view, id, generation, reply = std::move(reply)] {
      // The page that asked is gone (its web process died, or another page
      // loaded): its id may already name a call of the page now shown.
      if (generation != s->page_generation_) {
        g_object_unref(view);
        return;
      }
      // A result is inserted as it is and has to be valid JSON, while an error is plain text and
      // gets quoted: __settle(7, true, {}) against __settle(7, false, "project not found").
      std::string script = "window.__ZORVELA_IPC__.__settle(" + std::to_string(id) + ", " +
                           (reply.ok ? "true, " + reply.json : "false, " + json::quote(reply.error, false)) + ");";
      const char* uri = webkit_web_view_get_uri(view);
      // A reply never reaches a page that is not ours.
      if (uri && is_app_page(uri))
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      g_object_unref(view);
    });
  };
  if (s->holding_) {
    s->held_.push_back(std::move(inv));
    return;
  }
  s->dispatcher_.dispatch_or_reject(std::move(inv));
}

// Searches depth first and enters a submenu only if its own item doesn't match. The items along
// the bar get no id in build_native_menu, so matches come from the entries below them. Gives null
// when the id is unknown.
GtkWidget* DesktopShell::find_menu_item(GtkWidget* shell_widget, const std::string& id) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell_widget));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    const char* wid = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "zorvela-menu-id"));
    if (wid && id == wid) found = w;
    else if (GTK_IS_MENU_ITEM(w) && gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)))
      found = find_menu_item(gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)), id);
  }
  // Frees the list only; the widgets in it still belong to the menu.
  g_list_free(children);
  return found;
}

}  // namespace zorvela::shell
