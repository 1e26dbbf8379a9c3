/*
 * Measures how far each camera's clock is off by comparing how the brightness of a marked region
 * changes over time. A take document is checked first, then every usable stream is sampled into a
 * series of mean grey levels, each series is correlated with the master's, and the lag in samples
 * is turned into milliseconds. Streams that cannot be read or are too short are left out with a
 * warning, whereas a faulty document or an absent master ends in an error. Errors carry Python's
 * exception names and wording, which the command line prints as its last line.
 */
#include "camera_alignment/camera_alignment.h"

#include <sys/stat.h>

#include <cmath>
#include <iostream>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/atomic_file.h"
#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/same_file.h"
#include "common/argparse.h"
#include "common/json_path.h"
#include "common/numpy_sum.h"
#include "common/py_error.h"
#include "common/wanted_frames.h"

namespace zorvela::camera_alignment {

namespace {

// Symbolic links are followed, so a link to a regular file passes; a path that cannot be examined
// counts as not regular.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const char* type_name(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "NoneType";
    case json::Value::value_t::object: return "dict";
    case json::Value::value_t::array: return "list";
    default: return "object";
  }
}

// float(value) as Python converts a ROI field.
double roi_float(const json::Value& roi, const char* key) {
  // The failures are told apart as Python does it: a region that is no object is a TypeError, an
  // absent field a KeyError, text that is no number a ValueError, and a value of another type a
  // TypeError.
  if (!roi.is_object())
    throw pyerr::type_error(std::string(type_name(roi)) + " indices must be integers or slices, not str");
  auto it = roi.find(key);
  if (it == roi.end()) throw pyerr::key_error(key);
  if (auto v = py::to_float(*it)) return *v;
  if (it->is_string())
    throw pyerr::value_error("could not convert string to float: " + argparse::python_str_repr(it->get<std::string>()));
  throw pyerr::type_error(std::string("float() argument must be a string or a real number, not '") + type_name(*it) +
                          "'");
}

// Cuts toward zero, so 12.9 gives 12 and -0.5 gives 0. NaN and infinity are refused first because
// converting them to an integer is undefined in C++.
std::int64_t trunc_int(double v) {
  if (!std::isfinite(v))
    throw pyerr::Error(
        std::isnan(v) ? "ValueError" : "OverflowError",
        std::isnan(v) ? "cannot convert float NaN to integer" : "cannot convert float infinity to integer");
  return static_cast<std::int64_t>(std::trunc(v));
}

// The id's text as the messages show it (str() of the value).
std::string id_text(const json::Value& v) {
  // Camera ids may be other than text: 5 becomes "5", true becomes "True" and 1.0 stays "1.0". The
  // master and the streams go through this same conversion, so that their ids can be compared as
  // text.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return json::python_float_repr(v.get<double>());
  if (v.is_null()) return "None";
  return json::dumps(v, json::python_default());
}

// Stores a value under its id, replacing an earlier one in place. A camera listed twice in a take
// thus keeps its first position but ends with the later stream's series and rates.
template <class T>
void put(ByCamera<T>& map, const std::string& key, T value) {
  for (auto& [k, v] : map)
    if (k == key) {
      v = std::move(value);
      return;
    }
  map.emplace_back(key, std::move(value));
}

// A series that holds no flash: constant, or not a number anywhere.
bool flat_series(const std::vector<double>& s) {
  if (s.empty()) return true;
  double lo = s[0], hi = s[0];
  for (double v : s) {
    // NaN needs its own test because std::min and std::max, called in this order, would pass over
    // it and keep the old bound.
    if (std::isnan(v)) return true;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return lo == hi;
}

}  // namespace

