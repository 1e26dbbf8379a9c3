/*
 * Loads a Keras model archive and runs it on the CPU. Loading reads config.json and the weights,
 * turns the layer entries into Ops and links them as a list of nodes in which inputs come first. A
 * predict call checks the input shape, plans shapes and buffers when the shape is new, walks the
 * list in order and copies the output into a result that the model's next call overwrites. Ops
 * keep no run state, so twins share them while each has its own buffers. Convolution helper
 * threads and weights read ahead are shared by the whole process.
 */
#include "common/keras_model.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

#include <Eigen/Core>
#include <opencv2/core/utility.hpp>

#include "base/json.h"
#include "base/text.h"
#include "common/isolated_read.h"
#include "common/read_ahead.h"
#include "conv_kernel.h"
#include "keras_archive.h"
#include "keras_weights.h"

namespace zorvela::keras {

namespace {

using json::Value;
using Shape = std::vector<std::int64_t>;  // without the batch axis

// Signals a configuration that this reader doesn't accept. Weights that disagree with the
// configuration throw runtime_error instead, so the two can be told apart by type. Because of
// [[noreturn]], functions that end in this call need no return after it.
[[noreturn]] void bad_config(const std::string& message) { throw std::invalid_argument(message); }

// Writes a shape as Python prints a tuple: {224, 224, 3} gives (224, 224, 3), {10} gives (10,) and
// an empty shape gives ().
std::string shape_text(const Shape& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  if (shape.size() == 1) out += ",";
  return out + ")";
}

// The most values one layer's output may hold (a GiB of floats).
constexpr std::int64_t kMaxLayerValues = std::int64_t{1} << 28;

// An empty shape gives 1, so a value without axes counts as one element.
std::int64_t element_count(const Shape& shape) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

// ---------------------------------------------------------------- config access

const Value* find(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// One layer's settings with typed access. A missing key and an explicit null are treated alike:
// both give the fallback, or an error where there is none. A value of the wrong type is an error
// that names the layer and the key, not a silent fallback. config points into the parsed JSON
// tree, which has to outlive this object.
struct LayerConfig {
  std::string class_name;
  std::string name;
  const Value* config = nullptr;  // the layer's settings object

  const Value* get(const char* key) const { return find(*config, key); }
  bool has(const char* key) const {
    const Value* v = get(key);
    return v && !v->is_null();
  }
  std::string where() const { return class_name + " layer '" + name + "'"; }

  std::int64_t integer(const char* key, std::optional<std::int64_t> fallback = std::nullopt) const {
    const Value* v = get(key);
    if (!v || v->is_null()) {
      if (fallback) return *fallback;
      bad_config(where() + " has no '" + key + "'");
    }
    if (!v->is_number_integer()) bad_config(where() + ": '" + key + "' is not an integer");
    return v->get<std::int64_t>();
  }
  double real(const char* key, double fallback) const {
    const Value* v = get(key);
    if (!v || v->is_null()) return fallback;
    // is_number accepts integers as well, so a setting saved as 1 reads as 1.0.
    if (!v->is_number()) bad_config(where() + ": '" + key + "' is not a number");
    return v->get<double>();
  }
  bool flag(const char* key, bool fallback) const {
    const Value* v = get(key);
    if (!v || v->is_null()) return fallback;
    if (!v->is_boolean()) bad_config(where() + ": '" + key + "' is not a boolean");
    return v->get<bool>();
  }
  std::string text(const char* key, const std::string& fallback) const {
    const Value* v = get(key);
    if (!v || v->is_null()) return fallback;
    if (!v->is_string()) bad_config(where() + ": '" + key + "' is not text");
    return v->get<std::string>();
  }
  // An int or a list of n ints (kernel sizes, strides, ...).
  std::vector<std::int64_t> tuple(const char* key, std::size_t n, std::optional<std::int64_t> fallback) const {
    const Value* v = get(key);
    if (!v || v->is_null()) {
      if (fallback) return std::vector<std::int64_t>(n, *fallback);
      bad_config(where() + " has no '" + key + "'");
    }
    // One integer stands for all n axes: kernel_size 3 with n = 2 becomes {3, 3}, the same as the
    // list [3, 3].
    if (v->is_number_integer()) return std::vector<std::int64_t>(n, v->get<std::int64_t>());
    if (!v->is_array() || v->size() != n) bad_config(where() + ": '" + key + "' has the wrong form");
    std::vector<std::int64_t> out;
    for (const auto& item : *v) {
      if (!item.is_number_integer() || item.get<std::int64_t>() < 1) {
        bad_config(where() + ": '" + key + "' has the wrong form");
      }
      out.push_back(item.get<std::int64_t>());
    }
    return out;
  }
  // A missing data_format passes as channels_last. The image ops index their data as height,
  // width, channel, so data in another order would be misread.
  void require_channels_last() const {
    const std::string format = text("data_format", "channels_last");
    if (format != "channels_last") bad_config(where() + ": data_format '" + format + "' is not supported");
  }
};

// ---------------------------------------------------------------- activations

enum class Act {
  Linear,
  Relu,
  Relu6,
  Sigmoid,
  Tanh,
  Softmax,
  Elu,
  Selu,
  Softplus,
  Softsign,
  Swish,
  Gelu,
  HardSigmoid,
  LeakyRelu,
  Exponential
};

// Maps the activation setting to an Act. No setting or null means linear. A string is looked up as
// it stands; of an object only the "config" string counts. An object without one leaves the name
// empty, which is not in the table, so the error then prints the whole JSON value instead of a
// name.
Act parse_activation(const Value* v, const std::string& where) {
  if (!v || v->is_null()) return Act::Linear;
  std::string name;
  if (v->is_string()) {
    name = v->get<std::string>();
  } else if (v->is_object()) {
    // Serialised built-in function: {"class_name": "function", "config": "relu", ...}.
    const Value* config = find(*v, "config");
    if (config && config->is_string()) name = config->get<std::string>();
  }
  static const std::map<std::string, Act> known = {{"linear", Act::Linear},
                                                   {"relu", Act::Relu},
                                                   {"relu6", Act::Relu6},
                                                   {"sigmoid", Act::Sigmoid},
                                                   {"tanh", Act::Tanh},
                                                   {"softmax", Act::Softmax},
                                                   {"elu", Act::Elu},
                                                   {"selu", Act::Selu},
                                                   {"softplus", Act::Softplus},
                                                   {"softsign", Act::Softsign},
                                                   {"swish", Act::Swish},
                                                   {"silu", Act::Swish},
                                                   {"gelu", Act::Gelu},
                                                   {"hard_sigmoid", Act::HardSigmoid},
                                                   {"leaky_relu", Act::LeakyRelu},
                                                   {"exponential", Act::Exponential}};
  auto it = known.find(name);
  if (it == known.end()) bad_config(where + ": unknown activation " + (name.empty() ? v->dump() : "'" + name + "'"));
  return it->second;
}

void softmax_rows(float* data, std::int64_t rows, std::int64_t width) {
  for (std::int64_t r = 0; r < rows; ++r) {
    float* row = data + r * width;
    // Shifting by the row's maximum leaves the result unchanged but keeps exp in range: for (1000,
    // 1000) both terms become exp(0) = 1 and the result is 0.5 each, where exp(1000) would be
    // infinite in a float and give NaN. With finite input the largest term is 1, so the sum
    // divided by below is at least 1.
    const float top = *std::max_element(row, row + width);
    float sum = 0.0f;
    for (std::int64_t i = 0; i < width; ++i) sum += (row[i] = std::exp(row[i] - top));
    for (std::int64_t i = 0; i < width; ++i) row[i] /= sum;
  }
}

// Applies in place over count values whose last axis has `width` entries.
void apply_activation(Act act, float* data, std::int64_t count, std::int64_t width) {
  // The function's type is a template argument, so each case below gets its own loop and the
  // switch runs once per call, not once per value.
  auto each = [&](auto fn) {
    for (std::int64_t i = 0; i < count; ++i) data[i] = fn(data[i]);
  };
  switch (act) {
    case Act::Linear: return;
    case Act::Relu: return each([](float x) { return x > 0.0f ? x : 0.0f; });
    case Act::Relu6: return each([](float x) { return std::min(std::max(x, 0.0f), 6.0f); });
    case Act::Sigmoid: return each([](float x) { return 1.0f / (1.0f + std::exp(-x)); });
    case Act::Tanh: return each([](float x) { return std::tanh(x); });
    case Act::Softmax: return softmax_rows(data, count / width, width);
    case Act::Elu: return each([](float x) { return x > 0.0f ? x : std::expm1(x); });
    case Act::Selu:
      return each([](float x) {
        constexpr float alpha = 1.6732632423543772f, scale = 1.0507009873554805f;
        return scale * (x > 0.0f ? x : alpha * std::expm1(x));
      });
    // log(1 + exp(x)) rewritten so that the exponent is never positive. For x = 100 this gives
    // about 0 + 100, while exp(100) would overflow a float.
    case Act::Softplus: return each([](float x) { return std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0f); });
    case Act::Softsign: return each([](float x) { return x / (1.0f + std::fabs(x)); });
    case Act::Swish: return each([](float x) { return x / (1.0f + std::exp(-x)); });
    // The exact form with erf, not the tanh approximation; the factor inside is 1 / sqrt(2).
    case Act::Gelu: return each([](float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); });
    // A straight line from 0 at x = -3 through 0.5 at x = 0 to 1 at x = 3, and flat outside that
    // range.
    case Act::HardSigmoid: return each([](float x) { return std::min(std::max(x + 3.0f, 0.0f), 6.0f) / 6.0f; });
    // The slope of the named activation is fixed at 0.2. The LeakyReLU layer goes through
    // ReluLayer instead, where the slope defaults to 0.3.
    case Act::LeakyRelu: return each([](float x) { return x > 0.0f ? x : 0.2f * x; });
    case Act::Exponential: return each([](float x) { return std::exp(x); });
  }
}

// ---------------------------------------------------------------- weights file

// The file's identity and version, as a read ahead of it saw it.
struct FileStamp {
  // False when stat failed. Two unknown stamps compare equal, so known has to be tested beside the
  // equality, as weights_bytes does.
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::string& path) {
  struct stat st {};
  FileStamp s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.known = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  // Seconds and nanoseconds in one number, so two writes within one second can still be told apart
  // where the file system records the difference.
  s.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace

// One read ahead, held by its WeightsReadAhead, by the registry and by a load that is waiting for
// it. path, stamp and bytes are set before the entry is registered and don't change afterwards.
// The shared_future lets several loads take the same bytes.
struct WeightsReadAhead::Entry {
  std::string path;
  FileStamp stamp;
  std::shared_future<std::string> bytes;
};

namespace {

// Guards the list behind reads_ahead() and has to be held for each access to it. Both are
// function-local statics, so they are built on first use, whatever the order of static
// initialisation.
std::mutex& read_ahead_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::shared_ptr<WeightsReadAhead::Entry>>& reads_ahead() {
  static std::vector<std::shared_ptr<WeightsReadAhead::Entry>> entries;
  return entries;
}

// The reader program's answer for the archive: one read ahead of this very
// file if there is one, else a read now.
std::string weights_bytes(const std::string& archive_path) {
  std::shared_ptr<WeightsReadAhead::Entry> ahead;
  {
    // With several entries for one path the last wins, which is the one registered most recently.
    // Copying the shared_ptr keeps the entry alive after the lock is released, even if its owner
    // is destroyed meanwhile.
    std::lock_guard lock(read_ahead_mutex());
    for (const auto& e : reads_ahead())
      if (e->path == archive_path) ahead = e;
  }
  // get() waits for the read outside the lock, so other loads aren't held up. The stamp is taken
  // again now and has to equal the one from before the read; a file whose stamp has changed is
  // read afresh. A read ahead that failed rethrows its error here.
  if (ahead && ahead->stamp.known && stamp_of(archive_path) == ahead->stamp) return ahead->bytes.get();
  return isolated_read::run("keras-weights", archive_path);
}

// The decoded weights of one archive, as a map from dataset path to Tensor. The constructor reads
// and decodes everything; the lookups after that touch memory only.
class WeightsFile {
 public:
  // Read in the reader program: a damaged weights file may crash the HDF5
  // library, which must not take the caller with it.
  explicit WeightsFile(const std::string& archive_path) {
    try {
      datasets_ = detail::decode_weights(weights_bytes(archive_path));
    } catch (const isolated_read::ReaderError& e) {
      // Passes the message on as a plain runtime_error, so callers of load_model need not know the
      // reader's own error type.
      throw std::runtime_error(e.what());
    }
  }

  bool has_group(const std::string& path) const {
    const std::string prefix = path + "/";
    // The map is sorted, so the first key not below the prefix is the only one to look at: if it
    // doesn't start with the prefix, no key does. The slash at the end of the prefix keeps
    // "layers/conv2d" from matching "layers/conv2d_1/...".
    auto it = datasets_.lower_bound(prefix);
    return it != datasets_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
  }

  // The datasets "0", "1", ... of a vars group, in order.
  std::vector<Tensor> read_vars(const std::string& group_path) const {
    std::vector<Tensor> out;
    for (int i = 0;; ++i) {
      // Looked up by number instead of walking the map, where "10" sorts before "2". The first
      // missing number ends the list.
      auto it = datasets_.find(group_path + "/" + std::to_string(i));
      if (it == datasets_.end()) break;
      out.push_back(it->second);
    }
    return out;
  }

 private:
  std::map<std::string, Tensor> datasets_;
};

// Keras names a layer's weight group after its class in snake case, with a
// counter for repeats ("conv2d", "conv2d_1", ...).
std::string snake_case(const std::string& name) {
  static const std::regex first("(.)([A-Z][a-z]+)");
  static const std::regex second("([a-z])([A-Z])");
  // Two passes are needed because matches can't overlap. GlobalAveragePooling2D first becomes
  // Global_AveragePooling2D, as the "e" before "Pooling" is already used up; the second pass
  // splits there, which gives global_average_pooling2d. Conv2D has no split point in either pass
  // and becomes conv2d.
  std::string s = std::regex_replace(name, first, "$1_$2");
  return text::lower(std::regex_replace(s, second, "$1_$2"));
}

// ---------------------------------------------------------------- operations

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMatrixMap = Eigen::Map<const RowMatrix>;
using MatrixMap = Eigen::Map<RowMatrix>;

// One layer's computation. infer() checks the input shapes and gives the output shape; run()
// relies on that check, so infer() has to pass first for the same shapes, which Model::Impl::plan
// sees to. build_op sets the weights and run() may only read them, since several threads can be
// inside the same object at once. Both callers of run() in Model::Impl pass a batch of 1.
struct Op {
  virtual ~Op() = default;
  // Output shape (without batch) for the given input shapes; throws on a mismatch.
  virtual Shape infer(const std::vector<Shape>& in) const = 0;
  // True when the output is the input's data seen with another shape.
  virtual bool alias() const { return false; }
  // in holds one pointer per input, in the order of in_shapes. out has room for batch outputs of
  // the inferred shape and doesn't overlap an input, because each node that isn't an alias owns
  // its storage.
  virtual void run(const std::vector<const float*>& in, const std::vector<Shape>& in_shapes, float* out,
                   std::int64_t batch) = 0;
  std::string where;
};

Shape one_input(const std::vector<Shape>& in, const std::string& where) {
  if (in.size() != 1) bad_config(where + " takes one input");
  return in[0];
}

// Passes its input on. run() is empty because the model gives an alias node its input's data
// pointer and doesn't call run() on it. A type derived from this one may change the shape, but not
// the number or the order of the values.
struct Identity : Op {
  Shape infer(const std::vector<Shape>& in) const override { return one_input(in, where); }
  bool alias() const override { return true; }
  void run(const std::vector<const float*>&, const std::vector<Shape>&, float*, std::int64_t) override {}
};

// Data in height, width, channel order already lies in the flat order, so only the shape changes:
// (7, 7, 64) becomes (3136,).
struct Flatten : Identity {
  Shape infer(const std::vector<Shape>& in) const override { return {element_count(one_input(in, where))}; }
};

struct Reshape : Identity {
  // The wanted shape without the batch axis; -1 marks the one size that is worked out from the
  // input.
  Shape target;
  Shape infer(const std::vector<Shape>& in) const override {
    const std::int64_t total = element_count(one_input(in, where));
    Shape out = target;
    std::int64_t known = 1;
    int free_at = -1;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i] == -1) {
        if (free_at >= 0) bad_config(where + ": more than one free size");
        free_at = static_cast<int>(i);
      } else {
        known *= out[i];
      }
    }
    // With 48 values and a target of (4, -1), known is 4 and the free size becomes 12. If the
    // division leaves a remainder, the -1 stays, the product then differs from total and the check
    // below reports the mismatch.
    if (free_at >= 0 && known > 0 && total % known == 0) out[static_cast<std::size_t>(free_at)] = total / known;
    if (element_count(out) != total)
      bad_config(where + ": cannot reshape " + shape_text(in[0]) + " to " + shape_text(target));
    return out;
  }
};

