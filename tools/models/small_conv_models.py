"""Writes one small-channel convolution graph per case, for the executor's tests.

usage: small_conv_models.py OUTPUT_DIR CASES_JSON

Each case (a JSON object) gives the input "shape" [N, C, H, W], the Conv's
"out" channels, "kernel" [kh, kw], "strides", "pads" [top, left, bottom,
right], "dilations", "group", "bias" and "relu" (a Relu after it), and a
"tail" after the Conv:
  ""        the Conv's output is the graph's
  "chain"   Relu, Concat with the Conv's output, Mul with itself, Conv 1x1 to 3
  "wide"    Conv 1x1 to 16 channels (a layer with many)
  "narrow"  the input first through 1x1 Convs to 16 channels and back, so the
            case's Conv reads the output of a layer with many inputs
  "joined"  Convs to 16 and 8 channels joined by a Concat and read by a 3x3
            Conv; the 16 read again after the Concat; then a Concat of that
            Conv, the second read and the case's Conv, and a 1x1 Conv to 3
The weights are random (seed 3). Written as case_K.onnx, K counting from 0.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(3)


def init(name, shape):
    return numpy_helper.from_array(rng.uniform(-1.0, 1.0, shape).astype(np.float32), name)


def graph(case):
    n, c, h, w = case["shape"]
    nodes, inits = [], []
    source, channels = "input", c
    if case.get("tail") == "narrow":
        inits += [init("wide_w", (16, c, 1, 1)), init("wide_b", (16,)), init("back_w", (c, 16, 1, 1))]
        nodes += [helper.make_node("Conv", ["input", "wide_w", "wide_b"], ["wide"], kernel_shape=[1, 1]),
                  helper.make_node("Conv", ["wide", "back_w"], ["back"], kernel_shape=[1, 1])]
        source = "back"
    group, out = case.get("group", 1), case["out"]
    kh, kw = case["kernel"]
    inits.append(init("w", (out, channels // group, kh, kw)))
    inputs = [source, "w"]
    if case.get("bias", False):
        inits.append(init("b", (out,)))
        inputs.append("b")
    nodes.append(helper.make_node("Conv", inputs, ["conv"], kernel_shape=[kh, kw], strides=case.get("strides", [1, 1]),
                                  pads=case.get("pads", [0, 0, 0, 0]), dilations=case.get("dilations", [1, 1]),
                                  group=group))
    last = "conv"
    if case.get("relu", False):
        nodes.append(helper.make_node("Relu", ["conv"], ["conv_relu"]))
        last = "conv_relu"
    tail = case.get("tail", "")
    if tail == "chain":
        nodes += [helper.make_node("Relu", [last], ["pos"]),
                  helper.make_node("Concat", [last, "pos"], ["both"], axis=1),
                  helper.make_node("Mul", ["both", "both"], ["square"])]
        inits += [init("mix_w", (3, 2 * out, 1, 1)), init("mix_b", (3,))]
        nodes.append(helper.make_node("Conv", ["square", "mix_w", "mix_b"], ["mixed"], kernel_shape=[1, 1]))
        last = "mixed"
    elif tail == "joined":
        inits += [init("j16_w", (16, out, 1, 1)), init("j8_w", (8, out, 3, 3)), init("j8_b", (8,)),
                  init("jm_w", (16, 24, 3, 3)), init("jl_w", (8, 16, 1, 1)), init("jo_w", (3, 24 + out, 1, 1))]
        nodes += [helper.make_node("Conv", [last, "j16_w"], ["j16"], kernel_shape=[1, 1]),
                  helper.make_node("Conv", [last, "j8_w", "j8_b"], ["j8"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
                  helper.make_node("Concat", ["j16", "j8"], ["j24"], axis=1),
                  helper.make_node("Conv", ["j24", "jm_w"], ["jm"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
                  helper.make_node("Relu", ["jm"], ["jm_relu"]),
                  helper.make_node("Conv", ["j16", "jl_w"], ["jl"], kernel_shape=[1, 1]),
                  helper.make_node("Concat", ["jm_relu", "jl", last], ["jall"], axis=1),
                  helper.make_node("Conv", ["jall", "jo_w"], ["joined"], kernel_shape=[1, 1])]
        last = "joined"
    elif tail == "wide":
        inits += [init("after_w", (16, out, 1, 1))]
        nodes.append(helper.make_node("Conv", [last, "after_w"], ["after"], kernel_shape=[1, 1]))
        last = "after"
    shape = ["N", c, h, w]
    g = helper.make_graph(nodes, "small_conv", [helper.make_tensor_value_info("input", TensorProto.FLOAT, shape)],
                          [helper.make_tensor_value_info(last, TensorProto.FLOAT, ["n", "c", "h", "w"])], inits)
    return g


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for k, case in enumerate(json.loads(sys.argv[2])):
        model = helper.make_model(graph(case), opset_imports=[helper.make_opsetid("", 11)], producer_name="zorvela-tests")
        model.ir_version = 7
        onnx.checker.check_model(model)
        onnx.save(model, os.path.join(out, "case_%d.onnx" % k))


if __name__ == "__main__":
    main()
