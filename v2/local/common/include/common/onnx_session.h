#pragma once
// The inference session every ONNX user of the analysis side shares: the part
// of an ONNX Runtime session that our modules use.
//
// - On the CPU a graph within the executor's op set (Conv, Relu, Resize
//   nearest/asymmetric/floor, Concat, MaxPool, AveragePool, Slice, Flatten,
//   Gemm, Mul, Sigmoid, Constant) runs on oneDNN's primitives, on a thread
//   pool the session owns, sized per run by intra_op_num_threads (or a
//   ThreadBudget); a batch is spread over that pool. Any other graph, a set of
//   input shapes the executor refuses, and every CUDA session run on OpenCV's
//   DNN module. executor() says which one a session uses.
//
// - The model is hashed and built from the same bytes; the file is read once.
// - Input and output metadata (names, element types, declared shapes with
//   symbolic dimensions) come from the model bytes, since OpenCV does not
//   expose them; run() returns outputs in the graph's declared order.
// - One cv::dnn::Net is kept per set of input shapes (batch size included), so
//   batches of different sizes or network shapes never rebuild each other.
// - On OpenCV, intra_op_num_threads is applied process-wide
//   (cv::setNumThreads) right before each run of a session that sets it:
//   OpenCV has one thread pool per process, so the most recent run's count is
//   the one in force.
// - "session.intra_op.allow_spinning" = "0" makes the executor's idle helper
//   threads sleep after a poll of a few microseconds and keeps each item of
//   a run on one thread (OpenMP
//   teams spin at their barriers); otherwise helpers poll a little while for
//   the next run, as ONNX Runtime's do, and with fewer items than threads
//   each item gets a small OpenMP team. OpenCV's pool has no such switch.
//   Every config entry is kept for callers that read it back.
// - ZORVELA_INFERENCE_EXECUTOR=OpenCV keeps sessions built while it is set on
//   OpenCV's DNN module (to compare the two executors on one workload).
// - "CUDAExecutionProvider" is offered only when nvidia-smi answers and lists a
//   device; a session asked for it attaches it only when OpenCV has a CUDA DNN
//   target, and otherwise reports the CPU provider first, like a CUDA provider
//   that failed to register.
// - Runs may be called from several threads. On the executor they go side
//   by side, each on an executor of its own (twins sharing the packed
//   weights, each with its own programs, buffers and outputs, kept for later
//   runs), while their threads together fit the session's count
//   (intra_op_num_threads, else every core); a run that would pass it waits.
//   On OpenCV, calls on one session are serialised.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/onnx_first_layer.h"

namespace cv {
class Mat;
}

