#pragma once
// The real program under WebKitWebDriver for the views of cameras, workers,
// packages, settings, the assistant and outside tools: one window per road,
// its private folders, screenshots of what the road ends on, and the
// program's own events delivered to the page as the native side sends them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/digest.h"
#include "base/json.h"
#include "base/process.h"
#include "frontend_session.h"
#include "testing/support.h"
#include "testing/virtual_display.h"
#include "testing/wnet_worker.h"

namespace family {

namespace proc = zorvela::proc;
namespace zt = zorvela::testing;
namespace zj = zorvela::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A small clip with a dark fish crossing a light tank.
inline void write_clip(const stdfs::path& path, int frames = 40) {
  cv::VideoWriter w(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(320, 240));
  ASSERT_TRUE(w.isOpened());
  for (int i = 0; i < frames; ++i) {
    cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(215, 215, 215));
    cv::ellipse(frame, cv::Point(40 + i * 6, 120), cv::Size(14, 5), 0, 0, 360, cv::Scalar(35, 35, 35), cv::FILLED);
    w.write(frame);
  }
}

class Window : public zt::FrontEndSession {
 public:
  explicit Window(const zt::VirtualDisplay& display, const std::map<std::string, std::string>& extra = {})
      : FrontEndSession(display, extra) {
    if (wait_for("document.documentElement.dataset.ready === '1'") != true)
      throw std::runtime_error("the page did not start: " + log());
    wd().execute(
        "window.__violations = []; document.addEventListener('securitypolicyviolation', "
        "e => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI)); return true;");
  }
  // What the page's security policy blocked so far.
  zj::Value violations() { return wd().execute("return window.__violations"); }

  // The text of an element once it has some.
  std::string text_of(const std::string& css, std::chrono::milliseconds timeout = 30s) {
    auto v = wait_for("(document.querySelector(" + zj::quote(css, false) + ") || {}).innerText", timeout);
    return v.is_string() ? v.get<std::string>() : "";
  }
  // A click on an element; a failure names the element and keeps a screenshot.
  void press(const std::string& css) {
    // The view may still be rendering after the step before.
    shown(css);
    try {
      wd().execute(
          "const e = document.querySelector(arguments[0]); if (e) e.scrollIntoView({block: 'center'}); return true;",
          zj::Value::array({css}));
      wd().click(css);
    } catch (const std::exception& e) {
      screenshot("failed-press");
      throw std::runtime_error("cannot press " + css + ": " + e.what());
    }
  }
  std::string body() { return wd().execute("return document.body.innerText").get<std::string>(); }
  // Sets a field's value the way typing does.
  void fill(const std::string& css, const std::string& value) {
    wd().execute(
        "const e = document.querySelector(arguments[0]); e.value = arguments[1];"
        "e.dispatchEvent(new Event('input', {bubbles: true})); e.dispatchEvent(new Event('change', {bubbles: true})); "
        "return true;",
        zj::Value::array({css, value}));
  }
  // One command through the page's bridge, for the set-up a road starts from.
  zj::Value call(const std::string& command, const zj::Value& args) {
    zj::Value r = wd().execute_async(
        "const [c, a] = arguments; const done = arguments[arguments.length - 1];"
        "window.__ZORVELA_IPC__.invoke(c, a).then(v => done({ok: v === undefined ? null : v}), e => done({error: "
        "String(e)}));",
        zj::Value::array({command, args}));
    if (r.contains("error")) throw std::runtime_error(command + ": " + r["error"].get<std::string>());
    return r["ok"];
  }
  // A native menu item's event, as the shell hands it to the page.
  void menu(const std::string& id) {
    wd().execute("window.__ZORVELA_IPC__.__emit('menu-event', arguments[0]); return true;", zj::Value::array({id}));
  }
  // What the window shows now, as a PNG beside the test binary.
  void screenshot(const std::string& name, const std::string& css = "") {
    if (!css.empty())
      wd().execute(
          "const e = document.querySelector(arguments[0]); if (e) e.scrollIntoView({block: 'start'}); return true;",
          zj::Value::array({css}));
    const std::string png = zorvela::base64_decode(wd().screenshot_base64());
    stdfs::create_directories("gui_screenshots");
    zt::write_text(stdfs::path("gui_screenshots") / (name + ".png"), png);
  }
};

// A project with one group, made through the page's bridge.
struct ProjectAndGroup {
  std::string project, group;
};
inline ProjectAndGroup make_project(Window& w, const std::string& name) {
  const zj::Value p = w.call("local_create_project", {{"name", name}, {"scenarioId", "adult_tank_top"}});
  const zj::Value g = w.call("local_create_group", {{"projectId", p["id"]}, {"name", "Tank"}, {"color", "#059669"}});
  return {p["id"].get<std::string>(), g["id"].get<std::string>()};
}

}  // namespace family
