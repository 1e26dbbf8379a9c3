#include "common/onnx_session.h"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include "base/atomic_file.h"
#include "base/cpu_count.h"
#include "base/cuda_device.h"
#include "base/descriptor_io.h"
#include "base/digest.h"
#include "base/process.h"
#include "base/text.h"
#include "common/isolated_read.h"
#include "onnx_executor.h"
#include "onnx_qdq_pairs.h"
#include "onnx_wire.h"

namespace zorvela::onnx {
using wire::Wire;

namespace {

Dim read_dim(std::string_view data) {
  Dim dim;
  Wire w(data);
  while (!w.done()) {
    auto [field, type] = w.tag();
    if (field == 1 && type == 0) {
      dim.value = static_cast<std::int64_t>(w.varint());
    } else if (field == 2 && type == 2) {
      dim.param = std::string(w.bytes());
    } else {
      w.skip(type);
    }
  }
  return dim;
}

void read_tensor_type(std::string_view data, ValueInfo& info) {
  Wire w(data);
  while (!w.done()) {
    auto [field, type] = w.tag();
    if (field == 1 && type == 0) {
      info.elem_type = static_cast<std::int32_t>(w.varint());
    } else if (field == 2 && type == 2) {
      info.has_shape = true;
      Wire shape(w.bytes());
      while (!shape.done()) {
        auto [f, t] = shape.tag();
        if (f == 1 && t == 2) {
          info.shape.push_back(read_dim(shape.bytes()));
        } else {
          shape.skip(t);
        }
      }
    } else {
      w.skip(type);
    }
  }
}

ValueInfo read_value_info(std::string_view data) {
  ValueInfo info;
  Wire w(data);
  while (!w.done()) {
    auto [field, type] = w.tag();
    if (field == 1 && type == 2) {
      info.name = std::string(w.bytes());
    } else if (field == 2 && type == 2) {
      Wire tp(w.bytes());
      while (!tp.done()) {
        auto [f, t] = tp.tag();
        if (f == 1 && t == 2) {
          read_tensor_type(tp.bytes(), info);
        } else {
          tp.skip(t);
        }
      }
    } else {
      w.skip(type);
    }
  }
  return info;
}

// TensorProto.name is field 8.
std::string tensor_name(std::string_view data) {
  Wire w(data);
  std::string name;
  while (!w.done()) {
    auto [field, type] = w.tag();
    if (field == 8 && type == 2) {
      name = std::string(w.bytes());
    } else {
      w.skip(type);
    }
  }
  return name;
}

// SparseTensorProto.values (field 1) is a TensorProto whose name is the initializer's.
std::string sparse_tensor_name(std::string_view data) {
  Wire w(data);
  std::string name;
  while (!w.done()) {
    auto [field, type] = w.tag();
    if (field == 1 && type == 2) {
      name = tensor_name(w.bytes());
    } else {
      w.skip(type);
    }
  }
  return name;
}

std::vector<int> mat_shape(const cv::Mat& m) {
  std::vector<int> shape(m.size.p, m.size.p + m.dims);
  return shape;
}

}  // namespace

std::string ValueInfo::type_text() const {
  static const std::map<int, const char*> names = {
      {1, "float"},   {2, "uint8"},      {3, "int8"},        {4, "uint16"},   {5, "int16"},   {6, "int32"},
      {7, "int64"},   {8, "string"},     {9, "bool"},        {10, "float16"}, {11, "double"}, {12, "uint32"},
      {13, "uint64"}, {14, "complex64"}, {15, "complex128"}, {16, "bfloat16"}};
  auto it = names.find(elem_type);
  return std::string("tensor(") + (it == names.end() ? "undefined" : it->second) + ")";
}

ModelInfo read_model_info(std::string_view bytes) {
  ModelInfo info;
  bool has_graph = false;
  std::vector<ValueInfo> declared_inputs;
  std::set<std::string> initializers;
  Wire model(bytes);
  while (!model.done()) {
    auto [field, type] = model.tag();
    if (field == 1 && type == 0) {
      info.ir_version = static_cast<std::int64_t>(model.varint());
    } else if (field == 2 && type == 2) {
      info.producer_name = std::string(model.bytes());
    } else if (field == 7 && type == 2) {
      has_graph = true;
      Wire graph(model.bytes());
      while (!graph.done()) {
        auto [f, t] = graph.tag();
        if (f == 5 && t == 2) {
          initializers.insert(tensor_name(graph.bytes()));
        } else if (f == 15 && t == 2) {
          initializers.insert(sparse_tensor_name(graph.bytes()));
        } else if (f == 11 && t == 2) {
          declared_inputs.push_back(read_value_info(graph.bytes()));
        } else if (f == 12 && t == 2) {
          info.outputs.push_back(read_value_info(graph.bytes()));
        } else {
          graph.skip(t);
        }
      }
    } else {
      model.skip(type);
    }
  }
  if (!has_graph) throw Error("Malformed ONNX model: no graph");
  for (auto& input : declared_inputs) {
    if (!initializers.count(input.name)) info.inputs.push_back(std::move(input));
  }
  return info;
}

bool cuda_device_present() { return gpu::cuda_device_listed(); }

std::vector<std::string> available_providers() {
  if (cuda_device_present()) return {kCudaProvider, kCpuProvider};
  return {kCpuProvider};
}

void SessionOptions::add_session_config_entry(const std::string& key, const std::string& value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  }
  entries_.emplace_back(key, value);
}