// Turns percent into half-open pixel bounds. For a 640 by 480 frame, x 25 and width 50 give
// columns 160 to 480, and y 50 and height 25 give rows 240 to 360. The fixed limit stands first in
// each max and min, so a NaN loses the comparison: a NaN x gives x1 = 0 and x2 = the frame width.
PixelBounds roi_to_pixels(std::int64_t frame_w, std::int64_t frame_h, const json::Value& roi_pct) {
  const double x = roi_float(roi_pct, "x"), y = roi_float(roi_pct, "y");
  const double w = roi_float(roi_pct, "width"), h = roi_float(roi_pct, "height");
  const double fw = static_cast<double>(frame_w), fh = static_cast<double>(frame_h);
  PixelBounds b;
  b.x1 = trunc_int(std::max(0.0, (x / 100.0) * fw));
  b.y1 = trunc_int(std::max(0.0, (y / 100.0) * fh));
  b.x2 = trunc_int(std::min(fw, ((x + w) / 100.0) * fw));
  b.y2 = trunc_int(std::min(fh, ((y + h) / 100.0) * fh));
  // A region thinner than a pixel is widened to one column, but never past the frame. When it
  // starts at or beyond the right edge it stays empty: x 150 in a 640 wide frame gives x1 = 960
  // and x2 = 640, which callers must allow for.
  if (b.x2 <= b.x1) b.x2 = std::min(frame_w, b.x1 + 1);
  if (b.y2 <= b.y1) b.y2 = std::min(frame_h, b.y1 + 1);
  return b;
}

LuminanceSeries sample_roi_mean_luminance(const std::string& video_path, const json::Value& roi_pct,
                                          std::optional<std::int64_t> max_frames, std::int64_t stride) {
  // Only an existing regular file reaches the decoder: a URL or device text never does.
  cv::VideoCapture capture;
  if (!is_regular_file(video_path)) throw pyerr::Error("FileNotFoundError", "cannot open video: " + video_path);
  // A picture cropped from the top or left crashes OpenCV's reader: refused before it opens.
  if (auto refusal = video::cropped_picture_refusal(video_path)) throw pyerr::Error("RuntimeError", *refusal);
  if (!capture.open(video_path, cv::CAP_FFMPEG) || !capture.isOpened())
    throw pyerr::Error("FileNotFoundError", "cannot open video: " + video_path);
  // Closes the video on every way out of the function, including the exceptions thrown inside the
  // loop.
  struct Release {
    cv::VideoCapture& c;
    ~Release() { c.release(); }
  } release{capture};
  LuminanceSeries out;
  const double rate = capture.get(cv::CAP_PROP_FPS);
  // NaN is tested separately because it compares false with 0.001 and would otherwise be taken as
  // the rate.
  out.fps = rate <= 0.001 || std::isnan(rate) ? 30.0 : rate;
  cv::Mat frame, grey;
  std::int64_t counter = 0;
  // A skipped frame is still read in turn, but only grabbed: its pixels are never converted.
  while (capture.grab()) {
    // The check sits inside the loop, so a stride of 0 is an error only once a frame has been
    // grabbed. It must come before the remainder below, which is undefined for 0.
    if (stride == 0) throw pyerr::Error("ZeroDivisionError", "integer division or modulo by zero");
    if (counter % stride != 0) {
      ++counter;
      continue;
    }
    // A frame that cannot be decoded ends the sampling without an error, and the samples taken so
    // far are returned.
    if (!capture.retrieve(frame) || frame.empty()) break;
    // The bounds follow the size of the decoded picture, so no frame size reported by the
    // container has to be trusted.
    const PixelBounds b = roi_to_pixels(frame.cols, frame.rows, roi_pct);
    if (frame.channels() == 3) cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    else if (frame.channels() == 4) cv::cvtColor(frame, grey, cv::COLOR_BGRA2GRAY);
    else grey = frame;
    // Bounds that lie outside the picture are brought down to an empty range here: x1 = 960 and x2
    // = 640 in a 640 wide picture become 640 and 640, and the loops below read nothing.
    const std::int64_t x1 = std::min<std::int64_t>(b.x1, grey.cols), y1 = std::min<std::int64_t>(b.y1, grey.rows);
    const std::int64_t x2 = std::max(x1, b.x2), y2 = std::max(y1, b.y2);
    double sum = 0;
    for (std::int64_t r = y1; r < y2; ++r) {
      const auto* row = grey.ptr<std::uint8_t>(static_cast<int>(r));
      // Each row is added up in whole numbers, so rounding can enter only where row totals are
      // joined.
      std::uint64_t line = 0;
      for (std::int64_t c = x1; c < x2; ++c) line += row[c];
      sum += static_cast<double>(line);
    }
    const double count = static_cast<double>((x2 - x1) * (y2 - y1));
    // An empty region yields NaN, not 0, so that it cannot pass for a black picture; flat_series
    // later reports it as no signal.
    out.samples.push_back(count > 0 ? sum / count : std::nan(""));
    ++counter;
    // The limit is tested after a sample is stored, so a limit of 0 still gives one. It counts
    // samples and not frames: 5000 samples at stride 2 reach frame 9998.
    if (max_frames && static_cast<std::int64_t>(out.samples.size()) >= *max_frames) break;
  }
  return out;
}

