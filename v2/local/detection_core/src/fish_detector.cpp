#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "base/atomic_file.h"
#include "base/text.h"
#include "common/onnx_first_layer.h"
#include "common/onnx_session.h"
#include "common/same_pixels.h"
#include "detection_core/detector.h"
#include "detection_core/errors.h"
#include "detection_core/runtime.h"
#include "detection_core/task_values.h"

namespace zorvela::detection_core {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool is_one_of(const std::string& s, std::initializer_list<const char*> options) {
  return std::any_of(options.begin(), options.end(), [&](const char* o) { return s == o; });
}

void add_count(json::Value& profile, const char* key, std::int64_t n) {
  std::int64_t previous = profile.contains(key) ? profile[key].get<std::int64_t>() : 0;
  profile[key] = previous + n;
}

std::string read_model(const std::string& path, const std::optional<std::string>& bytes) {
  return bytes ? *bytes : fs::read_file(path);
}

}  // namespace

struct ZorvelaFishDetector::ViewMemory {
  cv::Mat frame;  // the last frame, a copy
  double conf = 0;
  std::vector<std::vector<ScoredBox>> peaks;  // per view: the whole frame, then the tiles
  bool valid = false;
  bool enabled = true;
  // Footage whose every pixel moves (a camera's noise) never matches: after
  // kFruitless such frames in a row only every kProbe-th frame is kept, so
  // the copy costs next to nothing there.
  static constexpr int kFruitless = 8, kProbe = 16;
  int fruitless = 0;
  std::uint64_t calls = 0;
  std::vector<char> have;  // per view: peaks kept from that frame (a skipped view has none)

  // Where fish were found lately, for the frames between full passes: corner
  // boxes in frame pixels and the calls since each was found.
  struct Seen {
    Box box;
    int age;
  };
  std::vector<Seen> seen;
  cv::Size plan_size;
  double plan_conf = 0;
  std::int64_t since_full = -1;  // calls since the last full pass; -1: none yet

  // With a tolerance: per view, its peaks and the block means of the frame
  // they came from (the block grid of the whole frame, 8 x 8 pixels a cell).
  struct Kept {
    cv::Mat blocks;
    std::vector<ScoredBox> peaks;
  };
  std::vector<Kept> kept;
  cv::Size kept_size;
  double kept_conf = 0;
  cv::Mat grey, blocks;  // this call's
};

// The network's first layer as the executor's own kernel runs it, in the
// network's channel order and in the frames' (blue first).
struct ZorvelaFishDetector::FirstLayer {
  std::shared_ptr<const onnx::U8Stem> rgb, bgr;
};

// Made with the session, never on first use: views of one detector run on
// several threads at once, and a lazily set member raced there.
std::shared_ptr<ZorvelaFishDetector::FirstLayer> ZorvelaFishDetector::make_first_layer(
    const onnx::InferenceSession& session) {
  auto l = session.first_layer();
  if (!l) return nullptr;
  auto layer = std::make_shared<FirstLayer>();
  layer->rgb = l;
  layer->bgr = l->reversed();
  return layer;
}

namespace {

// The first layer's output over a frame that several of a call's tiles lie
// in, at even places: the layer steps by 2, so each such tile's output is
// the frame's output at its place but for its first row and column, which
// its own zero pads decide (its last ones read no pad). The frame's output
// is made in blocks, each by the first tile writer that needs it (the
// others that need it meanwhile make other blocks, then wait), so only the
// blocks some tile reads are made, each once.
class SharedFirstLayer {
 public:
  static constexpr int kBlockRows = 16, kBlockCols = 32;

  // Plans the sharing for the views of `fresh` that run the layer in place
  // (in_place): those of the parent frame most of them lie in, where that
  // saves work. map: the caller's buffer, kept from call to call.
  template <class InPlace>
  void plan(const std::vector<cv::Mat>& views, const std::vector<int>& fresh, const InPlace& in_place,
            const onnx::U8Stem& layer, std::vector<std::uint8_t>& map) {
    std::vector<int> candidates;
    const std::uint8_t* parent = nullptr;
    std::size_t parent_step = 0;
    cv::Size whole;
    for (const int i : fresh) {
      if (!in_place(i)) continue;
      const cv::Mat& v = views[static_cast<std::size_t>(i)];
      cv::Size size;
      cv::Point at;
      v.locateROI(size, at);
      if (at.x % 2 != 0 || at.y % 2 != 0 || v.size() == size) continue;
      if (parent == nullptr) {
        parent = v.datastart;
        parent_step = v.step[0];
        whole = size;
      }
      if (v.datastart != parent || v.step[0] != parent_step || size != whole) continue;
      candidates.push_back(i);
    }
    if (candidates.size() < 2) return;
    layer_ = &layer;
    parent_ = parent;
    parent_step_ = parent_step;
    rows_ = whole.height;
    cols_ = whole.width;
    out_rows_ = onnx::U8Stem::out_size(rows_);
    out_cols_ = onnx::U8Stem::out_size(cols_);
    block_rows_ = (out_rows_ + kBlockRows - 1) / kBlockRows;
    block_cols_ = (out_cols_ + kBlockCols - 1) / kBlockCols;
    std::vector<char> needed(static_cast<std::size_t>(block_rows_) * static_cast<std::size_t>(block_cols_), 0);
    place_.assign(views.size(), cv::Point(-1, -1));
    double own = 0;
    for (const int i : candidates) {
      const cv::Mat& v = views[static_cast<std::size_t>(i)];
      cv::Size size;
      cv::Point at;
      v.locateROI(size, at);
      place_[static_cast<std::size_t>(i)] = {at.x / 2, at.y / 2};
      const cv::Rect r = blocks_of(i, v);
      for (int by = r.y; by < r.y + r.height; ++by)
        for (int bx = r.x; bx < r.x + r.width; ++bx) needed[static_cast<std::size_t>(by * block_cols_ + bx)] = 1;
      own += static_cast<double>(onnx::U8Stem::out_size(v.rows)) * onnx::U8Stem::out_size(v.cols);
    }
    const double shared = static_cast<double>(std::count(needed.begin(), needed.end(), 1)) * kBlockRows * kBlockCols;
    if (shared >= own) {
      layer_ = nullptr;
      return;
    }
    map_step_ = static_cast<std::size_t>(out_cols_) * static_cast<std::size_t>(layer.oc);
    map.resize(map_step_ * static_cast<std::size_t>(out_rows_));
    map_ = map.data();
    state_ = std::make_unique<std::atomic<int>[]>(needed.size());
    for (std::size_t b = 0; b < needed.size(); ++b) state_[b].store(0, std::memory_order_relaxed);
    views_ = static_cast<int>(candidates.size());
  }

  int views() const { return layer_ ? views_ : 0; }