std::optional<std::string> SessionOptions::get_session_config_entry(const std::string& key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return entry.second;
  }
  return std::nullopt;
}

namespace {
std::atomic<std::size_t> g_sessions_made{0};
thread_local int t_thread_budget = 0;
// The `workers` of a run_items_side_by_side call on this thread, while it runs.
thread_local int t_side_by_side = 0;

struct SideBySide {
  explicit SideBySide(int workers) : previous(t_side_by_side) { t_side_by_side = std::max(1, workers); }
  ~SideBySide() { t_side_by_side = previous; }
  SideBySide(const SideBySide&) = delete;
  SideBySide& operator=(const SideBySide&) = delete;
  int previous;
};
}  // namespace

ThreadBudget::ThreadBudget(int threads) : previous_(t_thread_budget) { t_thread_budget = std::max(1, threads); }
ThreadBudget::~ThreadBudget() { t_thread_budget = previous_; }
int ThreadBudget::current() { return t_thread_budget; }

namespace {

// OpenCV's ONNX importer crashes on some damaged files, so bytes reach it in
// this process only once the model checker has imported them; what passed is
// remembered by digest (a tracker's workers each build the same network).
void importable_or_throw(const std::string& bytes, const std::string& sha256, const std::string& source) {
  static std::mutex mutex;
  static std::set<std::string> passed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (passed.count(sha256)) return;
  }
  const std::string name = source.empty() ? std::string("(model bytes)") : source;
  const char* tmp = std::getenv("TMPDIR");
  const std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorvela-model-XXXXXX";
  std::vector<char> path(templ.begin(), templ.end());
  path.push_back('\0');
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw Error("Failed to load ONNX model " + name + ": no temporary file for its check");
  const std::string file(path.data());
  const bool written = fs::write_all(fd, bytes) == 0;
  ::close(fd);
  struct Remove {
    const std::string& f;
    ~Remove() { ::unlink(f.c_str()); }
  } remove{file};
  if (!written) throw Error("Failed to load ONNX model " + name + ": no room for its check");
  // The checker names its temporary copy; the caller knows the model by its own name.
  auto renamed = [&](std::string why) {
    for (std::size_t at; (at = why.find(file)) != std::string::npos;) why.replace(at, file.size(), name);
    return why;
  };
  try {
    isolated_read::run_program(isolated_read::kModelChecker, "onnx-import", file);
  } catch (const isolated_read::ReaderError& e) {
    throw Error("Failed to load ONNX model " + name + ": " + renamed(e.what()));
  } catch (const isolated_read::ReadAborted& e) {
    std::string why = renamed(e.what());
    const std::string prefix = "Cannot read " + name + ": ";
    if (why.rfind(prefix, 0) == 0) why = why.substr(prefix.size());
    throw Error("Failed to load ONNX model " + name + ": " + why);
  }
  std::lock_guard<std::mutex> lock(mutex);
  passed.insert(sha256);
}

}  // namespace

