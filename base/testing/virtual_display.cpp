/*
 * Starts an Xvfb server and, if asked, openbox on it, then reads the screen back as RGB pixels for
 * colour checks. The constructor returns only after the server has reported its display number,
 * which name_ then carries to the window manager and to each screenshot. A screenshot is parsed
 * from a binary PPM, and count compares its pixels through at and near. The destructor ends both
 * processes.
 */
#include "testing/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "testing/support.h"

namespace zorvela::testing {

using namespace std::chrono_literals;

// 0x1E90FF becomes {30, 144, 255}. Red is not masked, so v must not exceed 0xFFFFFF.
Rgb hex(unsigned v) { return {int(v >> 16), int((v >> 8) & 0xff), int(v & 0xff)}; }

bool near(Rgb a, Rgb b, int tol) {
  // The tolerance is per channel and inclusive: with 24, a difference of 24 in all three still
  // matches and 25 in one does not.
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

Rgb Screenshot::at(int x, int y) const {
  // Three bytes per pixel: in a picture 1280 wide, (2, 1) starts at (1280 + 2) * 3 = 3846. Nothing
  // is range-checked, so x and y must lie inside the picture.
  std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  // The cast keeps bytes from 128 up positive where char is signed.
  return {static_cast<unsigned char>(pixels[i]), static_cast<unsigned char>(pixels[i + 1]),
          static_cast<unsigned char>(pixels[i + 2])};
}

int Screenshot::count(int x0, int y0, int x1, int y1, Rgb colour, int tol) const {
  int n = 0;
  // x1 and y1 are exclusive: 0, 0, 2, 3 covers six pixels.
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += near(at(x, y), colour, tol);
  return n;
}

VirtualDisplay::VirtualDisplay() : VirtualDisplay(Options{}) {}

VirtualDisplay::VirtualDisplay(Options options) {
  // The server takes the first free display number under its own lock and
  // names it on a pipe once it accepts clients: two tests starting at once
  // (window tests run side by side) cannot both pick one number and share it.
  for (int attempt = 0; attempt < 3 && !server_; ++attempt) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the X server's display number");
    proc::SpawnOptions o;
    o.argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", options.screen, "-nolisten", "tcp"};
    o.stdout_mode = o.stderr_mode = proc::Stream::Null;
    // Both ends close on exec, so the write end has to be passed on explicitly for the server to
    // report through it.
    o.pass_fds = {fds[1]};
    std::optional<proc::Child> x;
    try {
      x = proc::spawn(o);
    } catch (...) {
      ::close(fds[0]);
      ::close(fds[1]);
      // A failed spawn ends construction at once; the retries are for a server that started but
      // gave no usable display.
      throw;
    }
    ::close(fds[1]);
    // The parent's write end is closed by now, so a server that exits shows up as end of file
    // instead of using up the whole 20 seconds.
    std::string number;
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Reads until the newline, since one read may bring only part of the number. The short poll
    // lets the deadline be checked again.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the server ended without naming a display
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const auto end = number.find('\n');
    // A number counts only if it is not empty and the server still runs; "99\n" then gives the
    // name ":99".
    if (end != std::string::npos && end > 0 && !x->try_wait()) {
      server_ = std::move(*x);
      name_ = ":" + number.substr(0, end);
    } else if (!x->exited()) {
      // A server that reported nothing usable is killed and reaped before the next attempt.
      x->signal_group(SIGKILL);
      x->wait();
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
  // The window manager goes first because it is a client of the server.
  for (auto* c : {wm_ ? &*wm_ : nullptr, server_ ? &*server_ : nullptr}) {
    if (c && c->pid() > 0 && !c->exited()) {
      c->signal_group(SIGTERM);
      // Three seconds to end on SIGTERM, then SIGKILL, so a hung process cannot hold up the test
      // for long.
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
  // Output that is no binary PPM, such as none at all, gives an empty picture rather than an
  // exception.
  if (token() != "P6") return s;
  s.width = std::stoi(token());
  s.height = std::stoi(token());
  // Skips the maximum channel value; -depth 8 above makes each channel one byte.
  token();
  // Exactly one whitespace byte ends the header. Skipping more would eat pixels whose values
  // happen to be whitespace codes.
  s.pixels = r.out.substr(pos + 1);
  // Fewer bytes than the header promises also gives a zero size; 1280 by 900 needs 3456000.
  if (s.pixels.size() < static_cast<std::size_t>(s.width) * s.height * 3) s.width = s.height = 0;
  return s;
}

}  // namespace zorvela::testing