  // Writes view i's first-layer output at out (rows out_step apart) from the
  // frame's; false where view i does not share it.
  bool put(int i, const cv::Mat& v, std::uint8_t* out, std::size_t out_step) {
    if (!layer_ || place_[static_cast<std::size_t>(i)].x < 0) return false;
    const cv::Rect r = blocks_of(i, v);
    // Blocks nobody has taken are made here first; then those others make.
    for (int pass = 0; pass < 2; ++pass)
      for (int by = r.y; by < r.y + r.height; ++by)
        for (int bx = r.x; bx < r.x + r.width; ++bx) {
          std::atomic<int>& state = state_[static_cast<std::size_t>(by * block_cols_ + bx)];
          if (pass == 0) {
            int expected = 0;
            if (!state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
            try {
              make(by, bx);
            } catch (...) {
              // Those waiting for the block end too, instead of waiting on.
              state.store(3);
              state.notify_all();
              throw;
            }
            // Stored with a full fence: the notify's read of the sleepers'
            // count must not pass the store, or a waiter may sleep on.
            state.store(2);
            state.notify_all();
          } else {
            for (int now = state.load(std::memory_order_acquire); now != 2;
                 now = state.load(std::memory_order_acquire)) {
              if (now == 3) throw std::runtime_error("The first layer's shared block failed on another thread");
              state.wait(now, std::memory_order_acquire);
            }
          }
        }
    const cv::Point at = place_[static_cast<std::size_t>(i)];
    const int side_rows = onnx::U8Stem::out_size(v.rows), side_cols = onnx::U8Stem::out_size(v.cols);
    const std::size_t oc = static_cast<std::size_t>(layer_->oc);
    for (int oy = 0; oy < side_rows; ++oy)
      std::memcpy(out + static_cast<std::size_t>(oy) * out_step,
                  map_ + static_cast<std::size_t>(at.y + oy) * map_step_ + static_cast<std::size_t>(at.x) * oc,
                  static_cast<std::size_t>(side_cols) * oc);
    // The row and column the tile's own pads decide (a frame border's pads are the frame's too).
    if (at.y > 0) layer_->run(v.data, v.step[0], v.rows, v.cols, out, out_step, 0, 1, 0, side_cols);
    if (at.x > 0) layer_->run(v.data, v.step[0], v.rows, v.cols, out, out_step, at.y > 0 ? 1 : 0, side_rows, 0, 1);
    return true;
  }

 private:
  // The blocks of the frame's output that view i reads.
  cv::Rect blocks_of(int i, const cv::Mat& v) const {
    const cv::Point at = place_[static_cast<std::size_t>(i)];
    const int y1 = at.y + onnx::U8Stem::out_size(v.rows), x1 = at.x + onnx::U8Stem::out_size(v.cols);
    const int by0 = at.y / kBlockRows, bx0 = at.x / kBlockCols;
    const int by1 = std::min(block_rows_, (y1 + kBlockRows - 1) / kBlockRows);
    const int bx1 = std::min(block_cols_, (x1 + kBlockCols - 1) / kBlockCols);
    return {bx0, by0, bx1 - bx0, by1 - by0};
  }
  void make(int by, int bx) const {
    layer_->run(parent_, parent_step_, rows_, cols_, map_, map_step_, by * kBlockRows,
                std::min(out_rows_, (by + 1) * kBlockRows), bx * kBlockCols,
                std::min(out_cols_, (bx + 1) * kBlockCols));
  }

  const onnx::U8Stem* layer_ = nullptr;
  const std::uint8_t* parent_ = nullptr;
  std::size_t parent_step_ = 0;
  int rows_ = 0, cols_ = 0, out_rows_ = 0, out_cols_ = 0, block_rows_ = 0, block_cols_ = 0;
  std::uint8_t* map_ = nullptr;
  std::size_t map_step_ = 0;
  std::unique_ptr<std::atomic<int>[]> state_;
  std::vector<cv::Point> place_;  // per view: its place in the frame's output, or (-1, -1)
  int views_ = 0;
};

}  // namespace

bool ZorvelaFishDetector::first_layer_in_place() const {
  return first_layer_in_place_ && session_->first_layer() != nullptr;
}

ZorvelaFishDetector::ZorvelaFishDetector(const std::string& model_path, FishDetectorOptions o)
    : first_layer_map_(std::make_shared<std::vector<std::uint8_t>>()),
      resized_views_(std::make_shared<std::vector<cv::Mat>>()),
      view_memory_(std::make_shared<ViewMemory>()) {
  // "0" runs every view every time (the benchmarks' comparison).
  const char* reuse = std::getenv("ZORVELA_DETECTOR_VIEW_REUSE");
  view_memory_->enabled = !(reuse && text::py_strip(reuse) == "0");
  full_pass_interval_ = view_memory_->enabled ? std::clamp<std::int64_t>(o.full_pass_interval, 1, 1000) : 1;
  view_change_tolerance_ = view_memory_->enabled ? std::clamp(o.view_change_tolerance, 0.0, 32.0) : 0.0;
  model_path_ = model_path;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model_path_, ec)) {
    throw FileNotFound("Detector model does not exist: " + model_path_);
  }
  const auto offered_list = onnx::available_providers();
  const bool cuda_offered =
      std::find(offered_list.begin(), offered_list.end(), onnx::kCudaProvider) != offered_list.end();
  std::string requested = text::lower(text::py_strip(o.device));
  if (requested.empty()) requested = "auto";
  const bool wants_cuda = is_one_of(requested, {"auto", "0", "gpu", "cuda", "cuda:0"});
  const bool explicit_gpu = is_one_of(requested, {"gpu", "cuda", "cuda:0", "0"});
  if (wants_cuda) prepare_cuda_runtime(requested != "auto");
  explicit_gpu_ = explicit_gpu;
  std::vector<std::string> providers;
  if (explicit_gpu && cuda_offered) {
    providers = {onnx::kCudaProvider};
  } else if (wants_cuda && cuda_offered) {
    providers = {onnx::kCudaProvider, onnx::kCpuProvider};
  } else {
    providers = {onnx::kCpuProvider};
  }
  if (!is_one_of(requested, {"auto", "0", "cpu", "gpu", "cuda", "cuda:0"})) {
    throw std::invalid_argument("Detector device must be auto, cpu, gpu, cuda, cuda:0, or 0");
  }
  if (explicit_gpu && !cuda_offered) {
    throw std::runtime_error("GPU detector runtime was requested, but ONNX Runtime CUDA is unavailable");
  }
  onnx::SessionOptions options;
  options.log_severity_level = 3;
  if (providers.front() == onnx::kCpuProvider) {
    cpu_intra_op_threads_ = configure_cpu_throughput(options);
  } else {
    disable_thread_spinning(options);
  }
  session_ = std::make_shared<onnx::InferenceSession>(read_model(model_path_, o.model_bytes), options, providers);
  provider_ = session_->get_providers().front();
  // "0": each view's pixels are copied in the network's order and its
  // first layer runs in the network (the benchmark's comparison).
  const char* first = std::getenv("ZORVELA_DETECTOR_FIRST_LAYER_IN_PLACE");
  first_layer_in_place_ = !(first && text::py_strip(first) == "0");
  first_layer_ = make_first_layer(*session_);
  // Tiles share the first layer where its kernel sums with AVX2's pairs of
  // byte products. With 8-bit dot products a tile's own run of the layer
  // takes less than copying its share out of the frame's (49 MB a 2304 x
  // 2304 frame): the shared form took 1.05 times the processor time there.
  // "0": each tile runs the whole layer itself, "1": tiles share it (the
  // benchmark's comparison).
  const char* shared_first = std::getenv("ZORVELA_DETECTOR_SHARED_FIRST_LAYER");
  const std::string shared_first_form = shared_first ? std::string(text::py_strip(shared_first)) : std::string();
  first_layer_shared_ =
      shared_first_form == "1" || (shared_first_form != "0" && first_layer_ &&
                                   onnx::detail::u8_stem_path(first_layer_->bgr->oc) == onnx::detail::U8StemPath::Avx2);
  // Every tile runs as a view of its own unless asked otherwise: "grid" takes
  // the tiles on the network's grid from one run over the frame, "1" the
  // tiles off the grid too. Neither is the default: that one run sees the
  // frame beyond a tile's edges where the tile's own run sees zeros, so it
  // decides the detections at tile edges differently, and off the grid it
  // finds fewer of the faint fish on the real guppies than the tiles' looks.
  const char* shared = std::getenv("ZORVELA_DETECTOR_SHARED_TILES");
  const std::string shared_form = shared ? std::string(text::py_strip(shared)) : std::string();
  if (shared_form == "grid" || shared_form == "1") shared_grid_ = session_->convolutional_grid().value_or(0);
  shared_off_grid_ = shared_form == "1";
  if (explicit_gpu && provider_ != onnx::kCudaProvider) {
    throw std::runtime_error("GPU detector runtime was requested, but CUDA session initialization failed");
  }
  expected_objects_ = std::max<std::int64_t>(1, std::min<std::int64_t>(100, o.expected_objects));
  proposal_limit_ =
      std::max(expected_objects_, std::min<std::int64_t>(100, o.proposal_limit.value_or(expected_objects_)));
  if (o.inference_mode != "global" && o.inference_mode != "global_plus_tiles") {
    throw std::invalid_argument("Detector inference mode must be global or global_plus_tiles");
  }
  inference_mode_ = o.inference_mode;
  tile_size_ = std::max<std::int64_t>(64, o.tile_size);
  tile_overlap_ = std::min(0.75, std::max(0.0, o.tile_overlap));
  duplicate_iou_ = std::min(0.95, std::max(0.5, o.duplicate_iou));
  tile_edge_margin_ = std::min(32.0, std::max(0.0, o.tile_edge_margin));
  nms_iou_ = std::min(0.9, std::max(0.1, o.nms_iou));
  if (!is_one_of(o.verifier_policy, {"disabled", "tile_only", "all"})) {
    throw std::invalid_argument("Detector verifier policy must be disabled, tile_only, or all");
  }
  verifier_policy_ = o.verifier_policy;
  fishness_threshold_ = std::min(1.0, std::max(0.0, o.fishness_threshold));
  verifier_input_size_ = std::max<std::int64_t>(64, o.verifier_input_size);
  verifier_context_scale_ = std::max(1.0, o.verifier_context_scale);
  verifier_model_path_ = o.verifier_model_path;
  if (verifier_policy_ != "disabled") {
    if (!verifier_model_path_ || !std::filesystem::is_regular_file(*verifier_model_path_, ec)) {
      throw FileNotFound("Detector verifier model does not exist: " +
                         (verifier_model_path_ ? *verifier_model_path_ : std::string("(no verifier path given)")));
    }
    onnx::SessionOptions verifier_options;
    verifier_options.log_severity_level = 3;
    if (requested == "cpu") {
      configure_cpu_throughput(verifier_options);
    } else {
      disable_thread_spinning(verifier_options);
    }
    verifier_session_ =
        std::make_shared<onnx::InferenceSession>(read_model(*verifier_model_path_, o.verifier_bytes), verifier_options,
                                                 std::vector<std::string>{onnx::kCpuProvider});
  }
}