struct Elementwise : Op {
  Act act = Act::Linear;
  Shape infer(const std::vector<Shape>& in) const override { return one_input(in, where); }
  void run(const std::vector<const float*>& in, const std::vector<Shape>& s, float* out, std::int64_t batch) override {
    const std::int64_t count = batch * element_count(s[0]);
    // Works on a copy, because the input belongs to the caller or to a node that may feed further
    // layers.
    std::copy(in[0], in[0] + count, out);
    apply_activation(act, out, count, s[0].empty() ? 1 : s[0].back());
  }
};

// Serves both ReLU and LeakyReLU. Values from the threshold up pass, capped at max_value; below it
// the output is slope * (x - threshold). With slope 0.3 and threshold 0, -2 gives -0.6; with
// max_value 6, 8 gives 6.
struct ReluLayer : Op {
  double max_value = std::numeric_limits<double>::infinity(), slope = 0.0, threshold = 0.0;
  Shape infer(const std::vector<Shape>& in) const override { return one_input(in, where); }
  void run(const std::vector<const float*>& in, const std::vector<Shape>& s, float* out, std::int64_t batch) override {
    const std::int64_t count = batch * element_count(s[0]);
    const float m = static_cast<float>(max_value), a = static_cast<float>(slope), t = static_cast<float>(threshold);
    for (std::int64_t i = 0; i < count; ++i) {
      const float x = in[0][i];
      out[i] = x >= t ? std::min(x, m) : a * (x - t);
    }
  }
};

// x * scale + offset, with scalars or one value per entry of the last axis.
struct Affine : Op {
  std::vector<float> scale, shift;
  Shape infer(const std::vector<Shape>& in) const override {
    Shape s = one_input(in, where);
    const std::int64_t last = s.empty() ? 1 : s.back();
    for (const auto* v : {&scale, &shift}) {
      // One value serves all channels; otherwise there has to be one per entry of the last axis.
      // run() indexes by channel and relies on this.
      if (v->size() != 1 && static_cast<std::int64_t>(v->size()) != last) {
        bad_config(where + ": " + std::to_string(v->size()) + " values for " + std::to_string(last) + " channels");
      }
    }
    return s;
  }
  void run(const std::vector<const float*>& in, const std::vector<Shape>& s, float* out, std::int64_t batch) override {
    const std::int64_t width = s[0].empty() ? 1 : s[0].back();
    const std::int64_t rows = batch * element_count(s[0]) / width;
    // Scale and shift can each be single or per channel, as in a Rescaling with one scale and
    // three offsets. The loop below then keeps using element 0 of the single one.
    const bool per_scale = scale.size() > 1, per_shift = shift.size() > 1;
    if (!per_scale && !per_shift) {
      // One pass over all values: the same product and sum for each.
      const float a = scale[0], b = shift[0];
      const float* x = in[0];
      for (std::int64_t i = 0, n = rows * width; i < n; ++i) out[i] = x[i] * a + b;
      return;
    }
    for (std::int64_t r = 0; r < rows; ++r) {
      const float* x = in[0] + r * width;
      float* y = out + r * width;
      for (std::int64_t c = 0; c < width; ++c) {
        y[c] = x[c] * scale[per_scale ? c : 0] + shift[per_shift ? c : 0];
      }
    }
  }
};

