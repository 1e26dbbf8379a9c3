/*
 * Draws identity rows onto video frames, flags doubtful steps between them, measures how well
 * identities stay apart, predicts centres from texture motion and turns scenario tints into colour
 * profiles. The drawing and flow functions work frame by frame and lean on state their caller
 * keeps: the trails and the previous grey image. The marking and summary functions go over whole
 * identities; marking writes its flags into the row JSON itself, so later readers of those rows
 * see them. Numbers are read through the row helpers at the end, which turn a missing key or an
 * unreadable value into a Python-style error.
 */
#include "dedor_view_runtime/review.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "base/atomic_file.h"
#include "base/pytype.h"
#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/text.h"
#include "common/argparse.h"
#include "common/json_path.h"
#include "common/py_error.h"
#include "common/pyrepr.h"
#include "common/stats.h"
#include "dedor_view_runtime/appearance.h"
#include "dedor_view_runtime/learned.h"
#include "row_values.h"

namespace zorvela::dedor_view_runtime {

namespace {

const json::Value& entry(const json::Value& row, const char* key) { return json::member(row, key); }

// str() of a row value: None, lists and maps as Python writes them.
std::string text_form(const json::Value& v) { return pyrepr::str(pyrepr::from_json(v)); }

using rows::frame_of;
using rows::number_at;

// Pixel steps are divided by this length, which makes one threshold fit videos of different sizes.
double diagonal(FrameSize size) { return rows::diagonal(static_cast<double>(size[0]), static_cast<double>(size[1])); }

// The set has already dropped duplicates and sorted the frames, so the count equals the list's
// length and the list ascends.
json::Value frame_record(const std::set<std::int64_t>& frames) {
  json::Value out = json::Value::object();
  out["ambiguous_frame_count"] = static_cast<std::int64_t>(frames.size());
  json::Value list = json::Value::array();
  for (auto f : frames) list.push_back(f);
  out["ambiguous_frames"] = std::move(list);
  return out;
}

// Channels are in OpenCV's blue, green, red order.
const cv::Scalar kPalette[6] = {{33, 205, 255}, {255, 95, 178},  {90, 225, 95},
                                {255, 170, 45}, {210, 120, 255}, {80, 220, 235}};

}  // namespace

// Leaves the caller's frame untouched by drawing on a copy, but still advances the trails, so
// drawing the same rows twice adds their centres twice.
cv::Mat draw_overlay(const cv::Mat& frame, const std::vector<Row>& rows, const std::string& view, Trails& trails) {
  cv::Mat output = frame.clone();
  draw_overlay_onto(output, rows, view, trails);
  return output;
}

// Draws one view's boxes, centres, labels and trails. The trails hold that view's pixel positions
// across calls, so a caller needs one Trails per view and must pass frames in order. A row without
// a measurement in this view draws nothing and leaves its trail alone; the next measured centre is
// then joined to the last one before the gap.
void draw_overlay_onto(cv::Mat& output, const std::vector<Row>& rows, const std::string& view, Trails& trails) {
  for (const Row& row_ptr : rows) {
    const json::Value& row = *row_ptr;
    const json::Value& measured = entry(row, view.c_str());
    if (!measured.is_object()) continue;
    auto id_it = row.find("identity_id");
    if (id_it == row.end()) throw pyerr::key_error("identity_id");
    const std::string identity_id = text_form(*id_it);
    // The number after the last underscore picks the colour: "a_b_3" gives 3, index 2 and the
    // third palette entry. An id without an underscore must be a number as a whole.
    const auto cut = identity_id.rfind('_');
    const std::string number = cut == std::string::npos ? identity_id : identity_id.substr(cut + 1);
    const auto n = py::parse_int(number);
    if (!n) throw pyerr::value_error("invalid literal for int() with base 10: " + argparse::python_str_repr(number));
    // Ids number 0 and below fall to index 0, since a negative index would reach outside the
    // palette. Number 8 gives index 7, which wraps to entry 1.
    const std::int64_t identity_index = std::max<std::int64_t>(0, *n - 1);

    // The palette is the fallback: a three-entry display_bgr on the row replaces it. The id is
    // parsed before that, so one without a number fails even when the row brings its own colour.
    cv::Scalar color = kPalette[identity_index % 6];
    const json::Value& display = entry(row, "display_bgr");
    if (display.is_array() && display.size() == 3) {
      double c[3];
      for (std::size_t k = 0; k < 3; ++k) {
        auto v = py::to_int(display[k]);
        if (!v) throw pyerr::type_error("int() argument must be a string, a bytes-like object or a real number");
        c[k] = static_cast<double>(*v);
      }
      color = cv::Scalar(c[0], c[1], c[2]);
    }
    const auto left = round_half_even_int(number_at(measured, "left"));
    const auto top = round_half_even_int(number_at(measured, "top"));
    // The far edges build on the rounded near ones. With left 10.4 and width 5.4, left becomes 10
    // and right is 15.4 rounded to 15, not 15.8 rounded to 16.
    const auto right = round_half_even_int(static_cast<double>(left) + number_at(measured, "width"));
    const auto bottom = round_half_even_int(static_cast<double>(top) + number_at(measured, "height"));
    const cv::Point center(static_cast<int>(round_half_even_int(number_at(measured, "center_x"))),
                           static_cast<int>(round_half_even_int(number_at(measured, "center_y"))));

    auto& trail = trails[identity_id];
    // Cleared before the new centre goes in, so the trail restarts here and no line is drawn
    // across a doubtful jump.
    if (py::truthy(entry(row, "world_transition_ambiguous"))) trail.clear();
    trail.push_back(center);
    // Drops the oldest points, so a trail holds at most the latest 90 centres.
    if (trail.size() > 90) trail.erase(trail.begin(), trail.end() - 90);
    if (trail.size() > 1) {
      const std::vector<std::vector<cv::Point>> lines{trail};
      cv::polylines(output, lines, false, color, 2, cv::LINE_AA);
    }
    cv::rectangle(output, cv::Point(static_cast<int>(left), static_cast<int>(top)),
                  cv::Point(static_cast<int>(right), static_cast<int>(bottom)), color, 2, cv::LINE_AA);
    cv::circle(output, center, 4, color, -1, cv::LINE_AA);
    const json::Value& name = entry(row, "identity_name");
    std::string label = py::truthy(name) ? text_form(name) : identity_id;
    if (py::truthy(entry(row, "identity_ambiguous"))) label += " ?";
    // The text sits 7 pixels above the box but not higher than 18, so it stays inside the picture:
    // top 60 gives 53, top 10 gives 18 and not 3.
    const int baseline_y = static_cast<int>(std::max<std::int64_t>(18, top - 7));
    cv::putText(output, label, cv::Point(static_cast<int>(left), baseline_y), cv::FONT_HERSHEY_SIMPLEX, 0.58, color, 2,
                cv::LINE_AA);
  }
}

// Compares neighbouring rows of one identity, first by image centre in each view and then by 3D
// position, and flags both rows of a step longer than the limit. The flags are written into the
// rows; the returned record lists the frames concerned. Rows must be in frame order, because a
// step is tested just between a row and the one before it. In an 800 by 600 view the diagonal is
// 1000, so a centre that moves 150 pixels makes a step of 0.15.
json::Value mark_implausible_measurement_transitions(std::vector<IdentityState>& identities, FrameSize side_size,
                                                     FrameSize top_size, double maximum_normalized_step) {
  json::Value record = json::Value::object();
  for (const auto& [view, size] : {std::pair<std::string, FrameSize>{"side", side_size}, {"top", top_size}}) {
    const double diag = diagonal(size);
    const std::string flag = view + "_transition_ambiguous";
    std::set<std::int64_t> marked;
    for (auto& identity : identities) {
      json::Value* previous = nullptr;
      for (const Row& row_ptr : identity.rows) {
        json::Value& row = *row_ptr;
        const json::Value& now = entry(row, view.c_str());
        if (!now.is_object()) {
          // A row without this view's measurement breaks the chain, so the measurements on either
          // side of it are not compared.
          previous = nullptr;
          continue;
        }
        // Rows can also skip frames: 7 followed by 9 is no single step and is left untested, while
        // 9 still becomes the base for 10.
        if (previous && frame_of(row) == frame_of(*previous) + 1) {
          const json::Value& before = entry(*previous, view.c_str());
          if (before.is_object()) {
            const double step = distance({number_at(before, "center_x"), number_at(before, "center_y")},
                                         {number_at(now, "center_x"), number_at(now, "center_y")}) /
                                diag;
            // A step equal to the limit passes.
            if (step > maximum_normalized_step) {
              // Either end of the jump may be the wrong one, so both are flagged. A middle row
              // with a jump on both sides enters the set once.
              for (json::Value* r : {previous, &row}) {
                (*r)[flag] = true;
                (*r)["identity_ambiguous"] = true;
                marked.insert(frame_of(*r));
              }
            }
          }
        }
        previous = &row;
      }
    }
    record[view] = frame_record(marked);
  }

  // The 3D pass uses the same chaining, but its positions are already normalized, so no diagonal
  // is involved.
  std::set<std::int64_t> marked;
  for (auto& identity : identities) {
    json::Value* previous = nullptr;
    for (const Row& row_ptr : identity.rows) {
      json::Value& row = *row_ptr;
      const json::Value& now = entry(row, "world_3d_normalized");
      if (!now.is_object()) {
        previous = nullptr;
        continue;
      }
      if (previous && frame_of(row) == frame_of(*previous) + 1) {
        const json::Value& before = entry(*previous, "world_3d_normalized");
        if (before.is_object()) {
          // In 3D, length alone is not enough: the step must also coincide with a change of
          // measurement mode. A long step between two rows of the same mode stays unflagged.
          const bool support_changed = entry(before, "measurement_mode") != entry(now, "measurement_mode");
          double sum = 0.0;
          bool first = true;
          for (const char* axis : {"x", "y_depth", "z_height"}) {
            const double d = number_at(now, axis) - number_at(before, axis);
            // The first square is stored and the later ones added, in the fixed order x, depth,
            // height.
            sum = first ? d * d : sum + d * d;
            first = false;
          }
          const double step = std::sqrt(sum);
          if (support_changed && step > maximum_normalized_step) {
            for (json::Value* r : {previous, &row}) {
              (*r)["world_transition_ambiguous"] = true;
              (*r)["identity_ambiguous"] = true;
              marked.insert(frame_of(*r));
            }
          }
        }
      }
      previous = &row;
    }
  }
  record["world_3d"] = frame_record(marked);
  record["maximum_normalized_step"] = maximum_normalized_step;
  record["method"] = "measured_view_and_camera_support_transition_gate";
  return record;
}

// Goes through each unordered pair of identities and the frames in which both have a 3D position.
// It counts how often they nearly coincide in the volume, how often they merge in one view's
// image, and how many of those merges the 3D positions still tell apart. The rows are only read.
json::Value summarize_volumetric_identity_qc(const std::vector<IdentityState>& identities, FrameSize side_size,
                                             FrameSize top_size) {
  // The index borrows pointers into the rows, which must outlive this function's use of them. If
  // an identity had two rows for one frame, the later one would stand.
  std::vector<std::map<std::int64_t, const json::Value*>> by_frame(identities.size());
  for (std::size_t i = 0; i < identities.size(); ++i)
    for (const Row& row : identities[i].rows) by_frame[i][frame_of(*row)] = row.get();
  const double side_diag = diagonal(side_size), top_diag = diagonal(top_size);

  std::vector<double> separations;
  std::set<std::int64_t> evaluated, collapses;
  std::int64_t collapse_events = 0, side_merges = 0, side_resolved = 0, top_merges = 0, top_resolved = 0;
  for (std::size_t i = 0; i < identities.size(); ++i) {
    for (std::size_t j = i + 1; j < identities.size(); ++j) {
      for (const auto& [frame, left_row] : by_frame[i]) {
        auto other = by_frame[j].find(frame);
        if (other == by_frame[j].end()) continue;
        const json::Value& left = *left_row;
        const json::Value& right = *other->second;
        const json::Value& lw = entry(left, "world_3d_normalized");
        const json::Value& rw = entry(right, "world_3d_normalized");
        if (!lw.is_object() || !rw.is_object()) continue;
        evaluated.insert(frame);
        const double dx = number_at(lw, "x") - number_at(rw, "x");
        const double dy = number_at(lw, "y_depth") - number_at(rw, "y_depth");
        const double dz = number_at(lw, "z_height") - number_at(rw, "z_height");
        const double separation = std::sqrt(dx * dx + dy * dy + dz * dz);
        // There is one entry per pair and frame: three identities measured in one frame add three
        // separations but a single evaluated frame.
        separations.push_back(separation);
        // The set counts frames and the counter counts pairs, so two collapsed pairs in one frame
        // give one frame and two events.
        if (separation < 0.015) {
          collapses.insert(frame);
          ++collapse_events;
        }
        // Tests one view for one pair, and needs both identities measured there. With a diagonal
        // of 1000, centres 30 pixels apart give 0.03 and count as a merge; a 3D separation of 0.10
        // resolves it, one of 0.02 does not. The counters advance per pair, so a frame can add
        // more than one.
        auto merge = [&](const char* view, double diag, std::int64_t& merges, std::int64_t& resolved) {
          const json::Value& a = entry(left, view);
          const json::Value& b = entry(right, view);
          if (!a.is_object() || !b.is_object()) return;
          const double s = distance({number_at(a, "center_x"), number_at(a, "center_y")},
                                    {number_at(b, "center_x"), number_at(b, "center_y")}) /
                           diag;
          if (s < 0.04) {
            ++merges;
            if (separation >= 0.04) ++resolved;
          }
        };
        merge("side", side_diag, side_merges, side_resolved);
        merge("top", top_diag, top_merges, top_resolved);
      }
    }
  }
  json::Value out = json::Value::object();
  out["evaluated_frames"] = static_cast<std::int64_t>(evaluated.size());
  out["evaluated_pair_frames"] = static_cast<std::int64_t>(separations.size());
  // Without a separation there is no minimum to dereference, so both statistics are written as
  // null.
  if (separations.empty()) {
    out["minimum_identity_separation"] = nullptr;
    out["p01_identity_separation"] = nullptr;
  } else {
    out["minimum_identity_separation"] = *std::min_element(separations.begin(), separations.end());
    out["p01_identity_separation"] = stats::percentile_linear(separations, 1.0);
  }
  out["volume_collapse_frame_count"] = static_cast<std::int64_t>(collapses.size());
  out["volume_collapse_pair_events"] = collapse_events;
  json::Value frames = json::Value::array();
  for (auto f : collapses) frames.push_back(f);
  out["volume_collapse_frames"] = std::move(frames);
  out["side_projection_merge_frames"] = side_merges;
  out["side_projection_merges_resolved_in_volume"] = side_resolved;
  out["top_projection_merge_frames"] = top_merges;
  out["top_projection_merges_resolved_in_volume"] = top_resolved;
  out["projection_merge_threshold"] = 0.04;
  out["volume_collapse_threshold"] = 0.015;
  out["method"] = "all_identity_pairs_orthogonal_projection_merge_vs_3d_separation";
  return out;
}

// Returns the current frame as a grey image at the working scale, to be passed back as
// previous_gray next time, and a predicted centre in full-size pixels for the identities whose
// texture could be followed. The scale must stay the same from call to call, because both grey
// images have to match in size. An identity is left out when its last row lacks this view or when
// one of the checks below fails.
std::pair<cv::Mat, std::map<std::string, ImagePoint>> optical_flow_identity_predictions(
    const std::optional<cv::Mat>& previous_gray, const cv::Mat& current_frame,
    const std::vector<IdentityState>& identities, const std::string& view, double scale) {
  cv::Mat gray;
  cv::cvtColor(current_frame, gray, cv::COLOR_BGR2GRAY);
  if (scale != 1.0) {
    cv::Mat resized;
    cv::resize(gray, resized, cv::Size(), scale, scale, cv::INTER_AREA);
    gray = resized;
  }
  std::map<std::string, ImagePoint> predictions;
  // The first frame has nothing to be compared with, but its grey image is still needed by the
  // next call.
  if (!previous_gray) return {gray, predictions};
  const cv::Mat& prev = *previous_gray;
  for (const auto& identity : identities) {
    if (identity.rows.empty()) continue;
    const json::Value& observed = entry(*identity.rows.back(), view.c_str());
    if (!observed.is_object()) continue;
    const double bl = number_at(observed, "left"), bt = number_at(observed, "top");
    const double bw = number_at(observed, "width"), bh = number_at(observed, "height");
    // The box is widened by 8 full-size pixels on each side, then scaled, rounded and clipped to
    // the image. Left 100 and width 60 at scale 0.5 give 46 to 84.
    const auto left = std::max<std::int64_t>(0, round_half_even_int((bl - 8.0) * scale));
    const auto top = std::max<std::int64_t>(0, round_half_even_int((bt - 8.0) * scale));
    const auto right = std::min<std::int64_t>(prev.cols, round_half_even_int((bl + bw + 8.0) * scale));
    const auto bottom = std::min<std::int64_t>(prev.rows, round_half_even_int((bt + bh + 8.0) * scale));
    // Clipping can leave a box outside the image with a negative size; this also stops it before a
    // rectangle is made of it.
    if (right - left < 5 || bottom - top < 5) continue;
    cv::Mat mask = cv::Mat::zeros(prev.size(), CV_8UC1);
    mask(cv::Rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                  static_cast<int>(bottom - top)))
        .setTo(255);
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(prev, corners, 28, 0.012, 3.0, mask, 5, false);
    // Fewer than three points give no majority, so a single stray one could decide the median. The
    // same minimum is applied again after tracking.
    if (corners.size() < 3) continue;
    std::vector<cv::Point2f> moved;
    std::vector<unsigned char> status;
    std::vector<float> error;
    cv::calcOpticalFlowPyrLK(prev, gray, corners, moved, status, error, cv::Size(25, 25), 3,
                             cv::TermCriteria(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 24, 0.01));
    if (moved.empty() || status.empty()) continue;
    // The tracked points are 32-bit floats, and so are their displacements
    // and medians, as the interpreter's NumPy arrays of them would be.
    std::vector<float> dx, dy;
    for (std::size_t k = 0; k < corners.size(); ++k) {
      if (status[k] <= 0) continue;
      // Written as a negated comparison so that a NaN error is rejected too.
      if (!error.empty() && !(error[k] < 28.0f)) continue;
      dx.push_back(moved[k].x - corners[k].x);
      dy.push_back(moved[k].y - corners[k].y);
    }
    if (dx.size() < 3) continue;
    // Dividing by the scale brings the shift back to full-size pixels: a median of 3 at scale 0.5
    // means 6. The floor keeps a scale of zero from dividing by zero.
    const float floor = static_cast<float>(1e-09 > scale ? 1e-09 : scale);
    const double mx = static_cast<double>(stats::median(std::span<const float>(dx)) / floor),
                 my = static_cast<double>(stats::median(std::span<const float>(dy)) / floor);
    // A shift of more than 85 full-size pixels is taken as lost tracking and gives no prediction.
    if (std::sqrt(mx * mx + my * my) > 85.0) continue;
    predictions[identity.identity_id] = {number_at(observed, "center_x") + mx, number_at(observed, "center_y") + my};
  }
  return {gray, predictions};
}

