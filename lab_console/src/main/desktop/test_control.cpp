/*
 * Reads text commands from standard input on the GTK main loop and turns them into actions on the
 * window, its page, the menu and the clipboard. start_test_control installs the watch, which
 * strips line endings and passes each line to handle_control_line; that splits off the command
 * word and writes its answer with harness_line. Handlers run on the UI thread and may touch
 * widgets directly. Most answers are written before the handler returns, but an eval answers
 * later, from its completion callback.
 */
#include <unistd.h>

#include "desktop_shell.h"

namespace zorvela::shell {

// Test-only control channel: one command per line on standard input, answers
// on standard output. Present only when ZORVELA_TEST_CONTROL=1.
void DesktopShell::start_test_control() {
  if (!test_switch("ZORVELA_TEST_CONTROL")) return;
  GIOChannel* ch = g_io_channel_unix_new(STDIN_FILENO);
  // The watch keeps its own reference to the channel, so the unref below drops only the local one.
  g_io_add_watch(
      ch, GIOCondition(G_IO_IN | G_IO_HUP),
      +[](GIOChannel* c, GIOCondition cond, gpointer self) -> gboolean {
        gchar* line = nullptr;
        gsize len = 0;
        GIOStatus st = g_io_channel_read_line(c, &line, &len, nullptr, nullptr);
        if (st == G_IO_STATUS_NORMAL && line) {
          std::string text(line, len);
          while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
          static_cast<DesktopShell*>(self)->handle_control_line(text);
        }
        g_free(line);
        // End of input or a read error removes the watch but leaves the program running; a
        // temporary lack of data keeps it.
        if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) return G_SOURCE_REMOVE;
        return G_SOURCE_CONTINUE;
      },
      this);
  g_io_channel_unref(ch);
}

void DesktopShell::handle_control_line(const std::string& line) {
  // Only the first space splits: "eval return 1 + 1" gives "eval" and "return 1 + 1". Without a
  // space, find returns npos, substr takes the whole line and the argument is empty.
  auto space = line.find(' ');
  std::string cmd = line.substr(0, space);
  std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
  // Branches that also test view_ or window_ fall through to the unknown-command answer while that
  // widget does not exist.
  if (cmd == "eval" && view_) {
    // The argument is the body of an async function, so it needs `return` to yield a value, and a
    // returned promise is awaited first. "eval return 1 + 1" answers "result 2".
    webkit_web_view_call_async_javascript_function(
        view_, arg.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer) {
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!v) {
            harness_line(std::string("error ") + (err ? err->message : "unknown"));
            if (err) g_error_free(err);
            return;
          }
          // An undefined result, or one that has no JSON form, is reported as "null".
          gchar* j = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          harness_line(std::string("result ") + (j ? j : "null"));
          g_free(j);
          g_object_unref(v);
        },
        nullptr);
  } else if (cmd == "clipboard-image") {
    // Another owner's clipboard that holds no text.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
    gdk_pixbuf_fill(pixbuf, 0x2563ebff);
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
    g_object_unref(pixbuf);
    harness_line("ok");
  } else if (cmd == "clipboard-text") {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), arg.c_str(), static_cast<gint>(arg.size()));
    harness_line("ok");
  } else if (cmd == "menu") {
    GtkWidget* item = menu_bar_ ? find_menu_item(menu_bar_, arg) : nullptr;
    // Activation runs the item's handlers synchronously, so "ok" follows their work.
    if (item) gtk_menu_item_activate(GTK_MENU_ITEM(item));
    harness_line(item ? "ok" : "error no such item");
  } else if (cmd == "label") {
    GtkWidget* item = menu_bar_ ? find_menu_item(menu_bar_, arg) : nullptr;
    harness_line(item ? std::string("label ") + gtk_menu_item_get_label(GTK_MENU_ITEM(item)) : "error no such item");
  } else if (cmd == "foreign" && view_) {
    // Raised before the load so that it is already set when the navigation is decided. The
    // argument is the base URI, which gives the document its origin.
    allow_foreign_once_ = true;
    webkit_web_view_load_html(view_, "<!DOCTYPE html><html><body>other origin</body></html>", arg.c_str());
    harness_line("ok");
  } else if (cmd == "geometry" && view_) {
    gint x = 0, y = 0, dx = 0, dy = 0;
    gdk_window_get_origin(gtk_widget_get_window(window_), &x, &y);
    // Adds the view's offset inside the window to the window's origin on the screen: origin (100,
    // 50) and offset (0, 28) answer with position 100 78, followed by the view's width and height.
    gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, 0, 0, &dx, &dy);
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    harness_line("geometry " + std::to_string(x + dx) + " " + std::to_string(y + dy) + " " + std::to_string(a.width) +
                 " " + std::to_string(a.height));
  } else if (cmd == "state") {
    bool visible = window_ && gtk_widget_get_visible(window_);
    // Read from the stored window state, which starts at 0 and so reports iconified=0 until it is
    // updated.
    bool iconified = (window_state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
    bool active = window_ && gtk_window_is_active(GTK_WINDOW(window_));
    harness_line(std::string("state visible=") + (visible ? "1" : "0") + " iconified=" + (iconified ? "1" : "0") +
                 " active=" + (active ? "1" : "0"));
  } else if (cmd == "iconify" && window_) {
    gtk_window_iconify(GTK_WINDOW(window_));
    harness_line("ok");
  } else if (cmd == "release") {
    set_holding_invokes(false);
    harness_line("ok");
  } else if (cmd == "place") {
    // Answers "null" until a place has been stored.
    harness_line("place " + place_json_);
  } else if (cmd == "title" && window_) {
    harness_line(std::string("title ") + gtk_window_get_title(GTK_WINDOW(window_)));
  } else if (cmd == "schedule-exit") {
    // What a staged update asks of the shell.
    schedule_exit();
    harness_line("ok");
  } else if (cmd == "quit") {
    // Sends the window a close request, as its close button would, so the close handling runs;
    // without a window the main loop is ended directly. No answer line is written here.
    if (window_) gtk_window_close(GTK_WINDOW(window_));
    else gtk_main_quit();
  } else {
    harness_line("error unknown control command");
  }
}

}  // namespace zorvela::shell
