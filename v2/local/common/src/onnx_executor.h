#pragma once
// The session's own executor: the product's ONNX graphs run on oneDNN's CPU
// primitives. Convolutions take their ReLU as a fused post-op, activations
// stay in the layouts the primitives choose (blocked over channels) from one
// layer to the next, weights are packed once per network, and each set of
// input shapes gets a compiled program whose buffers come from one arena
// reused by every run. The items of a batch are spread over helper threads
// the executor owns (its thread pool), each running whole items with one
// OpenMP thread: no team barriers, so a busy machine slows a run only by the
// cores it takes away. Items left over after whole rounds (all of them when
// there are fewer than threads) are shared by teams of helpers instead: each
// step of such an item is cut into bands of rows (channels-last, where a band
// is a dense tensor of its own) that the members take in turn, with the same
// floats as the item run alone.
// A Concat along the channels of one item whose parts are whole 8-channel
// blocks is no copy: each part's producer writes it straight into its place
// in the Concat's output (a program is built once to learn the layouts the
// primitives choose, then again with those places).
// Layers with few channels (and the ReLU, Concat and Mul between them) run
// on kernels of the executor's own over plain NCHW tensors instead, their
// rows shared over the helpers when one item is the whole run.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv {
class Mat;
}

namespace zorvela::onnx {
struct U8Stem;
}

