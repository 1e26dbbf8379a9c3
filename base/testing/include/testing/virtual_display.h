#pragma once
// An X server (Xvfb) of a test's own on a display number it picks itself, optionally
// with a small window manager, for tests of windows and web views.
#include <optional>
#include <string>

#include "base/process.h"

namespace zorvela::testing {

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
Rgb hex(unsigned v);
bool near(Rgb a, Rgb b, int tol = 24);

struct Screenshot {
  int width = 0, height = 0;
  std::string pixels;  // RGB, row by row
  Rgb at(int x, int y) const;
  int count(int x0, int y0, int x1, int y1, Rgb colour, int tol) const;
};

class VirtualDisplay {
 public:
  struct Options {
    std::string screen = "1280x900x24";
    bool window_manager = true;
  };
  VirtualDisplay();
  explicit VirtualDisplay(Options options);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  const std::string& name() const { return name_; }
  // The whole screen, through ImageMagick's import.
  Screenshot screenshot() const;

 private:
  std::optional<proc::Child> server_;
  std::optional<proc::Child> wm_;
  std::string name_;
};

}  // namespace zorvela::testing