struct InferenceSession::Impl {
  std::string bytes;
  std::string sha256;
  std::string source;  // the model file, for errors
  // What OpenCV builds where it differs from bytes (quantize pairs dropped), and its digest.
  std::string opencv_bytes, opencv_sha256;
  SessionOptions options;
  ModelInfo info;
  std::vector<std::string> providers;
  bool use_cuda = false;
  std::mutex mutex;
  std::map<std::vector<std::vector<int>>, cv::dnn::Net> nets;
  // Networks for batches of one that run side by side, per item shape.
  std::map<std::vector<int>, std::vector<cv::dnn::Net>> replicas;
  std::optional<cv::dnn::Net> spare;  // built at construction, taken by the first input shape
  // The graph's own executor; absent where the graph is outside its set (or on CUDA).
  std::unique_ptr<detail::Executor> fast;
  std::string executor = kOpenCvExecutor;
  // Runs on the executor go side by side, each on an executor none of the
  // others holds: `fast`, or a twin of it (the same packed weights, its own
  // programs, arena and outputs) kept for later runs. They share the
  // session's threads: a run waits while its threads and the running ones'
  // would be more than the session has, so callers on several threads get
  // no more cores than one run would take (the first run always goes).
  std::mutex lease_mutex;
  std::condition_variable lease_freed;
  std::vector<detail::Executor*> idle;  // not held by any run; fast first made
  std::vector<std::unique_ptr<detail::Executor>> twins;
  int runs_leased = 0, threads_leased = 0;

  int session_threads() const {
    return options.intra_op_num_threads > 0 ? options.intra_op_num_threads : hardware_threads();
  }

  // An executor held for one run of `threads` threads.
  class Lease {
   public:
    Lease(Impl& impl, int threads) : impl_(impl), threads_(threads) {
      std::unique_lock lock(impl.lease_mutex);
      impl.lease_freed.wait(
          lock, [&] { return impl.runs_leased == 0 || impl.threads_leased + threads <= impl.session_threads(); });
      ++impl.runs_leased;
      impl.threads_leased += threads;
      // The first executor when it is idle: serial runs keep to its programs and outputs.
      const auto first = std::find(impl.idle.begin(), impl.idle.end(), impl.fast.get());
      if (first != impl.idle.end()) {
        executor_ = *first;
        impl.idle.erase(first);
      } else if (!impl.idle.empty()) {
        executor_ = impl.idle.back();
        impl.idle.pop_back();
      } else {
        impl.twins.push_back(impl.fast->twin());
        executor_ = impl.twins.back().get();
      }
    }
    ~Lease() {
      {
        std::lock_guard lock(impl_.lease_mutex);
        impl_.idle.push_back(executor_);
        --impl_.runs_leased;
        impl_.threads_leased -= threads_;
      }
      impl_.lease_freed.notify_all();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    detail::Executor& executor() const { return *executor_; }

   private:
    Impl& impl_;
    int threads_;
    detail::Executor* executor_ = nullptr;
  };

  // The executor's thread count for a run: the calling thread's budget, else
  // the session's own count, else every core; at most the side-by-side
  // workers asked for.
  int fast_threads() const {
    int threads = hardware_threads();
    if (ThreadBudget::current() > 0) {
      threads = ThreadBudget::current();
    } else if (options.intra_op_num_threads > 0) {
      threads = options.intra_op_num_threads;
    }
    return t_side_by_side > 0 ? std::min(threads, t_side_by_side) : threads;
  }

  void check_input_name(const std::string& name) const {
    if (std::none_of(info.inputs.begin(), info.inputs.end(), [&](const ValueInfo& v) { return v.name == name; }))
      throw Error("Invalid input name: " + name);
  }

  // A filled run of a one-input graph on the executor (run(executor, every
  // output's name, threads)); none where there is no executor or it refuses
  // the run.
  template <class Run>
  std::optional<std::vector<cv::Mat>> filled_on_executor(int workers, Run&& run) {
    if (!fast || info.inputs.size() != 1) return std::nullopt;
    std::vector<std::string> wanted;
    for (const auto& out : info.outputs) wanted.push_back(out.name);
    const SideBySide cap(workers);
    const int threads = fast_threads();
    const Lease lease(*this, threads);
    try {
      return run(lease.executor(), wanted, threads);
    } catch (const detail::Unsupported&) {
      return std::nullopt;
    }
  }

