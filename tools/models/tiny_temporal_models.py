"""Writes small ONNX models for the temporal clip detector's tests.

usage: tiny_temporal_models.py OUTPUT_DIR

Every model takes "images" N x 6 x H x W (H and W symbolic, multiples of 4)
and answers on a stride-4 grid:

temporal.onnx          heatmap, offset, size. The heat-map logit is a Gaussian
                       mean (sigma 4 input pixels) of the brightness of the
                       colour planes, times 20, minus 10, so it peaks at a
                       bright blob (the residual planes get no weight: a blob's
                       old place would leave a ghost peak); the offset is 0.5
                       everywhere and the size 5 cells (20 input pixels).
temporal_presence_P.onnx  the same plus a presence logit of the constant P
                       (N x 1), for P in 0, 2, -100 and nan.
temporal_two.onnx      only heatmap and offset.
temporal_five.onnx     the four outputs and one more.
"""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 11)]
K = 17


def init(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def graph(outputs, presence=None, name="tiny_temporal"):
    ax = np.arange(K) - K // 2
    g = np.exp(-(ax[:, None] ** 2 + ax[None, :] ** 2) / (2 * 4.0 ** 2))
    g = g / g.sum()
    w = np.zeros((1, 6, K, K), dtype=np.float32)
    for c in range(3):
        w[0, c] = g * 20.0 / 3.0
    zeros2 = np.zeros((2, 6, 1, 1), dtype=np.float32)
    zeros1 = np.zeros((1, 6, 1, 1), dtype=np.float32)
    inits = [
        init("heat_w", w), init("heat_b", [-10.0]),
        init("zero2_w", zeros2), init("offset_b", [0.5, 0.5]), init("size_b", [5.0, 5.0]),
        init("zero1_w", zeros1), init("presence_b", [presence if presence is not None else 0.0]),
    ]
    stride = dict(kernel_shape=[K, K], strides=[4, 4], pads=[K // 2] * 4)
    nodes = [
        helper.make_node("Conv", ["images", "heat_w", "heat_b"], ["heatmap"], **stride),
        # A 1x1 stride-4 convolution keeps the grid of the heat map.
        helper.make_node("Conv", ["images", "zero2_w", "offset_b"], ["offset"], kernel_shape=[1, 1], strides=[4, 4]),
        helper.make_node("Conv", ["images", "zero2_w", "size_b"], ["size"], kernel_shape=[1, 1], strides=[4, 4]),
        helper.make_node("Conv", ["images", "zero1_w", "presence_b"], ["presence_map"], kernel_shape=[1, 1], strides=[4, 4]),
        helper.make_node("GlobalAveragePool", ["presence_map"], ["presence_pool"]),
        helper.make_node("Flatten", ["presence_pool"], ["presence"], axis=1),
        helper.make_node("Neg", ["presence"], ["extra"]),
    ]
    grid = ["N", None, "h", "w"]
    outs = [
        helper.make_tensor_value_info("heatmap", TensorProto.FLOAT, ["N", 1, "h", "w"]),
        helper.make_tensor_value_info("offset", TensorProto.FLOAT, ["N", 2, "h", "w"]),
        helper.make_tensor_value_info("size", TensorProto.FLOAT, ["N", 2, "h", "w"]),
        helper.make_tensor_value_info("presence", TensorProto.FLOAT, ["N", 1]),
        helper.make_tensor_value_info("extra", TensorProto.FLOAT, ["N", 1]),
    ][:outputs]
    del grid
    inputs = [helper.make_tensor_value_info("images", TensorProto.FLOAT, ["N", 6, "H", "W"])]
    return helper.make_graph(nodes, name, inputs, outs, inits)


def save(g, path):
    model = helper.make_model(g, opset_imports=OPSET, producer_name="zorvela-tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    save(graph(3), os.path.join(out, "temporal.onnx"))
    for label, value in (("0", 0.0), ("2", 2.0), ("-100", -100.0), ("nan", math.nan)):
        save(graph(4, value), os.path.join(out, "temporal_presence_%s.onnx" % label))
    save(graph(2), os.path.join(out, "temporal_two.onnx"))
    save(graph(5), os.path.join(out, "temporal_five.onnx"))


if __name__ == "__main__":
    main()
