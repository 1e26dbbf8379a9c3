#include "testing/virtual_display.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "testing/support.h"

namespace zorvela::testing {

using namespace std::chrono_literals;

Rgb hex(unsigned v) { return {int(v >> 16), int((v >> 8) & 0xff), int(v & 0xff)}; }

bool near(Rgb a, Rgb b, int tol) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

Rgb Screenshot::at(int x, int y) const {
  std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return {static_cast<unsigned char>(pixels[i]), static_cast<unsigned char>(pixels[i + 1]),
          static_cast<unsigned char>(pixels[i + 2])};
}

int Screenshot::count(int x0, int y0, int x1, int y1, Rgb colour, int tol) const {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += near(at(x, y), colour, tol);
  return n;
}

VirtualDisplay::VirtualDisplay() : VirtualDisplay(Options{}) {}

VirtualDisplay::VirtualDisplay(Options options) {
  for (int n = options.first + (::getpid() % 300); n < 1000 && !server_; n += options.step) {
    if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    proc::SpawnOptions o;
    o.argv = {"Xvfb", ":" + std::to_string(n), "-screen", "0", options.screen, "-nolisten", "tcp"};
    o.stdout_mode = o.stderr_mode = proc::Stream::Null;
    proc::Child x = proc::spawn(o);
    std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
    if (wait_until([&] { return std::filesystem::exists(sock) || x.try_wait().has_value(); }, 10s) && !x.exited()) {
      server_ = std::move(x);
      name_ = ":" + std::to_string(n);
    } else {
      x.signal_group(SIGKILL);
      x.wait();
    }
  }
  if (!server_) throw std::runtime_error("no X server could be started");
  if (options.window_manager) {
    proc::SpawnOptions wm;
    wm.argv = {"openbox", "--sm-disable"};
    wm.env["DISPLAY"] = name_;
    wm.stdout_mode = wm.stderr_mode = proc::Stream::Null;
    wm_ = proc::spawn(wm);
    std::this_thread::sleep_for(300ms);
  }
}

VirtualDisplay::~VirtualDisplay() {
  for (auto* c : {wm_ ? &*wm_ : nullptr, server_ ? &*server_ : nullptr}) {
    if (c && c->pid() > 0 && !c->exited()) {
      c->signal_group(SIGTERM);
      if (!wait_until([&] { return c->try_wait().has_value(); }, 3s)) c->signal_group(SIGKILL);
      c->wait();
    }
  }
}

Screenshot VirtualDisplay::screenshot() const {
  proc::SpawnOptions o;
  o.argv = {"import", "-display", name_, "-window", "root", "-depth", "8", "ppm:-"};
  auto r = proc::run(o, 30s);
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
  s.pixels = r.out.substr(pos + 1);
  if (s.pixels.size() < static_cast<std::size_t>(s.width) * s.height * 3) s.width = s.height = 0;
  return s;
}

}  // namespace zorvela::testing
