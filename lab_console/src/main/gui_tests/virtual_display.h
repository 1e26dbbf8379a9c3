/*
 * Runs an X server and a window manager for the life of one object and turns the root window into
 * pixels that tests can probe. The constructor waits for the server's socket before it starts the
 * window manager, which needs the display name. screenshot() runs a capture program and parses its
 * output into a Screenshot, whose count() compares colours through near(). Output without the P6
 * mark or with too few pixel bytes gives width 0, so callers check the width before reading a
 * pixel.
 */
#pragma once
// A virtual X server with a small window manager, on a free display number,
// and screenshots of its root window; for the window tests.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/process.h"
#include "testing/support.h"

namespace zorvela::testing {

using namespace std::chrono_literals;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
// 0x2563eb gives {37, 99, 235}. Red isn't masked, so v must not exceed 0xffffff.
inline Rgb hex(unsigned v) { return {int(v >> 16), int((v >> 8) & 0xff), int(v & 0xff)}; }
inline bool near(Rgb a, Rgb b, int tol = 24) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

struct Screenshot {
  int width = 0, height = 0;
  std::string pixels;
  Rgb at(int x, int y) const {
    // Three bytes a pixel, row after row: at width 1280, (10, 2) starts at byte 7710. Coordinates
    // must lie inside the picture.
    std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {static_cast<unsigned char>(pixels[i]), static_cast<unsigned char>(pixels[i + 1]),
            static_cast<unsigned char>(pixels[i + 2])};
  }
  int count(int x0, int y0, int x1, int y1, Rgb colour, int tol) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += near(at(x, y), colour, tol);
    return n;
  }
};

// An X server and a window manager of our own, on a free display number.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    // The start depends on the process id, so test programs running side by side tend to try
    // different numbers.
    for (int n = 100 + (::getpid() % 300); n < 1000 && !server_; n += 7) {
      if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      zorvela::proc::SpawnOptions o;
      o.argv = {"Xvfb", ":" + std::to_string(n), "-screen", "0", "1280x900x24", "-nolisten", "tcp"};
      o.stdout_mode = o.stderr_mode = zorvela::proc::Stream::Null;
      zorvela::proc::Child x = zorvela::proc::spawn(o);
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      // Also stops waiting when the server exits early; the next number is then tried.
      if (wait_until([&] { return std::filesystem::exists(sock) || x.try_wait().has_value(); }, 10s) &&
          !x.exited()) {
        server_ = std::move(x);
        name_ = ":" + std::to_string(n);
      } else {
        x.signal_group(SIGKILL);
        x.wait();
      }
    }
    if (!server_) throw std::runtime_error("no X server could be started");
    zorvela::proc::SpawnOptions wm;
    wm.argv = {"openbox", "--sm-disable"};
    wm.env["DISPLAY"] = name_;
    wm.stdout_mode = wm.stderr_mode = zorvela::proc::Stream::Null;
    wm_ = zorvela::proc::spawn(wm);
    std::this_thread::sleep_for(300ms);
  }
  ~VirtualDisplay() {
    // The window manager is a client of the server, so it is stopped first.
    for (auto* c : {&wm_, &*server_}) {
      if (c->pid() > 0 && !c->exited()) {
        c->signal_group(SIGTERM);
        if (!wait_until([&] { return c->try_wait().has_value(); }, 3s)) c->signal_group(SIGKILL);
        c->wait();
      }
    }
  }
  const std::string& name() const { return name_; }

  Screenshot screenshot() const {
    zorvela::proc::SpawnOptions o;
    o.argv = {"import", "-display", name_, "-window", "root", "-depth", "8", "ppm:-"};
    auto r = zorvela::proc::run(o, 30s);
    Screenshot s;
    // P6\n<w> <h>\n255\n<rgb bytes>
    std::size_t pos = 0;
    auto token = [&] {
      while (pos < r.out.size() && std::isspace(static_cast<unsigned char>(r.out[pos]))) ++pos;
      std::size_t start = pos;
      while (pos < r.out.size() && !std::isspace(static_cast<unsigned char>(r.out[pos]))) ++pos;
      return r.out.substr(start, pos - start);
    };
    if (token() != "P6") return s;
    s.width = std::stoi(token());
    s.height = std::stoi(token());
    token();
    // Skips exactly one byte after 255, because pixel bytes may themselves look like white space.
    s.pixels = r.out.substr(pos + 1);
    if (s.pixels.size() < static_cast<std::size_t>(s.width) * s.height * 3) s.width = s.height = 0;
    return s;
  }

 private:
  std::optional<zorvela::proc::Child> server_;
  zorvela::proc::Child wm_;
  std::string name_;
};

}  // namespace zorvela::testing
