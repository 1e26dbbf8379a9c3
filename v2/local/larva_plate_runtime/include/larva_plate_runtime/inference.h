#pragma once
// One network run over the plate canvas, decoded into one record per well,
// and the well-by-well merge with a second decoding against another background.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/json.h"
#include "larva_plate_runtime/background.h"
#include "larva_plate_runtime/decode.h"

namespace zorvela::onnx {
class InferenceSession;
}

namespace zorvela::larva_plate {

inline constexpr double FALLBACK_MIN_AREA = 16;
inline constexpr double FALLBACK_MIN_CONFIDENCE = 0.8;

// Logistic of the logits clipped to [-30, 30], float32, any shape; NaN and
// -inf count as -30, +inf as +30.
cv::Mat sigmoid_logits(const cv::Mat& logits);

// That logistic over n floats, out[i] from in[i]: 1 / (1 + expf(-x)) with
// the C library's expf.
void logistic_into(const float* in, float* out, std::size_t n);

// The logistic of a 4 x rows x cols float32 logit map (body, head, centre,
// tail) wherever the wells' decoders can read it: the body plane where it
// may reach the body threshold, the head plane there too (its peak is also
// taken over the body), and every plane where a box's value can equal that
// box's largest (the peaks). Those places hold the logistic's own bits; the
// rest of each box holds 0, below the threshold and below any box's largest
// (the logistic is positive and never decreases), so the decoded records
// are those of the whole map. Outside the boxes the map is left unset; the
// map returned is the calling thread's and is reused by its next call once
// released.
cv::Mat probability_where_read(const cv::Mat& logits, const std::vector<Box>& boxes);

// probability_where_read's values in one box that overlaps no other box of
// the call, written over that box's logits in the map itself where the
// decoders, given the box's peaks, read them: all over the body plane, and
// the head plane where the body may reach the threshold or the head may
// equal its peak. The head plane's other places, the centre and tail planes
// (read for their peaks alone) and the rest of the map keep their logits.
// Returns the box's peaks of probability_where_read's map (none for a box
// with nothing on the map).
std::optional<BoxPeaks> box_probability_in_place(cv::Mat& logits, const Box& box);

// box_probability_in_place cut in two, for boxes none of which overlaps
// another: rows() with each band of a map's rows as it is written (every
// plane of the band, while it is still in the core's cache) keeps each
// box's rows' largest head, centre and tail logits and writes the body
// plane's probabilities and the head plane's under the body; once every row
// was given, peaks() does the rest for one box (the places that may equal
// its peaks). The map and the peaks are then box_probability_in_place's.
class BoxRows {
 public:
  BoxRows(const std::vector<Box>& boxes, int rows, int cols);
  // Rows [y0, y1) of a map of at least 4 planes of rows x cols floats at
  // `map`, right after rows [0, y0) of the same map (the first map given);
  // other maps' bands are left alone, and after a band out of order
  // whole() stays false.
  void rows(float* map, int y0, int y1);
  // Whether no box reads rows [y0, y1) of `map`, the map already given up
  // to y0 (the next band of it): those rows need not be written at all.
  bool unread(const float* map, int y0, int y1) const;
  // Every row of `map` given, in order.
  bool whole(const float* map) const { return next_ == rows_ && !broken_ && map == map_; }
  // Box i's peaks (none for a box with nothing on the map); after whole(map).
  std::optional<BoxPeaks> peaks(cv::Mat& map, std::size_t i);

 private:
  struct Part {
    int x0, y0, x1, y1;
    bool present;
    std::vector<float> tops[3];  // each row's largest logit, planes 1-3
  };
  std::vector<Part> parts_;
  int rows_, cols_, next_ = 0;
  bool broken_ = false;
  const float* map_ = nullptr;
};

// Runs the network once and decodes every box in order: flash-guarded when
// |exposure_shift| >= 18, ring-guarded otherwise; heads projected onto their body.
std::vector<json::Value> infer(onnx::InferenceSession& session, const std::string& input_name, const cv::Mat& current,
                               const cv::Mat& background, const cv::Mat& arena, const std::vector<Box>& boxes,
                               double exposure_shift);
// A frame as the network is run on it: the model's frame, its background
// and the arena mask, each as make_input takes them.
struct NetworkFrame {
  const cv::Mat& current;
  const cv::Mat& background;
  const cv::Mat& arena;
};
// The session's outputs on the frame. Where the session's graph reads no
// more of its input than 2 x 2 window means and the frames are 8-bit, those
// means are written straight from the bytes (a quarter of the planes'
// values, and the planes never made), and the outputs go to `into`'s
// buffers where it is given and nobody else holds them; the planes and the
// session's own outputs otherwise.
std::vector<cv::Mat> run_on_frame(onnx::InferenceSession& session, const std::string& input_name,
                                  const NetworkFrame& frame, std::vector<cv::Mat>* into = nullptr);
// The same as infer with the network run by `network` (the frame in,
// outputs out), so the caller chooses which session runs it and when.
using NetworkRun = std::function<std::vector<cv::Mat>(const NetworkFrame& frame)>;
std::vector<json::Value> infer(const NetworkRun& network, const cv::Mat& current, const cv::Mat& background,
                               const cv::Mat& arena, const std::vector<Box>& boxes, double exposure_shift);

// True when a fallback row is a plausible larva body (found, area >= 16,
// confidence >= 0.8, head on the body). Throws std::invalid_argument for a
// value that is not a number.
bool plausible_fallback(const json::Value& row);

// Per position: the candidate where the baseline found nothing and the
// candidate is plausible. Returns (selected, accepted); stops at the shorter list.
std::pair<std::vector<json::Value>, std::size_t> select_guarded_fallback(const std::vector<json::Value>& baseline,
                                                                         const std::vector<json::Value>& candidate);

}  // namespace zorvela::larva_plate
