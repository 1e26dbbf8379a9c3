"""Writes small ONNX models for the detection core's tests and benchmark.

usage: tiny_detection_models.py OUTPUT_DIR

detector.onnx  "images" N x 3 x 512 x 512 -> heatmap, offset, size (stride 4).
               Dark pixels (mean below 0.35) count as fish; the heat map peaks
               at a dark blob, the offsets are the blob's centroid inside a
               49 x 49 window around the cell and the size is the diameter of a
               disc of the window's dark area, so decoded boxes sit on the blob.
verifier.onnx  "images" N x 3 x 224 x 224 -> fishness N x 1: the darkest
               pixel's darkness, 0 for a crop without a dark pixel.
two_outputs.onnx  a detector-shaped model with only two outputs.
ordered.onnx   outputs declared out of alphabetical order, a symbolic batch
               dimension, an output dimension with neither size nor name, and
               an initializer that is also listed as a graph input.
"""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 11)]
WINDOW = 49
HALF = WINDOW // 2


def init(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def darkness_nodes(prefix):
    # 1 for black, 0 from a mean of 0.35 upwards.
    weight = np.full((1, 3, 1, 1), -1.0 / (3 * 0.35), dtype=np.float32)
    inits = [init(prefix + "dark_w", weight), init(prefix + "dark_b", [1.0])]
    nodes = [
        helper.make_node("Conv", ["images", prefix + "dark_w", prefix + "dark_b"], [prefix + "dark_lin"], kernel_shape=[1, 1]),
        helper.make_node("Relu", [prefix + "dark_lin"], [prefix + "dark"]),
    ]
    return nodes, inits


def detector_graph(outputs=3):
    nodes, inits = darkness_nodes("")
    # Heat map: Gaussian mean of darkness around the cell origin.
    k = 17
    ax = np.arange(k) - k // 2
    g = np.exp(-(ax[:, None] ** 2 + ax[None, :] ** 2) / (2 * 4.0 ** 2))
    g = (g / g.sum() * 10.0).reshape(1, 1, k, k)
    inits += [init("heat_w", g), init("heat_b", [-3.0])]
    nodes.append(helper.make_node("Conv", ["dark", "heat_w", "heat_b"], ["heatmap"],
                                  kernel_shape=[k, k], strides=[4, 4], pads=[8, 8, 8, 8]))
    # Window sums: dark area and its first moments, relative to the cell origin in cells.
    ones = np.ones((1, 1, WINDOW, WINDOW), dtype=np.float32)
    rel = (np.arange(WINDOW, dtype=np.float32) - HALF) / 4.0
    wx = np.tile(rel[None, :], (WINDOW, 1)).reshape(1, 1, WINDOW, WINDOW)
    wy = np.tile(rel[:, None], (1, WINDOW)).reshape(1, 1, WINDOW, WINDOW)
    inits += [init("sum_w", ones), init("mx_w", wx), init("my_w", wy), init("eps", [1e-6]),
              init("size_scale", [2.0 / (4.0 * math.sqrt(math.pi))])]
    conv = dict(kernel_shape=[WINDOW, WINDOW], strides=[4, 4], pads=[HALF] * 4)
    nodes += [
        helper.make_node("Conv", ["dark", "sum_w"], ["area"], **conv),
        helper.make_node("Conv", ["dark", "mx_w"], ["mx"], **conv),
        helper.make_node("Conv", ["dark", "my_w"], ["my"], **conv),
        helper.make_node("Add", ["area", "eps"], ["area_eps"]),
        helper.make_node("Div", ["mx", "area_eps"], ["ox"]),
        helper.make_node("Div", ["my", "area_eps"], ["oy"]),
        helper.make_node("Concat", ["ox", "oy"], ["offset"], axis=1),
        helper.make_node("Sqrt", ["area"], ["root"]),
        helper.make_node("Mul", ["root", "size_scale"], ["diameter"]),
        helper.make_node("Concat", ["diameter", "diameter"], ["size"], axis=1),
    ]
    inputs = [helper.make_tensor_value_info("images", TensorProto.FLOAT, ["N", 3, 512, 512])]
    outs = [
        helper.make_tensor_value_info("heatmap", TensorProto.FLOAT, ["N", 1, 128, 128]),
        helper.make_tensor_value_info("offset", TensorProto.FLOAT, ["N", 2, 128, 128]),
        helper.make_tensor_value_info("size", TensorProto.FLOAT, ["N", 2, 128, 128]),
    ][:outputs]
    return helper.make_graph(nodes, "tiny_fish_detector", inputs, outs, inits)


def verifier_graph():
    nodes, inits = darkness_nodes("")
    nodes += [
        helper.make_node("GlobalMaxPool", ["dark"], ["peak"]),
        helper.make_node("Flatten", ["peak"], ["fishness"], axis=1),
    ]
    inputs = [helper.make_tensor_value_info("images", TensorProto.FLOAT, ["N", 3, 224, 224])]
    outs = [helper.make_tensor_value_info("fishness", TensorProto.FLOAT, ["N", 1])]
    return helper.make_graph(nodes, "tiny_fishness_verifier", inputs, outs, inits)


def ordered_graph():
    # y_sum = x * 2 + bias ; a_neg = -x ; declared outputs: y_sum, a_neg.
    inits = [init("two", [2.0]), init("bias", [0.5])]
    nodes = [
        helper.make_node("Mul", ["x", "two"], ["scaled"]),
        helper.make_node("Add", ["scaled", "bias"], ["y_sum"]),
        helper.make_node("Neg", ["x"], ["a_neg"]),
    ]
    inputs = [
        helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 1, 2, 2]),
        helper.make_tensor_value_info("bias", TensorProto.FLOAT, [1]),
    ]
    outs = [
        helper.make_tensor_value_info("y_sum", TensorProto.FLOAT, ["batch", 1, 2, 2]),
        helper.make_tensor_value_info("a_neg", TensorProto.FLOAT, [None, 1, 2, 2]),
    ]
    return helper.make_graph(nodes, "ordered", inputs, outs, inits)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="zorvela-tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    save(detector_graph(), os.path.join(out, "detector.onnx"))
    save(detector_graph(outputs=2), os.path.join(out, "two_outputs.onnx"))
    save(verifier_graph(), os.path.join(out, "verifier.onnx"))
    save(ordered_graph(), os.path.join(out, "ordered.onnx"))


if __name__ == "__main__":
    main()
