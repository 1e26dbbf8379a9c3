// The small convolutions summed in AVX2's 8 floats, each product fused into its sum: the entry and the ways but
// the rows of one channel (onnx_executor_conv_avx2_row_blocks.cpp).
#include "onnx_executor_conv_sums.h"

namespace zorvela::onnx::detail {

ZORVELA_CONV_WAYS(tasks_avx2, __attribute__((target("avx2,fma"))), Floats8)
ZORVELA_CONV_ENTRY(tasks_avx2, __attribute__((target("avx2,fma"))))

}  // namespace zorvela::onnx::detail
