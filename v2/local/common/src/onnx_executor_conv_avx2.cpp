// The small convolutions summed in AVX2's 8 floats: the entry and the ways but
// the rows of one channel (onnx_executor_conv_avx2_row_blocks.cpp).
#include "onnx_executor_conv_sums.h"

namespace zorvela::onnx::detail {

ZORVELA_CONV_WAYS(tasks_avx2, __attribute__((target("avx2"))), Floats8)
ZORVELA_CONV_ENTRY(tasks_avx2, __attribute__((target("avx2"))))

}  // namespace zorvela::onnx::detail