namespace zorvela::onnx::detail {

// A graph, attribute or shape the executor does not run; the session then
// leaves the graph (or that set of shapes) to OpenCV.
class Unsupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes item `index` of a batch (one item's values, dense) at `out`.
using ItemFill = std::function<void(int index, float* out)>;
// Writes item `index` as bytes, channels last (rows x columns x channels of
// the input's N x C x H x W), each byte v standing for v / 255.
using ByteItemFill = std::function<void(int index, std::uint8_t* out)>;
// Called once item `index`'s outputs are written: `outputs` are the whole
// batch's, in the graph's order (other items may still be running).
using ItemDone = std::function<void(int index, const std::vector<cv::Mat>& outputs)>;

class Executor {
 public:
  // Throws Unsupported for a graph with an op or attribute outside the set.
  // spin: idle helper threads poll a short while for the next run before they sleep.
  Executor(std::string_view model_bytes, bool spin);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // An executor of the same graph that shares this one's packed weights and
  // constants (packed once, by whichever compiles first) but keeps its own
  // threads, programs and buffers: runs of the two go side by side. Nothing
  // is parsed again.
  std::unique_ptr<Executor> twin() const;
  // Channels of the graph's first output that no caller of this executor
  // (nor of its twins) reads: where a convolution of the executor's own
  // writes that output a channel at a time, it leaves them NaN instead of
  // summing them. Before the first run.
  void leave_unread(std::vector<int> channels);
  // Channels of the graph's first output that callers read only on rows where
  // channel `gate` reaches `at_least` (and on the first rows): such a
  // convolution leaves a block of their rows NaN where the gate's rows hold
  // no such value. Before the first run.
  void gate_output(std::vector<int> channels, int gate, float at_least);
  // The places the two above leave are not written at all (they keep what
  // the output's buffer held, a recent run's values when it is reused)
  // instead of NaN. Before the first run.
  void leave_unwritten(bool unwritten);

  // inputs: one per graph input, in graph order (CV_32F, N-dimensional).
  // Returns the wanted outputs (names of graph outputs) in that order, each
  // the caller's own while it holds it (the executor reuses a buffer only
  // once no one else holds it). The items of a batch on one input are spread over `threads`.
  // Not reentrant: the session serialises calls.
  std::vector<cv::Mat> run(const std::vector<const cv::Mat*>& inputs, const std::vector<std::string>& wanted,
                           int threads);
  // As run() for a graph with one input whose batch of shape[0] items is
  // written by `fill`, item by item, on the thread that then runs the item:
  // no batch is built, and each item is still in that core's cache when its
  // first layer reads it. fill is called from several threads at once.
  // done (or null): called on the thread that finished each item, right
  // after it, from several threads at once. alone, with done, on one thread
  // and items that go through one by one: every item is written into the
  // same outputs of one item (first axis 1), which done gets and the run
  // returns, instead of a batch's; otherwise done gets the batch's. into (or
  // null): the caller's buffers for the graph's outputs, in its order, each
  // written where it has the output's shape and nobody else holds it, and
  // otherwise replaced there by a fresh one (not alone).
  std::vector<cv::Mat> run_filled(const std::vector<int>& shape, const ItemFill& fill,
                                  const std::vector<std::string>& wanted, int threads, const ItemDone* done = nullptr,
                                  bool alone = false, std::vector<cv::Mat>* into = nullptr);
  // As run_filled() with the items written as bytes, for a graph whose input
  // only its rounding to u8 at a scale of 1/255 reads: the bytes are its
  // first layer's input as they are, the same u8 values the floats v / 255
  // round to. Unsupported for other graphs and for batches that go through whole.
  std::vector<cv::Mat> run_filled_bytes(const std::vector<int>& shape, const ByteItemFill& fill,
                                        const std::vector<std::string>& wanted, int threads,
                                        const ItemDone* done = nullptr);

  // The window (rows, columns) of the average pool that is the only reader
  // of the graph's one input, where it has no padding and steps by its own
  // window: on an input whose rows and columns are multiples of it, its
  // windows tile the input exactly. Also the window of convolutions that are
  // the input's only readers where each steps by that window without
  // padding and weighs every input channel by one value over all of it:
  // they read no more than the window means. None otherwise.
  std::optional<std::pair<int, int>> input_pool() const;
  // As run_filled() for such a graph on an input of `shape` (N x C x H x W,
  // H and W multiples of the window), each item written as the pool's output
  // (C x H / rows x W / columns) and the pool not run. The executor's own
  // pool sums each window from 0 row by row, column by column in float and
  // divides the sum by the window's size: a fill that does the same gives
  // the same outputs as run_filled(). For such convolutions the item is the
  // window means of every channel, which they read with a 1 x 1 kernel of
  // their weights times the window's size: the same products where that
  // size is a power of two, within the sums' rounding otherwise.
  // Unsupported otherwise.
  std::vector<cv::Mat> run_filled_pooled(const std::vector<int>& shape, const ItemFill& fill,
                                         const std::vector<std::string>& wanted, int threads,
                                         const ItemDone* done = nullptr, std::vector<cv::Mat>* into = nullptr);

  // For a graph whose input's bytes (see run_filled_bytes) go straight
  // into a first layer the executor's own kernel runs: that layer, to run
  // on windows of other images; null otherwise.
  std::shared_ptr<const U8Stem> first_layer();
  // As run_filled_bytes() with each item written as that layer's output
  // (shape N x channels x rows x columns, each item rows x columns x
  // channels bytes): the layer is not run. Unsupported without one.
  std::vector<cv::Mat> run_filled_past_first_layer(const std::vector<int>& shape, const ByteItemFill& fill,
                                                   const std::vector<std::string>& wanted, int threads,
                                                   const ItemDone* done = nullptr);

  // Where every step's output at a place of its rows and columns depends
  // only on its inputs near that place (convolutions, pools, nearest
  // upsamplings, concatenations over channels, elementwise steps whose
  // constants hold one value a channel): the largest step between the
  // places of any value, in input pixels (its strides' product). Such a
  // graph runs on inputs of other sizes, and an input moved by a multiple of
  // the step moves its outputs with it, away from the borders. None for
  // other graphs.
  std::optional<int> convolutional_grid() const;

  std::size_t program_count() const;
  // Bytes of the shared activation arena (for tests of reuse).
  std::size_t arena_bytes() const;

 private:
  struct Impl;
  explicit Executor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "oneDNN 2.6.3" and so on.
std::string executor_library_version();

}  // namespace zorvela::onnx::detail
