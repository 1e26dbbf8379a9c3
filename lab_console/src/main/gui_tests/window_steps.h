#pragma once
// Steps the window tests take through the page: a load that records policy
// violations, a click and a typed value through the page itself, and a
// screenshot kept beside the test binary.
#include <filesystem>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/digest.h"
#include "base/json.h"
#include "frontend_session.h"
#include "testing/support.h"
#include "webdriver_client.h"

namespace zorvela::testing {

// A click through the page itself, for controls below the fold of the
// test's small window.
inline void press(WebDriverSession& wd, const std::string& css) {
  if (wd.execute("const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;",
                 json::Value::array({css})) != true)
    throw std::runtime_error("nothing to press at " + css);
}

inline void set_value(WebDriverSession& wd, const std::string& css, const std::string& value) {
  wd.execute(
      "const [css, v] = arguments; const el = document.querySelector(css); el.focus(); el.value = v;"
      "el.dispatchEvent(new Event('input', {bubbles: true})); el.dispatchEvent(new Event('change', {bubbles: true})); "
      "return true;",
      json::Value::array({css, value}));
}

// Keeps every command the page sends from now on in window.__calls, as
// {cmd, payload}. The page's bridge object is frozen, so a wrapper set on it
// is silently ignored; the message handler under it takes one. The handler
// is held from the window: the engine drops an unreferenced handler object
// in a collection and hands out a new one without the wrapper. False when
// it did not take.
inline bool record_commands(WebDriverSession& wd) {
  return wd.execute(
             "const h = window.webkit.messageHandlers.zorvela, post = h.postMessage.bind(h); window.__calls = [];"
             "window.__recordingHandler = h;"
             "h.postMessage = (m) => { const o = JSON.parse(m); window.__calls.push({cmd: o.cmd, payload: o.payload});"
             "  return post(m); };"
             "return window.webkit.messageHandlers.zorvela.postMessage !== post;") == true;
}

// Whether the element is where the user looks: inside the window and not
// under anything else (the status bar at the window's foot, say).
inline bool in_view(WebDriverSession& wd, const std::string& css) {
  return wd.execute(
             "const el = document.querySelector(arguments[0]); if (!el) return false;"
             "const r = el.getBoundingClientRect(); if (r.top < 0 || r.bottom > window.innerHeight) return false;"
             "const at = document.elementFromPoint(r.left + Math.min(r.width / 2, 20), r.top + r.height / 2);"
             "return !!at && (el === at || el.contains(at));",
             json::Value::array({css})) == true;
}

// The comparison's tracks of one group into A, of another into B, the rest
// into neither.
inline void pick_sides(WebDriverSession& wd, const std::string& a, const std::string& b) {
  wd.execute(
      "const [a, b] = arguments;"
      "for (const tr of document.querySelectorAll('#comparison-tracks tbody tr')) {"
      "  const side = tr.dataset.group === a ? 'a' : tr.dataset.group === b ? 'b' : '';"
      "  tr.querySelector('input[value=\"' + side + '\"]').click(); } return true;",
      json::Value::array({a, b}));
}

// A picture of the window as the user sees it, for looking at after the run
// (beside the test binary, not kept in the tree).
inline void screenshot(WebDriverSession& wd, const std::string& name) {
  try {
    auto png = zorvela::base64_decode(wd.screenshot_base64());
    std::filesystem::create_directories("gui_screenshots");
    write_text(std::filesystem::path("gui_screenshots") / (name + ".png"), png);
  } catch (const std::exception& e) {
    std::cerr << "no screenshot " << name << ": " << e.what() << "\n";
  }
}

// The first listed project's first group and its first video opened on the
// review; the step that never showed, with the page's text, else empty.
inline std::string open_first_video_review(FrontEndSession& s) {
  auto& wd = s.wd();
  const std::pair<const char*, std::chrono::milliseconds> steps[] = {
      {"#project-list .list-item", 30s},
      {"#group-list .list-item .group-name", 30s},
      {"#video-list .list-item > span:first-child", 60s},
      {"#video-overlay", 60s},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    if (!s.shown(steps[i].first, steps[i].second)) {
      const json::Value text = wd.execute("return document.body.innerText");
      return std::string(steps[i].first) + " never showed: " + (text.is_string() ? text.get<std::string>() : "");
    }
    if (i + 1 < std::size(steps)) press(wd, steps[i].first);
  }
  press(wd, "[data-tab=review]");
  return "";
}

// The page loaded, with every policy violation it reports kept in
// window.__violations for the test to read at the end.
inline bool page_loaded(FrontEndSession& s) {
  if (s.wait_for("document.getElementById('app-loader').classList.contains('loaded')") != true) return false;
  s.wd().execute(
      "window.__violations = []; document.addEventListener('securitypolicyviolation', "
      "e => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI)); return true;");
  return true;
}

}  // namespace zorvela::testing
