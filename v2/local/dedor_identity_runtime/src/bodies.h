#pragma once
// The body detector's stages and what they hand on, shared by its sources:
// masks.cpp (the difference and its masks), outlines.cpp, cuts_at_cores.cpp
// and cuts_along_axes.cpp (the joined-blob splitter), candidates.cpp,
// appearance.cpp; detector.cpp runs them in order.
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "dedor_identity_runtime/runtime.h"

namespace zorvela::dedor_identity::detail {

// Bodies scoring below this are not kept as fish: specks of dirt and changes
// of light (without it the real guppies' IDF1 0.933 -> 0.658, shoal lane
// bench notes, "The body detector's further stages").
constexpr double kMinBodyScore = 0.45;

// One body's axis through a set of pixels: their mean, the unit direction of
// their largest spread and how far they reach along it either way.
struct Axis {
  cv::Point2f mean, dir;
  float lo = 0, hi = 0;
};

// A body as the stages hand it on. Every mask is cut to its body's box, so a
// body costs its own pixels rather than whole-image passes.
struct Body {
  std::vector<cv::Point> contour;
  double area;
  cv::Rect box;
  cv::Mat component;   // box-sized
  int label = 0;       // the soft component it lies in, 0 for none
  cv::Point2d centre;  // of the strict outline: the body without its faint fins and tail
  bool grown = false;  // a core's share of a cut blob
  // Its score once counted among the fish-like; NaN until then.
  double score = std::numeric_limits<double>::quiet_NaN();
};

// The whole-frame images live on from one frame to the next on the calling
// thread: a large arena would otherwise cost fresh pages each frame.
struct DetectScratch {
  cv::Mat image, lab, difference, blurred;
  FrameMasks masks;
  std::vector<cv::Rect> soft_boxes;
  // The last frame's bytes, whose Lab and unblurred difference against the
  // background of detector `since` lab and blurred still hold; 0: none.
  cv::Mat previous;
  std::uint64_t since = 0;
  cv::Mat changed;  // each row's runs converted again
};

// masks.cpp
cv::Mat working_image(const cv::Mat& original_crop, double scale, DetectScratch& scratch);
void difference_and_masks(const cv::Mat& image, const cv::Mat& background_lab, std::uint64_t detector,
                          bool on_calling_thread, DetectScratch& scratch);

// outlines.cpp
cv::Point2d contour_centre(const std::vector<cv::Point>& c, const cv::Rect& box);
bool part_from(const cv::Mat& share, const cv::Point& origin, Body& part);
std::vector<Body> outline_bodies(const FrameMasks& masks, cv::Size size, std::vector<int>& claims);
void widen_to_soft(std::vector<Body>& bodies, const std::vector<int>& claims, const cv::Mat& soft_labels,
                   const std::vector<cv::Rect>& soft_boxes, cv::Size size);

// candidates.cpp
double body_score(const Body& body, const cv::Mat& difference);

// Fish that touch come out as one blob much larger than a single body; the
// splitter cuts such blobs into one body per fish, in three passes: at their
// darker cores, again at weaker cores while fish are missing, and, still
// missing, along their bodies' axes: small animals always, larger ones when
// seen from above. The cuts at cores are in cuts_at_cores.cpp, the cuts
// along axes and at a pair's ends in cuts_along_axes.cpp. Without the
// splitter the real guppies' IDF1 0.933 -> 0.650, without the cuts along
// axes the real larvae's 0.957 -> 0.904 (shoal lane bench notes, "The body
// detector's further stages").
class JoinedSplitter {
 public:
  JoinedSplitter(std::vector<Body>& bodies, const cv::Mat& difference, const cv::Mat& mask, double threshold,
                 std::int64_t expected_animals, bool from_above)
      : bodies_(bodies),
        difference_(difference),
        mask_(mask),
        threshold_(threshold),
        expected_animals_(expected_animals),
        from_above_(from_above) {}

  void run();

 private:
  // A body's strict pixels (box coordinates), their axis and reach along
  // it, and their spread across it (standard deviation).
  struct Line {
    Axis axis;
    double across = 0;
  };
  struct StrictScratch {
    std::vector<cv::Point2f> pts;
    std::vector<float> along;
    std::vector<int> one_label;
  };
  static StrictScratch& strict_scratch();

  static constexpr double kLongest = 1.3;
  // A larva's length over its width, and the width in pixels under which
  // animals are thin: larvae 25 px long and 6 wide are, fish 7 px wide
  // across 40 px are not.
  static constexpr double kThinShape = 6.0;
  static constexpr double kThinWidth = 6.5;
  static constexpr double kPairArea = 1.3;
  static constexpr double kOneLength = 1.25, kOneWidth = 1.25;

  // The measures of one body (cuts_at_cores.cpp; the strict line's in
  // cuts_along_axes.cpp).
  void measure_typical();
  void measure_body_length();
  bool strict_line(const Body& body, Line& line) const;
  void measure_strict_line();

  // Cuts at cores (cuts_at_cores.cpp).
  void grow_cores(const Body& body, const std::vector<std::vector<cv::Point>>& seeds, std::vector<Body>& out) const;
  void replace_cut(const std::vector<char>& cut, std::vector<Body>& parts);
  bool split_at_cores(const Body& body, double least_area, std::size_t most_cores, std::vector<Body>& out,
                      bool whole = false, const std::vector<double>* levels = nullptr);
  void split_at_cores_pass();
  int implied_bodies(const Body& body) const;
  void split_implied();
  static bool counts_as_fish(const Body& body);
  std::vector<std::size_t> largest_first() const;
  std::int64_t retry_while_missing();

  // Cuts at a pair's ends and along axes (cuts_along_axes.cpp).
  bool cut_in_line(const Body& body, std::vector<Body>& out) const;
  bool looks_one_body(const Body& body) const;
  bool fit_body_axes(const Body& body, const std::vector<cv::Point2f>& pts, int k, std::vector<int>& label,
                     std::vector<cv::Point2f>& centres) const;
  bool parts_by_label(const Body& body, const std::vector<cv::Point2f>& pts, int k, const std::vector<int>& label,
                      const std::vector<cv::Point2f>& centres, std::vector<Body>& parts) const;
  void cut_along_axes(std::int64_t fish_like);
  bool cuts_along_axes_while_short() const;

  std::vector<Body>& bodies_;
  const cv::Mat& difference_;
  const cv::Mat& mask_;
  const double threshold_;
  const std::int64_t expected_animals_;
  const bool from_above_;
  StrictScratch& strict_ = strict_scratch();
  std::vector<std::vector<cv::Point>> cores_;
  double typical_ = 0, joined_ = 0, least_core_ = 0;
  bool small_ = false;
  double body_length_ = 0, body_width_ = 0;
  double strict_length_ = 0, strict_width_ = 0, strict_across_ = 0;
};

// What the candidates are made from: the working image, its difference, and
// how crops are kept.
struct CandidateSource {
  const cv::Mat& image;
  const cv::Mat& difference;
  double scale_back;
  const std::optional<std::pair<int, int>>& mean_window;
};

// candidates.cpp
std::optional<BodyCandidate> candidate_of(const Body& body, const CandidateSource& from, double& key);
std::vector<BodyCandidate> ranked(std::vector<std::optional<BodyCandidate>>& made, const std::vector<double>& keys,
                                  std::size_t limit);

}  // namespace zorvela::dedor_identity::detail