ZorvelaFishDetector::~ZorvelaFishDetector() = default;

std::unique_ptr<ZorvelaFishDetector> ZorvelaFishDetector::twin() const {
  std::unique_ptr<ZorvelaFishDetector> t(new ZorvelaFishDetector(*this));
  t->session_ = session_->twin();
  t->verifier_origin_ = verifier_session_ ? verifier_session_ : verifier_origin_;
  t->verifier_session_.reset();
  t->last_profile_ = json::Value::object();
  t->last_view_counts_ = json::Value::object();
  t->resized_views_ = std::make_shared<std::vector<cv::Mat>>();
  t->first_layer_map_ = std::make_shared<std::vector<std::uint8_t>>();
  t->view_memory_ = std::make_shared<ViewMemory>();
  t->view_memory_->enabled = view_memory_->enabled;
  t->first_layer_ = make_first_layer(*t->session_);
  return t;
}

void ZorvelaFishDetector::keep_results_exact() {
  full_pass_interval_ = 1;
  view_change_tolerance_ = 0;
}

void ZorvelaFishDetector::profile_add(const std::string& key, double elapsed_seconds) {
  double previous = last_profile_.contains(key) ? last_profile_[key].get<double>() : 0.0;
  last_profile_[key] = previous + elapsed_seconds * 1000.0;
}