struct Dense : Op {
  std::int64_t units = 0, in_features = 0;
  std::vector<float> kernel, bias;
  Act act = Act::Linear;
  Shape infer(const std::vector<Shape>& in) const override {
    Shape s = one_input(in, where);
    if (s.empty() || s.back() != in_features) {
      bad_config(where + ": input " + shape_text(s) + " does not fit a kernel of " + std::to_string(in_features) +
                 " inputs");
    }
    s.back() = units;
    return s;
  }
  void run(const std::vector<const float*>& in, const std::vector<Shape>& s, float* out, std::int64_t batch) override {
    // Each vector along the last axis is one matrix row, so inputs with more axes work too: one
    // input of (10, 8) with 4 units gives 10 rows of 8 times an 8 x 4 kernel, and an output of
    // (10, 4).
    const std::int64_t rows = batch * element_count(s[0]) / in_features;
    ConstMatrixMap x(in[0], rows, in_features);
    ConstMatrixMap w(kernel.data(), in_features, units);
    MatrixMap y(out, rows, units);
    // noalias() writes the product straight into out without a temporary, which is correct only
    // while out overlaps neither the input nor the kernel.
    y.noalias() = x * w;
    if (!bias.empty()) y.rowwise() += Eigen::Map<const Eigen::RowVectorXf>(bias.data(), units);
    apply_activation(act, out, rows * units, units);
  }
};

// "same" padding as Keras computes it: the odd pixel goes to the bottom/right.
void padding_for(std::int64_t in, std::int64_t k, std::int64_t stride, std::int64_t dilation, bool same,
                 std::int64_t& out, std::int64_t& before) {
  // The reach of the dilated kernel: 3 taps at dilation 2 cover 5 pixels.
  const std::int64_t span = (k - 1) * dilation + 1;
  if (same) {
    // Rounded up, so 224 pixels at stride 2 give 112. With k = 3 the windows then need 111 * 2 + 3
    // = 225 pixels, so total is 1 and before is 0: the one padded pixel lies after the data. The
    // maximum with 0 is for strides longer than the kernel, where the windows can end before the
    // input does.
    out = (in + stride - 1) / stride;
    const std::int64_t total = std::max<std::int64_t>((out - 1) * stride + span - in, 0);
    before = total / 2;
  } else {
    // Counts whole windows only: 7 pixels with a span of 3 and stride 2 give 3. An input shorter
    // than the span gives 0, which the infer() methods that call this turn into an error.
    out = in >= span ? (in - span) / stride + 1 : 0;
    before = 0;
  }
}

// How many threads a convolution started from this thread may use, set through ImageThreads. Being
// thread local, it starts at 1 on other threads, so worker threads that run images side by side
// don't split their convolutions as well unless it is set there.
thread_local int t_image_threads = 1;

// Threads that take a convolution's row bands beside its caller's; one
// caller at a time, kept for the process like the other helpers.
struct BandHelpers {
  // Held for the whole of a banded convolution, and guards jobs. run_in_bands only tries it and
  // doesn't wait: a second convolution at the same time runs on its caller's thread alone.
  std::mutex in_use;
  std::vector<std::unique_ptr<video::SideJob>> jobs;
};
BandHelpers& band_helpers() {
  static auto* helpers = new BandHelpers();  // never ended
  return *helpers;
}

// Convolutions below this many multiply-adds run on one thread: a band's
// hand-over would cost more than it saves.
constexpr std::int64_t kBandedConvolutionWork = 1 << 20;

