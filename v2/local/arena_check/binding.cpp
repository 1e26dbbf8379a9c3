/*
 * Exposes the arena audit to Python, converting arguments and results while the ac functions do
 * the computing. Python objects are read before the interpreter lock is released and built after
 * it is taken back; the lock is released only for the motion boxes and the whole-video audit. The
 * underscored functions give access to single steps of the audit, with boxes passed as plain
 * tuples. main parses sys.argv first, turns help and usage errors into SystemExit, and only then
 * runs the audit.
 */
#include <filesystem>
#include <optional>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "arena_check/arena_check.h"
#include "base/json.h"
#include "common/argparse.h"
#include "common/argparse_binding.h"
#include "common/binding.h"

namespace ac = zorvela::arena_check;
namespace binding = zorvela::binding;
namespace py = pybind11;

namespace {

// box_from reads the same order, so boxes from _motion_boxes can go straight into _envelope and
// _bbox_inside.
py::tuple box_tuple(const ac::MotionBox& b) { return py::make_tuple(b.x, b.y, b.width, b.height, b.score); }

// The borrow does not check the type, so an object that is no sequence fails only at the first
// index. Five items are needed, the score included.
ac::MotionBox box_from(py::handle h) {
  auto t = py::reinterpret_borrow<py::sequence>(h);
  return {t[0].cast<int>(), t[1].cast<int>(), t[2].cast<int>(), t[3].cast<int>(), t[4].cast<double>()};
}

}  // namespace

