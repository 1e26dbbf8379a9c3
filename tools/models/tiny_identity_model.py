"""Writes a tiny identity network for the shoal identity runtime's tests.

usage: tiny_identity_model.py OUTPUT_DIR

identity.onnx  "images" N x 3 x 224 x 224 -> "embedding" N x 256: a 28 x 28
               average pool (3 x 8 x 8 cells) and a fixed random projection,
               so crops that differ in markings or shade get different rows.
corrupt.onnx   bytes that are no model.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(19)
    weight = rng.standard_normal((256, 192)).astype(np.float32) / np.sqrt(192.0)
    bias = np.zeros(256, np.float32)
    nodes = [
        helper.make_node("AveragePool", ["images"], ["pooled"], kernel_shape=[28, 28], strides=[28, 28]),
        helper.make_node("Flatten", ["pooled"], ["flat"], axis=1),
        helper.make_node("Gemm", ["flat", "w", "b"], ["embedding"], transB=1),
    ]
    graph = helper.make_graph(
        nodes, "tiny_identity",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, ["N", 3, 224, 224])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", 256])],
        [numpy_helper.from_array(weight, "w"), numpy_helper.from_array(bias, "b")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)], producer_name="zorvela-tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out_dir, "identity.onnx"))
    with open(os.path.join(out_dir, "corrupt.onnx"), "wb") as fh:
        fh.write(b"\x08\x07this is not a model" * 8)


if __name__ == "__main__":
    main(sys.argv[1])