std::vector<Result> ZorvelaFishDetector::predict_global(const std::vector<cv::Mat>& frames, double conf,
                                                        const std::vector<const std::vector<ScoredBox>*>* known,
                                                        std::vector<std::vector<ScoredBox>>* peaks_out,
                                                        const std::function<void(int)>* view_written) {
  const int n = static_cast<int>(frames.size());
  const int s = input_size;
  auto start = Clock::now();
  std::vector<Geometry> geometry(frames.size());
  // A bad view throws here, on this thread, with prepare_image's own error.
  for (int i = 0; i < n; ++i) geometry[i] = letterbox_geometry(frames[i], s);
  // Each view is resized and written into the network's input by the thread
  // that then runs it, right before it runs: no batch of all views goes
  // through memory, and the other threads run views meanwhile instead of
  // waiting for a resize of the whole frame. The writes count as
  // preparation: their time over the threads that wrote.
  // Only the views without known peaks go through the network, in fresh's
  // order (but for the swaps below: run index k is view view_of[k]).
  std::vector<int> fresh;
  fresh.reserve(frames.size());
  for (int i = 0; i < n; ++i)
    if (!known || i >= static_cast<int>(known->size()) || !(*known)[i]) fresh.push_back(i);
  const int runs = static_cast<int>(fresh.size());
  auto& resized = *resized_views_;
  if (resized.size() < frames.size()) resized.resize(frames.size());
  // A view whose letterbox keeps its size (a tile narrower than the input)
  // is written from its own pixels: resizing to the same size only copies.
  const auto same_size = [&](int i) {
    return geometry[i].resized_width == frames[i].cols && geometry[i].resized_height == frames[i].rows;
  };
  // Fewer views than threads: each view's lane leads a crew that waits while
  // the lane writes its view, and a tracker's background model may hold
  // OpenCV's one parallel loop meanwhile, so a shrinking view's stripes go to
  // the stripe helpers. With a view for every thread and no views to take
  // its stripes along (below), the cores are busy with views anyway:
  // OpenCV's loop serves.
  const int threads = cpu_intra_op_threads_.value_or(1);
  const bool resize_on_helpers = runs < threads;
  // More views than threads, and views that keep their size for every
  // thread's first two (the whole frame among its tiles): a view that shrinks
  // is shrunk in stripes by the threads writing their first two views, a
  // stripe or two each, and runs in the third round, by when its stripes are
  // done. (In an OpenCV loop of its own its threads came on top of the
  // views' at the frame's start and held the first round up by milliseconds;
  // the stripes all in the first round, the threads' first writes slowed each
  // other down.)
  constexpr int kShrinkRounds = 2, kStripeRows = 16;
  struct Shrink {
    ResizeStripes stripes;
    int first;  // its stripes' place in the one count of all stripes
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure{};  // the first stripe's error, kept by whoever set failed
  };
  std::vector<std::unique_ptr<Shrink>> shrinks;
  std::vector<int> shrink_of;  // per view: its shrink, or -1
  int all_stripes = 0, stripes_a_write = 0;
  std::atomic<int> next_stripe{0};
  const int writing_rounds = kShrinkRounds * threads;  // the views that keep their size first
  if (runs > writing_rounds && threads > 1) {
    int kept_size = 0;
    for (const int i : fresh) kept_size += !letterbox_resizes(frames[i], s) || same_size(i);
    if (kept_size >= writing_rounds) {
      shrink_of.assign(frames.size(), -1);
      for (const int i : fresh) {
        if (!letterbox_resizes(frames[i], s) || same_size(i)) continue;
        const Geometry& g = geometry[i];
        auto shrink = std::unique_ptr<Shrink>(
            new Shrink{ResizeStripes(frames[i], resized[i], g.resized_width, g.resized_height,
                                     g.scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR, kStripeRows),
                       all_stripes});
        if (shrink->stripes.count() == 0) continue;
        all_stripes += shrink->stripes.count();
        shrink_of[i] = static_cast<int>(shrinks.size());
        shrinks.push_back(std::move(shrink));
      }
      int sharing = writing_rounds;
      if (!shrinks.empty()) {
        // The first rounds: views that keep their size; then the shrunk ones.
        std::vector<int> order, shrunk, rest;
        order.reserve(fresh.size());
        for (const int i : fresh) {
          if (shrink_of[i] >= 0) {
            shrunk.push_back(i);
          } else {
            (static_cast<int>(order.size()) < writing_rounds ? order : rest).push_back(i);
          }
        }
        // The writes before the shrunk views share the stripes, and where
        // a shrunk view is in the first round, the whole round's writes do,
        // its own among them (it takes what is left), so that it waits for
        // none.
        sharing = std::clamp(static_cast<int>(order.size()), threads, writing_rounds);
        order.insert(order.end(), shrunk.begin(), shrunk.end());
        order.insert(order.end(), rest.begin(), rest.end());
        fresh = std::move(order);
      }
      stripes_a_write = (all_stripes + sharing - 1) / sharing;
    }
  }
  // Runs up to `most` stripes not yet taken (all of them with -1).
  const auto take_stripes = [&](int most) {
    for (int taken = 0; most < 0 || taken < most; ++taken) {
      const int t = next_stripe.fetch_add(1, std::memory_order_relaxed);
      if (t >= all_stripes) return;
      std::size_t j = 0;
      while (t >= shrinks[j]->first + shrinks[j]->stripes.count()) ++j;
      Shrink& shrink = *shrinks[j];
      try {
        shrink.stripes.run(t - shrink.first);
      } catch (...) {
        if (!shrink.failed.exchange(true)) shrink.failure = std::current_exception();
      }
      if (shrink.done.fetch_add(1, std::memory_order_acq_rel) + 1 == shrink.stripes.count()) shrink.done.notify_all();
    }
  };
  // Item k's view, settled by its write. A writer whose next view is one
  // still shrinking first resizes the stripes nobody has taken; where others
  // are still resizing theirs, it writes the view after it instead and
  // leaves the shrunk one next in line: no writer sleeps on a stripe in
  // another thread's hands while a view is left that it could write. (Only
  // when nothing else is left does it wait.)
  std::vector<int> view_of(fresh);
  std::vector<char> settled_view(fresh.size(), 0);  // per item: its view handed out
  std::mutex order_mutex;
  int handed = 0;  // views handed out; fresh[handed ..] in the order left
  const std::function<bool(int)> shrunk_ready = [&](int i) {
    const int j = shrink_of.empty() ? -1 : shrink_of[i];
    if (j < 0) return true;
    const Shrink& shrink = *shrinks[static_cast<std::size_t>(j)];
    return shrink.done.load(std::memory_order_acquire) == shrink.stripes.count();
  };
  const auto next_view = [&]() {
    bool helped = false;
    std::unique_lock lock(order_mutex);
    for (;;) {
      const int q = handed;
      if (q >= runs) throw std::logic_error("more views written than run");
      if (!shrunk_ready(fresh[q]) && !helped) {
        lock.unlock();
        take_stripes(-1);
        helped = true;
        lock.lock();
        continue;
      }
      ++handed;
      return take_next_ready(fresh, q, shrunk_ready);
    }
  };
  std::mutex writers_mutex;
  double writing = 0;
  std::set<std::thread::id> writers;
  // Where the network's input bytes go straight into a first layer the
  // executor runs itself, each view is written as that layer's output: a
  // view of the input's size (a tile) runs the layer on its pixels where
  // they are in the frame, blue first, with no copy of them in the
  // network's order; any other view on its letterboxed bytes. The same
  // bytes as the layer gives in the network.
  FirstLayer* layer = nullptr;
  if (first_layer_in_place_ && runs > 0 && first_layer_) layer = first_layer_.get();
  const int layer_side = onnx::U8Stem::out_size(s);
  const auto in_place = [&](int i) {
    const cv::Mat& v = frames[i];
    return v.type() == CV_8UC3 && v.rows == s && v.cols == s && !letterbox_resizes(v, s);
  };
  SharedFirstLayer shared_layer;
  if (layer && first_layer_shared_) shared_layer.plan(frames, fresh, in_place, *layer->bgr, *first_layer_map_);
  const auto put = [&](int i, std::uint8_t* out, const cv::Mat* resized_view) {
    if (layer == nullptr) {
      write_letterbox_bytes(frames[i], geometry[i], s, out, resized_view);
      return;
    }
    const onnx::U8Stem& rgb = *layer->rgb;
    const std::size_t out_step = static_cast<std::size_t>(layer_side) * static_cast<std::size_t>(rgb.oc);
    const cv::Mat& v = frames[i];
    if (in_place(i)) {
      if (!shared_layer.put(i, frames[i], out, out_step))
        layer->bgr->run(v.data, v.step[0], s, s, out, out_step, 0, layer_side, 0, layer_side);
      return;
    }
    thread_local std::vector<std::uint8_t> bytes;
    bytes.resize(static_cast<std::size_t>(s) * static_cast<std::size_t>(s) * 3);
    write_letterbox_bytes(v, geometry[i], s, bytes.data(), resized_view);
    rgb.run(bytes.data(), static_cast<std::size_t>(s) * 3, s, s, out, out_step, 0, layer_side, 0, layer_side);
  };
  // As bytes: an 8-bit network on the executor reads them as they are
  // (no floats written, none rounded back to bytes); others get the floats.
  const onnx::InferenceSession::ByteItemFill write = [&](int k, std::uint8_t* out) {
    // An item written again (a session that falls back to another runner
    // after a partial run fills every item anew) keeps the view it had.
    const int i = shrinks.empty() ? fresh[k] : settled_view[k] ? view_of[k] : next_view();
    view_of[k] = i;
    settled_view[k] = 1;
    const auto started = Clock::now();
    const bool scaled = letterbox_resizes(frames[i], s);
    const int shrink = shrink_of.empty() ? -1 : shrink_of[i];
    if (all_stripes > 0) take_stripes(shrink < 0 ? stripes_a_write : -1);
    if (shrink >= 0) {
      Shrink& own = *shrinks[static_cast<std::size_t>(shrink)];
      const int count = own.stripes.count();
      for (int v = own.done.load(std::memory_order_acquire); v != count; v = own.done.load(std::memory_order_acquire))
        own.done.wait(v, std::memory_order_acquire);
      if (own.failure) std::rethrow_exception(own.failure);
      put(i, out, &resized[i]);
    } else if (scaled && same_size(i)) {
      put(i, out, &frames[i]);
    } else {
      if (scaled) letterbox_resize(frames[i], geometry[i], resized[i], resize_on_helpers);
      put(i, out, scaled ? &resized[i] : nullptr);
    }
    if (view_written) (*view_written)(i);
    const double took = seconds_since(started);
    std::lock_guard lock(writers_mutex);
    writing += took;
    writers.insert(std::this_thread::get_id());
  };
  const double before_run = seconds_since(start);

  // Each view is decoded by the thread that ran it, right after it: its maps
  // are still in that core's cache and no pass over all views follows the
  // run. Views decode independently; the results keep view order.
  std::vector<std::vector<ScoredBox>> peaks(frames.size());
  std::vector<char> decoded_views(frames.size(), 0);
  for (int i = 0; i < n; ++i)
    if (known && i < static_cast<int>(known->size()) && (*known)[i]) {
      peaks[i] = *(*known)[i];
      decoded_views[i] = 1;
    }
  const auto maps_fit = [](const std::vector<cv::Mat>& out) {
    return out.size() == 3 && out[0].dims == 4 && out[1].dims == 4 && out[2].dims == 4 && out[1].size[1] >= 2 &&
           out[2].size[1] >= 2;
  };
  const auto decode = [&](int k, const std::vector<cv::Mat>& out) {
    const cv::Mat &heat = out[0], &off = out[1], &size = out[2];
    if (k >= std::min({heat.size[0], off.size[0], size.size[0]})) return;
    const int i = view_of[k];
    peaks[i] = decode_zfd1(heat.ptr<float>() + k * (heat.total() / heat.size[0]),
                           off.ptr<float>() + k * (off.total() / off.size[0]),
                           size.ptr<float>() + k * (size.total() / size.size[0]), heat.size[2], heat.size[3], conf,
                           static_cast<int>(proposal_limit_), output_stride, nms_iou_);
    decoded_views[i] = 1;
  };
  double decoding = 0;
  std::set<std::thread::id> decoders;
  // View i's boxes in its own pixels.
  const auto view_result = [&](int i) {
    const double fh = frames[i].rows;
    const double fw = frames[i].cols;
    const Geometry& g = geometry[i];
    Result r;
    for (const auto& d : peaks[i]) {
      auto mx = [&](double v) { return std::min(std::max((v - g.pad_x) / g.scale, 0.0), fw); };
      auto my = [&](double v) { return std::min(std::max((v - g.pad_y) / g.scale, 0.0), fh); };
      double x1 = mx(d.box[0]), x2 = mx(d.box[2]), y1 = my(d.box[1]), y2 = my(d.box[3]);
      if (x2 <= x1 || y2 <= y1) continue;
      r.boxes.xywh.push_back({static_cast<float>((x1 + x2) / 2), static_cast<float>((y1 + y2) / 2),
                              static_cast<float>(x2 - x1), static_cast<float>(y2 - y1)});
      r.boxes.conf.push_back(static_cast<float>(d.score));
      r.boxes.fishness.push_back(std::numeric_limits<float>::quiet_NaN());
      r.boxes.sources.emplace_back("global");
    }
    return r;
  };
  const onnx::InferenceSession::ItemDone done = [&](int k, const std::vector<cv::Mat>& out) {
    if (!maps_fit(out)) return;  // refused after the run
    const auto started = Clock::now();
    decode(k, out);
    const double took = seconds_since(started);
    {
      std::lock_guard lock(writers_mutex);
      decoding += took;
      decoders.insert(std::this_thread::get_id());
    }
  };

  start = Clock::now();
  // The views go through as batches of one side by side: the executor (and
  // OpenCV) keep far more of the machine busy that way than on one batch.
  std::vector<cv::Mat> outputs;
  if (runs > 0) {
    std::optional<std::vector<cv::Mat>> past;
    if (layer) {
      past = session_->run_filled_past_first_layer("images", {runs, layer->rgb->oc, layer_side, layer_side}, write,
                                                   cpu_intra_op_threads_.value_or(1), done);
      if (!past) layer = nullptr;  // refused: the views are written again as bytes
    }
    outputs = past ? std::move(*past)
                   : session_->run_filled_byte_items("images", {runs, 3, s, s}, write,
                                                     cpu_intra_op_threads_.value_or(1), done);
  }
  const double run = seconds_since(start);
  const double written = std::min(run, writing / static_cast<double>(std::max<std::size_t>(1, writers.size())));
  const double decoded_in_run =
      std::min(run - written, decoding / static_cast<double>(std::max<std::size_t>(1, decoders.size())));
  profile_add("detector_prepare_ms", before_run + written);
  // A model of another output count fails before the pass books its inference time.
  if (runs > 0 && outputs.size() != 3) {
    throw std::runtime_error("Detector model must produce exactly 3 outputs, received " +
                             std::to_string(outputs.size()));
  }
  profile_add("detector_inference_ms", run - written - decoded_in_run);
  // The profile counts every view of the pass, however many the network ran.
  add_count(last_profile_, "detector_views", n);
  add_count(last_profile_, "detector_batches", 1);
  add_count(last_view_counts_, "detector_views_run", runs);
  if (layer && shared_layer.views() > 0)
    add_count(last_view_counts_, "detector_first_layers_shared", shared_layer.views());
  if (runs < n) add_count(last_view_counts_, "detector_views_unchanged", n - runs);
  if (runs > 0 && explicit_gpu_ && session_->get_providers().front() != onnx::kCudaProvider) {
    throw std::runtime_error("ZFD GPU inference fell back to CPU during execution");
  }

  start = Clock::now();
  if (runs > 0 && !maps_fit(outputs)) {
    throw std::runtime_error("Detector outputs must be batch x channels x rows x columns maps");
  }
  // The views the network answered for, in view order (a model that gives
  // fewer items than asked for ends the walk at its last one).
  int items = n;
  if (runs > 0) {
    const int answered = std::min({runs, outputs[0].size[0], outputs[1].size[0], outputs[2].size[0]});
    for (int k = 0; k < answered; ++k)
      if (!decoded_views[view_of[k]]) decode(k, outputs);
    for (int k = answered; k < runs; ++k) items = std::min(items, view_of[k]);
  }
  std::vector<Result> results;
  results.reserve(items);
  for (int i = 0; i < items; ++i) results.push_back(view_result(i));
  profile_add("detector_decode_ms", seconds_since(start) + decoded_in_run);
  if (peaks_out) *peaks_out = std::move(peaks);
  return results;
}