namespace zorvela::onnx {

inline constexpr const char* kCpuProvider = "CPUExecutionProvider";
inline constexpr const char* kCudaProvider = "CUDAExecutionProvider";
// What runs a session's graph (InferenceSession::executor()).
inline constexpr const char* kOneDnnExecutor = "oneDNN";
inline constexpr const char* kOpenCvExecutor = "OpenCV";
// Environment variable that, set to kOpenCvExecutor, keeps new sessions on OpenCV.
inline constexpr const char* kExecutorVariable = "ZORVELA_INFERENCE_EXECUTOR";

// Errors of the session itself (bad model bytes, unknown input name, a run
// that OpenCV refuses). Messages carry OpenCV's own text where it has one.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when nvidia-smi runs and lists at least one GPU; asked once per process.
bool cuda_device_present();
// Providers this process offers, in preference order; always ends with the CPU provider.
std::vector<std::string> available_providers();
// Sessions made in this process so far, twins included: how a caller that
// promises one session a run is held to it.
std::size_t sessions_made();
// Puts the session's own faster layers (same values) in place of OpenCV's for
// every network built afterwards in this process; sessions call it themselves.
void register_fast_layers();

// One dimension of a declared shape: a fixed size, a symbolic name, or neither.
struct Dim {
  std::optional<std::int64_t> value;
  std::string param;  // dim_param when symbolic
};

struct ValueInfo {
  std::string name;
  std::int32_t elem_type = 0;  // TensorProto.DataType (1 = float)
  bool has_shape = false;      // false: the graph declares no shape at all
  std::vector<Dim> shape;
  // "tensor(float)" and so on, as ONNX Runtime names element types.
  std::string type_text() const;
};

struct ModelInfo {
  std::int64_t ir_version = 0;
  std::string producer_name;
  std::vector<ValueInfo> inputs;   // graph inputs that are not initializers, in graph order
  std::vector<ValueInfo> outputs;  // graph outputs, in graph order
};

// Reads the metadata from serialised ModelProto bytes; throws Error when the
// bytes are not a well-formed model with a graph.
ModelInfo read_model_info(std::string_view bytes);

class SessionOptions {
 public:
  int log_severity_level = 2;
  int intra_op_num_threads = 0;  // 0: the backend's default
  int inter_op_num_threads = 0;
  // Channels of the graph's first output that the caller never reads. On the
  // executor, a convolution of its own that writes that output a channel at
  // a time leaves them NaN instead of computing them; every other place
  // keeps its bits. Elsewhere they are computed as usual.
  std::vector<int> unread_output_channels;
  // Channels of the graph's first output that the caller reads only on the
  // rows of an item where channel `output_gate_channel` holds a value of at
  // least `output_gate_at_least` (NaN is not), and on the first rows. On the
  // executor, a convolution of its own that writes that output a channel at a
  // time from a resized input leaves a block of their rows NaN where the
  // gate's same rows hold no such value; every place read keeps its bits.
  std::vector<int> gated_output_channels;
  int output_gate_channel = 0;
  float output_gate_at_least = 0.0f;
  // On the executor, the places the two lists above leave are not written at
  // all instead of NaN: they hold whatever the output's buffer held (outputs
  // are reused once let go), so only a caller that reads none of them may
  // ask for it. Writing megabytes of NaN a batch took memory bandwidth.
  bool unread_output_unwritten = false;

  void add_session_config_entry(const std::string& key, const std::string& value);
  std::optional<std::string> get_session_config_entry(const std::string& key) const;
  const std::vector<std::pair<std::string, std::string>>& session_config_entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A named input tensor for run(): value is an N-dimensional CV_32F Mat
// (for example N x C x H x W); the session does not copy it.
struct NamedTensor {
  std::string name;
  const cv::Mat* value;
};

// While alive, every session's runs on the calling thread use `threads`
// threads (the executor's, or OpenCV's) and at most that many networks side by
// side, in place of their own count: for callers that run whole frames side by side on threads
// of their own, each frame on a few threads. A run on OpenCV still sets the
// process-wide pool to that count when it differs, so the caller sizes the
// pool to it (cv::setNumThreads) before those threads start and none resizes it.
class ThreadBudget {
 public:
  explicit ThreadBudget(int threads);
  ~ThreadBudget();
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;
  // The calling thread's budget, or 0 when none is in force.
  static int current();

 private:
  int previous_;
};

// While alive on a thread, each item this thread runs on the executor whose
// last step is a convolution of the executor's own kernels writing the
// graph's first output on its own (not a few bands behind the step before
// it: over a repeated input, as the plate networks end) writes that output
// band of rows by band of rows, every channel of a band before the next
// band, and `rows` is called on this thread with each band [y0, y1) just
// after it is written: the caller may read and write those rows while they
// are still in this core's cache (`output` is the item's first output,
// channels x rows x columns). For an item either every band is handed
// over, top to bottom, or none (other runs and items): the caller counts
// the rows it is given.
class OutputRowsWatch {
 public:
  using Rows = std::function<void(float* output, int channels, int rows, int columns, int y0, int y1)>;
  // With `unread`, a band it answers true for (the caller reads none of
  // those rows of that output) is handed over unwritten: its rows stay as
  // they were.
  using Unread = std::function<bool(const float* output, int y0, int y1)>;
  explicit OutputRowsWatch(Rows rows, Unread unread = {});
  ~OutputRowsWatch();
  OutputRowsWatch(const OutputRowsWatch&) = delete;
  OutputRowsWatch& operator=(const OutputRowsWatch&) = delete;
  // The calling thread's, or null.
  static const Rows* current();
  // Whether the calling thread's watch says band [y0, y1) of `output` is not read.
  static bool unread(const float* output, int y0, int y1);
  // The calling thread's watch's `unread`, or null (a watch inside another hands it on).
  static const Unread* current_unread();

