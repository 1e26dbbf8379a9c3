// The desktop window under a virtual X server with a small window manager.
// Each test starts both and stops them; the program is driven through its
// test-only control channel (one command per line on standard input).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/job_folder.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/support.h"
#include "testing/virtual_display.h"
#include "web_process.h"

namespace proc = zorvela::proc;
namespace zt = zorvela::testing;
using namespace std::chrono_literals;

namespace {

using zt::wait_until;

using zt::hex;
using zt::near;
using zt::Rgb;
using zt::Screenshot;
using zt::VirtualDisplay;

// One running lab_console with its private folders.
class Console {
 public:
  // Spawns the program and returns at once, so a test must wait for an event line before it relies
  // on the page. extra is applied after environment() and can add or replace variables. Standard
  // error goes to a file because nothing here reads it, and a full pipe would stall the program.
  // Declare the display before the Console: locals are destroyed in reverse order, so the program
  // ends before its X server does.
  Console(const VirtualDisplay& display, const zt::TempDir& home, std::map<std::string, std::string> extra = {},
          std::vector<std::string> args = {}) {
    proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_LAB_CONSOLE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = environment(display, home);
    for (auto& [k, v] : extra) o.env[k] = v;
    o.stdin_mode = proc::Stream::Pipe;
    o.stdout_mode = proc::Stream::Pipe;
    o.stderr_mode = proc::Stream::File;
    o.stderr_path = (home / zorvela::job_folder::kStderrLog).string();
    child_ = proc::spawn(o);
  }
  ~Console() {
    // A program that has already ended, as after schedule-exit, gets no command. Otherwise quit
    // has ten seconds to work before the whole process group is killed, and wait() follows in both
    // cases.
    if (!child_.exited()) {
      send("quit");
      if (!wait_until([&] { return child_.try_wait().has_value(); }, 10s)) child_.signal_group(SIGKILL);
      child_.wait();
    }
  }

  // Static because some tests launch the program without a Console. The data, cache, config and
  // runtime folders all lie under home, so two launches given the same home share them; the
  // second-launch test depends on that.
  static std::map<std::string, std::string> environment(const VirtualDisplay& display, const zt::TempDir& home) {
    auto rt = home / "runtime";
    // The XDG base directory specification wants the runtime folder open to its owner alone, so
    // the mode is set explicitly instead of being left to the umask.
    std::filesystem::create_directories(rt);
    ::chmod(rt.c_str(), 0700);
    return {{"DISPLAY", display.name()},
            {"XDG_RUNTIME_DIR", rt.string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"HOME", home.str()},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"ZORVELA_TEST_CONTROL", "1"}};
  }

  // The newline that ends a command is added here, so line must not contain one: a script given to
  // eval() has to be a single line. Nothing is returned; callers learn the outcome from the answer
  // line.
  void send(const std::string& line) {
    std::string text = line + "\n";
    if (::write(child_.stdin_fd(), text.data(), text.size()) < 0) {
    }
  }

