// The small convolutions summed in pairs of SSE registers: blocks of rows of one channel.
#include "onnx_executor_conv_sums.h"

namespace zorvela::onnx::detail {

ZORVELA_CONV_WAYS(tasks_sse, , Floats8)
ZORVELA_CONV_ROW_BLOCK_WAYS(, tasks_sse)

}  // namespace zorvela::onnx::detail