json::Value load_colour_identity_profiles(const std::optional<std::string>& scenario_path,
                                          std::int64_t expected_animals) {
  if (!scenario_path) return nullptr;
  // Read as json.load(open(path, encoding="utf-8")) would, with its errors.
  return colour_identity_profiles(pyerr::load_json_path(*scenario_path), expected_animals);
}

// Builds one profile per fish, or returns null for the whole set as soon as one fish cannot be
// told by colour: a wrong count, a missing or weak tint, too little saturation, or two hues too
// close together. Values that cannot be read as numbers throw instead.
json::Value colour_identity_profiles(const json::Value& doc, std::int64_t expected_animals) {
  // doc.get("fish") on a top level that is no mapping.
  if (!doc.is_object())
    throw pyerr::Error("AttributeError", "'" + py::type_name(doc) + "' object has no attribute 'get'");
  const json::Value& fish = json::member(doc, "fish");
  if (!fish.is_array() || static_cast<std::int64_t>(fish.size()) != expected_animals) return nullptr;
  json::Value profiles = json::Value::array();
  std::vector<double> hues;
  for (std::size_t i = 0; i < fish.size(); ++i) {
    const json::Value& f = fish[i];
    const json::Value* tint = nullptr;
    double amount = 0.0;
    if (f.is_object()) {
      tint = &json::member(f, "tint");
      auto it = f.find("tintAmount");
      if (it != f.end()) amount = rows::as_float(*it);
    }
    // A missing tintAmount leaves the amount at 0.0, so it is turned down here like a weak one.
    if (!tint || !tint->is_object() || amount < 0.5) return nullptr;
    const double red = number_at(*tint, "r"), green = number_at(*tint, "g"), blue = number_at(*tint, "b");
    // The order turns from red, green, blue to OpenCV's: r 1.0, g 0.5, b 0.0 becomes 0, 127.5,
    // 255.
    const std::vector<double> target{blue * 255.0, green * 255.0, red * 255.0};
    const auto hsv = hsv_signature(target);
    // A colour close to grey has no dependable hue to compare.
    if (hsv[1] < 0.18) return nullptr;
    hues.push_back(hsv[0]);
    json::Value profile = json::Value::object();
    const json::Value& name = json::member(f, "name");
    profile["name"] = py::truthy(name) ? text_form(name) : "Zoza " + std::to_string(i + 1);
    profile["target_bgr"] = {target[0], target[1], target[2]};
    json::Value display = json::Value::array();
    for (double c : target) {
      // min(255.0, c) then max(0.0, ...): the bound is kept unless the channel is strictly inside.
      const double low = c < 255.0 ? c : 255.0;
      // Display values are whole numbers from 0 to 255, while target_bgr keeps the unrounded ones:
      // 127.5 is shown as 128, and 300 as 255.
      display.push_back(round_half_even_int(low > 0.0 ? low : 0.0));
    }
    profile["display_bgr"] = std::move(display);
    profiles.push_back(std::move(profile));
  }
  for (std::size_t i = 0; i < hues.size(); ++i)
    for (std::size_t j = i + 1; j < hues.size(); ++j) {
      const double d = std::abs(hues[i] - hues[j]);
      // Hue is a circle, so the shorter way round counts: 0.99 and 0.0 differ by 0.99 directly but
      // by 0.01 across the end, and are too close.
      if (std::min(d, 1.0 - d) < 0.015) return nullptr;
    }
  return profiles;
}