  // The next output line that starts with prefix (earlier lines are dropped).
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds timeout = 30s) {
    // The deadline is fixed once, so a stream of unrelated lines can't extend the wait. Because
    // lines that don't match are thrown away, a test has to wait for events in the order the
    // program prints them.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto nl = buffer_.find('\n');
      // Buffered lines are used up before any new read, since one read may bring several. With
      // "event ready\nevent loaded x\nres" and the prefix "event loaded ", this returns "x" and
      // leaves "res" to be completed by the next read.
      while (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        nl = buffer_.find('\n');
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      // A time-out or an interrupted poll goes back to the top, where the time left is worked out
      // again and ends the loop once it is used up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      // End of output or a read error gives up at once instead of waiting out the time limit.
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Lines printed before the answer are dropped by wait_line(), so an event still pending at this
  // point can't be waited for afterwards. The substitute text makes a missing answer readable in a
  // failed comparison.
  std::string ask(const std::string& line, const std::string& prefix) {
    send(line);
    return wait_line(prefix).value_or("<no answer>");
  }
  bool ok(const std::string& line) {
    send(line);
    return wait_line("ok").has_value();
  }
  // Evaluates an async function body in the page and returns its JSON result.
  std::string eval(const std::string& body) {
    // The result is JSON text, so a page string arrives with its quotes: Version 0.1.10 comes back
    // as "Version 0.1.10" in double quotes. A body that calls JSON.stringify itself is therefore
    // encoded twice.
    send("eval " + body);
    auto got = wait_line("result ");
    return got.value_or("<no result>");
  }
  // Polls until the page expression is true.
  bool wait_page(const std::string& condition, std::chrono::milliseconds timeout = 30s) {
    // The double negation turns an element or null into true or false. Any other reply, a missing
    // one included, counts as not yet and the question is asked again.
    return wait_until([&] { return eval("return !!(" + condition + ")") == "true"; }, timeout);
  }

  proc::Child& child() { return child_; }

 private:
  proc::Child child_;
  // Output that was read but not yet handed out; it may end in the middle of a line.
  std::string buffer_;
};

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};
// Samples the same corners and middle area as the loading-screen check, so a time-out shows which
// part of the condition didn't hold. The width is tested first because at() on an empty picture
// would read outside its pixels.
std::string describe(const Screenshot& s, const Geometry& g) {
  if (s.width == 0) return "no screenshot";
  auto text = [](Rgb c) { return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b); };
  return "top-left " + text(s.at(g.x + 5, g.y + 5)) + " bottom-right " + text(s.at(g.x + g.w - 5, g.y + g.h - 5)) +
         " blue in the middle " +
         std::to_string(s.count(g.x + g.w / 2 - 40, g.y + g.h / 2 - 110, g.x + g.w / 2 + 40, g.y + g.h / 2 + 110,
                                Rgb{0x25, 0x63, 0xeb}, 40));
}
// Gives the page view's rectangle in the coordinates of the root window, the ones screenshots use.
// Fields that sscanf can't fill stay 0, so after a missing answer the size is 0 by 0; check it
// before using the rectangle.
Geometry view_geometry(Console& c) {
  Geometry g;
  auto text = c.ask("geometry", "geometry ");
  std::sscanf(text.c_str(), "%d %d %d %d", &g.x, &g.y, &g.w, &g.h);
  return g;
}

TEST(ShellWindow, ShowsTheLoadingScreenThenTheApplication) {
  VirtualDisplay display;
  zt::TempDir home;
  // Invokes are held so that the loading screen stays until we let it go.
  Console console(display, home, {{"ZORVELA_TEST_HOLD_INVOKES", "1"}});
  ASSERT_TRUE(console.wait_line("event loaded zorvela://localhost/index.html"));
  EXPECT_EQ(console.ask("title", "title "), "Zorvela Dariza");
  ASSERT_TRUE(console.wait_page("document.querySelector('.loader-spinner') && document.fonts.status === 'loaded'"));
  Geometry g = view_geometry(console);
  ASSERT_GT(g.w, 200);
  ASSERT_GT(g.h, 200);

  const Rgb loader_bg = hex(0xf9fafb), blue = hex(0x2563eb), header_bg = hex(0x2563eb), page_bg = hex(0xfafbfc);
  const int cx = g.x + g.w / 2, cy = g.y + g.h / 2;
  Screenshot shot;
  // The loading screen covers the view with its ground; logo and spinner in the middle are blue.
  ASSERT_TRUE(wait_until(
      [&] {
        // The picture is kept outside the lambda so that the last one taken serves the failure
        // text and the check after the wait.
        shot = display.screenshot();
        // The corners must match exactly. The middle only needs more than 50 of its 80 by 220
        // pixels within 40 of the blue in each channel, which leaves room for blended edges and a
        // turning spinner.
        return shot.width > 0 && shot.at(g.x + 5, g.y + 5) == loader_bg &&
               shot.at(g.x + g.w - 5, g.y + g.h - 5) == loader_bg &&
               shot.count(cx - 40, cy - 110, cx + 40, cy + 110, blue, 40) > 50;
      },
      20s))
      << "loading screen not seen: " << describe(shot, g);
  // The application's header has the same blue as the logo, so a single blue pixel in this corner
  // would mean that the header shows through the loading screen.
  EXPECT_EQ(shot.count(g.x, g.y, g.x + 200, g.y + 40, blue, 40), 0);

  EXPECT_TRUE(console.ok("release"));
  ASSERT_TRUE(console.wait_page("document.getElementById('app-loader').classList.contains('loaded')"));
  EXPECT_EQ(console.eval("return document.getElementById('app-version').textContent"), "\"Version 0.1.10\"");
  // Loaded, the screen is only transparent and lets pointer events through;
  // it stays in the page with its spinner turning.
  EXPECT_TRUE(
      console.wait_page("(() => { const l = getComputedStyle(document.getElementById('app-loader'));"
                        " const s = getComputedStyle(document.querySelector('.loader-spinner'));"
                        " return l.opacity === '0' && l.pointerEvents === 'none' && l.visibility === 'visible' &&"
                        " s.animationName === 'spin'; })()"))
      << console.eval(
             "const l = getComputedStyle(document.getElementById('app-loader'));"
             " return [l.opacity, l.pointerEvents, l.visibility,"
             " getComputedStyle(document.querySelector('.loader-spinner')).animationName]");
  // Once cleared, the application's header and status bar show through.
  ASSERT_TRUE(wait_until(
      [&] {
        shot = display.screenshot();
        return shot.width > 0 && shot.at(g.x + 5, g.y + 5) == header_bg &&
               shot.at(g.x + g.w - 5, g.y + g.h - 5) == page_bg;
      },
      20s))
      << "application not seen";
  // This uses the last picture of the wait above. The area that held more than 50 blue pixels may
  // now hold at most 4, although the spinner is still an element of the page.
  EXPECT_LT(shot.count(cx - 40, cy - 110, cx + 40, cy + 110, blue, 40), 5);
}

