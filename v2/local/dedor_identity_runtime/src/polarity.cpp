// Dark or light animals: the floor lighter than the background inside a blob,
// each body's change of lightness, and whether the animals are darker than
// the floor.
#include <algorithm>
#include <cstdint>
#include <future>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "bodies.h"
#include "dedor_identity_runtime/runtime.h"

namespace zorvela::dedor_identity {

namespace {

// The animals are darker than the floor when at least this share of the
// bodies the background's sample frames show are, of at least so many.
constexpr double kDarkerShare = 0.85;
constexpr std::int64_t kFewestShadedBodies = 8;

}  // namespace

namespace detail {

// Mends a larva passing where another rested, lost or placed between the two
// (dish validation seeds: 120 -> 83 larva-frames missed, IDF1 0.9109 -> 0.9130).
// For animals darker than the floor, a blob's pixels far lighter than the
// background under them belong to no animal: the floor where an animal
// rested while the background was sampled and has left. An animal passing
// such a place joins it into one blob, which the frame then does not show
// as a whole and whose middle is neither. Such a blob keeps its outline for
// the cuts and the count, but whether the frame shows it and its centre are
// those of its largest darker piece.
void place_on_darker_part(std::vector<Body>& bodies, const cv::Mat& lab, const cv::Mat& background_lab,
                          const cv::Mat& mask, double threshold, const std::function<bool(const Body&)>& shows) {
  static const cv::Mat open_kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3));
  cv::Mat darker;
  // How many of the pixels of `m` (the component or its copy) are lighter, cleared when asked.
  const auto lighter_in = [&](const Body& body, cv::Mat& m, bool clear) {
    const cv::Rect& box = body.box;
    int lighter = 0;
    for (int r = 0; r < box.height; ++r) {
      auto* row = m.ptr<std::uint8_t>(r);
      const auto* now = lab.ptr<std::uint8_t>(box.y + r) + 3 * box.x;
      const auto* was = background_lab.ptr<std::uint8_t>(box.y + r) + 3 * box.x;
      for (int c = 0; c < box.width; ++c)
        if (row[c] && int(now[3 * c]) - int(was[3 * c]) >= threshold) {
          ++lighter;
          if (clear) row[c] = 0;
        }
    }
    return lighter;
  };
  for (auto& body : bodies) {
    const cv::Rect& box = body.box;
    // A few lighter pixels are noise at the rim. Most bodies have none:
    // they are counted before any copy.
    if (lighter_in(body, body.component, false) < std::max(20.0, 0.1 * body.area)) continue;
    body.component.copyTo(darker);
    lighter_in(body, darker, true);
    cv::morphologyEx(darker, darker, cv::MORPH_OPEN, open_kernel);
    Body part;
    if (!part_from(darker, box.tl(), part) || part.area < 35) continue;
    const cv::Moments mo = cv::moments(part.component & mask(part.box), true);
    body.centre = mo.m00 > 0 ? cv::Point2d(part.box.x + mo.m10 / mo.m00, part.box.y + mo.m01 / mo.m00)
                             : contour_centre(part.contour, part.box);
    body.seen = shows(part) ? 1 : 0;
  }
}

// Polarity: where the animals are darker than the floor, a body lighter than
// the background under it is no candidate. Mends a lit patch at a dish wall
// that held an identity (dish validation seeds: misses 1073 -> 731, switches 83 -> 45).
bool lighter_than_under(const BodyAndRing& m) { return m.body[0][0] > m.body[1][0]; }

// How much lighter (positive) or darker the body is now than the background
// under it: the mean difference of its pixels' lightness.
double lightness_change(const Body& body, const cv::Mat& lab, const cv::Mat& background_lab) {
  const cv::Rect& box = body.box;
  std::int64_t sum = 0, n = 0;
  for (int r = 0; r < box.height; ++r) {
    const auto* m = body.component.ptr<std::uint8_t>(r);
    const auto* now = lab.ptr<std::uint8_t>(box.y + r) + 3 * box.x;
    const auto* was = background_lab.ptr<std::uint8_t>(box.y + r) + 3 * box.x;
    for (int c = 0; c < box.width; ++c)
      if (m[c]) sum += int(now[3 * c]) - int(was[3 * c]), ++n;
  }
  return n ? double(sum) / double(n) : 0.0;
}

}  // namespace detail

// Mends the desktop's shoal scenario, whose task names no profile, keeping
// lit patches as bodies (Dish/window: IDF1 0.859 -> 0.904, switches 39 -> 20).
bool BackgroundBodyDetector::bodies_darker_in(const std::vector<cv::Mat>& crops) const {
  // Each frame's bodies as the detector finds them either way. A lit patch,
  // or the floor where an animal rested while the background was sampled,
  // is lighter than the background even where the animals are darker.
  // The frames side by side: one after another, on a small arena's calling
  // thread, they held up the run's first frame by 25-85 ms.
  std::vector<std::future<std::pair<std::int64_t, std::int64_t>>> counts;
  for (const cv::Mat& crop : crops)
    if (!crop.empty())
      counts.push_back(std::async(std::launch::async, [this, &crop] {
        std::vector<double> shades;
        detect_shaded(crop, &shades);
        return std::pair{std::int64_t(std::count_if(shades.begin(), shades.end(), [](double s) { return s < 0; })),
                         std::int64_t(shades.size())};
      }));
  std::int64_t darker = 0, all = 0;
  for (auto& c : counts) {
    const auto [d, n] = c.get();
    darker += d, all += n;
  }
  return all >= kFewestShadedBodies && double(darker) >= kDarkerShare * double(all);
}

}  // namespace zorvela::dedor_identity