namespace rows {

// The kind of error depends on the value: text that is no number is a value error, other
// unreadable types are a type error.
double as_float(const json::Value& v) {
  if (auto f = py::to_float(v)) return *f;
  if (v.is_string())
    throw pyerr::value_error("could not convert string to float: " + argparse::python_str_repr(v.get<std::string>()));
  throw pyerr::type_error("float() argument must be a string or a real number, not '" + py::type_name(v) + "'");
}

double number_at(const json::Value& mapping, const char* key) {
  auto it = mapping.find(key);
  if (it == mapping.end()) throw pyerr::key_error(key);
  return as_float(*it);
}

std::int64_t frame_of(const json::Value& row) {
  auto it = row.find("frame");
  if (it == row.end()) throw pyerr::key_error("frame");
  // int()'s own failures; a whole number past 64 bits cannot be a frame here.
  if (auto i = pyerr::int_of(*it)) return *i;
  throw pyerr::Error("OverflowError", "Python int too large to convert to C long");
}

double diagonal(double width, double height) {
  // The bound of 1 lets callers divide by the result even for an empty size. A NaN also ends as 1,
  // since its comparison is false.
  const double d = std::sqrt(width * width + height * height);
  return d > 1.0 ? d : 1.0;
}

}  // namespace rows

}  // namespace zorvela::dedor_view_runtime