  cv::dnn::Net build() const {
    const bool own = !opencv_bytes.empty();
    const std::string& model = own ? opencv_bytes : bytes;
    importable_or_throw(model, own ? opencv_sha256 : sha256, source);
    cv::dnn::Net net;
    try {
      net = cv::dnn::readNetFromONNX(model.data(), model.size());
    } catch (const cv::Exception& e) {
      throw Error(std::string("Failed to load ONNX model: ") + e.what());
    } catch (const std::length_error&) {
      throw Error("Failed to load ONNX model " + (source.empty() ? std::string("(model bytes)") : source) +
                  ": it declares sizes its bytes do not hold");
    } catch (const std::bad_alloc&) {
      throw Error("Failed to load ONNX model " + (source.empty() ? std::string("(model bytes)") : source) +
                  ": it declares sizes its bytes do not hold");
    }
    if (use_cuda) {
      net.setPreferableBackend(cv::dnn::DNN_BACKEND_CUDA);
      net.setPreferableTarget(cv::dnn::DNN_TARGET_CUDA);
    } else {
      net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
      net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    }
    return net;
  }
};

namespace {
// ZORVELA_INFERENCE_EXECUTOR=OpenCV (any case) keeps sessions built afterwards
// on OpenCV's DNN module, for comparing the two on one workload; read at
// every construction, anything else leaves the choice to the graph.
bool opencv_forced() {
  const char* raw = std::getenv(kExecutorVariable);
  return raw != nullptr && text::iequals(text::trim_view(raw), kOpenCvExecutor);
}

// ONNX Runtime spins its idle pool threads unless the session says "0".
bool spinning_allowed(const SessionOptions& options) {
  const auto entry = options.get_session_config_entry("session.intra_op.allow_spinning");
  return !entry || text::trim_view(*entry) != "0";
}

bool opencv_has_cuda_target() {
  try {
    auto targets = cv::dnn::getAvailableTargets(cv::dnn::DNN_BACKEND_CUDA);
    return std::find(targets.begin(), targets.end(), cv::dnn::DNN_TARGET_CUDA) != targets.end();
  } catch (const cv::Exception&) {
    return false;
  }
}
}  // namespace

InferenceSession::InferenceSession(std::string model_bytes, const SessionOptions& options,
                                   const std::vector<std::string>& providers, std::string source)
    : impl_(std::make_unique<Impl>()) {
  ++g_sessions_made;
  impl_->source = std::move(source);
  for (const auto& name : providers) {
    if (name != kCpuProvider && name != kCudaProvider) {
      throw std::invalid_argument("Unknown execution provider: " + name);
    }
  }
  impl_->bytes = std::move(model_bytes);
  impl_->sha256 = sha256_hex(impl_->bytes);
  impl_->options = options;
  // Our own readers of the graph believe no size the bytes do not hold; one
  // that slips through ends here as the session's error, not as a bare
  // allocation failure.
  auto declared_too_much = [&] {
    return Error("Failed to load ONNX model " + (impl_->source.empty() ? std::string("(model bytes)") : impl_->source) +
                 ": it declares sizes its bytes do not hold");
  };
  try {
    impl_->info = read_model_info(impl_->bytes);
  } catch (const std::length_error&) {
    throw declared_too_much();
  } catch (const std::bad_alloc&) {
    throw declared_too_much();
  }
  impl_->opencv_bytes = detail::without_quantize_pairs(impl_->bytes);
  if (!impl_->opencv_bytes.empty()) impl_->opencv_sha256 = sha256_hex(impl_->opencv_bytes);
  bool wants_cuda = std::find(providers.begin(), providers.end(), kCudaProvider) != providers.end();
  // The CUDA provider attaches only where a device and a CUDA build of the backend both exist.
  if (wants_cuda && cuda_device_present() && opencv_has_cuda_target()) {
    impl_->use_cuda = true;
    impl_->providers.push_back(kCudaProvider);
  }
  impl_->providers.push_back(kCpuProvider);
  // The faster layers are CPU code; a CUDA build keeps OpenCV's own so its networks stay on the device.
  if (!opencv_has_cuda_target()) register_fast_layers();
  if (!impl_->use_cuda && !opencv_forced()) {
    try {
      impl_->fast = std::make_unique<detail::Executor>(impl_->bytes, spinning_allowed(options));
      impl_->fast->leave_unread(options.unread_output_channels);
      impl_->fast->gate_output(options.gated_output_channels, options.output_gate_channel,
                               options.output_gate_at_least);
      impl_->fast->leave_unwritten(options.unread_output_unwritten);
      impl_->idle.push_back(impl_->fast.get());
      impl_->executor = kOneDnnExecutor;
    } catch (const detail::Unsupported&) {
      // An operator outside the executor's set: OpenCV runs the whole graph.
    } catch (const std::length_error&) {
      throw declared_too_much();
    } catch (const std::bad_alloc&) {
      throw declared_too_much();
    }
  }
  // A graph the executor takes is one OpenCV imports too, so OpenCV builds it
  // only for shapes the executor refuses (a tracker's workers each construct
  // sessions on their first frame). Otherwise building once here surfaces a
  // model OpenCV cannot import at construction, as ONNX Runtime does.
  if (!impl_->fast) impl_->spare = impl_->build();
}

std::shared_ptr<InferenceSession> InferenceSession::from_file(const std::string& path, const SessionOptions& options,
                                                              const std::vector<std::string>& providers) {
  return std::make_shared<InferenceSession>(fs::read_file(path), options, providers, path);
}

InferenceSession::InferenceSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { ++g_sessions_made; }

std::size_t sessions_made() { return g_sessions_made.load(); }

std::shared_ptr<InferenceSession> InferenceSession::twin() const {
  auto impl = std::make_unique<Impl>();
  const Impl& from = *impl_;
  impl->bytes = from.bytes;
  impl->sha256 = from.sha256;
  impl->source = from.source;
  impl->opencv_bytes = from.opencv_bytes;
  impl->opencv_sha256 = from.opencv_sha256;
  impl->options = from.options;
  impl->info = from.info;
  impl->providers = from.providers;
  impl->use_cuda = from.use_cuda;
  impl->executor = from.executor;
  if (from.fast) {
    impl->fast = from.fast->twin();
    impl->idle.push_back(impl->fast.get());
  }
  return std::shared_ptr<InferenceSession>(new InferenceSession(std::move(impl)));
}

InferenceSession::~InferenceSession() = default;

const std::vector<std::string>& InferenceSession::get_providers() const { return impl_->providers; }
const std::vector<ValueInfo>& InferenceSession::get_inputs() const { return impl_->info.inputs; }
const std::vector<ValueInfo>& InferenceSession::get_outputs() const { return impl_->info.outputs; }
const SessionOptions& InferenceSession::options() const { return impl_->options; }
const std::string& InferenceSession::executor() const { return impl_->executor; }
const std::string& InferenceSession::model_sha256() const { return impl_->sha256; }
std::size_t InferenceSession::model_bytes() const { return impl_->bytes.size(); }

std::size_t InferenceSession::network_count() const {
  std::size_t programs = 0;
  {
    // The executors' programs are each's own: the most of any not running.
    std::lock_guard lease_lock(impl_->lease_mutex);
    for (const detail::Executor* e : impl_->idle) programs = std::max(programs, e->program_count());
  }
  std::lock_guard lock(impl_->mutex);
  // Side-by-side networks of one item shape count once, as that shape's networks.
  std::size_t count = impl_->nets.size() + programs;
  for (const auto& [shape, pool] : impl_->replicas)
    if (!pool.empty() && !impl_->nets.count({shape})) ++count;
  return count;
}

std::vector<cv::Mat> InferenceSession::run(const std::string& input_name, const cv::Mat& value) {
  return run({}, {NamedTensor{input_name, &value}});
}

std::vector<cv::Mat> InferenceSession::run(const std::vector<std::string>& output_names,
                                           const std::vector<NamedTensor>& feed) {
  const auto& inputs = impl_->info.inputs;
  // Inputs in graph order, so the network cache key does not depend on the feed's order.
  std::vector<const cv::Mat*> ordered(inputs.size(), nullptr);
  for (const auto& item : feed) {
    auto it = std::find_if(inputs.begin(), inputs.end(), [&](const ValueInfo& v) { return v.name == item.name; });
    if (it == inputs.end()) throw Error("Invalid input name: " + item.name);
    if (item.value == nullptr || item.value->empty()) throw Error("Empty input tensor: " + item.name);
    if (item.value->depth() != CV_32F) throw Error("Input tensor must be float32: " + item.name);
    ordered[static_cast<std::size_t>(it - inputs.begin())] = item.value;
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (ordered[i] == nullptr) throw Error("Missing input: " + inputs[i].name);
  }
  std::vector<std::string> wanted;
  if (output_names.empty()) {
    for (const auto& out : impl_->info.outputs) wanted.push_back(out.name);
  } else {
    for (const auto& name : output_names) {
      auto& outs = impl_->info.outputs;
      if (std::none_of(outs.begin(), outs.end(), [&](const ValueInfo& v) { return v.name == name; })) {
        throw Error("Invalid output name: " + name);
      }
      wanted.push_back(name);
    }
  }

  std::vector<std::vector<int>> key;
  key.reserve(ordered.size());
  for (const auto* m : ordered) key.push_back(mat_shape(*m));

  if (impl_->fast) {
    const int threads = impl_->fast_threads();
    const Impl::Lease lease(*impl_, threads);
    try {
      return lease.executor().run(ordered, wanted, threads);
    } catch (const detail::Unsupported&) {
      // Shapes the executor does not take (or inputs OpenCV will refuse with its own words).
    }
  }
  std::lock_guard lock(impl_->mutex);
  // OpenCV keeps one thread pool per process: this session's count is set for
  // its own runs, unless the calling thread runs on a budget of its own.
  int threads = ThreadBudget::current() > 0 ? ThreadBudget::current() : impl_->options.intra_op_num_threads;
  if (threads > 0 && cv::getNumThreads() != threads) cv::setNumThreads(threads);
  auto found = impl_->nets.find(key);
  if (found == impl_->nets.end()) {
    cv::dnn::Net fresh = impl_->spare ? std::move(*impl_->spare) : impl_->build();
    impl_->spare.reset();
    found = impl_->nets.emplace(key, std::move(fresh)).first;
  }
  cv::dnn::Net& net = found->second;
  std::vector<cv::Mat> outputs;
  try {
    for (std::size_t i = 0; i < inputs.size(); ++i) net.setInput(*ordered[i], inputs[i].name);
    net.forward(outputs, wanted);
  } catch (const cv::Exception& e) {
    throw Error(std::string("ONNX inference failed: ") + e.what());
  }
  // The net reuses its output buffers on the next forward; callers keep theirs.
  for (auto& out : outputs) out = out.clone();
  return outputs;
}

std::vector<cv::Mat> InferenceSession::run_items_side_by_side(const std::string& input_name, const cv::Mat& value,
                                                              int workers) {
  const auto& inputs = impl_->info.inputs;
  // The executor spreads a batch over its own threads, as many as `workers`.
  if (impl_->fast) {
    const SideBySide cap(workers);
    return run(input_name, value);
  }
  const int n = value.dims >= 2 ? value.size[0] : 0;
  if (ThreadBudget::current() > 0) workers = std::min(workers, ThreadBudget::current());
  if (workers <= 1 || n <= 1 || impl_->use_cuda || inputs.size() != 1 || inputs[0].name != input_name ||
      value.depth() != CV_32F) {
    return run(input_name, value);
  }
  workers = std::min(workers, n);
  const cv::Mat source = value.isContinuous() ? value : value.clone();
  std::vector<int> item_shape = mat_shape(source);
  item_shape[0] = 1;
  const std::size_t item_values = source.total() / static_cast<std::size_t>(n);
  std::vector<std::string> wanted;
  for (const auto& out : impl_->info.outputs) wanted.push_back(out.name);

  std::lock_guard lock(impl_->mutex);
  int threads = ThreadBudget::current() > 0 ? ThreadBudget::current() : impl_->options.intra_op_num_threads;
  if (threads > 0 && cv::getNumThreads() != threads) cv::setNumThreads(threads);
  auto& pool = impl_->replicas[item_shape];
  while (static_cast<int>(pool.size()) < workers) {
    pool.push_back(impl_->spare ? std::move(*impl_->spare) : impl_->build());
    impl_->spare.reset();
  }

  std::vector<cv::Mat> stacked;
  std::mutex stack_mutex;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::string failure;
  auto work = [&](cv::dnn::Net& net) {
    std::vector<cv::Mat> outs;
    for (int i = next++; i < n && !failed; i = next++) {
      try {
        cv::Mat item(static_cast<int>(item_shape.size()), item_shape.data(), CV_32F,
                     const_cast<float*>(source.ptr<float>()) + static_cast<std::size_t>(i) * item_values);
        net.setInput(item, input_name);
        net.forward(outs, wanted);
        std::unique_lock guard(stack_mutex);
        if (stacked.empty()) {
          // The first item answered fixes the stacked shapes.
          for (const auto& o : outs) {
            std::vector<int> shape = mat_shape(o);
            if (shape.empty() || shape[0] != 1) throw Error("Output does not keep the batch on its first axis");
            shape[0] = n;
            stacked.emplace_back(static_cast<int>(shape.size()), shape.data(), o.type());
          }
        }
        guard.unlock();
        for (std::size_t k = 0; k < outs.size() && k < stacked.size(); ++k) {
          const std::size_t bytes = outs[k].total() * outs[k].elemSize();
          if (bytes * static_cast<std::size_t>(n) != stacked[k].total() * stacked[k].elemSize()) {
            throw Error("Outputs of one batch differ in shape");
          }
          std::memcpy(stacked[k].data + static_cast<std::size_t>(i) * bytes, outs[k].data, bytes);
        }
      } catch (const std::exception& e) {
        std::lock_guard guard(stack_mutex);
        if (!failed.exchange(true)) failure = e.what();
      }
    }
  };
  // OpenCV's own pool is left as it is: changing its size re-creates it under
  // any other thread of the process that is inside a parallel loop. While the
  // workers run, OpenCV parallelises one worker's layer at a time.
  std::vector<std::thread> helpers;
  helpers.reserve(static_cast<std::size_t>(workers - 1));
  for (int w = 1; w < workers; ++w) {
    try {
      helpers.emplace_back(work, std::ref(pool[static_cast<std::size_t>(w)]));
    } catch (const std::system_error&) {
      break;  // fewer helpers; this thread takes what is left
    }
  }
  work(pool[0]);
  for (auto& t : helpers) t.join();
  if (failed) throw Error(std::string("ONNX inference failed: ") + failure);
  return stacked;
}

namespace {

// A byte item's fill as its floats, v / 255 in the input's planes.
InferenceSession::ItemFill floats_of(const InferenceSession::ByteItemFill& fill, const std::vector<int>& item_shape) {
  const std::size_t channels = static_cast<std::size_t>(item_shape[1]);
  const std::size_t pixels = static_cast<std::size_t>(item_shape[2]) * static_cast<std::size_t>(item_shape[3]);
  return [&fill, channels, pixels](int i, float* out) {
    thread_local std::vector<std::uint8_t> item;
    item.resize(channels * pixels);
    fill(i, item.data());
    for (std::size_t c = 0; c < channels; ++c) {
      float* plane = out + c * pixels;
      const std::uint8_t* from = item.data() + c;
      for (std::size_t p = 0; p < pixels; ++p) plane[p] = static_cast<float>(from[p * channels]) / 255.0f;
    }
  };
}

}  // namespace

std::vector<cv::Mat> InferenceSession::run_filled_byte_items(const std::string& input_name,
                                                             const std::vector<int>& item_shape,
                                                             const ByteItemFill& fill, int workers,
                                                             const ItemDone& done) {
  impl_->check_input_name(input_name);
  if (item_shape.size() != 4 || item_shape[0] < 1 || item_shape[1] < 1 || item_shape[2] < 1 || item_shape[3] < 1)
    throw Error("Byte items need a batch x channels x rows x columns shape: " + input_name);
  if (auto out = impl_->filled_on_executor(
          workers, [&](detail::Executor& e, const std::vector<std::string>& wanted, int threads) {
            return e.run_filled_bytes(item_shape, fill, wanted, threads, done ? &done : nullptr);
          }))
    return std::move(*out);
  // Networks that do not take bytes: their floats.
  return run_filled_items(input_name, item_shape, floats_of(fill, item_shape), workers, done);
}

void InferenceSession::run_filled_items_alone(const std::string& input_name, const std::vector<int>& item_shape,
                                              const ItemFill& fill, int workers, const ItemDone& done) {
  impl_->check_input_name(input_name);
  if (item_shape.empty() || item_shape[0] < 1) throw Error("Empty input tensor: " + input_name);
  const int n = item_shape[0];
  // Outputs of the whole batch (first axis n) reach done as the item's own
  // rows; an item's outputs alone (first axis 1) as they are.
  const ItemDone each = [&](int i, const std::vector<cv::Mat>& outputs) {
    std::vector<cv::Mat> item;
    item.reserve(outputs.size());
    for (const cv::Mat& m : outputs) {
      if (n == 1 || m.dims < 1 || m.size[0] != n) {
        item.push_back(m);
        continue;
      }
      std::vector<int> sizes(m.size.p, m.size.p + m.dims);
      sizes[0] = 1;
      item.emplace_back(m.dims, sizes.data(), m.type(), const_cast<uchar*>(m.ptr(i)), m.step.p);
    }
    done(i, item);
  };
  if (impl_->filled_on_executor(workers, [&](detail::Executor& e, const std::vector<std::string>& wanted, int threads) {
        return e.run_filled(item_shape, fill, wanted, threads, &each, /*alone=*/true);
      }))
    return;
  run_filled_items(input_name, item_shape, fill, workers, each);
}

std::vector<cv::Mat> InferenceSession::run_filled_items(const std::string& input_name,
                                                        const std::vector<int>& item_shape, const ItemFill& fill,
                                                        int workers, const ItemDone& done) {
  impl_->check_input_name(input_name);
  if (item_shape.empty() || item_shape[0] < 1) throw Error("Empty input tensor: " + input_name);
  if (auto out = impl_->filled_on_executor(
          workers, [&](detail::Executor& e, const std::vector<std::string>& wanted, int threads) {
            return e.run_filled(item_shape, fill, wanted, threads, done ? &done : nullptr);
          }))
    return std::move(*out);
  // Shapes the executor does not take: the batch goes to OpenCV below.
  cv::Mat batch(static_cast<int>(item_shape.size()), item_shape.data(), CV_32F);
  const std::size_t item = batch.total() / static_cast<std::size_t>(item_shape[0]);
  // Items fill their own slots, so side by side; the first error is the caller's.
  std::mutex failure_mutex;
  std::exception_ptr failure;
  cv::parallel_for_(cv::Range(0, item_shape[0]), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      try {
        fill(i, batch.ptr<float>() + static_cast<std::size_t>(i) * item);
      } catch (...) {
        std::lock_guard guard(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  });
  if (failure) std::rethrow_exception(failure);
  auto outputs = run_items_side_by_side(input_name, batch, workers);
  if (done) {
    cv::parallel_for_(cv::Range(0, item_shape[0]), [&](const cv::Range& r) {
      for (int i = r.start; i < r.end; ++i) {
        try {
          done(i, outputs);
        } catch (...) {
          std::lock_guard guard(failure_mutex);
          if (!failure) failure = std::current_exception();
        }
      }
    });
    if (failure) std::rethrow_exception(failure);
  }
  return outputs;
}

}  // namespace zorvela::onnx

namespace zorvela::onnx {

std::optional<std::pair<int, int>> InferenceSession::input_pool() const {
  if (!impl_->fast || impl_->info.inputs.size() != 1) return std::nullopt;
  return impl_->fast->input_pool();
}

std::optional<std::vector<cv::Mat>> InferenceSession::run_filled_byte_items_on_executor(
    const std::string& input_name, const std::vector<int>& item_shape, const ByteItemFill& fill, int workers,
    const ItemDone& done) {
  impl_->check_input_name(input_name);
  if (item_shape.size() != 4 || item_shape[0] < 1 || item_shape[1] < 1 || item_shape[2] < 1 || item_shape[3] < 1)
    throw Error("Byte items need a batch x channels x rows x columns shape: " + input_name);
  const ItemDone* when_done = done ? &done : nullptr;
  if (auto out = impl_->filled_on_executor(
          workers, [&](detail::Executor& e, const std::vector<std::string>& wanted, int threads) {
            return e.run_filled_bytes(item_shape, fill, wanted, threads, when_done);
          }))
    return out;
  // Networks that do not take bytes: their floats, still on the executor.
  const ItemFill as_floats = floats_of(fill, item_shape);
  return impl_->filled_on_executor(workers,
                                   [&](detail::Executor& e, const std::vector<std::string>& wanted, int threads) {
                                     return e.run_filled(item_shape, as_floats, wanted, threads, when_done);
                                   });
}

std::optional<int> InferenceSession::convolutional_grid() const {
  if (!impl_->fast || impl_->info.inputs.size() != 1) return std::nullopt;
  return impl_->fast->convolutional_grid();
}

std::optional<std::vector<cv::Mat>> InferenceSession::run_filled_pooled_items(const std::string& input_name,
                                                                              const std::vector<int>& item_shape,
                                                                              const ItemFill& fill, int workers,
                                                                              const ItemDone& done,
                                                                              std::vector<cv::Mat>* into) {
  impl_->check_input_name(input_name);
  if (item_shape.empty() || item_shape[0] < 1) throw Error("Empty input tensor: " + input_name);
  return impl_->filled_on_executor(
      workers, [&](detail::Executor& e, const std::vector<std::string>& wanted, int threads) {
        return e.run_filled_pooled(item_shape, fill, wanted, threads, done ? &done : nullptr, into);
      });
}

}  // namespace zorvela::onnx

namespace zorvela::onnx {

std::shared_ptr<const U8Stem> InferenceSession::first_layer() const {
  if (!impl_->fast || impl_->info.inputs.size() != 1) return nullptr;
  // Probed on an executor no run holds; each one's is the same layer.
  const Impl::Lease lease(*impl_, 0);
  return lease.executor().first_layer();
}

std::optional<std::vector<cv::Mat>> InferenceSession::run_filled_past_first_layer(const std::string& input_name,
                                                                                  const std::vector<int>& item_shape,
                                                                                  const ByteItemFill& fill, int workers,
                                                                                  const ItemDone& done) {
  impl_->check_input_name(input_name);
  if (item_shape.size() != 4 || item_shape[0] < 1 || item_shape[1] < 1 || item_shape[2] < 1 || item_shape[3] < 1)
    throw Error("Byte items need a batch x channels x rows x columns shape: " + input_name);
  return impl_->filled_on_executor(
      workers, [&](detail::Executor& e, const std::vector<std::string>& wanted, int threads) {
        return e.run_filled_past_first_layer(item_shape, fill, wanted, threads, done ? &done : nullptr);
      });
}

}  // namespace zorvela::onnx