std::int64_t lag_frames_ref_vs_sig(const std::vector<double>& ref, const std::vector<double>& sig) {
  const std::size_t n = std::min(ref.size(), sig.size());
  // Fewer than four common samples give 0, which the caller cannot tell from a true lag of zero.
  if (n < 4) return 0;
  auto normalised = [n](const std::vector<double>& s) {
    const double mean = stats::numpy_mean(s.data(), n);
    std::vector<double> c(n);
    double sq = 0;
    for (std::size_t i = 0; i < n; ++i) {
      c[i] = s[i] - mean;
      sq += c[i] * c[i];
    }
    // Subtracting the mean keeps overall brightness out of the match, and dividing by the norm
    // removes the scale. The small addend prevents a division by zero for a constant series, which
    // becomes all zeros.
    const double norm = std::sqrt(sq) + 1e-12;
    for (double& v : c) v /= norm;
    return c;
  };
  const std::vector<double> a = normalised(ref), b = normalised(sig);
  const auto len = static_cast<std::int64_t>(n);
  std::int64_t best_k = -(len - 1);
  double best = 0;
  bool have = false;
  // Tries every shift from -(n-1) to n-1, with about n * n products in total, so 5000 samples cost
  // some 25 million. Only the overlapping part is summed: for n = 8 and k = -3, m runs from 3 to 7
  // and m + k from 0 to 4, so neither index leaves its series.
  for (std::int64_t k = -(len - 1); k <= len - 1; ++k) {
    // C(k) = sum of ref[m + k] * sig[m] over the overlap.
    const std::int64_t m0 = std::max<std::int64_t>(0, -k), m1 = std::min<std::int64_t>(len, len - k);
    double c = 0;
    for (std::int64_t m = m0; m < m1; ++m) c += a[static_cast<std::size_t>(m + k)] * b[static_cast<std::size_t>(m)];
    // The first maximum wins, and a value that is not a number beats everything.
    if (!have) {
      best = c, best_k = k, have = true;
      if (std::isnan(c)) break;
      continue;
    }
    if (std::isnan(c)) {
      best_k = k;
      break;
    }
    // The strict comparison keeps the earliest shift on a tie. If every sum is 0, as for a
    // constant series of 8 samples at level 10, the first shift of -7 remains and the result is 7.
    if (c > best) best = c, best_k = k;
  }
  // The peak has the opposite sign to the lag: with the flash at sample 2 of ref and sample 5 of
  // sig, the products line up at k = -3, and 3 is returned.
  return -best_k;
}

ByCamera<double> offsets_ms_vs_master(const ByCamera<std::vector<double>>& series_by_camera,
                                      const ByCamera<double>& fps_by_camera, const std::string& master_camera_id) {
  auto find_series = [&](const std::string& id) -> const std::vector<double>* {
    for (const auto& [k, v] : series_by_camera)
      if (k == id) return &v;
    return nullptr;
  };
  auto find_rate = [&](const std::string& id) -> std::optional<double> {
    for (const auto& [k, v] : fps_by_camera)
      if (k == id) return v;
    return std::nullopt;
  };
  const auto* ref = find_series(master_camera_id);
  if (!ref) throw pyerr::value_error("master " + master_camera_id + " not in series");
  // A master without a rate is taken as 30 frames per second, and any other camera without one
  // takes the master's rate.
  const double master_rate = find_rate(master_camera_id).value_or(30.0);
  ByCamera<double> out;
  out.emplace_back(master_camera_id, 0.0);
  for (const auto& [id, series] : series_by_camera) {
    if (id == master_camera_id) continue;
    // -lag is taken as an integer first, so a lag of 0 gives +0.0.
    const std::int64_t neg_lag = -lag_frames_ref_vs_sig(*ref, series);
    const double rate = find_rate(id).value_or(master_rate);
    // The lag is converted with the mean of the two rates. A flash 3 samples late at 30 and 30
    // gives -3 / 30 * 1000 = -100 ms, negative because that camera's times must be moved back;
    // rates of 30 and 60 would use 45.
    const double mean_rate = (master_rate + rate) / 2.0;
    if (mean_rate == 0.0) throw pyerr::Error("ZeroDivisionError", "float division by zero");
    out.emplace_back(id, (static_cast<double>(neg_lag) / mean_rate) * 1000.0);
  }
  return out;
}

