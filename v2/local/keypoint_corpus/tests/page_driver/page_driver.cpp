// Test helper: opens one page in a WebKitGTK view and takes commands on
// standard input, one a line, answering each with one line on standard output:
//   eval <script>   the script's value as JSON ("error: ..." on an exception)
//   reload          reloads the page and waits until it has loaded
//   wait-image      waits until the page's canvas has been sized from its image
// Downloads are saved into the folder given as the second argument, and
// "downloaded <path>" is printed when one has finished.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

// These are globals because the callbacks below are connected with null user data. Everything runs
// on the main thread, so no locking is needed. loop stays null until the first load has finished,
// and read_command, which uses it, is installed after it is set.
GMainLoop* loop = nullptr;
WebKitWebView* view = nullptr;
std::string download_dir;
bool loaded = false;

// endl flushes, which is needed because stdout to a pipe is block buffered: without it the reader
// would wait for a line still held here.
void reply(const std::string& line) { std::cout << line << std::endl; }

// WebKit reports this event when a load fails as well, so the flag means that loading has ended.
void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) loaded = true;
}

// WebKit takes the destination as a URI, so the path is converted, which also escapes spaces and
// the like. Returning TRUE tells WebKit that the destination is settled.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  std::string path = download_dir + "/" + suggested;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

// This runs inside whichever main loop iteration is active, including the one in wait_for, so its
// line can come out ahead of the reply to the command that started the download.
void on_download_finished(WebKitDownload* download, gpointer) {
  const gchar* uri = webkit_download_get_destination(download);
  gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
  reply(std::string("downloaded ") + (path ? path : ""));
  g_free(path);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// TRUE makes each iteration sleep until an event is ready, so this does not spin. There is no time
// limit, and the flag must be set by a callback on this same main context. GLib does not dispatch
// a source again from within its own callback, so a command that arrives while read_command waits
// here is left for later.
void wait_for(bool& flag) {
  while (!flag) g_main_context_iteration(nullptr, TRUE);
}

// Turns the asynchronous call into a blocking one. The callback writes to state on this stack
// frame, so the function must not return before done is set.
std::string evaluate(const std::string& script) {
  struct State {
    bool done = false;
    std::string out;
  } state;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (!value) {
          s->out = std::string("error: ") + (error ? error->message : "unknown");
          if (error) g_error_free(error);
        } else {
          // JSON has no undefined, so it is reported as null.
          if (jsc_value_is_undefined(value)) {
            s->out = "null";
          } else {
            gchar* text = jsc_value_to_json(value, 0);
            s->out = text ? text : "null";
            g_free(text);
          }
          g_object_unref(value);
        }
        s->done = true;
      },
      &state);
  wait_for(state.done);
  return state.out;
}

gboolean read_command(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  // At end of input the status is not NORMAL, so closing the pipe ends the driver just as "quit"
  // does. The line comes with its terminator, which is removed below.
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status != G_IO_STATUS_NORMAL || !line) {
    g_main_loop_quit(loop);
    return FALSE;
  }
  std::string command(line);
  g_free(line);
  while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
  if (command.rfind("eval ", 0) == 0) {
    reply(evaluate(command.substr(5)));
  } else if (command == "reload") {
    // The flag is still true from the previous load; unless it is cleared first, the wait would
    // end at once.
    loaded = false;
    webkit_web_view_reload(view);
    wait_for(loaded);
    reply("ok");
  } else if (command == "wait-image") {
    // 500 tries with a 10 ms sleep bound this wait to about 5 seconds plus the time of the
    // scripts, unlike wait_for.
    for (int i = 0; i < 500; ++i) {
      if (evaluate("document.getElementById('canvas').width > 300 || document.getElementById('canvas').height > 150") ==
          "true")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Handles the events that are ready without blocking, so the image load can move on between
      // sleeps.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
    reply("ok");
  } else if (command == "pump") {
    // Runs the main loop for about half a second (50 x 10 ms) so that pending work can happen.
    for (int i = 0; i < 50; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reply("ok");
  } else if (command == "quit") {
    g_main_loop_quit(loop);
    return FALSE;
  } else {
    // Even an unknown command is answered, since the sender waits for a line.
    reply("error: unknown command");
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: page_driver <page uri> <download folder> <data folder>\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  download_dir = argv[2];
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", argv[3], "base-cache-directory", argv[3], nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  // Connected before the load starts, or the event that sets loaded could be missed and the wait
  // below would never end.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  webkit_web_view_load_uri(view, argv[1]);
  wait_for(loaded);
  reply("ready");
  loop = g_main_loop_new(nullptr, FALSE);
  // Commands sent before this point wait in the pipe. G_IO_HUP is watched as well, so the driver
  // notices when the other end closes.
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), read_command, nullptr);
  g_main_loop_run(loop);
  return 0;
}
