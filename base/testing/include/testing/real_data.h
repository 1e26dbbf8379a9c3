#pragma once
// The real recordings and the outside tools' own files, read in place from
// the folder of the build setting ZORVELA_REAL_DATA_DIR (never copied into
// the repository); a test that finds them missing names it when it skips.
#include <filesystem>

namespace zorvela::testing {

std::filesystem::path real_data_dir();

}  // namespace zorvela::testing