std::optional<std::vector<std::vector<ScoredBox>>> ZorvelaFishDetector::shared_tile_peaks(
    const cv::Mat& frame, const std::vector<Window>& windows, double conf) {
  // The maps of blocks whose corners lie on the network's grid line up with
  // the frame's pixels; the margin added on the right and below is black, as
  // a tile's own zero padding is at the frame's border.
  const int grid = std::max(shared_grid_, output_stride);
  const auto on_grid = [grid](int v) { return (v + grid - 1) / grid * grid; };
  // The frame goes through in blocks side by side, one a thread (a team
  // sharing one run over the whole frame waits at every layer's end, and a
  // loaded machine stretches those waits): each block gives the cells of its
  // core, at least kHalo pixels inside its inner edges.
  const int kBlock = on_grid(640), kHalo = on_grid(32);
  const int width = on_grid(frame.cols), height = on_grid(frame.rows);
  if (shared_refused_ == std::pair{width, height} || frame.type() != CV_8UC3) return std::nullopt;
  const int s = input_size, stride = output_stride;
  for (const auto& w : windows)
    if (w[2] - w[0] != s || w[3] - w[1] != s) return std::nullopt;
  struct Span {
    int origin, from, to;  // the block's first pixel, and its core's
  };
  const auto spans = [&](int length) {
    if (length <= kBlock) return std::vector<Span>{{0, 0, length}};
    std::vector<Span> out;
    for (int from = 0; from < length; from += kBlock - 2 * kHalo)
      out.push_back({std::clamp(from - kHalo, 0, length - kBlock), from, std::min(length, from + kBlock - 2 * kHalo)});
    return out;
  };
  const std::vector<Span> xs = spans(width), ys = spans(height);
  const int block_w = std::min(width, kBlock), block_h = std::min(height, kBlock);
  const int items = static_cast<int>(xs.size() * ys.size());
  // Few tiles that hardly overlap cost less on their own.
  if (static_cast<double>(items) * block_w * block_h >= static_cast<double>(windows.size()) * s * s)
    return std::nullopt;
  const int map_w = width / stride, map_h = height / stride;
  const std::size_t plane = static_cast<std::size_t>(map_h) * static_cast<std::size_t>(map_w);
  std::vector<float> heat(plane), off(2 * plane), size(2 * plane);
  auto start = Clock::now();
  std::mutex timing;
  double writing = 0;
  std::set<std::thread::id> writers;
  // Each block's pixels are converted by the thread that runs it, right before it does.
  const onnx::InferenceSession::ByteItemFill write = [&](int k, std::uint8_t* out) {
    const auto started = Clock::now();
    const Span &x = xs[static_cast<std::size_t>(k) % xs.size()], &y = ys[static_cast<std::size_t>(k) / xs.size()];
    cv::Mat block(block_h, block_w, CV_8UC3, out);
    const cv::Rect inside = cv::Rect(x.origin, y.origin, block_w, block_h) & cv::Rect(0, 0, frame.cols, frame.rows);
    if (inside.size() == block.size() && block_w == block_h) {
      const cv::Mat pixels = frame(inside);
      write_letterbox_bytes(pixels, letterbox_geometry(pixels, block_w), block_w, out, nullptr);
    } else {
      block.setTo(cv::Scalar::all(0));
      cv::Mat into = block(inside - cv::Point(x.origin, y.origin));
      cv::cvtColor(frame(inside), into, cv::COLOR_BGR2RGB);
    }
    std::lock_guard lock(timing);
    writing += seconds_since(started);
    writers.insert(std::this_thread::get_id());
  };
  const auto fits = [&](const std::vector<cv::Mat>& out) {
    if (out.size() != 3) return false;
    for (int k = 0; k < 3; ++k)
      if (out[k].dims != 4 || out[k].size[0] != items || out[k].size[2] * stride != block_h ||
          out[k].size[3] * stride != block_w || out[k].size[1] < (k == 0 ? 1 : 2))
        return false;
    return true;
  };
  // Each block's core cells go into the frame's maps on the thread that ran it.
  const onnx::InferenceSession::ItemDone place = [&](int k, const std::vector<cv::Mat>& out) {
    if (!fits(out)) return;
    const Span &x = xs[static_cast<std::size_t>(k) % xs.size()], &y = ys[static_cast<std::size_t>(k) / xs.size()];
    const int cols = (x.to - x.from) / stride, bx = (x.from - x.origin) / stride;
    const int block_cols = block_w / stride;
    const std::size_t block_plane = static_cast<std::size_t>(block_h / stride) * block_cols;
    const auto copy = [&](const cv::Mat& from, int channels, std::vector<float>& to) {
      const float* item = from.ptr<float>() + static_cast<std::size_t>(k) * from.size[1] * block_plane;
      for (int c = 0; c < channels; ++c)
        for (int row = y.from / stride; row < y.to / stride; ++row)
          std::copy_n(item + c * block_plane + static_cast<std::size_t>(row - y.origin / stride) * block_cols + bx,
                      cols, to.data() + c * plane + static_cast<std::size_t>(row) * map_w + x.from / stride);
    };
    copy(out[0], 1, heat);
    copy(out[1], 2, off);
    copy(out[2], 2, size);
  };
  auto outputs = session_->run_filled_byte_items_on_executor("images", {items, 3, block_h, block_w}, write,
                                                             cpu_intra_op_threads_.value_or(1), place);
  if (!outputs || !fits(*outputs)) {
    shared_refused_ = {width, height};
    return std::nullopt;
  }
  const double run = seconds_since(start);
  const double written = std::min(run, writing / static_cast<double>(std::max<std::size_t>(1, writers.size())));
  profile_add("detector_prepare_ms", written);
  profile_add("detector_inference_ms", run - written);
  start = Clock::now();
  std::vector<std::vector<ScoredBox>> peaks(windows.size());
  const int cells = s / stride;
  // Each tile decodes the cells of the frame's maps that lie inside it, as
  // its own maps; its boxes are moved by the few pixels between its corner
  // and its first cell.
  cv::parallel_for_(cv::Range(0, static_cast<int>(windows.size())), [&](const cv::Range& r) {
    std::vector<float> h(static_cast<std::size_t>(cells) * cells), o(2 * h.size()), z(2 * h.size());
    for (int t = r.start; t < r.end; ++t) {
      const Window& w = windows[static_cast<std::size_t>(t)];
      const int x0 = (w[0] + stride - 1) / stride, y0 = (w[1] + stride - 1) / stride;
      for (int y = 0; y < cells; ++y) {
        const std::size_t from = static_cast<std::size_t>(y0 + y) * map_w + x0;
        const std::size_t to = static_cast<std::size_t>(y) * cells;
        std::copy_n(heat.data() + from, cells, h.data() + to);
        for (int c = 0; c < 2; ++c) {
          std::copy_n(off.data() + c * plane + from, cells, o.data() + c * h.size() + to);
          std::copy_n(size.data() + c * plane + from, cells, z.data() + c * h.size() + to);
        }
      }
      auto found = decode_zfd1(h.data(), o.data(), z.data(), cells, cells, conf, static_cast<int>(proposal_limit_),
                               stride, nms_iou_);
      const double dx = x0 * stride - w[0], dy = y0 * stride - w[1];
      for (auto& p : found) p.box = {p.box[0] + dx, p.box[1] + dy, p.box[2] + dx, p.box[3] + dy};
      peaks[static_cast<std::size_t>(t)] = std::move(found);
    }
  });
  profile_add("detector_decode_ms", seconds_since(start));
  return peaks;
}