PYBIND11_MODULE(arena_check, m) {
  m.doc() = "Audit an arena against sparse whole-video motion";
  m.attr("SCHEMA") = ac::SCHEMA;

  py::class_<ac::PercentRect>(m, "PercentRect",
                              "An arena rectangle in percent of the frame: x, y, width and height, each 0 to 100.")
      .def(py::init([](double x, double y, double width, double height) {
             // The struct is an aggregate without a constructor of its own, so a factory fills it.
             // The fields are exposed read-only because the hash is computed from them and must
             // not change while a rectangle is a dict key.
             return ac::PercentRect{x, y, width, height};
           }),
           py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"))
      .def_readonly("x", &ac::PercentRect::x)
      .def_readonly("y", &ac::PercentRect::y)
      .def_readonly("width", &ac::PercentRect::width)
      .def_readonly("height", &ac::PercentRect::height)
      .def(
          "as_pixels",
          [](const ac::PercentRect& r, std::int64_t w, std::int64_t h) {
            // The tuple holds corners (left, top, right, bottom), not a width and height, and the
            // last two are exclusive.
            auto p = r.as_pixels(w, h);
            return py::make_tuple(p.x1, p.y1, p.x2, p.y2);
          },
          py::arg("frame_width"), py::arg("frame_height"),
          "The rectangle in pixels of a frame of the given width and height, as a tuple.")
      .def("__eq__", [](const ac::PercentRect& a,
                        py::object b) { return py::isinstance<ac::PercentRect>(b) && a == b.cast<ac::PercentRect>(); })
      .def("__hash__", [](const ac::PercentRect& r) { return py::hash(py::make_tuple(r.x, r.y, r.width, r.height)); })
      .def("__repr__", [](const ac::PercentRect& r) {
        using zorvela::json::python_float_repr;
        return "PercentRect(x=" + python_float_repr(r.x) + ", y=" + python_float_repr(r.y) +
               ", width=" + python_float_repr(r.width) + ", height=" + python_float_repr(r.height) + ")";
      });

  m.def("parse_percent_rect", &ac::parse_percent_rect, py::arg("value"),
        "Reads an arena rectangle written \"x:y:width:height\" in percent of the frame (decimal commas allowed); "
        "raises ValueError for any other text.");
  m.def("_sample_indices", &ac::sample_indices, py::arg("frame_count"), py::arg("stride"));
  // pybind11 cannot see C++ default arguments, so the 41 repeats the header's value and must be
  // changed with it.
  m.def("_background_indices", &ac::background_indices, py::arg("frame_count"), py::arg("sample_count") = 41);
  m.def(
      "_motion_boxes",
      [](const py::array& frame, const py::array& background) {
        cv::Mat f = binding::mat_view(frame), b = binding::mat_view(background);
        std::vector<ac::MotionBox> boxes;
        {
          // The inner scope ends the release before the list is built, since creating Python
          // objects needs the lock. The lock is also taken back if motion_boxes throws.
          py::gil_scoped_release release;
          boxes = ac::motion_boxes(f, b);
        }
        py::list out;
        for (const auto& box : boxes) out.append(box_tuple(box));
        return out;
      },
      py::arg("frame"), py::arg("background"));
  m.def(
      "_persistent_horizontal_edges",
      [](const py::array& background) {
        py::list out;
        for (const auto& e : ac::persistent_horizontal_edges(binding::mat_view(background))) {
          py::dict d;
          d["row"] = e.row;
          d["strength"] = e.strength;
          out.append(d);
        }
        return out;
      },
      py::arg("background"));
  m.def(
      "_envelope",
      [](py::iterable boxes) -> py::object {
        // The iterable is walked once into a vector, so a generator works as well as a list.
        std::vector<ac::MotionBox> list;
        for (auto b : boxes) list.push_back(box_from(b));
        auto env = ac::envelope(list);
        // An empty optional becomes None, so callers must test for it before reading the four
        // keys.
        if (!env) return py::none();
        py::dict d;
        d["x_min"] = env->x_min;
        d["y_min"] = env->y_min;
        d["x_max"] = env->x_max;
        d["y_max"] = env->y_max;
        return d;
      },
      py::arg("boxes"));
  m.def(
      "_bbox_inside",
      [](py::handle box, py::sequence rect) {
        // The rectangle is given as corners x1, y1, x2, y2, while the box has x, y, width, height
        // and score. A rectangle of 10, 10, 50, 40 is therefore 40 wide and 30 high.
        ac::PixelRect r{rect[0].cast<int>(), rect[1].cast<int>(), rect[2].cast<int>(), rect[3].cast<int>()};
        auto [c, b] = ac::bbox_inside(box_from(box), r);
        return py::make_tuple(c, b);
      },
      py::arg("box"), py::arg("rect"));
  m.def(
      "audit_video_arena",
      [](py::object video_path, const ac::PercentRect& arena, std::int64_t expected_animals,
         std::int64_t sample_stride_frames) {
        // The path may be any Python object that path_text accepts, so it becomes a C++ string
        // while the lock is still held.
        std::string path = binding::path_text(video_path);
        zorvela::json::Value report;
        {
          py::gil_scoped_release release;
          report = ac::audit_video_arena(path, arena, expected_animals, sample_stride_frames);
        }
        // Runs after the release scope has ended, because it creates Python objects from the
        // report.
        return binding::to_python(report);
      },
      py::arg("video_path"), py::arg("arena"), py::arg("expected_animals") = 1, py::arg("sample_stride_frames") = 10,
      "Samples every sample_stride_frames-th frame of the video, finds the moving animals and checks that the arena (a "
      "PercentRect) holds them. Returns the arena check report dict (\"zorvela-arena-check-v1\"): the verdict and the "
      "motion found inside and outside the arena.");

  binding::add_command_parser(m);
  m.def(
      "build_parser", [] { return binding::CommandParser{ac::build_parser(binding::program_name("arena_check"))}; },
      "The command line's parser: --video, --rect, --expected-animals and --sample-stride-frames.");
  // argparse names the program after sys.argv[0]; read it before handing over.
  // An error of the audit is raised, not caught: the starter's report ends with its message.
  m.def(
      "main",
      []() {
        const std::string prog = binding::program_name("arena_check");
        py::list argv = py::module_::import("sys").attr("argv");
        std::vector<std::string> args;
        // Starts at 1 because argv[0] is the program's name, which prog already covers.
        for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(binding::argument_text(argv[i]));
        zorvela::argparse::Namespace ns;
        std::optional<zorvela::argparse::ParseExit> ended;
        try {
          ns = ac::build_parser(prog).parse(args);
        } catch (const zorvela::argparse::ParseExit& e) {
          // The exit is copied out so that the streams are written and SystemExit is raised after
          // the handler has ended.
          ended = e;
        }
        // Help and usage errors end the caller's process as argparse does: SystemExit.
        if (ended) {
          binding::write_sys_stream("stdout", ended->out);
          binding::write_sys_stream("stderr", ended->err);
          // The status becomes the code of SystemExit. error_already_set then takes up the pending
          // Python error, and pybind11 hands it on to the caller.
          PyErr_SetObject(PyExc_SystemExit, py::int_(ended->status).ptr());
          throw py::error_already_set();
        }
        // The lambda ignores the arguments it is passed, because ns already holds the parsed
        // options.
        return binding::run_main([&ns](const std::vector<std::string>&) { return ac::run_parsed(ns); });
      },
      "Runs the module's command line with sys.argv; returns the exit status 0, raises SystemExit on help or a usage "
      "error and the audit's error as it is.");
  binding::add_version(m);
}
