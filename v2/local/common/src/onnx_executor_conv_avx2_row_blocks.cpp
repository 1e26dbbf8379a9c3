// The small convolutions summed in AVX2's 8 floats, each product fused into its sum: blocks of rows of one channel.
#include "onnx_executor_conv_sums.h"

namespace zorvela::onnx::detail {

ZORVELA_CONV_WAYS(tasks_avx2, __attribute__((target("avx2,fma"))), Floats8)
ZORVELA_CONV_ROW_BLOCK_WAYS(, tasks_avx2)

}  // namespace zorvela::onnx::detail
