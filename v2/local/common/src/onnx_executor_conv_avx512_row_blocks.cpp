// The small convolutions summed in AVX-512's 16 floats: blocks of rows of one channel.
#include "onnx_executor_conv_sums.h"

namespace zorvela::onnx::detail {

ZORVELA_CONV_WAYS(tasks_avx512, __attribute__((target("avx512f,fma"))), Floats16)
ZORVELA_CONV_ROW_BLOCK_WAYS(, tasks_avx512)

}  // namespace zorvela::onnx::detail