// out's rows in bands over the caller's thread and the band helpers; false
// when they are not to be had (the caller then runs every row itself).
// Bands go to whoever is free next, and the caller waits for the bands, not
// for the helpers: one the scheduler wakes late finds them done and leaves,
// and skips the layers that come while it is still at that.
bool run_in_bands(std::int64_t rows, std::int64_t work, const std::function<void(std::int64_t, std::int64_t)>& band) {
  // Keeps at least two rows per band: 5 rows with 4 threads allowed give 2 bands, rows 0 to 1 and
  // rows 2 to 4.
  const int threads = static_cast<int>(std::min<std::int64_t>(t_image_threads, rows / 2));
  if (threads < 2 || work < kBandedConvolutionWork) return false;
  BandHelpers& helpers = band_helpers();
  std::unique_lock lock(helpers.in_use, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // The list only grows, up to the largest number of helpers a call has needed so far. The caller
  // is one of the threads, hence one helper fewer.
  while (static_cast<int>(helpers.jobs.size()) < threads - 1)
    helpers.jobs.push_back(std::make_unique<video::SideJob>());
  // Shared with helpers that may come after the call: they touch the band
  // (the caller's) only while a band is left, and the caller waits for all.
  struct Bands {
    // Index of the next band to hand out. fetch_add gives each index to exactly one thread; a
    // value of count or above means that nothing is left.
    std::atomic<int> next{0};
    int count = 0, done = 0;
    const std::function<void(std::int64_t, std::int64_t)>* band = nullptr;
    std::int64_t rows = 0;
    std::mutex mutex;
    std::condition_variable finished;
    // The first error that a band threw, guarded by mutex as done is; later ones are dropped.
    std::exception_ptr failure;
  };
  const auto bands = std::make_shared<Bands>();
  bands->count = threads;
  bands->band = &band;
  bands->rows = rows;
  const auto take = [](Bands& b) {
    // The split has no gaps or overlaps: band k ends where band k + 1 starts, and the last one
    // ends at rows. With 10 rows and 3 bands the borders are 0, 3, 6 and 10.
    for (int k = b.next.fetch_add(1); k < b.count; k = b.next.fetch_add(1)) {
      std::exception_ptr failure;
      try {
        (*b.band)(b.rows * k / b.count, b.rows * (k + 1) / b.count);
      } catch (...) {
        failure = std::current_exception();
      }
      // A band that failed counts as done as well; otherwise the caller would wait forever for the
      // count to fill up.
      std::lock_guard band_lock(b.mutex);
      if (failure && !b.failure) b.failure = failure;
      if (++b.done == b.count) b.finished.notify_all();
    }
  };
  // bands and take are captured by value, since a helper may get to them after this call has
  // returned. Progress doesn't depend on a helper starting: the caller's own take() below goes on
  // until no band is left.
  for (int k = 1; k < threads; ++k)
    helpers.jobs[static_cast<std::size_t>(k - 1)]->try_start([bands, take] { take(*bands); });
  take(*bands);
  std::unique_lock wait_lock(bands->mutex);
  // All bands are handed out by now, but helpers may still be working on theirs. Returning earlier
  // would destroy the band function and what it captures while they use it.
  bands->finished.wait(wait_lock, [&] { return bands->done == bands->count; });
  // Thrown only after all bands have ended, so no helper is still writing to the output while the
  // exception unwinds the caller.
  if (bands->failure) std::rethrow_exception(bands->failure);
  return true;
}

// Convolution over height, width, channel images. infer() and geometry() both take their sizes
// from padding_for, so the buffer planned from the one fits the rows written by the other.
struct Conv2D : Op {
  std::int64_t kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1, cin = 0, cout = 0;
  bool same = false;
  std::vector<float> kernel, bias;  // HWIO, flattened: (kh*kw*cin) x cout
  Act act = Act::Linear;

  Shape infer(const std::vector<Shape>& in) const override {
    const Shape s = one_input(in, where);
    if (s.size() != 3 || s[2] != cin) {
      bad_config(where + ": input " + shape_text(s) + " does not fit a kernel of " + std::to_string(cin) + " channels");
    }
    std::int64_t oh, ow, ph, pw;
    padding_for(s[0], kh, sh, dh, same, oh, ph);
    padding_for(s[1], kw, sw, dw, same, ow, pw);
    if (oh <= 0 || ow <= 0) bad_config(where + ": input " + shape_text(s) + " is smaller than the kernel");
    return {oh, ow, cout};
  }

  // Built anew for each run instead of being kept, because twins share the op and may run it on
  // different input sizes at the same time.
  ConvGeometry geometry(const Shape& s) const {
    ConvGeometry g;
    g.h = s[0], g.w = s[1], g.cin = cin;
    g.kh = kh, g.kw = kw, g.sh = sh, g.sw = sw, g.dh = dh, g.dw = dw, g.cout = cout;
    padding_for(g.h, kh, sh, dh, same, g.oh, g.ph);
    padding_for(g.w, kw, sw, dw, same, g.ow, g.pw);
    return g;
  }

  void run(const std::vector<const float*>& in, const std::vector<Shape>& s, float* out, std::int64_t batch) override {
    const ConvGeometry g = geometry(s[0]);
    const bool direct = conv2d_direct_fits(g);
    // The number of values in one output row, so r0 * pixel is where row r0 starts in out.
    const std::int64_t pixel = g.ow * cout;
    // The work estimate is output values times multiply-adds per value. A 56 x 56 x 64 output from
    // a 3 x 3 x 64 kernel comes to about 115 million and may be split; 8 x 8 x 16 from 3 x 3 x 16
    // is 147456 and stays on one thread. Each band activates its own rows, which also suits
    // softmax, as that works within one pixel's channels. A false result means that no band has
    // run, so the loop below starts from nothing.
    if (direct && batch == 1 && run_in_bands(g.oh, g.oh * pixel * kh * kw * cin, [&](std::int64_t r0, std::int64_t r1) {
          conv2d_direct_rows(g, in[0], kernel.data(), bias, out, r0, r1);
          apply_activation(act, out + r0 * pixel, (r1 - r0) * pixel, cout);
        }))
      return;
    for (std::int64_t n = 0; n < batch; ++n) {
      const float* image = in[0] + n * g.h * g.w * cin;
      float* y = out + n * g.oh * g.ow * cout;
      if (direct) {
        conv2d_direct(g, image, kernel.data(), bias, y);
      } else {
        conv2d_reference(g, image, kernel.data(), bias, y);
      }
    }
    apply_activation(act, out, batch * g.oh * g.ow * cout, cout);
  }
};

struct DepthwiseConv2D : Op {
  std::int64_t kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1, channels = 0, multiplier = 1;
  bool same = false;
  std::vector<float> kernel, bias;  // (kh, kw, channels, multiplier)
  Act act = Act::Linear;
  Shape infer(const std::vector<Shape>& in) const override {
    const Shape s = one_input(in, where);
    if (s.size() != 3 || s[2] != channels) bad_config(where + ": input " + shape_text(s) + " does not fit the kernel");
    std::int64_t oh, ow, ph, pw;
    padding_for(s[0], kh, sh, dh, same, oh, ph);
    padding_for(s[1], kw, sw, dw, same, ow, pw);
    if (oh <= 0 || ow <= 0) bad_config(where + ": input " + shape_text(s) + " is smaller than the kernel");
    return {oh, ow, channels * multiplier};
  }
  void run(const std::vector<const float*>& in, const std::vector<Shape>& s, float* out, std::int64_t batch) override {
    const std::int64_t h = s[0][0], w = s[0][1], co = channels * multiplier;
    std::int64_t oh, ow, ph, pw;
    padding_for(h, kh, sh, dh, same, oh, ph);
    padding_for(w, kw, sw, dw, same, ow, pw);
    for (std::int64_t n = 0; n < batch; ++n) {
      const float* image = in[0] + n * h * w * channels;
      float* dst = out + n * oh * ow * co;
      for (std::int64_t oy = 0; oy < oh; ++oy) {
        for (std::int64_t ox = 0; ox < ow; ++ox, dst += co) {
          // Starts from the bias and adds the kernel's contributions to it, so no separate pass
          // for the bias is needed.
          for (std::int64_t o = 0; o < co; ++o) dst[o] = bias.empty() ? 0.0f : bias[static_cast<std::size_t>(o)];
          for (std::int64_t ky = 0; ky < kh; ++ky) {
            const std::int64_t y = oy * sh - ph + ky * dh;
            // Kernel positions outside the image are skipped, which has the same effect as padding
            // with zeros.
            if (y < 0 || y >= h) continue;
            for (std::int64_t kx = 0; kx < kw; ++kx) {
              const std::int64_t x = ox * sw - pw + kx * dw;
              if (x < 0 || x >= w) continue;
              const float* src = image + (y * w + x) * channels;
              const float* k = kernel.data() + (ky * kw + kx) * co;
              // Output channels are grouped by input channel: with 3 channels and a multiplier of
              // 2, o = 5 reads input channel 2 and the last of the six kernel values at this
              // position.
              for (std::int64_t o = 0; o < co; ++o) dst[o] += src[o / multiplier] * k[o];
            }
          }
        }
      }
    }
    apply_activation(act, out, batch * oh * ow * co, co);
  }
};

struct Pool2D : Op {
  std::int64_t ph_ = 2, pw_ = 2, sh = 2, sw = 2;
  bool same = false, average = false;
  Shape infer(const std::vector<Shape>& in) const override {
    const Shape s = one_input(in, where);
    if (s.size() != 3) bad_config(where + ": input " + shape_text(s) + " is not an image");
    std::int64_t oh, ow, a, b;
    padding_for(s[0], ph_, sh, 1, same, oh, a);
    padding_for(s[1], pw_, sw, 1, same, ow, b);
    if (oh <= 0 || ow <= 0) bad_config(where + ": input " + shape_text(s) + " is smaller than the pool");
    return {oh, ow, s[2]};
  }
  void run(const std::vector<const float*>& in, const std::vector<Shape>& s, float* out, std::int64_t batch) override {
    const std::int64_t h = s[0][0], w = s[0][1], c = s[0][2];
    std::int64_t oh, ow, top, left;
    padding_for(h, ph_, sh, 1, same, oh, top);
    padding_for(w, pw_, sw, 1, same, ow, left);
    for (std::int64_t n = 0; n < batch; ++n) {
      const float* image = in[0] + n * h * w * c;
      float* dst = out + n * oh * ow * c;
      for (std::int64_t oy = 0; oy < oh; ++oy) {
        // The window is clipped to the image. With 3 rows, a pool of 2 and stride 2 under "same"
        // padding, the second window would cover rows 2 and 3 and is cut to row 2.
        const std::int64_t y0 = std::max<std::int64_t>(oy * sh - top, 0), y1 = std::min(oy * sh - top + ph_, h);
        for (std::int64_t ox = 0; ox < ow; ++ox, dst += c) {
          const std::int64_t x0 = std::max<std::int64_t>(ox * sw - left, 0), x1 = std::min(ox * sw - left + pw_, w);
          // Padding never counts: the maximum and the mean are over real pixels only.
          std::fill(dst, dst + c, average ? 0.0f : -std::numeric_limits<float>::infinity());
          for (std::int64_t y = y0; y < y1; ++y) {
            for (std::int64_t x = x0; x < x1; ++x) {
              const float* src = image + (y * w + x) * c;
              if (average) {
                for (std::int64_t k = 0; k < c; ++k) dst[k] += src[k];
              } else {
                for (std::int64_t k = 0; k < c; ++k) dst[k] = std::max(dst[k], src[k]);
              }
            }
          }
          if (average) {
            // A window cut at the border is divided by what it covers: a 2 x 2 pool over a single
            // remaining column divides by 2, not by 4.
            const float count = static_cast<float>((y1 - y0) * (x1 - x0));
            for (std::int64_t k = 0; k < c; ++k) dst[k] /= count;
          }
        }
      }
    }
  }
};

struct GlobalPool2D : Op {
  bool average = true, keepdims = false;
  Shape infer(const std::vector<Shape>& in) const override {
    const Shape s = one_input(in, where);
    if (s.size() != 3) bad_config(where + ": input " + shape_text(s) + " is not an image");
    return keepdims ? Shape{1, 1, s[2]} : Shape{s[2]};
  }
  void run(const std::vector<const float*>& in, const std::vector<Shape>& s, float* out, std::int64_t batch) override {
    const std::int64_t pixels = s[0][0] * s[0][1], c = s[0][2];
    for (std::int64_t n = 0; n < batch; ++n) {
      // Views one image as a matrix with a row per pixel and a column per channel, so the
      // column-wise mean or maximum gives one value per channel. keepdims affects only the shape
      // that infer() reports; the values and their order stay the same.
      ConstMatrixMap x(in[0] + n * pixels * c, pixels, c);
      Eigen::Map<Eigen::RowVectorXf> y(out + n * c, c);
      if (average) {
        y = x.colwise().mean();
      } else {
        y = x.colwise().maxCoeff();
      }
    }
  }
};

struct ZeroPadding2D : Op {
  std::int64_t top = 1, bottom = 1, left = 1, right = 1;
  Shape infer(const std::vector<Shape>& in) const override {
    const Shape s = one_input(in, where);
    if (s.size() != 3) bad_config(where + ": input " + shape_text(s) + " is not an image");
    return {s[0] + top + bottom, s[1] + left + right, s[2]};
  }
  void run(const std::vector<const float*>& in, const std::vector<Shape>& s, float* out, std::int64_t batch) override {
    const std::int64_t h = s[0][0], w = s[0][1], c = s[0][2], oh = h + top + bottom, ow = w + left + right;
    // Zeroes the whole output first, because the loop below writes only where the image goes and
    // the buffer still holds the values of the previous run.
    std::fill(out, out + batch * oh * ow * c, 0.0f);
    for (std::int64_t n = 0; n < batch; ++n) {
      for (std::int64_t y = 0; y < h; ++y) {
        const float* src = in[0] + ((n * h + y) * w) * c;
        // The target is the start of row y inside the padded image. For a 2 x 3 x 1 image with 1
        // pixel of padding on each side, oh is 4 and ow is 5, and row 0 lands at (0 + 0 + 1) * 5 +
        // 1 = 6.
        std::copy(src, src + w * c, out + ((n * oh + y + top) * ow + left) * c);
      }
    }
  }
};

struct Add : Op {
  Shape infer(const std::vector<Shape>& in) const override {
    if (in.size() < 2) bad_config(where + " takes two or more inputs");
    for (const auto& s : in) {
      if (s != in[0]) bad_config(where + ": inputs " + shape_text(in[0]) + " and " + shape_text(s) + " differ");
    }
    return in[0];
  }
  void run(const std::vector<const float*>& in, const std::vector<Shape>& s, float* out, std::int64_t batch) override {
    const std::int64_t count = batch * element_count(s[0]);
    // The first input seeds the output and the others are added to it. One node may stand twice
    // among the inputs: Add of x and x gives 2x.
    std::copy(in[0], in[0] + count, out);
    for (std::size_t k = 1; k < in.size(); ++k) {
      for (std::int64_t i = 0; i < count; ++i) out[i] += in[k][i];
    }
  }
};

struct Concatenate : Op {
  Shape infer(const std::vector<Shape>& in) const override {
    if (in.size() < 2) bad_config(where + " takes two or more inputs");
    Shape out = in[0];
    if (out.empty()) bad_config(where + ": scalar inputs");
    out.back() = 0;
    for (const auto& s : in) {
      // The number of axes is compared first, so end() - 1 and the walk along in[0] stay in range.
      // All axes but the last have to agree: (2, 2, 3) and (2, 2, 5) give (2, 2, 8).
      if (s.size() != in[0].size() || !std::equal(s.begin(), s.end() - 1, in[0].begin())) {
        bad_config(where + ": inputs " + shape_text(in[0]) + " and " + shape_text(s) + " do not fit");
      }
      out.back() += s.back();
    }
    return out;
  }
  void run(const std::vector<const float*>& in, const std::vector<Shape>& s, float* out, std::int64_t batch) override {
    // The row count taken from the first input holds for all, since they differ in the last axis
    // only. Each output row is the inputs' rows laid end to end; std::copy returns where the next
    // piece begins, so out moves through the whole result.
    const std::int64_t rows = batch * element_count(s[0]) / s[0].back();
    for (std::int64_t r = 0; r < rows; ++r) {
      for (std::size_t k = 0; k < in.size(); ++k) {
        const std::int64_t width = s[k].back();
        out = std::copy(in[k] + r * width, in[k] + (r + 1) * width, out);
      }
    }
  }
};

// ---------------------------------------------------------------- building

Tensor take_var(std::vector<Tensor>& vars, std::size_t index, const Shape& expected, const std::string& where) {
  // The exact shape is required, not just the number of values: a (3, 3, 8, 16) kernel is not
  // taken for a (3, 3, 16, 8) one.
  if (index >= vars.size() || vars[index].shape != expected) {
    throw std::runtime_error("weights of " + where + " do not match its configuration (expected " +
                             shape_text(expected) +
                             (index < vars.size() ? ", found " + shape_text(vars[index].shape) : "") + ")");
  }
  // Moves the tensor out, so each index can be taken only once, while vars keeps its length. Sizes
  // that are still needed have to be read from vars before this call.
  return std::move(vars[index]);
}

// Has to run before vars is indexed or its last element is read, so that a missing variable ends
// in this error and not in an access out of range.
void expect_var_count(const std::vector<Tensor>& vars, std::size_t count, const std::string& where) {
  if (vars.size() != count) {
    throw std::runtime_error("weights of " + where + " do not match its configuration (" + std::to_string(vars.size()) +
                             " variables, expected " + std::to_string(count) + ")");
  }
}

// Gives the two forms that Affine takes, one value or a list. A missing key or null gives the
// fallback as a single value. An empty list is refused, so the result has at least one element and
// Affine::run can read element 0.
std::vector<float> scalar_or_list(const LayerConfig& layer, const char* key, double fallback) {
  const Value* v = layer.get(key);
  if (!v || v->is_null()) return {static_cast<float>(fallback)};
  if (v->is_number()) return {v->get<float>()};
  if (v->is_array() && !v->empty()) {
    std::vector<float> out;
    for (const auto& item : *v) {
      if (!item.is_number()) bad_config(layer.where() + ": '" + key + "' has the wrong form");
      out.push_back(item.get<float>());
    }
    return out;
  }
  bad_config(layer.where() + ": '" + key + "' has the wrong form");
}

bool same_padding(const LayerConfig& layer) {
  const std::string padding = layer.text("padding", "valid");
  if (padding != "same" && padding != "valid")
    bad_config(layer.where() + ": padding '" + padding + "' is not supported");
  return padding == "same";
}

// Turns one layer's settings and weights into an Op. vars comes by value because branches move
// tensors out of it. The branches for layers with weights compare the number and the shapes of the
// variables with the settings, as the run() methods index the kernels without further checks. A
// class that is not listed is refused.
std::unique_ptr<Op> build_op(const LayerConfig& layer, std::vector<Tensor> vars) {
  const std::string& cls = layer.class_name;
  const std::string where = layer.where();
  std::unique_ptr<Op> op;
  if (cls == "Dropout" || cls == "SpatialDropout1D" || cls == "SpatialDropout2D" || cls == "GaussianNoise" ||
      cls == "GaussianDropout" || cls == "AlphaDropout" || cls == "ActivityRegularization") {
    op = std::make_unique<Identity>();  // inference mode
  } else if (cls == "Flatten") {
    layer.require_channels_last();
    op = std::make_unique<Flatten>();
  } else if (cls == "Reshape") {
    auto r = std::make_unique<Reshape>();
    const Value* target = layer.get("target_shape");
    if (!target || !target->is_array()) bad_config(where + " has no 'target_shape'");
    for (const auto& d : *target) {
      if (!d.is_number_integer() && !d.is_null()) bad_config(where + ": 'target_shape' has the wrong form");
      // A null size means the same as -1: it is worked out from the input.
      r->target.push_back(d.is_null() ? -1 : d.get<std::int64_t>());
    }
    op = std::move(r);
  } else if (cls == "Activation") {
    auto a = std::make_unique<Elementwise>();
    a->act = parse_activation(layer.get("activation"), where);
    op = std::move(a);
  } else if (cls == "Softmax") {
    if (layer.integer("axis", -1) != -1) bad_config(where + ": only the last axis is supported");
    auto a = std::make_unique<Elementwise>();
    a->act = Act::Softmax;
    op = std::move(a);
  } else if (cls == "ReLU" || cls == "LeakyReLU") {
    auto r = std::make_unique<ReluLayer>();
    if (cls == "ReLU") {
      // A null max_value means no cap, which the infinite default gives, since min(x, infinity) is
      // x.
      r->max_value = layer.real("max_value", std::numeric_limits<double>::infinity());
      r->slope = layer.real("negative_slope", 0.0);
      r->threshold = layer.real("threshold", 0.0);
    } else {
      // The slope can be stored as negative_slope or as alpha. negative_slope wins if it is set,
      // and 0.3 applies when neither is.
      r->slope = layer.has("negative_slope") ? layer.real("negative_slope", 0.3) : layer.real("alpha", 0.3);
    }
    op = std::move(r);
  } else if (cls == "Rescaling") {
    auto a = std::make_unique<Affine>();
    a->scale = scalar_or_list(layer, "scale", 1.0);
    a->shift = scalar_or_list(layer, "offset", 0.0);
    op = std::move(a);
  } else if (cls == "BatchNormalization") {
    // The axis may be stored as a number or as a list of one number, so [3] reads as 3.
    const std::int64_t axis = layer.get("axis") && layer.get("axis")->is_array() && layer.get("axis")->size() == 1
                                  ? (*layer.get("axis"))[0].get<std::int64_t>()
                                  : layer.integer("axis", -1);
    if (axis != -1 && axis != 3 && axis != 1) bad_config(where + ": only the channel axis is supported");
    const bool scale = layer.flag("scale", true), center = layer.flag("center", true);
    const double epsilon = layer.real("epsilon", 1e-3);
    // Mean and variance have to be there in each case; gamma and beta are counted only when scale
    // and center are on.
    const std::size_t count = 2 + (scale ? 1 : 0) + (center ? 1 : 0);
    expect_var_count(vars, count, where);
    // The last variable is the variance, whether or not gamma and beta exist. The shape is copied,
    // not referenced, because take_var moves the tensors out of vars below.
    const Shape channels = vars.back().shape;
    if (channels.size() != 1) throw std::runtime_error("weights of " + where + " do not match its configuration");
    std::size_t i = 0;
    // A gamma of 1 and a beta of 0 have no effect, so they stand in when the layer has none. The
    // stored order is gamma, beta, mean, variance, and i moves on only past those that are there.
    std::vector<float> gamma(static_cast<std::size_t>(channels[0]), 1.0f), beta(gamma.size(), 0.0f);
    if (scale) gamma = take_var(vars, i++, channels, where).data;
    if (center) beta = take_var(vars, i++, channels, where).data;
    const std::vector<float> mean = take_var(vars, i++, channels, where).data;
    const std::vector<float> variance = take_var(vars, i++, channels, where).data;
    auto a = std::make_unique<Affine>();
    a->scale.resize(gamma.size());
    a->shift.resize(gamma.size());
    for (std::size_t c = 0; c < gamma.size(); ++c) {
      // At inference the layer computes gamma * (x - mean) / sqrt(variance + epsilon) + beta,
      // which is folded here into x * scale + shift. With gamma 2, beta 1, mean 3 and variance +
      // epsilon = 4, inv is 0.5, scale is 1 and shift is 1 - 3 = -2, so x = 5 gives 3.
      const float inv = static_cast<float>(1.0 / std::sqrt(static_cast<double>(variance[c]) + epsilon));
      a->scale[c] = gamma[c] * inv;
      a->shift[c] = beta[c] - mean[c] * gamma[c] * inv;
    }
    op = std::move(a);
  } else if (cls == "Dense") {
    auto d = std::make_unique<Dense>();
    d->units = layer.integer("units");
    d->act = parse_activation(layer.get("activation"), where);
    const bool use_bias = layer.flag("use_bias", true);
    expect_var_count(vars, use_bias ? 2 : 1, where);
    if (vars[0].shape.size() != 2) throw std::runtime_error("weights of " + where + " do not match its configuration");
    // The input width comes from the kernel, as it isn't among the settings read here. Whether the
    // layer before delivers that width is checked later, in Dense::infer.
    d->in_features = vars[0].shape[0];
    d->kernel = take_var(vars, 0, {d->in_features, d->units}, where).data;
    if (use_bias) d->bias = take_var(vars, 1, {d->units}, where).data;
    op = std::move(d);
  } else if (cls == "Conv2D") {
    layer.require_channels_last();
    if (layer.integer("groups", 1) != 1) bad_config(where + ": grouped convolution is not supported");
    auto c = std::make_unique<Conv2D>();
    const auto k = layer.tuple("kernel_size", 2, std::nullopt);
    const auto s = layer.tuple("strides", 2, 1);
    const auto d = layer.tuple("dilation_rate", 2, 1);
    c->kh = k[0], c->kw = k[1], c->sh = s[0], c->sw = s[1], c->dh = d[0], c->dw = d[1];
    c->cout = layer.integer("filters");
    c->same = same_padding(layer);
    c->act = parse_activation(layer.get("activation"), where);
    const bool use_bias = layer.flag("use_bias", true);
    expect_var_count(vars, use_bias ? 2 : 1, where);
    if (vars[0].shape.size() != 4) throw std::runtime_error("weights of " + where + " do not match its configuration");
    // The input channels come from the third axis of the kernel, and Conv2D::infer compares them
    // with the actual input. The other three kernel sizes have to match the settings.
    c->cin = vars[0].shape[2];
    c->kernel = take_var(vars, 0, {c->kh, c->kw, c->cin, c->cout}, where).data;
    if (use_bias) c->bias = take_var(vars, 1, {c->cout}, where).data;
    op = std::move(c);
  } else if (cls == "DepthwiseConv2D") {
    layer.require_channels_last();
    auto c = std::make_unique<DepthwiseConv2D>();
    const auto k = layer.tuple("kernel_size", 2, std::nullopt);
    const auto s = layer.tuple("strides", 2, 1);
    const auto d = layer.tuple("dilation_rate", 2, 1);
    c->kh = k[0], c->kw = k[1], c->sh = s[0], c->sw = s[1], c->dh = d[0], c->dw = d[1];
    c->multiplier = layer.integer("depth_multiplier", 1);
    c->same = same_padding(layer);
    c->act = parse_activation(layer.get("activation"), where);
    const bool use_bias = layer.flag("use_bias", true);
    expect_var_count(vars, use_bias ? 2 : 1, where);
    if (vars[0].shape.size() != 4) throw std::runtime_error("weights of " + where + " do not match its configuration");
    // The kernel's third axis is the input channel count. Each of these channels yields multiplier
    // outputs, so the bias has channels * multiplier values.
    c->channels = vars[0].shape[2];
    c->kernel = take_var(vars, 0, {c->kh, c->kw, c->channels, c->multiplier}, where).data;
    if (use_bias) c->bias = take_var(vars, 1, {c->channels * c->multiplier}, where).data;
    op = std::move(c);
  } else if (cls == "MaxPooling2D" || cls == "AveragePooling2D") {
    layer.require_channels_last();
    auto p = std::make_unique<Pool2D>();
    const auto size = layer.tuple("pool_size", 2, 2);
    // Without strides the windows lie side by side, as the stride then equals the pool size.
    const auto strides = layer.has("strides") ? layer.tuple("strides", 2, std::nullopt) : size;
    p->ph_ = size[0], p->pw_ = size[1], p->sh = strides[0], p->sw = strides[1];
    p->same = same_padding(layer);
    p->average = cls == "AveragePooling2D";
    op = std::move(p);
  } else if (cls == "GlobalAveragePooling2D" || cls == "GlobalMaxPooling2D") {
    layer.require_channels_last();
    auto p = std::make_unique<GlobalPool2D>();
    p->average = cls == "GlobalAveragePooling2D";
    p->keepdims = layer.flag("keepdims", false);
    op = std::move(p);
  } else if (cls == "ZeroPadding2D") {
    layer.require_channels_last();
    auto z = std::make_unique<ZeroPadding2D>();
    const Value* padding = layer.get("padding");
    auto pair = [&](const Value& v) -> std::pair<std::int64_t, std::int64_t> {
      if (v.is_number_integer()) return {v.get<std::int64_t>(), v.get<std::int64_t>()};
      if (v.is_array() && v.size() == 2 && v[0].is_number_integer() && v[1].is_number_integer()) {
        return {v[0].get<std::int64_t>(), v[1].get<std::int64_t>()};
      }
      bad_config(where + ": 'padding' has the wrong form");
    };
    // Three forms are read. 2 pads all four sides by 2; [1, 2] pads top and bottom by 1, left and
    // right by 2; [[0, 1], [2, 3]] gives top 0, bottom 1, left 2 and right 3. Without the key the
    // defaults of 1 stay in place.
    if (padding && padding->is_number_integer()) {
      z->top = z->bottom = z->left = z->right = padding->get<std::int64_t>();
    } else if (padding && padding->is_array() && padding->size() == 2) {
      const bool nested = (*padding)[0].is_array();
      const auto a = pair((*padding)[0]), b = pair((*padding)[1]);
      if (nested) {
        z->top = a.first, z->bottom = a.second, z->left = b.first, z->right = b.second;
      } else {
        z->top = z->bottom = a.first, z->left = z->right = b.first;
      }
    } else if (padding) {
      bad_config(where + ": 'padding' has the wrong form");
    }
    op = std::move(z);
  } else if (cls == "Add") {
    op = std::make_unique<Add>();
  } else if (cls == "Concatenate") {
    if (layer.integer("axis", -1) != -1) bad_config(where + ": only the last axis is supported");
    op = std::make_unique<Concatenate>();
  } else {
    bad_config("Unknown layer class '" + cls + "' (layer '" + layer.name + "'); this reader builds only known layers");
  }
  // take_var moves tensors out but leaves the length of vars as it was, so the four classes that
  // use weights are exempt from this test. For the others a stored variable means that weights and
  // configuration disagree.
  if (!vars.empty() && (cls != "Dense" && cls != "Conv2D" && cls != "DepthwiseConv2D" && cls != "BatchNormalization")) {
    throw std::runtime_error("weights of " + where + " do not match its configuration (it has none)");
  }
  op->where = where;
  return op;
}

}  // namespace

