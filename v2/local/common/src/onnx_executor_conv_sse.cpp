// The small convolutions summed in pairs of SSE registers: the entry and
// the ways but the rows of one channel (onnx_executor_conv_sse_row_blocks.cpp).
#include "onnx_executor_conv_sums.h"

namespace zorvela::onnx::detail {

ZORVELA_CONV_WAYS(tasks_sse, , Floats8)
ZORVELA_CONV_ENTRY(tasks_sse, )

}  // namespace zorvela::onnx::detail
