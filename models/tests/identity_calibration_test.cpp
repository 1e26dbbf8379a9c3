// The identity network's calibration folds a turn and one scale into its last
// projection: the file keeps its contract and operators, every distance
// changes by one factor (so nearest neighbours stay), and a network it cannot
// fold is refused without a file written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/process.h"
#include "testing/support.h"

namespace zorvela {
namespace {

namespace stdfs = std::filesystem;

// Runs `code` with -c, so `args` arrive as sys.argv[1] onwards. PYTHONPATH lets the snippets
// import identity_crops and calibrate_identity from the render folder. A failed Python assert ends
// the run with a nonzero exit code and its message in `err`, which is why the callers print that.
proc::RunResult python(const std::string& code, const std::vector<std::string>& args = {}) {
  proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON, "-c", code};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {{"PYTHONPATH", ZORVELA_RENDER_DIR}};
  return proc::run(o);
}

// Calibrates the shipped network to a target of 0.3, then checks the result twice: by the figure
// the script prints, and by running both files on other renders. A turn keeps distances and a
// scale multiplies them all alike, so the ratio of new to old distance must be the same for each
// pair of images.
TEST(IdentityCalibration, FoldsOneTurnAndScaleKeepingContractAndNeighbours) {
  const testing::TempDir dir;
  const std::string shipped = std::string(ZORVELA_MODELS_DIR) + "/detectors/zorvela-rodiza-v19-adult-shoal-side.onnx";
  const std::string out = (dir / "calibrated.onnx").string();
  proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON,
            std::string(ZORVELA_RENDER_DIR) + "/calibrate_identity.py",
            shipped,
            out,
            "--target",
            "0.3",
            "--individuals",
            "16",
            "--per",
            "4"};
  const auto r = proc::run(o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The figure it was asked for, on the renders it was fitted on.
  const std::string key = "after: one fish median ";
  // The second search starts where this one matched, so the same words printed earlier in the
  // output are not taken for the calibrated figure.
  const auto after = r.out.find(key);
  ASSERT_NE(after, std::string::npos) << r.out;
  const auto two = r.out.find("two fish of one kind median ", after);
  ASSERT_NE(two, std::string::npos) << r.out;
  // 28 is the length of the phrase searched for above, so the five characters after it are the
  // number: "0.298" passes, "0.306" does not. A change to the phrase needs a new offset.
  EXPECT_NEAR(std::stod(r.out.substr(two + 28, 5)), 0.3, 0.005) << r.out;
  // Six fish with two crops each give 12 images, hence 66 pairs from triu_indices. The spread of
  // their distance ratios must stay below a thousandth of the mean: at a mean of 0.5, below
  // 0.0005. Operators are compared as ordered lists, so an added, dropped or moved node fails too.
  const auto check = python(
      "import sys, numpy as np, onnx, identity_crops, calibrate_identity as c\n"
      "a, b = onnx.load(sys.argv[1]), onnx.load(sys.argv[2])\n"
      "ops = lambda m: [n.op_type for n in m.graph.node]\n"
      "dims = lambda v: [d.dim_param or d.dim_value for d in v.type.tensor_type.shape.dim]\n"
      "assert ops(a) == ops(b), (ops(a), ops(b))\n"
      "assert [dims(v) for v in a.graph.input] == [dims(v) for v in b.graph.input] == [['N', 3, 224, 224]]\n"
      "assert [dims(v) for v in b.graph.output] == [['N', 256]], [dims(v) for v in b.graph.output]\n"
      "images, _ = identity_crops.crops('top_heldout', 6, 2, 77, 'top')\n"
      "ea, eb = c.run(sys.argv[1], images), c.run(sys.argv[2], images)\n"
      "i, j = np.triu_indices(len(images), 1)\n"
      "ratio = np.linalg.norm(eb[i] - eb[j], axis=1) / np.linalg.norm(ea[i] - ea[j], axis=1)\n"
      "assert ratio.std() < 1e-3 * ratio.mean(), ratio\n"
      "print('scale %.4f' % ratio.mean())\n",
      {shipped, out});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  // The snippet prints this last, so finding it shows that the asserts before it were reached and
  // passed.
  EXPECT_NE(check.out.find("scale "), std::string::npos);
}

// The pool turns 224 by 224 into 16 by 16, and 3 * 16 * 16 = 768 is the width the Gemm weights
// take. The model is therefore consistent in its shapes, and what sets it apart is the Relu after
// the projection.
TEST(IdentityCalibration, RefusesANetworkWithoutALastProjectionAndWritesNothing) {
  const testing::TempDir dir;
  const std::string in = (dir / "relu.onnx").string(), out = (dir / "out.onnx").string();
  // The contract's shapes, but the output is written by a Relu.
  const auto made = python(
      "import sys, numpy as np, onnx\n"
      "from onnx import helper, numpy_helper, TensorProto\n"
      "w = numpy_helper.from_array(np.zeros((256, 768), np.float32), 'w')\n"
      "b = numpy_helper.from_array(np.zeros(256, np.float32), 'b')\n"
      "nodes = [helper.make_node('AveragePool', ['images'], ['p'], kernel_shape=[14, 14], strides=[14, 14]),\n"
      "         helper.make_node('Flatten', ['p'], ['f'], axis=1),\n"
      "         helper.make_node('Gemm', ['f', 'w', 'b'], ['g'], transB=1),\n"
      "         helper.make_node('Relu', ['g'], ['embedding'])]\n"
      "g = helper.make_graph(nodes, 'n', [helper.make_tensor_value_info('images', TensorProto.FLOAT, ['N', 3, 224, "
      "224])],\n"
      "    [helper.make_tensor_value_info('embedding', TensorProto.FLOAT, ['N', 256])], [w, b])\n"
      "m = helper.make_model(g, opset_imports=[helper.make_opsetid('', 11)])\n"
      "m.ir_version = 7\n"
      "onnx.save(m, sys.argv[1])\n",
      {in});
  // Without the input file the script would fail for another reason, and the checks below would
  // say nothing about the refusal.
  ASSERT_EQ(made.exit_code, 0) << made.err;
  proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON,
            std::string(ZORVELA_RENDER_DIR) + "/calibrate_identity.py",
            in,
            out,
            "--individuals",
            "16",
            "--per",
            "2"};
  const auto r = proc::run(o);
  EXPECT_NE(r.exit_code, 0);
  // A nonzero exit alone could come from any failure; the message ties it to the last node, and
  // the missing traceback shows a worded stop instead of an uncaught exception.
  EXPECT_NE(r.err.find("not written by a projection"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
  EXPECT_FALSE(stdfs::exists(out));
  // A partial result under the temporary name counts as written too.
  EXPECT_FALSE(stdfs::exists(out + ".tmp"));
}

// Two networks joined into one file: the contract and the executor's
// operators kept, the output their weighted sum; a network that does not end
// in a projection is refused with nothing written.
TEST(IdentityJoin, GivesTheWeightedSumOfBothNetworksInOneFile) {
  const testing::TempDir dir;
  const std::string shipped = std::string(ZORVELA_MODELS_DIR) + "/detectors/zorvela-rodiza-v19-adult-shoal-side.onnx";
  // The shapes of the network built below follow from 224: pooling by 4 gives 56, the padded
  // convolution with stride 2 gives 28, and its 4 channels make 4 * 28 * 28 inputs for the
  // projection. The random generator has a fixed seed, so the weights repeat from run to run.
  const std::string conv = (dir / "conv.onnx").string(), joined = (dir / "joined.onnx").string();
  // A small network of the trained candidates' shape: pool, strided
  // convolution, flatten, projection.
  const auto made = python(
      "import sys, numpy as np, onnx\n"
      "from onnx import helper, numpy_helper, TensorProto\n"
      "r = np.random.default_rng(3)\n"
      "t = lambda a, n: numpy_helper.from_array(a.astype(np.float32), n)\n"
      "inits = [t(r.normal(0, 0.3, (4, 3, 3, 3)), 'cw'), t(r.normal(0, 0.1, 4), 'cb'),\n"
      "         t(r.normal(0, 0.05, (256, 4 * 28 * 28)), 'w'), t(r.normal(0, 0.1, 256), 'b')]\n"
      "nodes = [helper.make_node('AveragePool', ['images'], ['p'], kernel_shape=[4, 4], strides=[4, 4]),\n"
      "         helper.make_node('Conv', ['p', 'cw', 'cb'], ['c'], kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[2, "
      "2]),\n"
      "         helper.make_node('Relu', ['c'], ['r']),\n"
      "         helper.make_node('Flatten', ['r'], ['f'], axis=1),\n"
      "         helper.make_node('Gemm', ['f', 'w', 'b'], ['embedding'], transB=1)]\n"
      "g = helper.make_graph(nodes, 'n', [helper.make_tensor_value_info('images', TensorProto.FLOAT, ['N', 3, 224, "
      "224])],\n"
      "    [helper.make_tensor_value_info('embedding', TensorProto.FLOAT, ['N', 256])], inits)\n"
      "m = helper.make_model(g, opset_imports=[helper.make_opsetid('', 11)])\n"
      "m.ir_version = 7\n"
      "onnx.save(m, sys.argv[1])\n",
      {conv});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  proc::SpawnOptions o;
  // Unequal weights make a swap visible: with outputs 0.4 and 0.1 the sum is 0.5 * 0.4 + 2 * 0.1 =
  // 0.4, but 0.85 the other way round.
  o.argv = {ZORVELA_TEST_PYTHON,
            std::string(ZORVELA_RENDER_DIR) + "/join_identity.py",
            shipped,
            conv,
            joined,
            "--weight-a",
            "0.5",
            "--weight-b",
            "2"};
  const auto r = proc::run(o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(stdfs::exists(joined + ".tmp"));
  // The order of the arguments matters: a, b and j are the outputs of shipped, conv and joined.
  // The error allowed is relative to the largest expected value, so at a peak of 5 each element
  // may be off by less than 0.0005. The operators need only be a subset of the list, in which
  // Concat is the one the small network does not use itself.
  const auto check = python(
      "import sys, numpy as np, onnx, identity_crops, calibrate_identity as c\n"
      "m = onnx.load(sys.argv[3])\n"
      "dims = lambda v: [d.dim_param or d.dim_value for d in v.type.tensor_type.shape.dim]\n"
      "assert [dims(v) for v in m.graph.input] == [['N', 3, 224, 224]], [dims(v) for v in m.graph.input]\n"
      "assert [dims(v) for v in m.graph.output] == [['N', 256]], [dims(v) for v in m.graph.output]\n"
      "ops = {n.op_type for n in m.graph.node}\n"
      "assert ops <= {'AveragePool', 'Conv', 'Relu', 'Flatten', 'Concat', 'Gemm'}, ops\n"
      "images, _ = identity_crops.crops('top_heldout', 3, 2, 77, 'top')\n"
      "a, b, j = (c.run(p, images) for p in sys.argv[1:4])\n"
      "want = 0.5 * a + 2.0 * b\n"
      "assert np.abs(j - want).max() < 1e-4 * np.abs(want).max(), np.abs(j - want).max()\n"
      "print('ok')\n",
      {shipped, conv, joined});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_NE(check.out.find("ok"), std::string::npos) << check.out;

  // A network whose output a Relu writes.
  const std::string relu = (dir / "relu.onnx").string(), refused = (dir / "refused.onnx").string();
  // Renames the projection's output to 'g' and lets a new Relu write 'embedding', so the graph's
  // declared input and output stay as they were and only the last node differs.
  const auto bad = python(
      "import sys, onnx\n"
      "m = onnx.load(sys.argv[1])\n"
      "m.graph.node[-1].output[0] = 'g'\n"
      "m.graph.node.append(onnx.helper.make_node('Relu', ['g'], ['embedding']))\n"
      "onnx.save(m, sys.argv[2])\n",
      {conv, relu});
  ASSERT_EQ(bad.exit_code, 0) << bad.err;
  // Only argv is replaced, so this run goes without the weight options. The unfit network comes
  // second, after a first one that was accepted above, so the check has to cover the second input
  // as well.
  o.argv = {ZORVELA_TEST_PYTHON, std::string(ZORVELA_RENDER_DIR) + "/join_identity.py", shipped, relu, refused};
  const auto no = proc::run(o);
  EXPECT_NE(no.exit_code, 0);
  // Ties the failure to the network's last node, not to some other fault in the call.
  EXPECT_NE(no.err.find("not written by a projection"), std::string::npos) << no.err;
  EXPECT_EQ(no.err.find("Traceback"), std::string::npos) << no.err;
  EXPECT_FALSE(stdfs::exists(refused));
  EXPECT_FALSE(stdfs::exists(refused + ".tmp"));
}

// Training crops where a touching neighbour is another fish of the same group
// (so the within-group term keeps the two apart): never the fish itself, never
// a fish of another group, also in a last group cut short.
TEST(IdentityCrops, TouchingNeighboursComeFromTheFishsOwnGroup) {
  // The spy stands in for top_crop, notes each fish with the kin from its first crop and passes
  // the call on. Holding the fish itself in `seen` keeps its id from being reused. Groups are runs
  // of 16 in order of first appearance: fish 5 has the 15 others of 0 to 15 as kin, fish 17 only
  // 16, 18 and 19. The second call, with a configuration without kin, must pass None throughout.
  const auto r = python(
      "import numpy as np, identity_crops as ic\n"
      "seen, plain = {}, ic.top_crop\n"
      "def spy(p, rng, cfg, kin=None):\n"
      "    seen.setdefault(id(p), (p, kin))\n"
      "    return plain(p, rng, cfg, kin)\n"
      "ic.top_crop = spy\n"
      "images, labels = ic.crops('top_wide_contact_kin', 20, 2, 5, 'top')\n"
      "assert images.shape == (40, 224, 224, 3) and list(labels) == [k // 2 for k in range(40)]\n"
      "people = [p for p, _ in seen.values()]\n"
      "assert len(people) == 20\n"
      "for k, (p, kin) in enumerate(seen.values()):\n"
      "    first = k - k % 16\n"
      "    want = [id(o) for j, o in enumerate(people[first:first + 16]) if first + j != k]\n"
      "    assert [id(o) for o in kin] == want, k\n"
      "    assert len(kin) == (15 if k < 16 else 3)\n"
      "seen.clear()\n"
      "ic.crops('top_wide_contact', 4, 1, 5, 'top')\n"
      "assert all(kin is None for _, kin in seen.values())\n"
      "print('ok')\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Printed after the last assert, so it confirms that both configurations were checked.
  EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zorvela