// ---------------------------------------------------------------- the model

struct Model::Impl {
  struct Node {
    std::string name;
    std::string class_name;
    // Each index is smaller than the node's own, because the loader links only to nodes it has
    // already added. One pass in index order therefore finds the inputs ready.
    std::vector<int> inputs;  // node indices; the input layer has none
    // Null for the input layer. Layers keep no state while they run (a batch's
    // images run through one layer side by side), so twins share them.
    std::shared_ptr<Op> op;
    Shape shape;  // output shape without batch, for the current input
    // Where this node's values lie in the current run: the array given to run() for the input
    // node, the node's own storage, or for an alias node the data of its input.
    const float* data = nullptr;
    // Values for the whole batch, one image after the other. Stays empty for the input node and
    // for alias nodes.
    std::vector<float> storage;
    std::vector<Shape> input_shapes;  // of the current plan
  };
  std::string name;
  std::vector<std::optional<std::int64_t>> input_shape;
  std::vector<std::string> classes;
  std::vector<Node> nodes;
  int output = -1;
  Shape planned_input;  // full input shape (with batch) of the last plan
  bool planned = false;
  // Holds byte input converted to floats and is kept between calls, so its memory can be reused.
  std::vector<float> input_buffer;
  Tensor result;

  // Works out the output shapes and sizes the buffers for one full input shape, batch included.
  // Asking again for the shape planned last returns at once, so repeated calls with one size
  // allocate nothing here.
  void plan(const Shape& with_batch) {
    if (planned && with_batch == planned_input) return;
    const std::int64_t batch = with_batch[0];
    nodes[0].shape.assign(with_batch.begin() + 1, with_batch.end());
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      auto& node = nodes[i];
      std::vector<Shape> in;
      for (int k : node.inputs) in.push_back(nodes[static_cast<std::size_t>(k)].shape);
      node.shape = node.op->infer(in);
      node.input_shapes = in;
      if (!node.op->alias()) {
        // Shapes come from the archive: one whose output would not fit is
        // refused before anything is allocated for it.
        std::int64_t values = batch;
        for (auto d : node.shape) {
          // Divides instead of multiplying, so the product can't overflow before it is compared.
          // With batch 8 and an output of (1024, 1024, 64), values is 2^23 at the last axis and
          // the limit divided by 64 is 2^22, so it is refused. Batch 2 reaches 2^27 and passes.
          if (d < 0 || (d && values > kMaxLayerValues / d)) throw std::length_error("layer output beyond what is held");
          values *= d;
        }
        if (values > kMaxLayerValues) throw std::length_error("layer output beyond what is held");
        node.storage.resize(static_cast<std::size_t>(values));
      }
    }
    planned_input = with_batch;
    planned = true;
  }

  // Every layer works on each image alone, so the images of a batch run side
  // by side on the worker threads, each through all layers (one wait for the
  // workers per batch, not per layer), and each gets exactly the values it
  // would get in a batch of one.
  void run_each_image(std::int64_t batch) {
    // The data pointers are set before the threads start, and in index order, so that a chain of
    // alias nodes ends at the storage behind it. The threads then only read them.
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      auto& node = nodes[i];
      node.data = node.op->alias() ? nodes[static_cast<std::size_t>(node.inputs.at(0))].data : node.storage.data();
    }
    cv::parallel_for_(cv::Range(0, static_cast<int>(batch)), [&](const cv::Range& range) {
      // One list per thread, since each thread collects pointers for its own image. It keeps its
      // memory from image to image.
      thread_local std::vector<const float*> one;
      for (int n = range.start; n < range.end; ++n) {
        for (std::size_t i = 1; i < nodes.size(); ++i) {
          auto& node = nodes[i];
          if (node.op->alias()) continue;
          one.resize(node.inputs.size());
          for (std::size_t k = 0; k < node.inputs.size(); ++k)
            one[k] = nodes[static_cast<std::size_t>(node.inputs[k])].data + n * element_count(node.input_shapes[k]);
          // Each image reads and writes only its own stretch of a buffer: with 1000 values per
          // output, image 2 writes values 2000 to 2999. The threads therefore need no lock between
          // them.
          node.op->run(one, node.input_shapes, node.storage.data() + n * element_count(node.shape), 1);
        }
      }
    });
  }

  // data has to hold as many values as with_batch says and stay valid until this returns. plan()
  // comes first because it may resize the storage that the data pointers refer to.
  const Tensor& run(const float* data, const Shape& with_batch) {
    plan(with_batch);
    const std::int64_t batch = with_batch[0];
    nodes[0].data = data;
    if (batch > 1) {
      run_each_image(batch);
      return collect(batch);
    }
    // A single image is walked through the layers on the calling thread, so its convolutions see
    // the thread count that ImageThreads set there.
    std::vector<const float*> in;
    std::vector<Shape> shapes;
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      auto& node = nodes[i];
      in.clear();
      shapes.clear();
      for (int k : node.inputs) {
        in.push_back(nodes[static_cast<std::size_t>(k)].data);
        shapes.push_back(nodes[static_cast<std::size_t>(k)].shape);
      }
      if (node.op->alias()) {
        node.data = in[0];
      } else {
        node.op->run(in, shapes, node.storage.data(), 1);
        node.data = node.storage.data();
      }
    }
    return collect(batch);
  }

  const Tensor& collect(std::int64_t batch) {
    const auto& out = nodes[static_cast<std::size_t>(output)];
    result.shape.assign(1, batch);
    result.shape.insert(result.shape.end(), out.shape.begin(), out.shape.end());
    // Copied, because the node's storage is rewritten by the next run and the output of an alias
    // node may be the caller's own input array.
    result.data.assign(out.data, out.data + batch * element_count(out.shape));
    return result;
  }

  // An axis without a fixed size takes any length from 1 up. For a stored (None, None, 3) the
  // shape (1, 480, 640, 3) fits, while (480, 640, 3) lacks the batch axis and fails. The length
  // test comes first, so shape[0] isn't read from an empty shape.
  Shape check_input(std::span<const std::int64_t> shape) const {
    bool fits = shape.size() == input_shape.size() + 1 && shape[0] >= 1;
    for (std::size_t i = 0; fits && i < input_shape.size(); ++i) {
      fits = shape[i + 1] >= 1 && (!input_shape[i] || *input_shape[i] == shape[i + 1]);
    }
    if (!fits) {
      std::string expected = "(None";
      for (const auto& d : input_shape) expected += ", " + (d ? std::to_string(*d) : std::string("None"));
      throw std::invalid_argument("Input shape " + shape_text(Shape(shape.begin(), shape.end())) +
                                  " does not match the model's input shape " + expected + ")");
    }
    return Shape(shape.begin(), shape.end());
  }
};

