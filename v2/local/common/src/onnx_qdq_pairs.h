#pragma once
// OpenCV's DNN module reads a QuantizeLinear / DequantizeLinear pair on an
// activation as its own int8 layers and gives other values than the graph
// means; without the pairs it runs the float network the graph rounds.
#include <string>
#include <string_view>

namespace zorvela::onnx::detail {

// The model without each QuantizeLinear read only by its DequantizeLinear
// (the pair's readers read the QuantizeLinear's input instead) and without
// the initializers only those pairs read; empty where the model has no pair.
std::string without_quantize_pairs(std::string_view model);

}  // namespace zorvela::onnx::detail