TEST(ShellWindow, SecondLaunchHandsOverAndRaisesTheWindow) {
  VirtualDisplay display;
  zt::TempDir home;
  Console first(display, home);
  // The order matters: waiting for the load first would discard a ready line printed before it,
  // and this wait would then fail.
  ASSERT_TRUE(first.wait_line("event ready"));
  ASSERT_TRUE(first.wait_line("event loaded "));
  EXPECT_TRUE(first.ok("iconify"));
  // The window manager carries out the request in its own time. Without this wait the second
  // launch could meet a window that was never iconified, and the checks below would prove nothing.
  ASSERT_TRUE(wait_until([&] { return first.ask("state", "state ").find("iconified=1") != std::string::npos; }, 10s));

  proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_LAB_CONSOLE, "--extra", "argument"};
  // The same display and home as the first launch, which is how the second finds it. The control
  // variable is removed so that this process runs like an ordinary start, and exit code 0 shows
  // that it ended by itself.
  o.env = Console::environment(display, home);
  o.env.erase("ZORVELA_TEST_CONTROL");
  auto second = proc::run(o, 60s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(first.wait_line("event reveal", 10s));
  EXPECT_TRUE(wait_until(
      [&] {
        // Raising also goes through the window manager, so the state is polled. The search needs
        // all three fields side by side in this order.
        auto s = first.ask("state", "state ");
        return s.find("visible=1 iconified=0 active=1") != std::string::npos;
      },
      10s))
      << first.ask("state", "state ");
}

TEST(ShellWindow, MenuItemsFireMenuEvents) {
  VirtualDisplay display;
  zt::TempDir home;
  Console console(display, home);
  ASSERT_TRUE(console.wait_line("event loaded zorvela://localhost/index.html"));
  // The listener is in place before the first menu command, and the payloads go into a window
  // property because locals of one eval are gone by the next.
  EXPECT_EQ(console.eval("window.__seen = []; window.__ZORVELA_IPC__.listen('menu-event', e => "
                         "window.__seen.push(e.payload)); return true"),
            "true");
  EXPECT_TRUE(console.ok("menu file:new"));
  EXPECT_TRUE(console.ok("menu account"));
  EXPECT_TRUE(console.ok("menu account:cloud"));
  // The ok answers don't say that the page has seen the events, so their number is awaited before
  // their order is compared.
  ASSERT_TRUE(console.wait_page("window.__seen.length === 3"));
  EXPECT_EQ(console.eval("return window.__seen"), "[\"file:new\",\"account\",\"account:cloud\"]");
}