// Sets the limit for the calling thread and puts the old one back at the end of the scope, so
// scopes can nest. It has to be destroyed on the thread that created it. Values below 1 count as
// 1.
ImageThreads::ImageThreads(int threads) : saved_(t_image_threads) { t_image_threads = std::max(1, threads); }
ImageThreads::~ImageThreads() { t_image_threads = saved_; }

// These are defined here, where Impl is a complete type, because unique_ptr needs the full type to
// destroy it.
Model::Model() = default;
Model::~Model() = default;
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {
// A Model that is default-constructed or moved from has no Impl; using it ends in this error
// instead of a null access.
const Model::Impl& require(const std::unique_ptr<Model::Impl>& impl) {
  if (!impl) throw std::logic_error("empty Keras model");
  return *impl;
}
}  // namespace

const std::string& Model::name() const { return require(impl_).name; }
const std::vector<std::optional<std::int64_t>>& Model::input_shape() const { return require(impl_).input_shape; }
const std::vector<std::string>& Model::layer_classes() const { return require(impl_).classes; }

// Makes a second model that can predict on another thread while this one does. The weights aren't
// copied, as the ops are shared. The planned flag is not taken over, so the first predict() of the
// twin works out its shapes.
Model Model::twin() const {
  const Impl& from = require(impl_);
  auto impl = std::make_unique<Impl>();
  impl->name = from.name;
  impl->input_shape = from.input_shape;
  impl->classes = from.classes;
  impl->output = from.output;
  // Only what no run changes is read here: the twin plans its own shapes and buffers.
  impl->nodes.resize(from.nodes.size());
  for (std::size_t i = 0; i < from.nodes.size(); ++i) {
    const auto& f = from.nodes[i];
    auto& n = impl->nodes[i];
    n.name = f.name;
    n.class_name = f.class_name;
    n.inputs = f.inputs;
    n.op = f.op;
  }
  return Model(std::move(impl));
}