cv::Mat ZorvelaFishDetector::proposal_context_crop(const cv::Mat& frame, const Box& box) const {
  const int height = frame.rows;
  const int width = frame.cols;
  const double cx = (box[0] + box[2]) / 2.0;
  const double cy = (box[1] + box[3]) / 2.0;
  const double side = std::max({48.0, box[2] - box[0], box[3] - box[1]}) * verifier_context_scale_;
  const double left = std::max(0.0, std::floor(cx - side / 2.0));
  const double top = std::max(0.0, std::floor(cy - side / 2.0));
  const double right = std::min(static_cast<double>(width), std::ceil(cx + side / 2.0));
  const double bottom = std::min(static_cast<double>(height), std::ceil(cy + side / 2.0));
  if (right <= left || bottom <= top) {
    const int s = static_cast<int>(verifier_input_size_);
    return cv::Mat(s, s, CV_8UC3, cv::Scalar(114, 114, 114));
  }
  return frame(cv::Range(static_cast<int>(top), static_cast<int>(bottom)),
               cv::Range(static_cast<int>(left), static_cast<int>(right)));
}

bool ZorvelaFishDetector::wants_fishness(const Candidate& candidate) const {
  if (verifier_policy_ == "all") return true;
  if (verifier_policy_ != "tile_only") return false;
  const std::string& src = candidate.source;
  std::size_t begin = 0;
  while (begin <= src.size()) {
    std::size_t end = src.find('+', begin);
    if (end == std::string::npos) end = src.size();
    if (src.compare(begin, end - begin, "global") == 0) return false;
    begin = end + 1;
  }
  return true;
}

cv::Mat ZorvelaFishDetector::score_crops(const cv::Mat& frame, const std::vector<const Box*>& boxes,
                                         double& run_seconds) {
  if (!verifier_session_) verifier_session_ = verifier_origin_->twin();
  const int s = static_cast<int>(verifier_input_size_);
  const int crops = static_cast<int>(boxes.size());
  // Every crop is cut and letterboxed into its slot here, before the run:
  // the run's time is the network's alone.
  const std::size_t slot = static_cast<std::size_t>(s) * static_cast<std::size_t>(s) * 3;
  std::vector<std::uint8_t> batch(slot * boxes.size());
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    const Box& b = *boxes[k];
    const Box corner{b[0] - b[2] / 2.0, b[1] - b[3] / 2.0, b[0] + b[2] / 2.0, b[1] + b[3] / 2.0};
    const cv::Mat context = proposal_context_crop(frame, corner);
    write_letterbox_bytes(context, letterbox_geometry(context, s), s, batch.data() + k * slot, nullptr);
  }
  const onnx::InferenceSession::ByteItemFill fill = [&](int k, std::uint8_t* out) {
    std::memcpy(out, batch.data() + static_cast<std::size_t>(k) * slot, slot);
  };
  const auto start = Clock::now();
  // Fewer crops than threads: one crop a thread. A crop is too small a job
  // for a team sharing its rows (measured 1.2-2.5x slower than a crop a
  // thread, load 20-34), so the threads left over stay out.
  auto outputs = verifier_session_->run_filled_byte_items("images", {crops, 3, s, s}, fill,
                                                          std::min(crops, cpu_intra_op_threads_.value_or(1)));
  if (outputs.empty()) throw std::runtime_error("Fishness verifier produced no output");
  run_seconds = seconds_since(start);
  add_count(last_view_counts_, "fishness_verifier_runs", 1);
  return outputs[0];
}

std::vector<ZorvelaFishDetector::Verified> ZorvelaFishDetector::verify_candidates(
    const cv::Mat& frame, const std::vector<Candidate>& candidates) {
  auto unverified = [&] {
    std::vector<Verified> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates) out.push_back({c.xywh, c.score, c.source, std::nullopt});
    return out;
  };
  if ((!verifier_session_ && !verifier_origin_) || candidates.empty()) return unverified();
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (wants_fishness(candidates[i])) pending.push_back(i);
  if (pending.empty()) return unverified();
  // Every pending crop of the frame in one batch, one run.
  std::vector<const Box*> boxes;
  boxes.reserve(pending.size());
  for (const std::size_t i : pending) boxes.push_back(&candidates[i].xywh);
  double run_seconds = 0;
  const cv::Mat scores = score_crops(frame, boxes, run_seconds);
  std::vector<std::optional<double>> fishness(candidates.size());
  const std::size_t values = scores.total();
  const float* sp = scores.ptr<float>();
  for (std::size_t k = 0; k < pending.size() && k < values; ++k) fishness[pending[k]] = sp[k];
  profile_add("fishness_verifier_ms", run_seconds);
  add_count(last_profile_, "fishness_verifier_candidates", static_cast<std::int64_t>(pending.size()));
  std::vector<Verified> verified;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (fishness[i] && *fishness[i] < fishness_threshold_) continue;
    verified.push_back({candidates[i].xywh, candidates[i].score, candidates[i].source, fishness[i]});
  }
  return verified;
}

int take_next_ready(std::vector<int>& order, int from, const std::function<bool(int)>& ready) {
  const auto first = order.begin() + from;
  const auto found = std::find_if(first, order.end(), ready);
  if (found != order.end()) std::rotate(first, found, found + 1);
  return *first;
}

bool near_inner_tile_edge(const Box& b, const Window& w, int width, int height, double margin) {
  const auto [left, top, right, bottom] = w;
  const double tw = right - left;
  const double th = bottom - top;
  return (left > 0 && b[0] <= margin) || (top > 0 && b[1] <= margin) || (right < width && tw - b[2] <= margin) ||
         (bottom < height && th - b[3] <= margin);
}

namespace {

bool holds_centre(const Box& outer, const Box& inner) {
  const double cx = (inner[0] + inner[2]) / 2, cy = (inner[1] + inner[3]) / 2;
  return cx >= outer[0] && cx <= outer[2] && cy >= outer[1] && cy <= outer[3];
}

}  // namespace

std::vector<Candidate> fuse_view_detections(std::vector<ViewDetection> entries, double duplicate_iou,
                                            std::int64_t proposal_limit, double same_fish_iou) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ViewDetection& a, const ViewDetection& b) { return a.score > b.score; });
  // Each entry is compared with cluster heads only, and never joins a head of its own view.
  std::vector<std::vector<const ViewDetection*>> clusters;
  for (const auto& e : entries) {
    bool joined = false;
    for (auto& c : clusters) {
      if (c.front()->source != e.source && iou(c.front()->box, e.box) >= duplicate_iou) {
        c.push_back(&e);
        joined = true;
        break;
      }
    }
    if (joined) continue;
    // Two views often cut one thin fish into boxes that overlap well below
    // duplicate_iou; it is still one fish when each box holds the other's
    // centre. A view sees a fish once, so such an entry only joins a cluster
    // holding nothing of its own view yet, the best-overlapping one.
    std::vector<const ViewDetection*>* best = nullptr;
    double best_iou = same_fish_iou;
    for (auto& c : clusters) {
      const ViewDetection& head = *c.front();
      if (head.source == e.source || !holds_centre(head.box, e.box) || !holds_centre(e.box, head.box)) continue;
      if (std::any_of(c.begin(), c.end(), [&](const ViewDetection* m) { return m->source == e.source; })) continue;
      const double v = iou(head.box, e.box);
      if (v >= best_iou) {
        best = &c;
        best_iou = v;
      }
    }
    if (best) {
      best->push_back(&e);
    } else {
      clusters.push_back({&e});
    }
  }
  std::vector<Candidate> fused;
  fused.reserve(clusters.size());
  for (const auto& c : clusters) {
    double weight_sum = 0.0;
    Box sum{0, 0, 0, 0};
    double best = c.front()->score;
    std::vector<std::string> tags;
    for (const ViewDetection* e : c) {
      const double w = std::max(e->score, 1e-06);
      weight_sum += w;
      for (int k = 0; k < 4; ++k) sum[k] += e->box[k] * w;
      best = std::max(best, e->score);
      tags.push_back(e->source);
    }
    for (auto& v : sum) v /= weight_sum;
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    std::string tag;
    for (const auto& t : tags) tag += (tag.empty() ? "" : "+") + t;
    fused.push_back({{(sum[0] + sum[2]) / 2, (sum[1] + sum[3]) / 2, sum[2] - sum[0], sum[3] - sum[1]}, best, tag});
  }
  std::stable_sort(fused.begin(), fused.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  if (static_cast<std::int64_t>(fused.size()) > proposal_limit) fused.resize(static_cast<std::size_t>(proposal_limit));
  return fused;
}

