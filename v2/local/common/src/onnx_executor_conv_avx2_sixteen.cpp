// The small convolutions summed in 16 floats at a time built for AVX2: the entry and the ways but
// the rows of one channel (onnx_executor_conv_avx2_sixteen_row_blocks.cpp).
#include "onnx_executor_conv_sums.h"

namespace zorvela::onnx::detail {

ZORVELA_CONV_WAYS(tasks_avx2_sixteen, __attribute__((target("avx2,fma"))), Floats16)
ZORVELA_CONV_ENTRY(tasks_avx2_sixteen, __attribute__((target("avx2,fma"))))

}  // namespace zorvela::onnx::detail