// The returned reference points into the model and its content holds until the next predict() on
// it, for the overloads below as well. require() has to come before the direct use of impl_.
const Tensor& Model::predict(const float* data, std::span<const std::int64_t> shape) {
  const Shape full = require(impl_).check_input(shape);
  return impl_->run(data, full);
}

const Tensor& Model::predict(const std::uint8_t* data, std::span<const std::int64_t> shape) {
  const Shape full = require(impl_).check_input(shape);
  auto& buffer = impl_->input_buffer;
  const auto count = static_cast<std::size_t>(element_count(full));
  buffer.resize(count);
  // Byte values are taken as they are, so 255 becomes 255.0. Bringing them into another range is
  // up to the model, for example through a Rescaling layer.
  for (std::size_t i = 0; i < count; ++i) buffer[i] = static_cast<float>(data[i]);
  return impl_->run(buffer.data(), full);
}

const Tensor& Model::predict(const Tensor& input) {
  // The pointer overload can't know how many values it is given, so a tensor with too few is
  // caught here, before a layer reads past its end.
  if (static_cast<std::int64_t>(input.data.size()) != element_count(input.shape)) {
    throw std::invalid_argument("tensor data does not fill its shape");
  }
  return predict(input.data.data(), input.shape);
}

// ---------------------------------------------------------------- loading

namespace {

// nullopt in the result marks an axis of open length. With with_batch the first entry is skipped
// whatever it holds: [null, 224, 224, 3] gives (224, 224, 3), the same as [224, 224, 3] without
// it.
std::vector<std::optional<std::int64_t>> read_shape(const Value& list, bool with_batch, const std::string& where) {
  if (!list.is_array()) bad_config(where + ": the input shape is not a list");
  std::vector<std::optional<std::int64_t>> out;
  for (std::size_t i = with_batch ? 1 : 0; i < list.size(); ++i) {
    const Value& d = list[i];
    if (d.is_null()) {
      out.push_back(std::nullopt);
    } else if (d.is_number_integer() && d.get<std::int64_t>() >= 1) {
      out.push_back(d.get<std::int64_t>());
    } else {
      bad_config(where + ": the input shape has the wrong form");
    }
  }
  if (with_batch && list.empty()) bad_config(where + ": the input shape is empty");
  return out;
}

// Names of the layers a Functional layer is called on, in call order; both the
// current form ({"args": [...keras tensors...]}) and the older nested lists.
std::vector<std::string> inbound_names(const Value& layer, const std::string& where) {
  std::vector<std::string> names;
  const Value* nodes = find(layer, "inbound_nodes");
  if (!nodes || nodes->is_null() || (nodes->is_array() && nodes->empty())) return names;
  // Each call of a layer has its own entry here. A Node has room for one set of inputs, so a layer
  // called twice can't be expressed.
  if (!nodes->is_array() || nodes->size() != 1)
    bad_config(where + " is called more than once; shared layers are not supported");
  const Value& node = (*nodes)[0];
  // Searches args to any depth, since a tensor can stand alone or in a list, as it does for Add.
  // The names come out in list order, which decides the channel order in Concatenate. The lambda
  // is held in a std::function so that it can call itself.
  std::function<void(const Value&)> walk = [&](const Value& v) {
    if (v.is_object()) {
      const Value* cls = find(v, "class_name");
      if (cls && cls->is_string() && cls->get<std::string>() == "__keras_tensor__") {
        const Value* config = find(v, "config");
        const Value* history = find(config ? *config : v, "keras_history");
        if (!history || !history->is_array() || history->size() < 3 || !(*history)[0].is_string()) {
          bad_config(where + ": an input tensor has no history");
        }
        // keras_history holds the layer's name, the node index and the output index. Each node
        // here has one output, so an index other than 0 has nothing to refer to.
        if ((*history)[2] != 0) bad_config(where + ": layers with several outputs are not supported");
        names.push_back((*history)[0].get<std::string>());
        return;
      }
      for (const auto& item : v) walk(item);
    } else if (v.is_array()) {
      for (const auto& item : v) walk(item);
    }
  };
  if (node.is_object()) {
    const Value* args = find(node, "args");
    if (args) walk(*args);
  } else if (node.is_array()) {
    // Here each input is an entry of the form [name, node index, output index, ...].
    for (const auto& entry : node) {
      if (!entry.is_array() || entry.size() < 3 || !entry[0].is_string()) bad_config(where + ": bad inbound node");
      if (entry[2] != 0) bad_config(where + ": layers with several outputs are not supported");
      names.push_back(entry[0].get<std::string>());
    }
  } else {
    bad_config(where + ": bad inbound node");
  }
  return names;
}

// Gives the name of the model's only input or output layer. The outer list is taken off if it
// holds a single entry. With two, as in [["a", 0, 0], ["b", 0, 0]], it stays on; its first item is
// then a list and not a string, which leads to the error.
std::string single_endpoint(const Value* v, const char* what) {
  // [["name", 0, 0]] or ["name", 0, 0]
  if (v && v->is_array() && v->size() == 1 && (*v)[0].is_array()) v = &(*v)[0];
  if (!v || !v->is_array() || v->size() < 1 || !(*v)[0].is_string()) {
    bad_config(std::string("the model must have exactly one ") + what);
  }
  return (*v)[0].get<std::string>();
}

}  // namespace