namespace {

// How far inside window a region lies from the window's inner sides (those
// that are not frame borders), or -1 when the region leaves the window.
double inner_clearance(const Window& w, const Box& region, int width, int height) {
  const auto [left, top, right, bottom] = w;
  if (region[0] < left || region[1] < top || region[2] > right || region[3] > bottom) return -1;
  double d = std::numeric_limits<double>::infinity();
  if (left > 0) d = std::min(d, region[0] - left);
  if (top > 0) d = std::min(d, region[1] - top);
  if (right < width) d = std::min(d, right - region[2]);
  if (bottom < height) d = std::min(d, bottom - region[3]);
  return d;
}

// The views that run on a frame between full passes: for each region where a
// fish may be, every tile that holds it clear of its seams (a tile drops what
// touches them; the tiles' overlapping looks find fish one of them misses);
// where no tile holds a region whole, the whole frame and every tile it
// touches. Index 0 is the whole frame, i + 1 tile i.
std::vector<char> views_for_regions(const std::vector<Window>& windows, int width, int height, double edge_margin,
                                    const std::vector<Box>& regions) {
  std::vector<char> run(windows.size() + 1, 0);
  const auto touches = [](const Window& w, const Box& r) {
    return r[0] < w[2] && r[2] > w[0] && r[1] < w[3] && r[3] > w[1];
  };
  for (const Box& r : regions) {
    bool held = false;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (inner_clearance(windows[i], r, width, height) <= edge_margin + 1) continue;
      run[i + 1] = 1;
      held = true;
    }
    if (held) continue;
    run[0] = 1;
    for (std::size_t i = 0; i < windows.size(); ++i)
      if (touches(windows[i], r)) run[i + 1] = 1;
  }
  return run;
}

// A fish found `age` calls ago may since have moved by about its own length a call.
Box reach(const Box& b, int age, int width, int height) {
  const double step = std::max(16.0, 0.75 * std::max(b[2] - b[0], b[3] - b[1]));
  const double m = step * (age + 1);
  return {std::max(0.0, b[0] - m), std::max(0.0, b[1] - m), std::min<double>(width, b[2] + m),
          std::min<double>(height, b[3] + m)};
}

// Each tile's share of the frame for the copy the detector keeps: from its
// corner to the next tile's corner along each side (to its own edge for the
// last), so that the shares cover the frame once. Empty when the windows are
// not such a grid of equal tiles covering the frame.
std::vector<cv::Rect> tile_shares(const std::vector<Window>& windows, int width, int height) {
  if (windows.empty()) return {};
  std::vector<int> lefts, tops;
  for (const auto& w : windows) lefts.push_back(w[0]), tops.push_back(w[1]);
  for (auto* v : {&lefts, &tops}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  const int tw = windows[0][2] - windows[0][0], th = windows[0][3] - windows[0][1];
  if (windows.size() != lefts.size() * tops.size() || lefts.front() != 0 || tops.front() != 0 ||
      lefts.back() + tw != width || tops.back() + th != height)
    return {};
  std::vector<cv::Rect> shares;
  shares.reserve(windows.size());
  for (const auto& w : windows) {
    if (w[2] - w[0] != tw || w[3] - w[1] != th) return {};
    const auto next = [](const std::vector<int>& v, int at, int end) {
      const auto it = std::upper_bound(v.begin(), v.end(), at);
      return it == v.end() ? end : *it;
    };
    const int x1 = next(lefts, w[0], w[2]), y1 = next(tops, w[1], w[3]);
    if (x1 > w[2] || y1 > w[3]) return {};  // a gap between tiles
    shares.emplace_back(w[0], w[1], x1 - w[0], y1 - w[1]);
  }
  return shares;
}

}  // namespace

