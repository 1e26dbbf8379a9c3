// The small convolutions summed in AVX-512's 16 floats: the entry and the ways but
// the rows of one channel (onnx_executor_conv_avx512_row_blocks.cpp).
#include "onnx_executor_conv_sums.h"

namespace zorvela::onnx::detail {

ZORVELA_CONV_WAYS(tasks_avx512, __attribute__((target("avx512f,fma"))), Floats16)
ZORVELA_CONV_ENTRY(tasks_avx512, __attribute__((target("avx512f,fma"))))

}  // namespace zorvela::onnx::detail