namespace {

// Builds the node list in two passes: the first checks and collects the settings of all layers,
// the second joins them with their weights and links the nodes. The weights are fetched between
// the two, so a file that the first pass refuses fails before they are decoded.
std::unique_ptr<Model::Impl> load_model_unchecked(const std::string& path) {
  const detail::ZipReader archive(path);
  const std::optional<std::string> config_text = archive.read("config.json");
  if (!config_text) throw std::runtime_error("config.json not found in model archive " + path);
  // The LayerConfigs below point into this tree, so it has to live until the last op is built.
  const Value root = json::loads(*config_text);
  if (!root.is_object()) bad_config("config.json does not hold an object");

  const Value* cls = find(root, "class_name");
  const std::string model_class = cls && cls->is_string() ? cls->get<std::string>() : "";
  const bool sequential = model_class == "Sequential";
  if (!sequential && model_class != "Functional" && model_class != "Model") {
    bad_config("Unknown model class '" + model_class + "'; only Sequential and Functional models are read");
  }
  const Value* model_config = find(root, "config");
  const Value* layers = model_config ? find(*model_config, "layers") : nullptr;
  if (!layers || !layers->is_array() || layers->empty()) bad_config("the model configuration has no layers");

  auto impl = std::make_unique<Model::Impl>();
  if (const Value* n = find(*model_config, "name"); n && n->is_string()) impl->name = n->get<std::string>();

  std::vector<LayerConfig> configs;
  for (const auto& layer : *layers) {
    if (!layer.is_object()) bad_config("a layer entry is not an object");
    LayerConfig lc;
    const Value* c = find(layer, "class_name");
    if (!c || !c->is_string()) bad_config("a layer has no class_name");
    lc.class_name = c->get<std::string>();
    lc.config = find(layer, "config");
    // Used for a layer without settings. It is static because lc.config keeps its address beyond
    // this pass of the loop.
    static const Value empty = Value::object();
    if (!lc.config) lc.config = &empty;
    if (!lc.config->is_object()) bad_config("the settings of a " + lc.class_name + " layer are not an object");
    const Value* n = find(layer, "name");
    // The name is looked for beside the settings first, then inside them; the class name is the
    // last choice.
    if (!n || !n->is_string()) n = find(*lc.config, "name");
    lc.name = n && n->is_string() ? n->get<std::string>() : lc.class_name;
    // Current archives name the input shape `shape`/`batch_shape`; the old key is refused
    // exactly as the current format refuses it, so that historical files go through the repair.
    if (find(*lc.config, "batch_input_shape")) {
      bad_config("Unrecognized keyword arguments passed to " + lc.class_name + ": 'batch_input_shape'");
    }
    const Value* registered = find(layer, "registered_name");
    // Custom classes are registered as "package>Name" and so differ from their class name. They
    // are refused even when the bare name is one that build_op knows.
    if (registered && registered->is_string() && registered->get<std::string>() != lc.class_name) {
      bad_config("Unknown layer class '" + registered->get<std::string>() + "' (layer '" + lc.name +
                 "'); this reader builds only known layers");
    }
    configs.push_back(lc);
  }

  // The input layer: explicit, or (Sequential only) the model's build_input_shape.
  std::size_t first = 0;
  // layers was checked to be non-empty, so configs[0] exists. first tells the second pass where
  // the layers to build begin: at 1 when an InputLayer entry takes the first place, else at 0.
  // batch_shape includes the batch axis, while shape does not.
  if (configs[0].class_name == "InputLayer") {
    const LayerConfig& input = configs[0];
    if (input.has("batch_shape")) {
      impl->input_shape = read_shape(*input.get("batch_shape"), true, input.where());
    } else if (input.has("shape")) {
      impl->input_shape = read_shape(*input.get("shape"), false, input.where());
    } else {
      bad_config(input.where() + " has no input shape");
    }
    first = 1;
  } else if (sequential && find(*model_config, "build_input_shape")) {
    impl->input_shape = read_shape(*find(*model_config, "build_input_shape"), true, "the model");
  } else {
    bad_config("the model has no input layer");
  }
  if (impl->input_shape.empty()) bad_config("the model's input shape is empty");
  // run() puts data into node 0 alone, so a further input layer would never get any.
  for (std::size_t i = first; i < configs.size(); ++i) {
    if (configs[i].class_name == "InputLayer") bad_config("only models with one input are supported");
  }

  const WeightsFile weights(path);

  std::map<std::string, int> used_names;
  std::map<std::string, int> node_of;
  Model::Impl::Node input_node;
  // Node 0 is the input in both cases. Without an InputLayer entry it takes the name "input",
  // which then counts as used for the duplicate test below.
  input_node.name = first == 1 ? configs[0].name : std::string("input");
  input_node.class_name = "InputLayer";
  impl->nodes.push_back(std::move(input_node));
  impl->classes.push_back("InputLayer");
  node_of[impl->nodes[0].name] = 0;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const LayerConfig& lc = configs[i];
    // The group name depends on how many layers of the class came before: the first Conv2D is
    // conv2d, the second conv2d_1, the third conv2d_2. The count is taken before the skip below,
    // so an input layer entry is counted as well.
    std::string store_name = snake_case(lc.class_name);
    if (auto it = used_names.find(store_name); it != used_names.end()) {
      store_name += "_" + std::to_string(++it->second);
    } else {
      used_names[store_name] = 0;
    }
    if (i < first) continue;
    // Archives written before the current layout keep the same groups under
    // "_layer_checkpoint_dependencies"; a group named after the layer is the last resort.
    std::vector<Tensor> vars;
    // The first place that holds variables wins. For a second Conv2D named "head" the order is
    // conv2d_1 under layers/, conv2d_1 under the other prefix, then "head" under each of the two.
    // If nothing is found, vars stays empty, and build_op refuses that for a class that needs
    // weights.
    for (const std::string& key : {store_name, lc.name}) {
      for (const char* prefix : {"layers/", "_layer_checkpoint_dependencies/"}) {
        if (vars.empty() && weights.has_group(prefix + key + "/vars")) vars = weights.read_vars(prefix + key + "/vars");
      }
    }
    Model::Impl::Node node;
    node.name = lc.name;
    node.class_name = lc.class_name;
    node.op = build_op(lc, std::move(vars));
    if (sequential) {
      // The new node isn't in the list yet, so the last index belongs to the layer before it.
      node.inputs = {static_cast<int>(impl->nodes.size()) - 1};
    } else {
      for (const auto& name : inbound_names((*layers)[i], lc.where())) {
        auto it = node_of.find(name);
        // Only nodes built so far can be found, so this also enforces the order on which plan()
        // and run() depend: a layer stands after its inputs.
        if (it == node_of.end())
          bad_config(lc.where() + " is called on '" + name + "', which comes later or not at all");
        node.inputs.push_back(it->second);
      }
      if (node.inputs.empty()) bad_config(lc.where() + " has no input");
    }
    // Links go by name, so a second layer of the same name would make them ambiguous. The name is
    // entered after the inputs are resolved; a layer that lists itself as an input therefore fails
    // above.
    if (node_of.count(lc.name)) bad_config("two layers are named '" + lc.name + "'");
    node_of[lc.name] = static_cast<int>(impl->nodes.size());
    impl->classes.push_back(lc.class_name);
    impl->nodes.push_back(std::move(node));
  }
  if (sequential) {
    impl->output = static_cast<int>(impl->nodes.size()) - 1;
  } else {
    // The data goes into node 0, so the declared input has to be that node.
    if (single_endpoint(find(*model_config, "input_layers"), "input") != impl->nodes[0].name) {
      bad_config("the model's input is not its input layer");
    }
    const std::string out = single_endpoint(find(*model_config, "output_layers"), "output");
    auto it = node_of.find(out);
    if (it == node_of.end()) bad_config("the model's output layer '" + out + "' does not exist");
    impl->output = it->second;
  }

  // Check every shape and weight now when the input size is fixed, so a bad
  // archive fails at load rather than on the first crop.
  if (std::all_of(impl->input_shape.begin(), impl->input_shape.end(), [](const auto& d) { return d.has_value(); })) {
    // Planned for a batch of 1, which also sizes the buffers for a first predict() with one image.
    // If an axis is open, the same checks come with the first predict() instead.
    Shape probe{1};
    for (const auto& d : impl->input_shape) probe.push_back(*d);
    impl->plan(probe);
  }
  return impl;
}

}  // namespace

// The two empty handlers fall through to the error at the end. Other exceptions pass unchanged,
// such as invalid_argument for a configuration that isn't supported.
Model load_model(const std::string& path) {
  // Sizes come from the archive (shapes, weights); one that no check caught
  // still ends as this reader's error naming the file.
  try {
    return Model(load_model_unchecked(path));
  } catch (const std::length_error&) {
  } catch (const std::bad_alloc&) {
  }
  throw std::runtime_error("cannot load model archive " + path + ": it declares sizes beyond what can be held");
}

// Starts reading the weights in the background, so that a later load of the same path picks them
// up in weights_bytes. Paths are compared as text: another spelling of the same file isn't
// matched, and that load does its own read.
WeightsReadAhead::WeightsReadAhead(const std::string& path) : entry_(std::make_shared<Entry>()) {
  entry_->path = path;
  // Stamped before the read: a file changed meanwhile is read again by its load.
  entry_->stamp = stamp_of(path);
  entry_->bytes = std::async(std::launch::async, [path] { return isolated_read::run("keras-weights", path); }).share();
  // Registered last, with path, stamp and future already set, because other threads can see the
  // entry from here on.
  std::lock_guard lock(read_ahead_mutex());
  reads_ahead().push_back(entry_);
}

// Takes the entry off the list first, so no new load finds it, and waits for the read after the
// lock is released, so other loads aren't blocked. A load that has already picked the entry up
// keeps it alive through its own shared_ptr.
WeightsReadAhead::~WeightsReadAhead() {
  {
    std::lock_guard lock(read_ahead_mutex());
    auto& entries = reads_ahead();
    entries.erase(std::remove(entries.begin(), entries.end(), entry_), entries.end());
  }
  // The read ends before its entry goes (an error nobody asked for stays unseen).
  entry_->bytes.wait();
}

}  // namespace zorvela::keras