TEST(ShellWindow, MenuRelabelChangesCaptionsAndKeepsItemIds) {
  VirtualDisplay display;
  zt::TempDir home;
  Console console(display, home);
  ASSERT_TRUE(console.wait_line("event loaded zorvela://localhost/index.html"));
  EXPECT_EQ(console.ask("label file:new", "label "), "New project");
  // Gives every listed name a caption, such as 'Neu about' for about, then runs whatever replaces
  // %DROP% just before the call. Success and refusal both become a pair, so a refusal returns as a
  // result that can be inspected.
  const std::string relabel =
      "const names = ['home','goHome','file','newProject','openProject','recentProjects','closeProject','settings',"
      "'applicationSettings','help','welcome','documentation','privacy','viewLicense','setUpTracking','checkUpdates',"
      "'about','account','signIn','serverCloud','scenarioRegistry']; const labels = {};"
      "for (const n of names) labels[n] = 'Neu ' + n; %DROP%"
      "return await window.__ZORVELA_IPC__.invoke('local_set_native_menu_labels', {labels}).then(v => ['ok', v], e => "
      "['err', e]);";
  auto run = [&](const std::string& drop) {
    std::string body = relabel;
    // The 6 is the length of %DROP%. The replacement is made in a copy, so the template can be
    // used again; an empty drop sends the complete set.
    body.replace(body.find("%DROP%"), 6, drop);
    return console.eval(body);
  };
  // One member missing: an argument error naming labels, and the captions stay.
  auto refused = run("delete labels.signIn;");
  EXPECT_NE(refused.find("\"err\""), std::string::npos) << refused;
  EXPECT_NE(refused.find("labels"), std::string::npos) << refused;
  EXPECT_NE(refused.find("missing field `signIn`"), std::string::npos) << refused;
  EXPECT_EQ(console.ask("label file:new", "label "), "New project");

  EXPECT_EQ(run(""), "[\"ok\",null]");
  EXPECT_EQ(console.ask("label file:new", "label "), "Neu newProject");
  EXPECT_EQ(console.ask("label help:about", "label "), "Neu about");
  EXPECT_EQ(console.eval("window.__seen = []; window.__ZORVELA_IPC__.listen('menu-event', e => "
                         "window.__seen.push(e.payload)); return true"),
            "true");
  EXPECT_TRUE(console.ok("menu file:new"));
  ASSERT_TRUE(console.wait_page("window.__seen.length === 1"));
  EXPECT_EQ(console.eval("return window.__seen"), "[\"file:new\"]");
}

