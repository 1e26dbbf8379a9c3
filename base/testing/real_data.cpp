/*
 * Hands tests the real-data folder path fixed at build time.
 */
#include "testing/real_data.h"

namespace zorvela::testing {

std::filesystem::path real_data_dir() { return ZORVELA_REAL_DATA_DIR; }

}  // namespace zorvela::testing
