// The reader program: reads one outside file with a library that may not
// survive it (HDF5, matio), and hands the decoded values back on stdout (see
// common/isolated_read.h). Nothing here writes a file.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "../src/keras_weights.h"
#include "base/descriptor_io.h"
#include "common/hdf5_data.h"
#include "common/isolated_read.h"
#include "common/mat_file.h"
#include "common/pandas_hdf.h"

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

// The most address space a read may take: a library that grows without
// bound on a damaged file (matio, HDF5) then fails its allocation, and the
// read ends in an error, not in the machine's memory.
constexpr std::uint64_t kMostAddressSpace = std::uint64_t{4} << 30;

void limit_address_space() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers map their shadow memory far beyond any such limit.
  return;
#endif
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= kMostAddressSpace) return;
  limit.rlim_cur = kMostAddressSpace;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur) limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_AS, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: zorvela-outside-reader VERB PATH [ARG...]\n", stderr);
    return 64;
  }
  const std::vector<std::string> extra(argv + 3, argv + argc);
  limit_address_space();
  int status = 0;
  std::string out;
  try {
    out = answer(argv[1], argv[2], extra);
  } catch (const std::bad_alloc&) {
    out.clear();
    out.shrink_to_fit();
    out = std::string("Cannot read ") + argv[2] + ": reading it takes more memory than the reader may use";
    status = ir::kExitReaderError;
  } catch (const ph::KeyError& e) {
    out = e.what();
    status = ir::kExitKeyError;
  } catch (const std::exception& e) {
    out = e.what();
    status = ir::kExitReaderError;
  }
  return zorvela::fs::write_all(STDOUT_FILENO, out) == 0 ? status : 1;
}
