/*
 * Turns a Keras archive's weights into a flat byte string and back, so that HDF5 can run in one
 * process and the tensors be used in another. encode_weights opens model.weights.h5 in memory,
 * visits its datasets and collects them in a map before writing them out; decode_weights reads the
 * same layout. Both sides must change together: a count, then for each tensor its name, rank,
 * dimensions, value count and values.
 */
#include "keras_weights.h"

#include <hdf5.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/isolated_read.h"
#include "keras_archive.h"

namespace zorvela::keras::detail {

namespace {

// Stored data packs at most about this much (deflate's bound), so a dataset
// may declare no more values than that many times the file's bytes.
constexpr std::uint64_t kPackedRatio = 1100;

// What the visit carries through HDF5's void pointer. error holds the text of an exception, which
// must not pass through the C library.
struct Visit {
  hid_t file;
  std::uint64_t image_bytes;
  const std::string* archive;
  std::map<std::string, Tensor> out;
  std::string error;
};

[[noreturn]] void refuse(const std::string& archive, const std::string& why) {
  throw std::runtime_error("cannot read the weights of model archive " + archive + ": " + why);
}

void read_dataset(Visit& v, const std::string& name) {
  const hid_t dataset = H5Dopen2(v.file, name.c_str(), H5P_DEFAULT);
  if (dataset < 0) refuse(*v.archive, "cannot open dataset " + name);
  const hid_t space = H5Dget_space(dataset);
  const hid_t type = H5Dget_type(dataset);
  const hid_t dcpl = H5Dget_create_plist(dataset);
  auto close = [&] {
    if (dcpl >= 0) H5Pclose(dcpl);
    if (type >= 0) H5Tclose(type);
    if (space >= 0) H5Sclose(space);
    H5Dclose(dataset);
  };
  const int rank = space < 0 ? -1 : H5Sget_simple_extent_ndims(space);
  if (rank < 0 || rank > 32 || type < 0 || dcpl < 0) {
    close();
    refuse(*v.archive, "dataset " + name + " has no readable shape");
  }
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (rank > 0) H5Sget_simple_extent_dims(space, dims.data(), nullptr);
  const std::uint64_t width = std::max<std::size_t>(H5Tget_size(type), sizeof(float));  // we hold floats
  const bool packed = H5Pget_nfilters(dcpl) > 0;
  const std::uint64_t room = v.image_bytes * (packed ? kPackedRatio : 1);
  Tensor t;
  std::uint64_t count = 1;
  for (hsize_t d : dims) {
    // Divides instead of multiplying, so that huge dimensions cannot overflow. With 1000 unpacked
    // bytes and width 4, the shape 10 x 30 stops at its second dimension, as 10 > 250 / 30 = 8; 10
    // x 20 passes, as 250 / 20 = 12. A zero dimension skips the division and leaves count at 0.
    if (d && count > room / width / d) {
      close();
      refuse(*v.archive, "dataset " + name + " declares more values than the file holds");
    }
    count *= d;
    t.shape.push_back(static_cast<std::int64_t>(d));
  }
  // A scalar has no dimensions and skips the loop, so its one value is checked here.
  if (count * width > room) {
    close();
    refuse(*v.archive, "dataset " + name + " declares more values than the file holds");
  }
  t.data.resize(static_cast<std::size_t>(count));
  const herr_t status =
      count == 0 ? 0 : H5Dread(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, t.data.data());
  close();
  if (status < 0) refuse(*v.archive, "cannot read dataset " + name);
  v.out.emplace(name, std::move(t));
}

herr_t visit_object(hid_t, const char* name, const H5O_info_t* info, void* data) {
  auto& v = *static_cast<Visit*>(data);
  if (info->type != H5O_TYPE_DATASET) return 0;
  try {
    read_dataset(v, name);
  } catch (const std::exception& e) {
    v.error = e.what();
    // A negative result ends the visit at the first bad dataset.
    return -1;
  }
  return 0;
}

}  // namespace

std::string encode_weights(const std::string& archive_path) {
  const ZipReader archive(archive_path);
  const std::optional<std::string> bytes = archive.read("model.weights.h5");
  if (!bytes) throw std::runtime_error("model.weights.h5 not found in model archive " + archive_path);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  // The core driver keeps the file in memory, and the 0 means that nothing is written back to
  // disk; the name given to H5Fopen is only a label.
  H5Pset_fapl_core(fapl, 1 << 16, 0);
  H5Pset_file_image(fapl, const_cast<char*>(bytes->data()), bytes->size());
  const hid_t file = bytes->empty() ? -1 : H5Fopen("model.weights.h5", H5F_ACC_RDONLY, fapl);
  H5Pclose(fapl);
  if (file < 0) throw std::runtime_error("model.weights.h5 of " + archive_path + " is not a readable HDF5 file");
  Visit v{file, bytes->size(), &archive_path, {}, {}};
  const herr_t status = H5Ovisit2(file, H5_INDEX_NAME, H5_ITER_NATIVE, visit_object, &v, H5O_INFO_BASIC);
  H5Fclose(file);
  // The dataset's own error comes first, since it also makes status negative and says more.
  if (!v.error.empty()) throw std::runtime_error(v.error);
  if (status < 0) refuse(archive_path, "its objects cannot be listed");
  isolated_read::Writer w;
  std::size_t size = 8;
  // Only a size to reserve: the name "a" with shape [2, 3] adds 8 + 1 + 8 * (2 + 2 + 6) = 89
  // bytes.
  for (const auto& [name, t] : v.out) size += 8 + name.size() + 8 * (2 + t.shape.size() + t.data.size());
  w.bytes().reserve(size);
  w.u64(v.out.size());
  for (const auto& [name, t] : v.out) {
    w.str(name);
    w.u64(t.shape.size());
    for (auto d : t.shape) w.u64(static_cast<std::uint64_t>(d));
    w.u64(t.data.size());
    // A double holds each float exactly, so the narrowing in decode_weights gives back the same
    // value.
    for (float f : t.data) w.f64(f);
  }
  return std::move(w.bytes());
}

std::map<std::string, Tensor> decode_weights(std::string_view bytes) {
  isolated_read::Reader r(bytes);
  std::map<std::string, Tensor> out;
  for (std::size_t n = r.count(16); n > 0; --n) {
    std::string name = r.str();
    Tensor t;
    t.shape.resize(r.count(8));
    for (auto& d : t.shape) d = static_cast<std::int64_t>(r.u64());
    t.data.resize(r.count(8));
    for (auto& f : t.data) f = static_cast<float>(r.f64());
    out.emplace(std::move(name), std::move(t));
  }
  if (!r.done()) throw std::runtime_error("the weights reader's answer has bytes left over");
  return out;
}

}  // namespace zorvela::keras::detail