 private:
  Rows rows_;
  Unread unread_;
  const OutputRowsWatch* previous_;
};

class InferenceSession {
 public:
  // providers: names in preference order; empty means the CPU provider alone.
  // Unknown provider names throw std::invalid_argument.
  // source names the model in errors (the file it came from). Bytes reach
  // OpenCV's importer only after the model checker program imported them.
  InferenceSession(std::string model_bytes, const SessionOptions& options, const std::vector<std::string>& providers,
                   std::string source = {});
  // Reads the file once and builds from those bytes.
  static std::shared_ptr<InferenceSession> from_file(const std::string& path, const SessionOptions& options,
                                                     const std::vector<std::string>& providers);
  ~InferenceSession();
  InferenceSession(const InferenceSession&) = delete;
  InferenceSession& operator=(const InferenceSession&) = delete;
  // A session of the same model and options, checked and parsed once: on the
  // executor it shares this one's packed weights (packed by whichever runs
  // first) and keeps its own threads and buffers, so runs of the two go side
  // by side with the same outputs; on OpenCV it builds its own networks when
  // it first runs.
  std::shared_ptr<InferenceSession> twin() const;

  // Providers the session really uses, the one in use first.
  const std::vector<std::string>& get_providers() const;
  const std::vector<ValueInfo>& get_inputs() const;
  const std::vector<ValueInfo>& get_outputs() const;
  const SessionOptions& options() const;
  // kOneDnnExecutor or kOpenCvExecutor.
  const std::string& executor() const;
  // SHA-256 of the model bytes, 64 lower-case hexadecimal characters.
  const std::string& model_sha256() const;
  std::size_t model_bytes() const;

  // Runs the model. output_names empty: every output in the graph's order;
  // otherwise those outputs in the given order. Each output keeps the batch on
  // its first axis. Unknown input or output names throw Error.
  std::vector<cv::Mat> run(const std::vector<std::string>& output_names, const std::vector<NamedTensor>& feed);
  // The common case: one input, every output.
  std::vector<cv::Mat> run(const std::string& input_name, const cv::Mat& value);
  // As run() for a model with one input, for networks that compute each item
  // of a batch on its own. On OpenCV the items go through as batches of one on
  // up to `workers` networks side by side (OpenCV leaves much of a machine
  // idle on one large batch), and the outputs come back stacked in batch
  // order; the executor spreads the batch over up to `workers` of its threads.
  std::vector<cv::Mat> run_items_side_by_side(const std::string& input_name, const cv::Mat& value, int workers);
  // As run_items_side_by_side on a batch of item_shape (its first axis the
  // number of items) whose items `fill` writes, one item's values each
  // (dense float32 in the input's layout). On the executor each item is
  // written by the thread that runs it, just before it runs, so no whole
  // batch goes through memory; on OpenCV the batch is written first. fill is
  // called from several threads at once; an error it throws reaches the caller.
  // done (if set) is called once per item whose outputs are all written,
  // with the whole batch's outputs in the graph's order: on the executor by
  // the thread that finished the item, right after it (other items may still
  // be running); on OpenCV once the batch is through. It is called from
  // several threads at once, and again for an item of a run the executor
  // gave up to OpenCV; an error it throws reaches the caller.
  using ItemFill = std::function<void(int index, float* out)>;
  using ItemDone = std::function<void(int index, const std::vector<cv::Mat>& outputs)>;
  std::vector<cv::Mat> run_filled_items(const std::string& input_name, const std::vector<int>& item_shape,
                                        const ItemFill& fill, int workers, const ItemDone& done = {});
  // As run_filled_items for a caller that reads each item's outputs in
  // `done` alone: done gets that item's outputs (first axis 1; views valid
  // only during the call) and nothing is returned. On the executor with one
  // thread every item is written into the same outputs of one item, still
  // in the core's cache when done reads them, instead of a batch's
  // megabytes written out to memory.
  void run_filled_items_alone(const std::string& input_name, const std::vector<int>& item_shape, const ItemFill& fill,
                              int workers, const ItemDone& done);
  // As run_filled_items with each item of item_shape (N x C x H x W) written
  // as H x W x C bytes, each byte v standing for the float v / 255. Where the
  // network first rounds its input to u8 at that scale (an 8-bit network on
  // the executor) the bytes are that layer's input as they are, with the
  // same outputs; elsewhere they become those floats first.
  using ByteItemFill = std::function<void(int index, std::uint8_t* out)>;
  std::vector<cv::Mat> run_filled_byte_items(const std::string& input_name, const std::vector<int>& item_shape,
                                             const ByteItemFill& fill, int workers, const ItemDone& done = {});

