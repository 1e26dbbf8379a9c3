#pragma once
// AVI clips damaged on purpose, for the tests of the readers.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/support.h"

namespace zorvela::dedor_view_runtime::testing {

inline std::uint32_t u32_at(const std::string& data, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, &data[at], 4);
  return v;
}

inline void put_u32(std::string& data, std::size_t at, std::uint32_t v) { std::memcpy(&data[at], &v, 4); }

// The clip's frame data cut after its first `keep` frames while its header and
// index still list them all: reading in order ends at `keep`, but the index
// sends a seek past it to one of the kept frames, so a background can still
// be sampled from the whole clip.
inline void stop_decoding_after(const std::filesystem::path& path, int keep) {
  std::string data = zorvela::testing::read_text(path);
  const std::size_t movi = data.find("movi"), list = movi - 8;
  const std::size_t movi_end = list + 8 + u32_at(data, list + 4);
  std::size_t i = movi + 4;
  for (int k = 0; k < keep;) {
    const std::uint32_t size = u32_at(data, i + 4);
    if (data.compare(i, 4, "00dc") == 0) ++k;
    i += 8 + size + (size & 1);
  }
  const std::size_t idx = data.find("idx1", movi_end);
  const std::uint32_t idx_size = u32_at(data, idx + 4);
  std::vector<std::string> frames;
  for (std::size_t e = idx + 8; e < idx + 8 + idx_size; e += 16)
    if (data.compare(e, 4, "00dc") == 0) frames.push_back(data.substr(e, 16));
  std::string index;
  for (std::size_t j = 0; j < frames.size(); ++j) index += frames[j < static_cast<std::size_t>(keep) ? j : j % keep];
  std::string out = data.substr(0, i);
  put_u32(out, list + 4, static_cast<std::uint32_t>(i - list - 8));
  out += "idx1";
  out.resize(out.size() + 4);
  put_u32(out, out.size() - 4, static_cast<std::uint32_t>(index.size()));
  out += index;
  put_u32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
  zorvela::testing::write_text(path, out);
}

}  // namespace zorvela::dedor_view_runtime::testing
