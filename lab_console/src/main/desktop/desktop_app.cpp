#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "app/identity.h"
#include "app/paths.h"
#include "desktop_shell.h"
#include "main/crash_log.h"
#include "main/media_server.h"

namespace zorvela::shell {

namespace {

struct ContextThread {
  AppContext context;
  bool failed = false;
};

void* build_context_thread(void* arg) {
  auto* out = static_cast<ContextThread*>(arg);
  try {
    out->context = build_app_context();
  } catch (const Panic&) {
    out->failed = true;
  } catch (const std::exception& e) {
    try {
      panic(e.what());
    } catch (const Panic&) {
    }
    out->failed = true;
  }
  return nullptr;
}

}  // namespace

int run_desktop(int argc, char** argv) {
  // The single-instance guard is the first thing the application holds.
  InstanceGuard guard{std::string(app::kAppIdentifier)};

  // The four state objects, in their fixed order.
  app::AppState state;

  // The dispatcher over the command table; async commands run on one pool.
  boost::asio::thread_pool pool(4);
  commands::Dispatcher dispatcher(commands::build_command_table(),
                                  [&pool](std::function<void()> task) { boost::asio::post(pool, std::move(task)); });

  // The application context, built on a thread with an 8 MiB stack.
  ContextThread ctx;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context_thread, &ctx);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (ctx.failed) {
    std::cerr << "building the generated application context failed" << std::endl;
    return kPanicExitCode;
  }

  // Build the application: the guard first (a second launch ends here).
  HandOver self;
  {
    std::error_code ec;
    self.cwd = std::filesystem::current_path(ec).string();
    for (int i = 1; i < argc; ++i) self.args.emplace_back(argv[i]);
  }
  InstanceGuard::Outcome outcome;
  try {
    outcome = guard.acquire(self);
  } catch (const std::exception& e) {
    panic(std::string("error while running the application: ") + e.what());
  }
  if (outcome == InstanceGuard::Outcome::HandedOver) return 0;

  if (!gtk_init_check(&argc, &argv)) panic("error while running the application: cannot open the display");

  DesktopShell shell(state, dispatcher, ctx.context);
  std::unique_ptr<MediaServer> media;
  try {
    media = std::make_unique<MediaServer>(app::app_data_dir());
    shell.set_media_base(media->base_url());
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;  // the page falls back to the asset scheme
  }
  shell.create_web_view();
  GtkWidget* menu = shell.build_native_menu(menu_locale_labels());
  shell.set_menu(menu);
  if (outcome == InstanceGuard::Outcome::Primary) shell.watch_guard(guard);
  shell.set_holding_invokes(test_switch("ZORVELA_TEST_HOLD_INVOKES"));

  // When the loop is ready: the main window, then the set-up hook once.
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* s = static_cast<DesktopShell*>(data);
        try {
          s->create_main_window();
          if (test_switch("ZORVELA_TEST_PANIC", "setup")) panic("test failure before the set-up hook");
        } catch (const Panic&) {
          std::_Exit(kPanicExitCode);
        } catch (const std::exception& e) {
          try {
            panic(std::string("Failed to setup app: ") + e.what());
          } catch (const Panic&) {
          }
          std::_Exit(kPanicExitCode);
        }
        s->app_setup_recover();
        s->start_test_control();
        harness_line("event ready");
        return G_SOURCE_REMOVE;
      },
      &shell);

  gtk_main();
  state.supervisor->set_change_emitter(nullptr);  // the window is gone
  // Test-only: a pause that stands in for an asynchronous command still
  // running when the window closed.
  if (const char* pause = test_setting("ZORVELA_TEST_CLOSE_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(pause)));
  pool.join();
  return 0;
}

}  // namespace zorvela::shell