TEST(ShellWindow, UpdateRefusalReachesThePageAndAScheduledExitEndsTheProgram) {
  VirtualDisplay display;
  zt::TempDir home;
  Console console(display, home);
  ASSERT_TRUE(console.wait_line("event loaded zorvela://localhost/index.html"));
  EXPECT_EQ(console.eval("return await window.__ZORVELA_IPC__.invoke('local_apply_desktop_update', {request: "
                         "{download_url: 'http://downloads.example/downloads/zorvela-vision/x.zip', version: '99.0.0', "
                         "checksum_sha256: 'a'.repeat(64), signature: 'x'}}).then(v => ['ok', v], e => ['err', e]);"),
            "[\"err\",\"Updates must be downloaded over HTTPS.\"]");
  // Taken before the command is sent, so the time measured includes the command's own trip and
  // can't come out shorter than the program's delay.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(console.ok("schedule-exit"));
  ASSERT_TRUE(wait_until([&] { return console.child().try_wait().has_value(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 850ms);
  // try_wait() has already reported the end, so this only fetches the exit code. The destructor
  // then finds the program exited and sends no quit.
  EXPECT_EQ(console.child().wait(), 0);
}

TEST(ShellWindow, BridgeAnswersOnlyTheProgramsOwnPages) {
  VirtualDisplay display;
  zt::TempDir home;
  Console console(display, home);
  ASSERT_TRUE(console.wait_line("event loaded zorvela://localhost/index.html"));
  // The race with a three-second timer is needed for the foreign page: a call there is never
  // settled, and awaiting it alone would keep eval() waiting for its result.
  const std::string call =
      "const ipc = window.__ZORVELA_IPC__; const timeout = new Promise(r => setTimeout(() => r('no answer'), 3000));"
      "return JSON.stringify(await Promise.race([ipc.invoke(%CMD%, %ARGS%).then(v => ({ok: v}), e => ({err: e})), "
      "timeout]));";
  // The 5 and 6 are the lengths of %CMD% and %ARGS%. cmd is put in quotes here, while args is
  // inserted as JavaScript source. The page's stringify and eval() each encode the answer, hence
  // the quote() around the expected texts.
  auto invoke = [&](const std::string& cmd, const std::string& args) {
    std::string body = call;
    body.replace(body.find("%CMD%"), 5, "'" + cmd + "'");
    body.replace(body.find("%ARGS%"), 6, args);
    return console.eval(body);
  };
  EXPECT_EQ(invoke("platform_format_versions", "{}"),
            zorvela::json::quote(
                "{\"ok\":{\"project_format_version\":\"1.0.0\",\"min_readable_project_format_version\":\"1.0.0\","
                "\"analysis_engine_contract_version\":\"1.0.0\",\"api_contract_version\":\"1.0.0\","
                "\"app_version\":\"0.1.10\"}}",
                false));
  // A capital first letter is enough to miss the command, so names are matched by exact case.
  EXPECT_EQ(invoke("Platform_format_versions", "{}"),
            zorvela::json::quote("{\"err\":\"Command Platform_format_versions not found\"}", false));

  // The start page's policy carries one style nonce, the one on its inline style.
  auto served = console.eval(
      "const r = await fetch('/index.html'); const t = await r.text();"
      "return [r.headers.get('content-security-policy') || '', (t.match(/<style nonce=\"(\\d+)\"/) || [])[1] || ''];");
  // served is a JSON array of the policy header and the digits from the style tag. The 7 skips
  // 'nonce- with its opening quote, so 'nonce-123' yields 123, and the check below looks for
  // ,"123"] at the end of the array.
  auto nonce_at = served.find("'nonce-");
  ASSERT_NE(nonce_at, std::string::npos) << served;
  std::string nonce = served.substr(nonce_at + 7, served.find('\'', nonce_at + 7) - nonce_at - 7);
  EXPECT_NE(served.find(",\"" + nonce + "\"]"), std::string::npos) << served;
  // A style element without the nonce is refused.
  EXPECT_EQ(console.eval("const s = document.createElement('style'); s.textContent = '#root { outline-color: rgb(1, 2, "
                         "3); outline-style: solid; }'; document.head.appendChild(s); await new Promise(r => "
                         "setTimeout(r, 100)); return getComputedStyle(document.getElementById('root')).outlineColor"),
            "\"rgb(13, 27, 42)\"");

  // A page of another origin in the same view gets nothing back.
  EXPECT_TRUE(console.ok("foreign http://foreign.invalid/"));
  ASSERT_TRUE(console.wait_line("event loaded http://foreign.invalid/"));
  // The timer's text shows that the bridge object exists on this page but its call got neither a
  // value nor an error; without the object the script would have thrown instead.
  EXPECT_EQ(invoke("platform_format_versions", "{}"), "\"\\\"no answer\\\"\"");
}

// Calls of a page whose web process died are answered after the page that
// replaced it has made calls of its own under the same numbers: the answers
// go nowhere, and the new page's calls get their own.
TEST(ShellWindow, AnswersMeantForAPageWhoseWebProcessDiedNeverReachTheNextPage) {
  VirtualDisplay display;
  zt::TempDir home;
  Console console(display, home, {{"ZORVELA_TEST_HOLD_INVOKES", "1"}});
  ASSERT_TRUE(console.wait_line("event loaded zorvela://localhost/index.html"));
  // The start-up call is the first number; this one is the second.
  EXPECT_EQ(console.eval("window.__ZORVELA_IPC__.invoke('asked_by_the_old_page', {}); return true"), "true");
  // Exactly one match is required, so the signal is sure to hit the process behind this page.
  const auto web = zt::web_processes_of(console.child().pid());
  ASSERT_EQ(web.size(), 1u);
  ASSERT_EQ(::kill(web[0], SIGKILL), 0);
  // The first page's load line was consumed above, so after this event the next load line belongs
  // to the replacement page.
  ASSERT_TRUE(console.wait_line("event web-process-terminated crashed"));
  ASSERT_TRUE(console.wait_line("event loaded zorvela://localhost/index.html"));
  // The promise is stored, not awaited: its answer is held until release, and awaiting it here
  // would block this eval.
  EXPECT_EQ(console.eval("window.__answer = window.__ZORVELA_IPC__.invoke('asked_by_the_new_page', {})"
                         ".then(v => v, e => e); return true"),
            "true");
  EXPECT_TRUE(console.ok("release"));
  // The error names the command it belongs to. An answer matched by number alone could carry
  // asked_by_the_old_page instead.
  EXPECT_EQ(console.eval("return await window.__answer"), "\"Command asked_by_the_new_page not found\"");
  ASSERT_TRUE(console.wait_page("document.getElementById('app-loader').classList.contains('loaded')"));
  EXPECT_EQ(console.eval("return document.getElementById('app-version').textContent"), "\"Version 0.1.10\"");
  EXPECT_TRUE(console.wait_page("document.querySelector('#page-restored')"));
}

TEST(ShellWindow, ClipboardPasteReadsTheSystemClipboardOrTheRememberedText) {
  VirtualDisplay display;
  zt::TempDir home;
  Console console(display, home);
  ASSERT_TRUE(console.wait_line("event loaded zorvela://localhost/index.html"));
  auto invoke = [&](const std::string& cmd, const std::string& args) {
    return console.eval("const ipc = window.__ZORVELA_IPC__; return JSON.stringify(await ipc.invoke('" + cmd + "', " +
                        args + ").then(v => ({ok: v}), e => ({err: e})));");
  };
  const std::string empty_clipboard =
      "The clipboard contents were not available in the requested format or the clipboard is empty.";
  // Right after start-up, an image-only clipboard and nothing remembered.
  EXPECT_TRUE(console.ok("clipboard-image"));
  EXPECT_EQ(
      invoke("local_clipboard_read_text", "{}"),
      zorvela::json::quote("{\"err\":\"Clipboard does not contain readable text: " + empty_clipboard + "\"}", false));
  // Another owner's text is pasted and becomes the remembered text.
  EXPECT_TRUE(console.ok("clipboard-text Привет, мир"));
  EXPECT_EQ(invoke("local_clipboard_read_text", "{}"), zorvela::json::quote("{\"ok\":\"Привет, мир\"}", false));
  EXPECT_TRUE(console.ok("clipboard-image"));
  // The image has replaced the text on the clipboard, so this result can only come from the text
  // remembered by the paste before it.
  EXPECT_EQ(invoke("local_clipboard_read_text", "{}"), zorvela::json::quote("{\"ok\":\"Привет, мир\"}", false));
  // A copy through the program, then a paste of it.
  EXPECT_EQ(invoke("local_clipboard_write_text", "{text: 'copied text'}"),
            zorvela::json::quote("{\"ok\":null}", false));
  EXPECT_EQ(invoke("local_clipboard_read_text", "{}"), zorvela::json::quote("{\"ok\":\"copied text\"}", false));
}

TEST(ShellStartup, FailureBeforeTheSetUpHookLeavesACrashLog) {
  VirtualDisplay display;
  for (std::string stage : {"context", "setup"}) {
    // A fresh home for each stage, so a log found below can't be left over from the stage before.
    zt::TempDir home;
    proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_LAB_CONSOLE};
    o.env = Console::environment(display, home);
    o.env.erase("ZORVELA_TEST_CONTROL");
    o.env["ZORVELA_TEST_PANIC"] = stage;
    auto r = proc::run(o, 60s);
    EXPECT_EQ(r.exit_code, 101) << stage << ": " << r.err;
    auto log = home / "data" / "Zorvela Dariza" / "logs" / "last-native-crash.txt";
    ASSERT_TRUE(std::filesystem::exists(log)) << stage;
    std::string text = zt::read_text(log);
    // rfind with position 0 tests only the beginning of the text. The line breaks in the searches
    // below require Location and Message to start lines of their own.
    EXPECT_EQ(text.rfind("Zorvela Dariza 0.1.10\nTime: ", 0), 0u) << text;
    EXPECT_NE(text.find("\nLocation: "), std::string::npos) << text;
    EXPECT_NE(text.find("\nMessage: test failure"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
  }
}

}  // namespace
