// The small convolutions summed in 16 floats at a time built for AVX2: blocks of rows of one channel.
#include "onnx_executor_conv_sums.h"

namespace zorvela::onnx::detail {

ZORVELA_CONV_WAYS(tasks_avx2_sixteen, __attribute__((target("avx2,fma"))), Floats16)
ZORVELA_CONV_ROW_BLOCK_WAYS(, tasks_avx2_sixteen)

}  // namespace zorvela::onnx::detail
