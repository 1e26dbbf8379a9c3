// The reader program: reads one outside file with a library that may not
// survive it (HDF5, matio), and hands the decoded values back on stdout (see
// common/isolated_read.h). Nothing here writes a file.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/hdf5_data.h"
#include "base/descriptor_io.h"
#include "common/isolated_read.h"
#include "common/mat_file.h"
#include "common/pandas_hdf.h"
#include "../src/keras_weights.h"

namespace ir = zorvela::isolated_read;
namespace ph = zorvela::pandas_hdf;

namespace {

std::string answer(const std::string& verb, const std::string& path, const std::vector<std::string>& extra) {
  if (verb == "hdf5-datasets") return zorvela::hdf5_data::encode_entries(zorvela::hdf5_data::dataset_entries(path));
  if (verb == "hdf5-objects") {
    ir::Writer w;
    ir::put(w, zorvela::hdf5_data::named_objects(path, extra));
    return std::move(w.bytes());
  }
  if (verb == "mat") {
    ir::Writer w;
    ir::put(w, zorvela::mat_file::load(path));
    return std::move(w.bytes());
  }
  if (verb == "pandas-keys") {
    ir::Writer w;
    const auto keys = ph::store_keys(path);
    w.u64(keys.size());
    for (const auto& k : keys) w.str(k);
    return std::move(w.bytes());
  }
  if (verb == "pandas-key" && extra.size() == 1) return ph::encode_stored(ph::read_key(path, extra[0]));
  if (verb == "pandas-hdf") return ph::encode_stored(ph::read_hdf(path));
  if (verb == "keras-weights") return zorvela::keras::detail::encode_weights(path);
  throw std::invalid_argument("unknown request " + verb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: zorvela-outside-reader VERB PATH [ARG...]\n", stderr);
    return 64;
  }
  const std::vector<std::string> extra(argv + 3, argv + argc);
  int status = 0;
  std::string out;
  try {
    out = answer(argv[1], argv[2], extra);
  } catch (const ph::KeyError& e) {
    out = e.what();
    status = ir::kExitKeyError;
  } catch (const std::exception& e) {
    out = e.what();
    status = ir::kExitReaderError;
  }
  return zorvela::fs::write_all(STDOUT_FILENO, out) == 0 ? status : 1;
}