  // run_filled_byte_items on the executor alone: none where there is no
  // executor or it refuses the run (nothing goes to OpenCV).
  std::optional<std::vector<cv::Mat>> run_filled_byte_items_on_executor(const std::string& input_name,
                                                                        const std::vector<int>& item_shape,
                                                                        const ByteItemFill& fill, int workers,
                                                                        const ItemDone& done = {});
  // On the executor, for a fully convolutional graph (each output place
  // depends only on the input near it, and other input sizes run), the
  // product of its strides: inputs moved by a multiple of it give the same
  // outputs moved. None for other graphs and on OpenCV.
  std::optional<int> convolutional_grid() const;

  // On the executor, for an 8-bit network whose input's bytes go straight
  // into a first layer the executor's own kernel runs (3 x 3, stride 2,
  // three channels): that layer, which callers may run on windows of a
  // larger image; null otherwise (and on OpenCV).
  std::shared_ptr<const U8Stem> first_layer() const;
  // As run_filled_byte_items with each item written as that layer's output
  // (item_shape N x its channels x rows x columns, each item rows x columns
  // x channels bytes): the layer is not run. None where there is no such
  // layer or the executor refuses the run.
  std::optional<std::vector<cv::Mat>> run_filled_past_first_layer(const std::string& input_name,
                                                                  const std::vector<int>& item_shape,
                                                                  const ByteItemFill& fill, int workers,
                                                                  const ItemDone& done = {});

  // On the executor, the window (rows, columns) of an average pool that is
  // the only reader of the graph's one input, without padding and stepping
  // by its own window, or of convolutions that are its only readers and read
  // no more than such windows' means (each stepping by the window without
  // padding, one weight an input channel over all of it); none otherwise
  // (and on OpenCV).
  std::optional<std::pair<int, int>> input_pool() const;
  // As run_filled_items for such a graph on an input of item_shape (N x C x
  // H x W, H and W multiples of the window), each item written by `fill` as
  // the pool's output (C x H / rows x W / columns): the whole input is never
  // written and the pool never run. The executor's pool sums each window
  // from 0 row by row, column by column in float, then divides by the
  // window's size; a fill that does the same gives run_filled_items'
  // outputs. For such convolutions `fill` writes every channel's window
  // means (the sum in that order over the window's size), the same outputs
  // within the sums' rounding. None where there is no such pool or the
  // executor refuses the run: the caller then fills the whole input.
  // into (or null): the caller's buffers for the outputs, in the graph's
  // order, each written where it has the output's shape and nobody else
  // holds it, and otherwise replaced there by a fresh one, instead of the
  // session's own.
  std::optional<std::vector<cv::Mat>> run_filled_pooled_items(const std::string& input_name,
                                                              const std::vector<int>& item_shape, const ItemFill& fill,
                                                              int workers, const ItemDone& done = {},
                                                              std::vector<cv::Mat>* into = nullptr);

  // Number of distinct sets of input shapes networks were built for so far
  // (one network each, or the side-by-side networks of one item shape).
  std::size_t network_count() const;

 private:
  struct Impl;
  explicit InferenceSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvela::onnx
