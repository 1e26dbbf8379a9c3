// The operators a light detector is made of (transposed convolutions, sums,
// depthwise and grouped convolutions, the exponential), each in a small graph
// the test's Python writes with a float64 numpy reference: the executor runs
// them itself (no fall-back to OpenCV) and gives the reference's values and
// OpenCV's, alone, in batches, on several threads and in teams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "../src/onnx_executor.h"
#include "base/atomic_file.h"
#include "base/json.h"
#include "common/onnx_session.h"
#include "testing/support.h"

namespace zt = zorvela::testing;
namespace onnx = zorvela::onnx;

namespace {

// Writes CASE's graph to PATH, its input to PATH.x and each output's
// reference to PATH.<output> (float32, C order, raw), and prints the input's
// shape and the outputs' names.
constexpr const char* kWrite = R"PY(
import sys, numpy as np, onnx
from onnx import helper as h, TensorProto as T
path, case = sys.argv[1], sys.argv[2]
rng = np.random.RandomState(sum(map(ord, case)))
inits, nodes, refs = [], [], {}

def const(name, a):
    a = np.asarray(a, np.float32)
    inits.append(h.make_tensor(name, T.FLOAT, a.shape, a.flatten()))
    return a.astype(np.float64)

def conv_ref(x, W, B, group, s, d, p):
    n, c, hh, ww = x.shape
    oc, icg, kh, kw = W.shape
    ocg = oc // group
    xp = np.pad(x, ((0, 0), (0, 0), (p[0], p[2]), (p[1], p[3])))
    oh = (hh + p[0] + p[2] - ((kh - 1) * d[0] + 1)) // s[0] + 1
    ow = (ww + p[1] + p[3] - ((kw - 1) * d[1] + 1)) // s[1] + 1
    out = np.zeros((n, oc, oh, ow))
    for g in range(group):
        for ky in range(kh):
            for kx in range(kw):
                patch = xp[:, g * icg:(g + 1) * icg, ky * d[0]:ky * d[0] + (oh - 1) * s[0] + 1:s[0],
                           kx * d[1]:kx * d[1] + (ow - 1) * s[1] + 1:s[1]]
                out[:, g * ocg:(g + 1) * ocg] += np.einsum("nihw,oi->nohw", patch, W[g * ocg:(g + 1) * ocg, :, ky, kx])
    return out + B[None, :, None, None] if B is not None else out

def conv_t_ref(x, W, B, group, s, d, p):
    n, c, hh, ww = x.shape
    icg, ocg, kh, kw = c // group, W.shape[1], W.shape[2], W.shape[3]
    fh, fw = (hh - 1) * s[0] + (kh - 1) * d[0] + 1, (ww - 1) * s[1] + (kw - 1) * d[1] + 1
    full = np.zeros((n, ocg * group, fh, fw))
    for g in range(group):
        for ky in range(kh):
            for kx in range(kw):
                full[:, g * ocg:(g + 1) * ocg, ky * d[0]:ky * d[0] + (hh - 1) * s[0] + 1:s[0],
                     kx * d[1]:kx * d[1] + (ww - 1) * s[1] + 1:s[1]] += np.einsum(
                         "nihw,io->nohw", x[:, g * icg:(g + 1) * icg], W[g * icg:(g + 1) * icg, :, ky, kx])
    out = full[:, :, p[0]:fh - p[2], p[1]:fw - p[3]]
    return out + B[None, :, None, None] if B is not None else out

def on_grid(W, axis):
    # whole multiples of one scale per output channel, at most 63 of them
    m = np.abs(W).max(axis=tuple(i for i in range(4) if i != axis), keepdims=True) / 63
    return np.rint(W / m) * m

def conv(src, x, cin, cout, k, group=1, s=(1, 1), d=(1, 1), p=(0, 0, 0, 0), bias=True, grid=False):
    name = "c%d" % len(nodes)
    W = rng.uniform(-1, 1, (cout, cin // group, k, k)) / np.sqrt(cin // group * k * k)
    W = const(name + "w", on_grid(W, 0) if grid else W)
    B = const(name + "b", rng.uniform(-0.5, 0.5, cout)) if bias else None
    nodes.append(h.make_node("Conv", [src, name + "w"] + ([name + "b"] if bias else []), [name], kernel_shape=[k, k],
                             group=group, strides=list(s), dilations=list(d), pads=list(p)))
    return name, conv_ref(x, W, B, group, s, d, p)

def conv_t(src, x, cin, cout, k, group=1, s=(2, 2), d=(1, 1), p=(0, 0, 0, 0), bias=True, grid=False):
    name = "t%d" % len(nodes)
    W = rng.uniform(-1, 1, (cin, cout // group, k, k)) / np.sqrt(cin // group)
    W = const(name + "w", on_grid(W, 1) if grid else W)
    B = const(name + "b", rng.uniform(-0.5, 0.5, cout)) if bias else None
    nodes.append(h.make_node("ConvTranspose", [src, name + "w"] + ([name + "b"] if bias else []), [name],
                             kernel_shape=[k, k], group=group, strides=list(s), dilations=list(d), pads=list(p)))
    return name, conv_t_ref(x, W, B, group, s, d, p)

def op(kind, ins, f):
    name = "%s%d" % (kind.lower(), len(nodes))
    nodes.append(h.make_node(kind, [i[0] for i in ins], [name]))
    return name, f(*[i[1] for i in ins])

relu = lambda v: op("Relu", [v], lambda a: np.maximum(a, 0))
add = lambda a, b: op("Add", [a, b], lambda p, q: p + q)
mul = lambda a, b: op("Mul", [a, b], lambda p, q: p * q)
exp = lambda v: op("Exp", [v], np.exp)

def qdq(v, scale, signed=False):
    # QuantizeLinear then DequantizeLinear, zero point 0: round half to even, saturate.
    name = "q%d" % len(nodes)
    inits.append(h.make_tensor(name + "s", T.FLOAT, [], [scale]))
    inits.append(h.make_tensor(name + "z", T.INT8 if signed else T.UINT8, [], [0]))
    nodes.append(h.make_node("QuantizeLinear", [v[0], name + "s", name + "z"], [name + "i"]))
    nodes.append(h.make_node("DequantizeLinear", [name + "i", name + "s", name + "z"], [name]))
    lo, hi = (-128, 127) if signed else (0, 255)
    return name, np.clip(np.rint(v[1].astype(np.float32).astype(np.float64) / scale), lo, hi) * scale

shapes = {"student": (2, 3, 64, 48), "few": (2, 3, 20, 26), "qdq_decoder": (2, 16, 24, 20)}
shape = shapes.get(case, (2, 16, 12, 14))
x = ("x", rng.uniform(-1, 1, shape))
if case in ("qdq", "qdq_grid", "qdq_decoder"):  # inputs on the grid of 1/64, so only the sums can sit on a rounding edge
    x = ("x", np.rint(rng.uniform(-1.2, 4.2, shape) * 64) / 64)
outs = []
if case == "conv_transpose":  # the students' way up: 2 x 2 of stride 2, and a ReLU taken with it
    outs = [relu(conv_t("x", x[1], 16, 8, 2)), conv_t("x", x[1], 16, 24, 2, bias=False)]
elif case == "conv_transpose_padded":  # 3 x 3 of stride 2 with pads, grouped
    outs = [conv_t("x", x[1], 16, 12, 3, p=(1, 2, 1, 2)), conv_t("x", x[1], 16, 8, 2, group=2)]
elif case == "conv_transpose_dilated":
    outs = [conv_t("x", x[1], 16, 8, 2, s=(1, 1), d=(2, 2)), conv_t("x", x[1], 16, 8, 3, s=(2, 1), d=(1, 2), p=(0, 1, 1, 0))]
elif case == "few":  # few channels in and out
    outs = [conv_t("x", x[1], 3, 2, 2), add(conv("x", x[1], 3, 3, 3, p=(1, 1, 1, 1)), x)]
elif case == "add":  # sums of blocked values with their ReLU
    a = conv("x", x[1], 16, 16, 3, p=(1, 1, 1, 1))
    b = conv("x", x[1], 16, 16, 1)
    outs = [relu(add(a, b)), add(b, a)]
elif case == "add_broadcast":  # a constant broadcast either way round
    c = ("bc", const("bc", rng.uniform(-1, 1, (1, 16, 1, 1))))
    outs = [add(x, c), add(c, x)]
elif case == "mul_broadcast":  # a product with the broadcast factor either way round
    c = ("mc", const("mc", rng.uniform(-1, 1, (1, 16, 1, 1))))
    outs = [mul(x, c), mul(c, x)]
elif case == "depthwise":  # one channel a group, with strides; two groups of eight
    outs = [relu(conv("x", x[1], 16, 16, 3, group=16, p=(1, 1, 1, 1))),
            conv("x", x[1], 16, 16, 3, group=16, s=(2, 2), p=(1, 1, 1, 1), bias=False),
            conv("x", x[1], 16, 24, 3, group=2, p=(2, 1, 2, 1))]
elif case == "exp":
    outs = [exp(conv("x", x[1], 16, 2, 1)), exp(x)]
elif case == "student":  # a stride-4 stem, separable blocks, a way up added to the finer map, heads, exp
    s4 = relu(conv("x", x[1], 3, 8, 4, s=(4, 4)))
    d8 = relu(conv(s4[0], s4[1], 8, 8, 3, group=8, s=(2, 2), p=(1, 1, 1, 1)))
    x8 = relu(conv(d8[0], d8[1], 8, 16, 1))
    d16 = relu(conv(x8[0], x8[1], 16, 16, 3, group=16, s=(2, 2), p=(1, 1, 1, 1)))
    x16 = relu(conv(d16[0], d16[1], 16, 24, 1))
    p8 = relu(add(conv_t(x16[0], x16[1], 24, 16, 2), x8))
    up = relu(add(conv_t(p8[0], p8[1], 16, 8, 2), s4))
    outs = [conv(up[0], up[1], 8, 1, 1), exp(conv(up[0], up[1], 8, 2, 1))]
elif case == "qdq":  # 8-bit grids between layers, u8 and s8, saturating both ways
    q = qdq(x, 1 / 64)
    a = qdq(relu(conv(q[0], q[1], 16, 16, 3, p=(1, 1, 1, 1))), 0.012)
    outs = [qdq(conv(a[0], a[1], 16, 8, 3, s=(2, 2), p=(1, 1, 1, 1)), 0.003, signed=True), a]
elif case == "qdq_grid":  # weights on 7-bit grids: u8 between the layers, u8 and float out of them
    q = qdq(x, 1 / 64)
    a = qdq(relu(conv(q[0], q[1], 16, 16, 3, p=(1, 1, 1, 1), grid=True)), 0.012)
    b = qdq(relu(conv(a[0], a[1], 16, 16, 3, p=(1, 1, 1, 1), grid=True)), 0.01)
    outs = [conv_t(b[0], b[1], 16, 8, 2, grid=True), conv(a[0], a[1], 16, 8, 3, s=(2, 2), p=(1, 1, 1, 1), grid=True)]
elif case == "qdq_decoder":  # u8 all the way: a way up summed with a skip convolution, its ReLU, its grid, three heads
    q = qdq(x, 1 / 64)
    a = qdq(relu(conv(q[0], q[1], 16, 16, 3, p=(1, 1, 1, 1), grid=True)), 0.012)
    b = qdq(relu(conv(a[0], a[1], 16, 24, 3, s=(2, 2), p=(1, 1, 1, 1), grid=True)), 0.01)
    up = conv_t(b[0], b[1], 24, 16, 4, p=(1, 1, 1, 1), bias=False, grid=True)
    s = qdq(relu(add(up, conv(a[0], a[1], 16, 16, 3, p=(1, 1, 1, 1), grid=True))), 0.008)
    outs = [conv(s[0], s[1], 16, 2, 1, grid=True), conv(s[0], s[1], 16, 8, 3, p=(1, 1, 1, 1), grid=True),
            conv(s[0], s[1], 16, 1, 1, bias=False, grid=True), conv(s[0], s[1], 16, 3, 1, grid=True)]
g = h.make_graph(nodes, case, [h.make_tensor_value_info("x", T.FLOAT, ["n"] + list(shape[1:]))],
                 [h.make_tensor_value_info(o[0], T.FLOAT, ["n"] + list(o[1].shape[1:])) for o in outs], inits)
m = h.make_model(g, opset_imports=[h.make_opsetid("", 13)])
m.ir_version = 8
onnx.save(m, path)
x[1].astype(np.float32).tofile(path + ".x")
for name, ref in outs:
    ref.astype(np.float32).tofile(path + "." + name)
print(" ".join(map(str, shape)))
print(" ".join(o[0] for o in outs))
)PY";

// Loads one of the raw float32 files the Python writer leaves next to the graph. The element count
// comes from the byte count, so 21504 bytes give 5376 floats (a 2 x 16 x 12 x 14 input). The file
// carries no shape: callers compare this length with an output's total before they read both side
// by side.
std::vector<float> floats_of(const std::string& path) {
  const std::string bytes = zorvela::fs::read_file(path);
  std::vector<float> v(bytes.size() / sizeof(float));
  // Copied rather than read through a cast pointer, because a string's bytes are not float objects
  // and need not be aligned as floats.
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// Largest |got - want| / (1 + |want|).
double worst(const float* got, const float* want, std::size_t n) {
  // The 1 in the divisor makes the measure absolute near zero and relative for large values: an
  // error of 1e-5 at want 0 and one of 1e-3 at want 99 both count as 1e-5. An empty range gives 0,
  // which would pass a limit, so callers check the sizes first.
  double w = 0;
  for (std::size_t i = 0; i < n; ++i)
    w = std::max(w, std::abs(double(got[i]) - want[i]) / (1.0 + std::abs(double(want[i]))));
  return w;
}

// Within 1e-5 of the reference; on an 8-bit grid of `step`, at most one
// step off, in no more than one value in 200.
void expect_values(const float* got, const float* want, std::size_t n, double step) {
  // A step of 0, the default in the case table, marks a graph without 8-bit grids, where a value
  // has no edge to fall over and the tight limit holds for the whole output.
  if (step <= 0) {
    EXPECT_LT(worst(got, want, n), 1e-5);
    return;
  }
  // Two things are tracked on a grid: how many values differ at all, and how far the worst one is.
  // A large error in one place and small errors in many places therefore both fail.
  std::size_t off = 0;
  double most = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Absolute here, unlike in worst(), because a grid step is the same distance at any magnitude.
    const double d = std::abs(double(got[i]) - want[i]);
    most = std::max(most, d);
    // Two values on the same grid point still differ by float rounding. The 1e-5 lets that through
    // and is far below a step such as 0.012, so a real step is counted.
    if (d > 1e-5) ++off;
  }
  // The 0.1 % on top leaves room for float rounding in a difference of exactly one step: for 0.012
  // the limit is 0.012012.
  EXPECT_LE(most, step * 1.001);
  // The division is whole, so the 1 keeps a short output from having no allowance: 100 values may
  // have 0 + 1 off, 5376 may have 26 + 1.
  EXPECT_LE(off, n / 200 + 1);
}

// The recipes' fixed input: one smooth 512 x 512 view.
cv::Mat smooth_view() {
  // Batch, channels, rows, columns. The reference files hold flat indices into outputs made from
  // exactly this input, so a change to the size or to the formula below makes them useless.
  const int shape[] = {1, 3, 512, 512};
  cv::Mat x(4, shape, CV_32F);
  // Each value is 0.5 plus or minus at most 0.5, so it stays in 0 to 1. The phase of 1.7 per
  // channel makes the three planes differ, so swapped channels would change the outputs.
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 512; ++y)
      for (int col = 0; col < 512; ++col)
        x.ptr<float>(0, c, y)[col] = static_cast<float>(0.5 + 0.5 * std::sin(0.013 * col + 0.029 * y + 1.7 * c));
  return x;
}

// The largest and the mean |got - want| / (1 + |want|) over a reference's
// [index, value] pairs.
std::pair<double, double> off_reference(const cv::Mat& got, const zorvela::json::Value& values) {
  double most = 0, sum = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A flat index over the whole output in C order, which is why the value is read from the start
    // of the data and why the Mat has to be continuous.
    const auto at = values.at(i).at(0).get<std::int64_t>();
    const double want = values.at(i).at(1).get<double>();
    // EXPECT records the failure but lets the function go on, and ASSERT cannot be used in a
    // function that returns a value. The check below is therefore still needed to stop the read. A
    // negative index turns into a huge unsigned one and is caught by the same comparison.
    EXPECT_LT(static_cast<std::size_t>(at), got.total());
    // The pair is far above any limit used in this file, so the caller's own checks fail too
    // instead of judging the pairs read so far.
    if (static_cast<std::size_t>(at) >= got.total()) return {1e9, 1e9};
    const double off = std::abs(got.ptr<float>()[at] - want) / (1.0 + std::abs(want));
    most = std::max(most, off);
    sum += off;
  }
  // An empty list gives 0 and 0, which looks like a perfect match. The tests that call this assert
  // more than 100 pairs beforehand.
  return {most, values.size() ? sum / static_cast<double>(values.size()) : 0.0};
}

}  // namespace

// Each case goes through the same stages: Python writes graph, input and references; OpenCV runs
// the graph where it can; the executor runs it directly; then sessions run it with 1 and 3
// threads, on the batch and on its first item. The index k means the same output in `outputs`,
// `want`, `theirs` and `mine`.
TEST(OnnxExecutorOps, LightDetectorOperatorsRunOnTheExecutorWithTheReferenceValues) {
  const zt::TempDir dir;
  // An aggregate whose last field has a default, so entries with two values get step 0 and are
  // held to the float limit. A new case needs a branch of the same name in the Python script.
  struct Case {
    const char* name;
    bool opencv;  // OpenCV 4.6 runs it (not dilated transposed convolutions, nor a sum with a 4-D constant)
    // Values on an 8-bit grid of this step: a sum within rounding of a grid
    // edge may land one step away from the reference in a few values.
    double step = 0;
  };
  // OpenCV 4.6 reads the QDQ graph but gives other values (it quantizes on its own terms).
  for (const auto [name, opencv, step] :
       {Case{"conv_transpose", true}, Case{"conv_transpose_padded", true}, Case{"conv_transpose_dilated", false},
        Case{"few", true}, Case{"add", true}, Case{"add_broadcast", false}, Case{"mul_broadcast", false},
        Case{"depthwise", true}, Case{"exp", true}, Case{"student", true}, Case{"qdq", false, 0.012},
        Case{"qdq_grid", false, 0.012}, Case{"qdq_decoder", false, 0.012}}) {
    SCOPED_TRACE(name);
    // The stem of all the case's files: the script appends .x for the input and a dot and the
    // output's name for each reference. The case name keeps the files of different cases apart in
    // the shared directory.
    const std::string path = (dir / (std::string(name) + ".onnx")).string();
    zorvela::proc::SpawnOptions o;
    // With -c, Python puts "-c" itself in sys.argv[0], so the path and the case name arrive as
    // argv[1] and argv[2], where the script reads them.
    o.argv = {ZORVELA_TEST_PYTHON, "-c", kWrite, path, name};
    const auto written = zorvela::proc::run(o);
    // Nothing below can work without the files, so the test stops here and shows Python's error
    // output.
    ASSERT_EQ(written.exit_code, 0) << written.err;
    std::vector<int> shape;
    std::vector<std::string> outputs;
    {
      // The script prints two lines, first the shape and then the output names. For conv_transpose
      // they are "2 16 12 14" and "relu1 t2": the number in a name is the count of nodes made
      // before it.
      std::istringstream lines(written.out);
      std::string line;
      std::getline(lines, line);
      std::istringstream dims(line);
      for (int d; dims >> d;) shape.push_back(d);
      std::getline(lines, line);
      std::istringstream names(line);
      for (std::string s; names >> s;) outputs.push_back(s);
    }
    // The Mat below reads four sizes from this vector, and shape[1] to shape[3] are used later, so
    // a short line has to stop the test here.
    ASSERT_EQ(shape.size(), 4u);
    const std::vector<float> input = floats_of(path + ".x");
    // A header over `input` without a copy, so `input` has to outlive every use of x. The
    // const_cast is there because this constructor takes a plain void pointer.
    cv::Mat x(4, shape.data(), CV_32F, const_cast<float*>(input.data()));
    std::vector<std::vector<float>> want;
    for (const auto& out : outputs) want.push_back(floats_of(path + "." + out));

    // Stays empty when OpenCV is left out, so the closing loop over its size does nothing and the
    // comparison inside the sessions is guarded by the same flag.
    std::vector<cv::Mat> theirs;
    if (opencv) {
      cv::dnn::Net net = cv::dnn::readNetFromONNX(path);
      net.setInput(x, "x");
      // Asking by name gives the blobs in the order of `outputs`, which is what lets k pair them
      // with the references.
      net.forward(theirs, outputs);
      ASSERT_EQ(theirs.size(), outputs.size());
    }

    {
      // The executor itself takes every case: a session would quietly hand a refused graph to OpenCV.
      onnx::detail::Executor direct(zorvela::fs::read_file(path), false);
      const auto mine = direct.run({&x}, outputs, 1);
      ASSERT_EQ(mine.size(), outputs.size());
      for (std::size_t k = 0; k < outputs.size(); ++k) {
        // Comes before the values are read, since expect_values trusts n for both pointers.
        ASSERT_EQ(mine[k].total(), want[k].size()) << outputs[k];
        expect_values(mine[k].ptr<float>(), want[k].data(), want[k].size(), step);
      }
    }

    // The first item is the start of the batch's data, because the batch is the outermost
    // dimension. The header can thus point at x.data with a batch of 1 and copy nothing.
    const int one[] = {1, shape[1], shape[2], shape[3]};
    const cv::Mat first(4, one, CV_32F, x.data);
    // Threads 3 on one item: a team that cuts the item into bands of rows.
    for (const int threads : {1, 3}) {
      onnx::SessionOptions options;
      options.intra_op_num_threads = threads;
      auto session = onnx::InferenceSession::from_file(path, options, {});
      // Without this the value checks could pass on results that OpenCV computed after the session
      // turned the graph down.
      ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
      for (const bool whole : {true, false}) {
        SCOPED_TRACE(std::to_string(threads) + (whole ? " threads, the batch" : " threads, the first item"));
        const auto mine = session->run_items_side_by_side("x", whole ? x : first, threads);
        ASSERT_EQ(mine.size(), outputs.size());
        for (std::size_t k = 0; k < outputs.size(); ++k) {
          SCOPED_TRACE(outputs[k]);
          // The references cover the batch, and the first item's share is their leading part. For
          // t2 of conv_transpose that is 2 x 24 x 24 x 28 = 32256 values for the batch and 16128
          // for one item.
          const std::size_t n = want[k].size() / (whole ? 1 : shape[0]);
          ASSERT_EQ(mine[k].total(), n);
          expect_values(mine[k].ptr<float>(), want[k].data(), n, step);
          if (opencv) {
            // Compared directly as well, over the same leading n values, since OpenCV too was run
            // on the batch.
            EXPECT_LT(worst(mine[k].ptr<float>(), theirs[k].ptr<float>(), n), 1e-5) << "against OpenCV";
          }
        }
      }
    }
    // Checks the numpy reference itself: an error in the script's own convolution code would show
    // up here as a disagreement with OpenCV.
    for (std::size_t k = 0; k < theirs.size(); ++k)
      EXPECT_LT(worst(theirs[k].ptr<float>(), want[k].data(), want[k].size()), 1e-5) << "OpenCV, " << outputs[k];
  }
}

// A light student design as its recipe exports it (untrained weights; the
// file is `light_designs.py OUT fine8_32_48_64_deep`'s, seed 0): every
// operator on the executor, OpenCV's outputs for a batch and for one view
// shared by a team.
TEST(OnnxExecutorOps, AnExportedLightStudentRunsWhollyOnTheExecutor) {
  const std::string path = ZORVELA_TEST_SOURCE_DIR "/v2/local/common/tests/data/light_fine8_untrained.onnx";
  const int shape[] = {2, 3, 512, 512};
  cv::Mat x(4, shape, CV_32F);
  // The generator's fixed seed gives the same input on each run, so a failure can be repeated.
  cv::RNG(5).fill(x, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::dnn::Net net = cv::dnn::readNetFromONNX(path);
  // OpenCV returns its blobs in this order, while the session is not given any names. The list
  // therefore has to follow the order in which the session returns its outputs, or k would pair
  // different ones.
  const std::vector<std::string> outputs = {"heatmap", "offset", "size"};
  std::vector<cv::Mat> theirs;
  net.setInput(x, "images");
  net.forward(theirs, outputs);
  onnx::SessionOptions options;
  options.intra_op_num_threads = 3;
  auto session = onnx::InferenceSession::from_file(path, options, {});
  ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
  const int one[] = {1, 3, 512, 512};
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the batch" : "the first view");
    // Both branches are headers over x's data, so no pixels are copied and x has to live through
    // the run.
    const auto mine = session->run_items_side_by_side("images", whole ? x : cv::Mat(4, one, CV_32F, x.data), 3);
    ASSERT_EQ(mine.size(), theirs.size());
    for (std::size_t k = 0; k < mine.size(); ++k) {
      // The 2 is the batch size in `shape` above and has to change with it. OpenCV's result for
      // the first view is the first half of each of its blobs.
      const std::size_t n = theirs[k].total() / (whole ? 1 : 2);
      ASSERT_EQ(mine[k].total(), n) << outputs[k];
      // Ten times wider than the limit for single operators, as float rounding adds up through the
      // layers of a whole network.
      EXPECT_LT(worst(mine[k].ptr<float>(), theirs[k].ptr<float>(), n), 1e-4) << outputs[k];
    }
  }
}

// The same file on the executor gives its recipe's outputs (torch's, written
// by tools/models/light_fixture_reference.py) on the recipe's fixed input.
TEST(OnnxExecutorOps, AnExportedLightStudentGivesItsRecipesOutputs) {
  // Kept without an extension because the graph and its reference file share this stem.
  const std::string path = ZORVELA_TEST_SOURCE_DIR "/v2/local/common/tests/data/light_fine8_untrained";
  const auto doc = zorvela::json::loads(zorvela::fs::read_file(path + ".reference.json"));
  const cv::Mat x = smooth_view();
  auto session = onnx::InferenceSession::from_file(path + ".onnx", {}, {});
  ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
  const auto mine = session->run("images", x);
  const auto& outputs = doc.at("outputs");
  ASSERT_EQ(mine.size(), outputs.size());
  // Outputs are paired by position, so the reference has to list them in the session's order. The
  // name is read just to label failures.
  for (std::size_t k = 0; k < mine.size(); ++k) {
    const auto& values = outputs.at(k).at("values");
    SCOPED_TRACE(outputs.at(k).at("name").get<std::string>());
    // Keeps a nearly empty reference from passing, as off_reference gives 0 when there is nothing
    // to compare.
    ASSERT_GT(values.size(), 100u);
    EXPECT_LT(off_reference(mine[k], values).first, 1e-4);
  }
}

// ZFD2R1 quantized by its recipe (`quantize_detector.py` with its defaults
// and --reference, from the shipped file): on the executor, alone and shared
// by a team, the recipe's own integer outputs (numpy's rounding) on its fixed
// input. A sum within rounding of a grid edge may go the other way here and
// there, and such a step moves what the layers after it make a little.
TEST(OnnxExecutorOps, AQuantizedDetectorGivesItsRecipesIntegerOutputs) {
  const std::string path = ZORVELA_TEST_SOURCE_DIR "/v2/local/common/tests/data/zfd2r1_int8";
  const auto doc = zorvela::json::loads(zorvela::fs::read_file(path + ".reference.json"));
  const cv::Mat x = smooth_view();
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    onnx::SessionOptions options;
    options.intra_op_num_threads = threads;
    auto session = onnx::InferenceSession::from_file(path + ".onnx", options, {});
    ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
    const auto mine = session->run_items_side_by_side("images", x, threads);
    const auto& outputs = doc.at("outputs");
    ASSERT_EQ(mine.size(), outputs.size());
    for (std::size_t k = 0; k < mine.size(); ++k) {
      const auto& values = outputs.at(k).at("values");
      SCOPED_TRACE(outputs.at(k).at("name").get<std::string>());
      ASSERT_GT(values.size(), 100u);
      // The two limits work together: the largest error may reach almost 1e-3 where a sum went to
      // the other side of an edge, but the mean keeps such places rare. With 1000 pairs the errors
      // must add up to less than 0.01, which is fewer than ten values off by 1e-3.
      const auto [most, mean] = off_reference(mine[k], values);
      EXPECT_LT(most, 1e-3);
      EXPECT_LT(mean, 1e-5);
    }
    // Its fish probabilities stay within 0.02 of the float network's it came from (0.011 at most here).
    auto floats = onnx::InferenceSession::from_file(
        ZORVELA_TEST_SOURCE_DIR "/models/float/zorvela-fish-detector-zfd2r1.onnx", options, {});
    // Same view, options and thread count as the quantized run, so the difference measured below
    // comes from the two networks.
    const auto theirs = floats->run_items_side_by_side("images", x, threads);
    ASSERT_EQ(theirs[0].total(), mine[0].total());
    double most = 0;
    for (std::size_t i = 0; i < mine[0].total(); ++i) {
      // Output 0 holds values before the logistic function, so they are turned into probabilities
      // before comparing. The same gap then weighs by its effect: 0.1 moves a value at 0 from 0.5
      // to about 0.525, which is over the limit, but one at 6 by about 0.0002.
      const auto p = [](float z) { return 1.0 / (1.0 + std::exp(-static_cast<double>(z))); };
      most = std::max(most, std::abs(p(mine[0].ptr<float>()[i]) - p(theirs[0].ptr<float>()[i])));
    }
    EXPECT_LT(most, 0.02);
  }
}