json::Value estimate_offsets_from_take_dict(const json::Value& take, std::optional<std::int64_t> max_frames,
                                            std::int64_t stride) {
  if (!take.is_object())
    throw pyerr::Error("AttributeError", std::string("'") + type_name(take) + "' object has no attribute 'get'");
  const json::Value& master_value = json::member(take, "masterCameraId");
  // An absent id, an empty text and the number 0 are all refused here, as falsy values in Python.
  if (!py::truthy(master_value)) throw pyerr::value_error("take.masterCameraId required");
  const std::string master = id_text(master_value);
  json::Value sync = json::member(take, "sync");
  if (!py::truthy(sync)) sync = json::Value::object();
  if (!sync.is_object())
    throw pyerr::Error("AttributeError", std::string("'") + type_name(sync) + "' object has no attribute 'get'");
  json::Value rois = json::member(sync, "flashRoiByCameraId");
  if (!py::truthy(rois)) rois = json::Value::object();
  if (!rois.is_object())
    throw pyerr::Error("AttributeError", std::string("'") + type_name(rois) + "' object has no attribute 'get'");
  json::Value streams = json::member(take, "streams");
  if (!py::truthy(streams)) streams = json::Value::array();
  // The length is judged before the type, so an object with one entry is reported as too few
  // streams, while one with two entries fails as not being a list.
  const std::size_t count = streams.is_array() || streams.is_object() || streams.is_string() ? streams.size() : 0;
  if (count < 2) throw pyerr::value_error("need at least 2 streams");
  if (!streams.is_array()) throw pyerr::type_error("streams must be a list");

  ByCamera<std::vector<double>> series;
  // Two rates are kept for each camera: the video's own for the report, and the rate of the
  // samples for converting the lag.
  ByCamera<double> rates, conversion_rates;
  json::Value warnings = json::Value::array();
  for (const auto& entry : streams) {
    if (!entry.is_object())
      throw pyerr::Error("AttributeError", std::string("'") + type_name(entry) + "' object has no attribute 'get'");
    const json::Value& cam = json::member(entry, "cameraId");
    const json::Value& path_value = json::member(entry, "path");
    if (!py::truthy(cam) || !py::truthy(path_value))
      throw pyerr::value_error("stream missing cameraId or path: " + json::dumps(entry, json::python_default()));
    const std::string cam_id = id_text(cam);
    // Region keys are text, and an id that is not text is deliberately not matched: a cameraId of
    // 5 does not find the key "5" and ends in the error below.
    const json::Value& roi = cam.is_string() ? json::member(rois, cam_id) : json::member(json::Value(), "");
    if (!py::truthy(roi)) throw pyerr::value_error("sync.flashRoiByCameraId missing for " + cam_id);
    if (!path_value.is_string())
      throw pyerr::type_error("stream path must be text: " + json::dumps(entry, json::python_default()));
    const std::string path = path_value.get<std::string>();
    // A missing file costs only this camera, but its region has already been required above, so a
    // take without that region fails even when the file is absent too.
    if (!is_regular_file(path)) {
      warnings.push_back("missing file for " + cam_id + ": " + path);
      continue;
    }
    auto sampled = sample_roi_mean_luminance(path, roi, max_frames, stride);
    // Short series are dropped because they carry too little to line up. A max_frames below 8
    // therefore drops every camera, and the call ends in the master error below.
    if (sampled.samples.size() < 8) {
      warnings.push_back("too few frames for " + cam_id + ": " + std::to_string(sampled.samples.size()));
      continue;
    }
    // A flat series cannot be lined up: its lag would come out as a valid-looking offset.
    if (flat_series(sampled.samples)) warnings.push_back("no flash signal for " + cam_id);
    // The lag counts samples, which lie stride frames apart.
    put(conversion_rates, cam_id, stride > 1 ? sampled.fps / static_cast<double>(stride) : sampled.fps);
    put(rates, cam_id, sampled.fps);
    // The samples are moved away, so this must remain the last use of them in the loop.
    put(series, cam_id, std::move(sampled.samples));
  }
  bool have_master = false;
  for (const auto& [k, v] : series) have_master = have_master || k == master;
  // The master may have been skipped above with a warning, and those warnings are lost with this
  // error. If the master alone is left, the report is still made and holds its 0.0.
  if (!have_master) throw pyerr::value_error("master stream has no samples (missing file?)");
  const auto offsets = offsets_ms_vs_master(series, conversion_rates, master);

  json::Value report = json::Value::object();
  // The id goes out in the type it came in, whereas the maps below are keyed by its text.
  report["masterCameraId"] = master_value;
  json::Value off = json::Value::object(), fps = json::Value::object(), frames = json::Value::object();
  for (const auto& [k, v] : offsets) off[k] = round_half_even(v, 3);
  for (const auto& [k, v] : rates) fps[k] = round_half_even(v, 4);
  for (const auto& [k, v] : series) frames[k] = static_cast<std::int64_t>(v.size());
  report["streamTimeOffsetsMs"] = std::move(off);
  report["fpsPerCamera"] = std::move(fps);
  report["frameCounts"] = std::move(frames);
  report["warnings"] = std::move(warnings);
  return report;
}