Result ZorvelaFishDetector::predict_multiscale(const cv::Mat& frame, double conf) {
  const auto called = Clock::now();
  const int height = frame.rows;
  const int width = frame.cols;
  const bool tiled = width > tile_size_ || height > tile_size_;
  const auto windows =
      tiled ? tile_windows(width, height, static_cast<int>(tile_size_), tile_overlap_) : std::vector<Window>{};
  std::vector<cv::Mat> views;
  views.reserve(windows.size() + 1);
  views.push_back(frame);
  for (const auto& w : windows) views.push_back(frame(cv::Range(w[1], w[3]), cv::Range(w[0], w[2])));

  // Between full passes only the tiles that hold where fish were lately run:
  // the other views count as empty. Every full_pass_interval_ frames all
  // views run, so a fish that turns up elsewhere is found by then.
  ViewMemory& memory = *view_memory_;
  std::vector<char> run(views.size(), 1);
  const bool same_plan = memory.since_full >= 0 && memory.plan_size == frame.size() && memory.plan_conf == conf;
  if (!same_plan) memory.seen.clear();
  bool planned = false;
  if (tiled && full_pass_interval_ > 1 && same_plan && memory.since_full + 1 < full_pass_interval_) {
    std::vector<Box> regions;
    regions.reserve(memory.seen.size());
    for (const auto& s : memory.seen) regions.push_back(reach(s.box, s.age, width, height));
    run = views_for_regions(windows, width, height, tile_edge_margin_, regions);
    planned = std::find(run.begin(), run.end(), 0) != run.end();
  }
  static const std::vector<ScoredBox> kNothing;

  // Where the frame is unchanged since the last call, a view's network
  // answer is too: only views whose pixels differ run. The tiles cover the
  // frame, so the whole frame is unchanged exactly when every tile is.
  std::vector<const std::vector<ScoredBox>*> known(views.size(), nullptr);
  for (std::size_t i = 0; i < views.size(); ++i)
    if (!run[i]) known[i] = &kNothing;
  // With a tolerance, each view is judged against the frame it last ran on
  // by its blocks' mean grey levels; no copy of the frame is kept.
  const bool tolerant = memory.enabled && view_change_tolerance_ > 0 && frame.type() == CV_8UC3;
  std::vector<cv::Rect> cells(views.size());
  if (tolerant) {
    constexpr int kCell = 8;
    const cv::Size grid((width + kCell - 1) / kCell, (height + kCell - 1) / kCell);
    if (memory.kept_size != frame.size() || memory.kept_conf != conf || memory.kept.size() != views.size()) {
      memory.kept.assign(views.size(), {});
      memory.kept_size = frame.size();
      memory.kept_conf = conf;
    }
    cv::cvtColor(frame, memory.grey, cv::COLOR_BGR2GRAY);
    cv::resize(memory.grey, memory.blocks, grid, 0, 0, cv::INTER_AREA);
    const auto cell_rect = [&](int l, int t, int r, int b) {
      const int x0 = l / kCell, y0 = t / kCell;
      return cv::Rect(x0, y0, std::min(grid.width, (r + kCell - 1) / kCell) - x0,
                      std::min(grid.height, (b + kCell - 1) / kCell) - y0);
    };
    cells[0] = cell_rect(0, 0, width, height);
    for (std::size_t i = 0; i < windows.size(); ++i)
      cells[i + 1] = cell_rect(windows[i][0], windows[i][1], windows[i][2], windows[i][3]);
    cv::Mat difference;
    for (std::size_t i = 0; i < views.size(); ++i) {
      const auto& k = memory.kept[i];
      if (!run[i] || k.blocks.empty() || k.blocks.size() != cells[i].size()) continue;
      cv::absdiff(memory.blocks(cells[i]), k.blocks, difference);
      double most = 0;
      cv::minMaxLoc(difference, nullptr, &most);
      if (most <= view_change_tolerance_) known[i] = &k.peaks;
    }
  }
  const bool comparable = !tolerant && memory.enabled && memory.valid && memory.conf == conf &&
                          memory.frame.size() == frame.size() && memory.frame.type() == frame.type() &&
                          memory.peaks.size() == views.size() && memory.have.size() == views.size();
  if (comparable) {
    bool all = true;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (!run[i + 1] && !run[0]) continue;  // nothing reads this comparison
      const auto& w = windows[i];
      if (!zorvela::video::same_pixels(views[i + 1], memory.frame(cv::Range(w[1], w[3]), cv::Range(w[0], w[2])))) {
        all = false;
      } else if (run[i + 1] && memory.have[i + 1]) {
        known[i + 1] = &memory.peaks[i + 1];
      }
    }
    if (windows.empty()) all = zorvela::video::same_pixels(frame, memory.frame);
    if (all && run[0] && memory.have[0]) known[0] = &memory.peaks[0];
    bool any = false;
    for (std::size_t i = 0; i < views.size(); ++i) any = any || (run[i] && known[i]);
    memory.fruitless = any ? 0 : memory.fruitless + 1;
  }
  std::vector<std::vector<ScoredBox>> peaks;
  memory.valid = false;  // until this call's peaks are kept
  // Whether this call's frame is kept for the next call's comparison. When
  // every tile runs, each tile's share of the copy is made by the thread
  // that has just written that tile into the network's input (its rows are
  // in that core's cache), instead of the whole frame on this thread after
  // the run.
  const bool keep = !tolerant && memory.enabled &&
                    (memory.fruitless < ViewMemory::kFruitless || ++memory.calls % ViewMemory::kProbe == 0);
  std::vector<cv::Rect> shares;
  if (keep && std::none_of(known.begin(), known.end(), [](const auto* k) { return k != nullptr; }))
    shares = tile_shares(windows, width, height);
  std::atomic<int> shares_copied{0};
  const std::function<void(int)> copy_share = [&](int i) {
    if (i < 1) return;  // the whole frame's view: the tiles hold its pixels
    const cv::Rect& share = shares[static_cast<std::size_t>(i - 1)];
    cv::Mat into = memory.frame(share);
    frame(share).copyTo(into);
    shares_copied.fetch_add(1, std::memory_order_relaxed);
  };
  if (!shares.empty()) memory.frame.create(frame.size(), frame.type());

  const auto corners = [](const std::array<float, 4>& b) {
    double cx = b[0], cy = b[1], w = b[2], h = b[3];
    return Box{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
  };
  // A view's boxes as fusion entries in frame pixels (view 0: the whole frame).
  const auto add_entries = [&](std::size_t view, const Boxes& b, std::vector<ViewDetection>& out) {
    if (view == 0) {
      for (std::size_t j = 0; j < b.xywh.size(); ++j) out.push_back({corners(b.xywh[j]), b.conf[j], "global"});
      return;
    }
    const auto& w = windows[view - 1];
    for (std::size_t j = 0; j < b.xywh.size(); ++j) {
      const Box c = corners(b.xywh[j]);
      if (near_inner_tile_edge(c, w, width, height, tile_edge_margin_)) continue;
      out.push_back(
          {{c[0] + w[0], c[1] + w[1], c[2] + w[0], c[3] + w[1]}, b.conf[j], "tile:" + std::to_string(view - 1)});
    }
  };

  // A fully convolutional network gives every tile's maps from one run over
  // the frame: the pixels tiles share are computed once. Where the tiles'
  // corners lie on the network's grid, a tile's cells are sampled as its own
  // run samples them and see the frame beyond its edges where that run saw
  // zeros, so only detections its edges decided can differ. Where views are skipped or
  // kept from earlier frames, the views that run go one by one as before.
  std::optional<std::vector<std::vector<ScoredBox>>> shared;
  const auto corner_on_grid = [&](const Window& w) { return w[0] % shared_grid_ == 0 && w[1] % shared_grid_ == 0; };
  if (shared_grid_ > 0 && tiled && !planned && !tolerant &&
      (shared_off_grid_ || std::all_of(windows.begin(), windows.end(), corner_on_grid)) &&
      std::any_of(known.begin() + 1, known.end(), [](const auto* k) { return k == nullptr; }))
    shared = shared_tile_peaks(frame, windows, conf);
  std::vector<Result> results;
  const auto pass_start = Clock::now();
  last_walls_.before_views_ms += 1e3 * std::chrono::duration<double>(pass_start - called).count();
  if (shared) {
    std::vector<const std::vector<ScoredBox>*> given(views.size(), nullptr);
    given[0] = known[0];
    for (std::size_t i = 1; i < views.size(); ++i) given[i] = &(*shared)[i - 1];
    results = predict_global(views, conf, &given, &peaks);
    const auto tiles = static_cast<std::int64_t>(windows.size());
    add_count(last_view_counts_, "detector_views_unchanged", -tiles);
    if (last_view_counts_["detector_views_unchanged"].get<std::int64_t>() == 0)
      last_view_counts_.erase("detector_views_unchanged");
    add_count(last_view_counts_, "detector_tiles_shared", tiles);
  } else {
    results = predict_global(views, conf, &known, &peaks, shares.empty() ? nullptr : &copy_share);
  }
  const auto pass_end = Clock::now();
  last_walls_.views_ms += 1e3 * std::chrono::duration<double>(pass_end - pass_start).count();
  // Counted on every way out of this call from here.
  struct AfterViews {
    Walls& walls;
    Clock::time_point from;
    ~AfterViews() { walls.after_views_ms += 1e3 * seconds_since(from); }
  } after_views{last_walls_, pass_end};
  const auto skipped = static_cast<std::int64_t>(std::count(run.begin(), run.end(), 0));
  if (skipped > 0) {
    add_count(last_view_counts_, "detector_views_unchanged", -skipped);
    if (last_view_counts_["detector_views_unchanged"].get<std::int64_t>() == 0)
      last_view_counts_.erase("detector_views_unchanged");
    add_count(last_view_counts_, "detector_views_skipped", skipped);
  }
  if (tolerant && peaks.size() == views.size()) {
    for (std::size_t i = 0; i < views.size(); ++i) {
      if (!run[i] || known[i] == &memory.kept[i].peaks) continue;  // kept as it was
      memory.blocks(cells[i]).copyTo(memory.kept[i].blocks);
      memory.kept[i].peaks = std::move(peaks[i]);
    }
  }
  if (keep && peaks.size() == views.size()) {
    if (shares.empty() || shares_copied.load() != static_cast<int>(shares.size())) frame.copyTo(memory.frame);
    memory.peaks = std::move(peaks);
    memory.have = run;
    memory.conf = conf;
    memory.valid = true;
  }
  if (!tiled) return std::move(results.front());

  std::vector<ViewDetection> entries;
  for (std::size_t v = 0; v < results.size(); ++v) add_entries(v, results[v].boxes, entries);
  auto fused = fuse_view_detections(std::move(entries), duplicate_iou_, proposal_limit_);
  auto verified = verify_candidates(frame, fused);
  if (full_pass_interval_ > 1) {
    memory.plan_size = frame.size();
    memory.plan_conf = conf;
    memory.since_full = planned ? memory.since_full + 1 : 0;
    // A fish found now stands for the older finds it could have moved from.
    std::vector<ViewMemory::Seen> seen;
    seen.reserve(verified.size() + memory.seen.size());
    for (const auto& v : verified) {
      const Box& b = v.xywh;
      seen.push_back({{b[0] - b[2] / 2, b[1] - b[3] / 2, b[0] + b[2] / 2, b[1] + b[3] / 2}, 0});
    }
    const std::size_t found = seen.size();
    for (const auto& old : memory.seen) {
      if (old.age + 1 >= full_pass_interval_) continue;
      const Box region = reach(old.box, old.age, width, height);
      bool moved_on = false;
      for (std::size_t k = 0; k < found && !moved_on; ++k) {
        const Box& b = seen[k].box;
        const double cx = (b[0] + b[2]) / 2, cy = (b[1] + b[3]) / 2;
        moved_on = cx >= region[0] && cx <= region[2] && cy >= region[1] && cy <= region[3];
      }
      if (!moved_on) seen.push_back({old.box, old.age + 1});
    }
    memory.seen = std::move(seen);
  }
  Result r;
  for (const auto& v : verified) {
    r.boxes.xywh.push_back({static_cast<float>(v.xywh[0]), static_cast<float>(v.xywh[1]), static_cast<float>(v.xywh[2]),
                            static_cast<float>(v.xywh[3])});
    r.boxes.conf.push_back(static_cast<float>(v.score));
    r.boxes.fishness.push_back(v.fishness ? static_cast<float>(*v.fishness) : std::numeric_limits<float>::quiet_NaN());
    r.boxes.sources.push_back(v.source);
  }
  return r;
}

std::vector<Result> ZorvelaFishDetector::predict(const std::vector<cv::Mat>& frames, double conf) {
  last_profile_ = json::Value::object();
  last_view_counts_ = json::Value::object();
  last_walls_ = {};
  if (frames.empty()) return {};
  if (inference_mode_ == "global_plus_tiles") {
    std::vector<Result> out;
    out.reserve(frames.size());
    for (const auto& f : frames) out.push_back(predict_multiscale(f, conf));
    return out;
  }
  return predict_global(frames, conf);
}

}  // namespace zorvela::detection_core
