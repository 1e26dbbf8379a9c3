#pragma once
// The real program with its real page under WebKitWebDriver: a session of the
// main window's own view on a virtual display, with the program's private
// folders and the test-only switches the window tests use.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "testing/support.h"
#include "testing/virtual_display.h"
#include "testing/wnet_worker.h"
#include "webdriver_client.h"

namespace zorvela::testing {

using namespace std::chrono_literals;

class FrontEndSession {
 public:
  // extra: further variables of the program's environment.
  explicit FrontEndSession(const VirtualDisplay& display, const std::map<std::string, std::string>& extra = {})
      : port_(free_port()) {
    auto rt = home_ / "runtime-dir";
    std::filesystem::create_directories(rt);
    ::chmod(rt.c_str(), 0700);
    env_ = {{"DISPLAY", display.name()},
            {"XDG_RUNTIME_DIR", rt.string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CACHE_HOME", (home_ / "cache").string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"HOME", home_.str()},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"ZORVELA_TEST_AUTOMATION", "1"},
            {"ZORVELA_TEST_DIALOG_ANSWER", answer_file().string()},
            {"ZORVELA_RUNTIME_ROOT", ZORVELA_TEST_RUNTIME_ROOT},
            {"ZORVELA_PYTHON", ZORVELA_TEST_PYTHON}};
    for (const auto& [k, v] : extra) env_[k] = v;
    json::Value caps = {
        {"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", ZORVELA_TEST_LAB_CONSOLE}, {"args", json::Value::array()}}}}}};
    // The port is free when picked, but another test may bind it before the
    // driver does: then the driver ends, and whoever holds the port may
    // answer in its stead (another test's driver, with its own display and
    // home). A driver that ended gets a new port; the session counts only if
    // its driver is still the one listening once the browser is up.
    for (int attempt = 0;; ++attempt) {
      if (attempt > 0) port_ = free_port();
      start_driver();
      bool up = wait_until(
          [&] {
            if (driver_.try_wait()) return true;
            try {
              return http_json(port_, "GET", "/status").body["value"]["ready"] == true;
            } catch (const std::exception&) {
              return false;
            }
          },
          20s);
      if (!up && !driver_.exited()) {
        stop_driver();  // a constructor that throws has no destructor to end it
        throw std::runtime_error("WebKitWebDriver did not start");
      }
      if (!driver_.exited()) {
        try {
          session_.emplace(port_, caps);
        } catch (const std::exception&) {
          if (!driver_.try_wait()) {
            stop_driver();
            throw;
          }
        }
        if (!driver_.try_wait()) break;
        session_.reset();  // some other driver's session: closed through it
      }
      if (attempt == 2) throw std::runtime_error("WebKitWebDriver ended at start: " + log());
    }
  }
  ~FrontEndSession() {
    session_.reset();
    stop_driver();
  }

  WebDriverSession& wd() { return *session_; }
  const TempDir& home() const { return home_; }
  std::filesystem::path answer_file() const { return home_ / "dialog-answer.txt"; }
  const std::map<std::string, std::string>& env() const { return env_; }
  std::string log() const {
    return std::filesystem::exists(home_ / "driver.log") ? read_text(home_ / "driver.log") : "";
  }

  // Polls a page expression until it is truthy; its last value.
  json::Value wait_for(const std::string& expression, std::chrono::milliseconds timeout = 30s) {
    json::Value last;
    // A wait longer than a minute is one for a command that may hold the
    // window that long: its polls may go unanswered as long (up to 4 minutes,
    // inside the test's own limit).
    struct Answer {
      WebDriverSession& wd;
      int before;
      ~Answer() { wd.set_answer_seconds(before); }
    } answer{wd(), wd().answer_seconds()};
    const auto seconds = std::min<std::int64_t>(240, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    if (seconds > answer.before) wd().set_answer_seconds(static_cast<int>(seconds));
    wait_until(
        [&] {
          try {
            last = wd().execute("return (" + expression + ");");
          } catch (const BrowserGone&) {
            throw;
          } catch (const std::exception& e) {
            last = std::string(e.what());
            return false;
          }
          return !(last.is_null() || last == false || last == 0 || last == "");
        },
        timeout);
    return last;
  }
  bool shown(const std::string& css, std::chrono::milliseconds timeout = 30s) {
    auto v = wait_for("!!document.querySelector(" + json::quote(css, false) + ")", timeout);
    return v == true;
  }

 private:
  void start_driver() {
    zorvela::proc::SpawnOptions o;
    o.argv = {"WebKitWebDriver", "--port=" + std::to_string(port_)};
    o.env = env_;
    o.stdout_mode = o.stderr_mode = zorvela::proc::Stream::File;
    o.stdout_path = o.stderr_path = (home_ / "driver.log").string();
    driver_ = zorvela::proc::spawn(o);
  }
  void stop_driver() {
    if (driver_.pid() > 0 && !driver_.exited()) {
      driver_.signal_group(SIGTERM);
      if (!wait_until([&] { return driver_.try_wait().has_value(); }, 5s)) driver_.signal_group(SIGKILL);
      driver_.wait();
    }
  }

  TempDir home_;
  int port_;
  std::map<std::string, std::string> env_;
  zorvela::proc::Child driver_;
  std::optional<WebDriverSession> session_;
};

}  // namespace zorvela::testing