json::Value load_json_path(const std::string& path) { return pyerr::load_json_path(path); }

std::string report_text(const json::Value& report) { return json::dumps(report, json::indented(2, false)); }

argparse::ArgumentParser build_parser(const std::string& prog) {
  namespace ap = argparse;
  ap::ArgumentParser p(prog, "Estimate multiview stream time offsets from flash ROI luminance");
  p.add_argument(ap::Argument::option({"--take"}).required_option().with_help("Path to MultiviewTake JSON"));
  p.add_argument(ap::Argument::option({"--out"}).with_help("Write result JSON (default: stdout)"));
  p.add_argument(ap::Argument::option({"--max-frames"})
                     .typed(ap::Type::Int)
                     .with_default(std::int64_t{5000})
                     .with_help("Max frames sampled per video (after stride)"));
  p.add_argument(ap::Argument::option({"--stride"})
                     .typed(ap::Type::Int)
                     .with_default(std::int64_t{1})
                     .with_help("Read every Nth frame"));
  return p;
}

int main(const std::vector<std::string>& args, const std::string& prog) {
  argparse::Namespace ns;
  // A returned status means that parsing has already settled the run, so nothing is read or
  // written.
  if (auto status = build_parser(prog).parse_or_exit(args, ns)) return *status;
  try {
    // An empty --out counts as none given, and the report goes to standard output.
    const bool to_file = !ns.is_none("out") && !ns.str("out").empty();
    // The report would replace the take it was measured from.
    if (to_file) fs::refuse_output_over_input({{"--out", ns.str("out")}}, {{"--take", ns.str("take")}});
    const json::Value take = load_json_path(ns.str("take"));
    // The names are the option names with the dash turned into an underscore, so renaming an
    // option in build_parser means changing them here.
    const json::Value report = estimate_offsets_from_take_dict(take, ns.integer("max_frames"), ns.integer("stride"));
    // The text is complete before the output is touched, so a failed measurement leaves an
    // existing report as it was.
    const std::string text = report_text(report);
    if (to_file) {
      fs::atomic_write(ns.str("out"), text);
    } else {
      std::cout << text << "\n" << std::flush;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Traceback (most recent call last):\n  camera_alignment\n" << pyerr::last_line(e) << std::endl;
  }
  return 1;
}

}  // namespace zorvela::camera_alignment
