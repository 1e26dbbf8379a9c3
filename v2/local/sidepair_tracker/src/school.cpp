/*
 * Measures the grey and colour statistics of a detection's box and keeps detections as rows of a
 * CSV sidecar. create_school_detections_file comes first: it writes the header and stores the path
 * in RunState, and while no path is stored the append functions return without writing. A row runs
 * through append_school_detection or append_school_row into csv_row, with the provenance values
 * added last. Failures while measuring or appending are logged and tracking goes on, whereas a
 * failure to create the file is thrown to the caller.
 */
#include "sidepair_tracker/school.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/csv_writer.h"
#include "base/path_id.h"
#include "base/rounding.h"
#include "base/track_paths.h"
#include "common/pyrepr.h"
#include "sidepair_tracker/provenance.h"

namespace zorvela::sidepair_tracker {

namespace stdfs = std::filesystem;

namespace {

// A null becomes an empty cell and a string goes in without added quotes; other values take the
// text that pyrepr gives them.
std::string cell_text(const json::Value& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : pyrepr::str(pyrepr::from_json(v));
}

}  // namespace

std::string csv_row(const std::vector<json::Value>& fields) {
  std::vector<std::string> cells;
  cells.reserve(fields.size());
  for (const auto& f : fields) cells.push_back(cell_text(f));
  return csv::row(cells);
}

AppearanceSignature detection_appearance_signature(const RunState& state, const cv::Mat* frame_image, double x,
                                                   double y, double w, double h) {
  try {
    if (!frame_image || frame_image->empty() || w <= 0 || h <= 0) return std::nullopt;
    const cv::Mat& img = *frame_image;
    int fh = img.rows, fw = img.cols;
    // x and y are the centre of the box. Edges are cut toward zero and held inside the frame: x=10
    // with w=30 gives -5 and 25, so the crop takes columns 0 to 24.
    int x1 = std::max(0, static_cast<int>(std::trunc(x - w / 2)));
    int y1 = std::max(0, static_cast<int>(std::trunc(y - h / 2)));
    int x2 = std::min(fw, static_cast<int>(std::trunc(x + w / 2)));
    int y2 = std::min(fh, static_cast<int>(std::trunc(y + h / 2)));
    // A box wholly outside the frame ends up inverted here: x=-40 with w=20 gives x1=0 and x2=-30,
    // which is no valid range to crop.
    if (x2 <= x1 || y2 <= y1) return std::nullopt;
    cv::Mat crop = img(cv::Range(y1, y2), cv::Range(x1, x2));
    if (crop.total() == 0) return std::nullopt;
    cv::Mat grey;
    double b, g, r;
    if (crop.channels() >= 3) {
      cv::Mat bgr = crop;
      if (crop.channels() > 3) {
        std::vector<cv::Mat> ch;
        cv::split(crop, ch);
        cv::merge(std::vector<cv::Mat>{ch[0], ch[1], ch[2]}, bgr);
      }
      cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
      cv::Scalar means = cv::mean(crop);
      // OpenCV stores the channels as blue, green, red; the result below is turned round to red,
      // green, blue to match the header's columns.
      b = means[0];
      g = means[1];
      r = means[2];
    } else {
      grey = crop;
      b = g = r = cv::mean(crop.reshape(1))[0];
    }
    // Two passes in double precision, as the numerical library computes mean and std.
    cv::Mat grey64;
    grey.reshape(1).convertTo(grey64, CV_64F);
    double sum = 0;
    for (int i = 0; i < grey64.rows; ++i)
      for (int j = 0; j < grey64.cols; ++j) sum += grey64.at<double>(i, j);
    const double n = static_cast<double>(grey64.total());
    const double mean = sum / n;
    double sq = 0;
    for (int i = 0; i < grey64.rows; ++i)
      for (int j = 0; j < grey64.cols; ++j) sq += (grey64.at<double>(i, j) - mean) * (grey64.at<double>(i, j) - mean);
    // Divides by n, not n-1: two pixels of 10 and 20 have mean 15, sq 50 and a deviation of 5.
    const double stddev = std::sqrt(sq / n);
    auto r3 = [](double v) { return round_half_even(v, 3); };
    return std::array<double, 5>{r3(mean), r3(stddev), r3(r), r3(g), r3(b)};
  } catch (const std::exception& e) {
    state.logger->error(std::string("school detection appearance signature error: ") + e.what());
    return std::nullopt;
  }
}

void append_school_detection(const RunState& state, long long frame_number, long long x, long long y, long long w,
                             long long h, double score, const AppearanceSignature& signature) {
  std::vector<json::Value> fields = {frame_number, x, y, w, h, score};
  // Without a signature five empty cells are written, so the provenance values stay under their
  // own columns.
  for (int i = 0; i < 5; ++i) fields.emplace_back(signature ? json::Value((*signature)[i]) : json::Value(""));
  append_school_row(state, std::move(fields));
}

void append_school_row(const DetectionSetUp& setup, const std::optional<std::string>& file, const sidepair::Logger& log,
                       std::vector<json::Value> fields) {
  if (!file) return;
  try {
    for (auto& v : school_detector_provenance_values(setup)) fields.push_back(std::move(v));
    std::string row = csv_row(fields);
    // The file is opened and closed for each row. The stream is tested again after the close
    // because a buffered write may fail only then.
    std::ofstream out(*file, std::ios::app | std::ios::binary);
    if (!out) throw std::runtime_error("cannot open " + *file);
    out << row;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + *file);
  } catch (const std::exception& e) {
    log.error(std::string("school detection sidecar write error: ") + e.what());
  }
}

void append_school_row(const RunState& state, std::vector<json::Value> fields) {
  append_school_row(state, state.school_detections_file, *state.logger, std::move(fields));
}

std::string create_school_detections_file(RunState& state, const std::string& project_ident,
                                          const std::string& video_ident) {
  // Both ids become parts of the path, so they are checked before it is built.
  require_safe_path_component(project_ident, "project id");
  require_safe_path_component(video_ident, "video id");
  const std::string path =
      track_paths::detections_file_at(stdfs::path(sidepair::TrackStorage::path_tracks) / project_ident, video_ident)
          .string();
  const std::string folder = stdfs::path(path).parent_path().string();
  stdfs::create_directories(folder);
  std::vector<json::Value> header = {"frame",     "x",        "y",      "w",      "h",     "score",
                                     "mean_gray", "std_gray", "mean_r", "mean_g", "mean_b"};
  for (const auto& name : state.SCHOOL_DETECTOR_PROVENANCE_COLUMNS) header.emplace_back(name);
  // Truncating drops the rows an earlier run left for the same project and video.
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  if (!out) throw std::runtime_error("cannot create " + path);
  out << csv_row(header);
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  // Stored last, so appending is not switched on for a file whose header failed to be written.
  state.school_detections_file = path;
  std::cout << "[INIT] Native school detections sidecar: " << path << std::endl;
  return path;
}

}  // namespace zorvela::sidepair_tracker
