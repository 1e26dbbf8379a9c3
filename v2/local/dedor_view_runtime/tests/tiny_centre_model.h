#pragma once
// A small centre network written by python3-onnx at test time (a stride-4
// average pool and fixed 1 x 1 convolutions: dark means likely); argv[1] is
// the file to write.
inline constexpr const char* kTinyCentreModelScript = R"PY(import sys
import numpy as np
from onnx import TensorProto, helper, numpy_helper, save
def const(name, values, shape):
    return numpy_helper.from_array(np.asarray(values, np.float32).reshape(shape), name)
inits = [const("wh", [-6.0, -6.0, -6.0], (1, 3, 1, 1)), const("bh", [8.0], (1,)),
         const("wo", np.zeros(6), (2, 3, 1, 1)), const("bo", [0.5, 0.5], (2,)),
         const("ws", np.zeros(6), (2, 3, 1, 1)), const("bs", [6.0, 4.0], (2,))]
nodes = [helper.make_node("AveragePool", ["images"], ["pooled"], kernel_shape=[4, 4], strides=[4, 4]),
         helper.make_node("Conv", ["pooled", "wh", "bh"], ["heatmap"], kernel_shape=[1, 1]),
         helper.make_node("Conv", ["pooled", "wo", "bo"], ["offset"], kernel_shape=[1, 1]),
         helper.make_node("Conv", ["pooled", "ws", "bs"], ["size"], kernel_shape=[1, 1])]
graph = helper.make_graph(nodes, "centre",
    [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, "H", "W"])],
    [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, c, "h", "w"]) for n, c in (("heatmap", 1), ("offset", 2), ("size", 2))],
    inits)
save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), sys.argv[1])
)PY";
