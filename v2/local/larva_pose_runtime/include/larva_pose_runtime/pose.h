#pragma once
// Head, centre and tail of one larva on opposite ends of its body axis, the
// descriptors of those three points, orientation kept steady from the well's
// history, and a faint tail recovered along a dark line.
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larva_pose_runtime/record.h"
#include "larva_pose_runtime/skeleton.h"

namespace zorvela::larva_pose {

inline const std::array<std::string_view, 3> ORIENTATION_PROFILES{"anatomical_appearance_v1", "neural_head_priority_v1",
                                                                  "structural_neural_consensus_v2"};
inline constexpr std::string_view kDefaultOrientationProfile = "anatomical_appearance_v1";

// Raised for invalid arguments ("Unknown orientation profile: ...", "Pose
// requires finite head, center and tail points"); the binding makes it ValueError.
struct InvalidArgument : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Three (x, y) rows head, centre, tail, as given by the caller (any depth, any shape).
// Throws InvalidArgument unless it is a finite 3 x 2 array.
Record pose_from_keypoints(const cv::Mat& keypoints_xy);
// The five-way class from the bend (degrees) and the cross product.
const char* pose_class_for(double bend_degrees, double cross);

struct Evidence {
  const cv::Mat* head_probability = nullptr;
  const cv::Mat* foreground_evidence = nullptr;
  const cv::Mat* head_appearance_evidence = nullptr;
  const cv::Mat* current_intensity = nullptr;
};

struct TerminalFeatures {
  double width_score = 0.0, neural_evidence = 0.0, contrast_evidence = 0.0, appearance_evidence = 0.0,
         darkness_evidence = 0.0;
};

// One terminal, samples tip first: widths (float32) and points (x, y, float32).
TerminalFeatures terminal_features(const std::vector<float>& values, const std::vector<cv::Point2f>& points,
                                   const Evidence& evidence);

struct AnatomicalOptions {
  Evidence evidence;
  const cv::Mat* centerline_probability = nullptr;
  std::string orientation_profile = std::string(kDefaultOrientationProfile);
};

// Axis points measured per terminal, and the head window, for an n-point axis.
std::size_t terminal_sample_count(std::size_t n);
std::size_t head_window_size(std::size_t n);
// Points a neural centre line needs to replace a body path of n points.
std::size_t neural_path_needed(std::size_t n);

Record anatomical_pose_from_mask(const cv::Mat& mask, const AnatomicalOptions& options = {});

// What the history asks of one pose: keep it, or flip it (and whether the
// terminal widths contradicted the decoder's choice).
struct OrientationInputs {
  bool found = false;
  bool has_opposite = false;
  std::vector<double> widths;         // empty when absent
  double confidence = 0.0;            // 0.0 when absent
  const cv::Mat* previous = nullptr;  // none: keep
  cv::Mat current, opposite;          // float32
};
struct OrientationDecision {
  bool flip = false;
  bool extreme_thickness_contradiction = false;
};
OrientationDecision decide_orientation(const OrientationInputs& in, double switch_margin_pixels);

inline constexpr double kDefaultSwitchMargin = 1.5;
inline const std::array<const char*, 5> kTerminalListKeys{
    "terminal_widths", "terminal_head_evidence", "terminal_foreground_evidence", "terminal_head_appearance_evidence",
    "terminal_current_darkness"};

// The flipped shallow copy, or nullopt when the record is kept as it is.
std::optional<Record> stabilize_pose_orientation(const Record& result, const cv::Mat* previous_keypoints_xy,
                                                 double switch_margin_pixels = kDefaultSwitchMargin);

// Body mask (0/255) and the extension record, or without a record when unchanged.
Pruning extend_short_edge_body_with_dark_line(const cv::Mat& mask, const cv::Mat* current_intensity);
// The drawn line's width for a crop's short side.
int dark_line_thickness(int short_side);

}  // namespace zorvela::larva_pose
