// Mutation fuzzing of the file readers. Seeds are written by the writers
// themselves (ours, libmatio, libhdf5); every case is a seed with a few
// deterministic mutations. Modes:
//   drive --reader R --seed S --cases N [--memory-mb M] [--case-limit SEC] [--work DIR]
//       runs the cases in a child (this program, "cases" mode) under an
//       address-space limit, restarts it after a crash or hang and prints the
//       tally; exit status 1 when anything crashed, hung or blew up.
//   cases ...   the child: prints "begin K" before and "end K <outcome>" after each case.
//   file --reader R [--memory-mb M] [--from K] [--seed S] PATH   one file read as case K would be
//       (hdf5: K even reads every dataset, K odd a few by name; index: the
//       index of that track mutated as case K of seed S): prints "<outcome>\t<message>".
//   write --reader R --seed S --from K PATH   writes case K, to look at it.
// Readers: npy (plain and pickled-object arrays, archives), npz (archives of
// several members, stored and deflated, unused ones among them), mat
// (DANNCE-like files among them), mat-struct (nested structs, struct arrays,
// DANNCE's predictions struct), hdf5, pandas, sleap (analysis files in each
// axis layout, labelled or not, read as the pose import reads them),
// detections (school detections sidecars, CSV and JSON, loaded and linked;
// every third case the whole run bounded by a video's 30 frames), keras
// (whole archives), keras-weights (the weights file mutated inside an
// intact archive), onnx (network files), index (a track's frame index mutated
// beside its intact track, its own check made good again in half the cases;
// the rows must be the track's), legacy (the trackers' Python-literal rows and
// the other text forms, read through the index and whole), corrections (a
// shoal track and its identity-correction ledger, resolved, shown and saved),
// video (small H.264 clips, some cropped from the top, read sampled; a read
// that says it succeeded must hand each wanted frame once), mjpeg-seek,
// capture-seek, h264-sampled (30-frame clips with a few bytes flipped or
// overwritten: every frame the single-picture reader's seeks and in-order
// read, the plate lanes' seeking capture or the sampled H.264 read answers
// true with must be a plain read's, for H.264 one on a single decoder thread).
// Outcomes: read, refused (the reader's own error), aborted (an isolated
// read crashed or ran past its limit: its caller lives on), blowup
// (std::bad_alloc or std::length_error), foreign (any other exception),
// wrong (an answer given as a success that is not the file's), forged (an
// index whose check was made good again gave other rows: no fault, a check
// against damage cannot tell a forger).
#include <hdf5.h>
#include <matio.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <zlib.h>

#include "base/identity_corrections.h"
#include "base/process.h"
#include "base/track_reader.h"
#include "common/data_pickle.h"
#include "common/hdf5_data.h"
#include "common/isolated_read.h"
#include "common/keras_model.h"
#include "common/mat_file.h"
#include "common/npy_file.h"
#include "common/onnx_session.h"
#include "common/pandas_hdf.h"
#include "keras_fixture.h"
#include "mat_fixture.h"
// The modules' own readers: not in the sanitizer tree, which builds only the
// foundation and the common layer.
#ifdef ZORVELA_FUZZ_MODULE_READERS
#include <opencv2/core/utility.hpp>

#include "common/wanted_frames.h"
#include "group_tracker/detections.h"
#include "group_tracker/linking.h"
#include "moving_clip.h"
#include "pose_import_bridge/pose_import.h"
#endif

namespace sfs = std::filesystem;
using namespace zorvela;

namespace {

struct Options {
  std::string mode, reader;
  std::uint64_t seed = 101;
  std::uint64_t cases = 1000, from = 0;
  std::uint64_t memory_mb = 1024;
  double case_limit = 60;
  sfs::path work;
  std::vector<std::string> files;
};

bool damaged_clip_reader(const std::string& reader) {
  return reader == "mjpeg-seek" || reader == "capture-seek" || reader == "h264-sampled";
}

std::string slurp(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const sfs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ---- seeds -----------------------------------------------------------------

std::vector<std::string> npy_seeds(const sfs::path& dir) {
  std::vector<std::string> out;
  out.push_back(npy_file::npy_bytes("<f8", {3, 4}, npy_file::float64_bytes({0, 1.5, -2, 3, 4, 5, 6, 7, 8, 9, 10, 11})));
  out.push_back(npy_file::npy_bytes("<i4", {2, 2, 2}, npy_file::int32_bytes({1, 2, 3, 4, 5, 6, 7, 8})));
  out.push_back(npy_file::npy_bytes("<f8", {}, npy_file::float64_bytes({42})));
  {
    // A text array and a Fortran-ordered one, headers as NumPy lays them out.
    auto with_header = [](const std::string& dict, const std::string& body) {
      std::string header = dict;
      while ((10 + header.size() + 1) % 64) header.push_back(' ');
      header.push_back('\n');
      std::string b("\x93NUMPY\x01\x00", 8);
      b.push_back(static_cast<char>(header.size() & 0xFF));
      b.push_back(static_cast<char>(header.size() >> 8));
      return b + header + body;
    };
    std::string utf32;
    for (char c : std::string("fishguppyzebra\0\0\0", 17)) utf32 += std::string(1, c) + std::string(3, '\0');
    out.push_back(with_header("{'descr': '<U3', 'fortran_order': False, 'shape': (5,), }", utf32.substr(0, 60)));
    out.push_back(with_header("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3), }", std::string(24, '\x01')));
    out.push_back(with_header("{'descr': '|S4', 'fortran_order': False, 'shape': (2,), }", "ab\0\0cdef"));
    out.push_back(
        with_header("{'descr': '|b1', 'fortran_order': False, 'shape': (3,), }", std::string("\x01\x00\x01", 3)));
  }
  const sfs::path npz = dir / "seed.npz";
  npy_file::write_npz(npz, {{"trajectories", out[1]}, {"positions", out[0]}});
  out.push_back(slurp(npz));
  {
    // Pickled-object arrays: a trajectories dictionary in a one-element
    // array, as identity tools save it, and an array of nested lists.
    data_pickle::Writer w;
    w.begin_object_array({1}).begin_dict().text("trajectories");
    w.array("<f8", {2, 2, 2}, npy_file::float64_bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    w.text("frames_per_second").real(30).text("names").begin_list().text("a").text("b").end_list();
    w.end_dict().end_object_array();
    out.push_back(npy_file::npy_object_bytes({1}, w.finish()));
    data_pickle::Writer lists;
    lists.begin_object_array({3});
    for (int i = 0; i < 3; ++i) lists.begin_list().integer(i).real(i + 0.5).none().boolean(i % 2).end_list();
    lists.end_object_array();
    out.push_back(npy_file::npy_object_bytes({3}, lists.finish()));
  }
  return out;
}

// A zip archive as NumPy's savez (stored) or savez_compressed (raw deflate,
// method 8) writes one, sizes and CRC in the local header.
using Members = std::vector<std::pair<std::string, std::string>>;
std::string pack_zip(const Members& members, bool deflated) {
  auto le = [](std::string& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string out, central;
  for (const auto& [name, data] : members) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string packed(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
    if (!deflated) packed = data;
    const std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    const std::size_t offset = out.size();
    auto header = [&](std::string& b, bool in_central) {
      le(b, in_central ? 0x02014b50 : 0x04034b50, 4);
      if (in_central) le(b, 20, 2);
      le(b, 20, 2);
      le(b, 0, 2);
      le(b, deflated ? 8 : 0, 2);
      le(b, 0, 2);
      le(b, 0x21, 2);
      le(b, crc, 4);
      le(b, packed.size(), 4);
      le(b, data.size(), 4);
      le(b, name.size(), 2);
      le(b, 0, 2);
      if (in_central) {
        le(b, 0, 2);
        le(b, 0, 2);
        le(b, 0, 2);
        le(b, 0, 4);
        le(b, offset, 4);
      }
      b += name;
    };
    header(out, false);
    out += packed;
    header(central, true);
  }
  const std::size_t at = out.size();
  out += central;
  le(out, 0x06054b50, 4);
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, members.size(), 2);
  le(out, members.size(), 2);
  le(out, central.size(), 4);
  le(out, at, 4);
  le(out, 0, 2);
  return out;
}

// Archives of several members: the arrays an identity tool saves beside ones
// no reader asks for, stored and deflated, with a pickled member and a
// deflated run of zeros that inflates far beyond its stored bytes. Each case
// mutates some members as .npy images and repacks them, then may poke the
// archive's own bytes, its size fields above all.
struct NpzLayout {
  Members members;
  bool deflated;
};

const std::vector<NpzLayout>& npz_layouts() {
  static const std::vector<NpzLayout> layouts = [] {
    const std::string trajectories =
        npy_file::npy_bytes("<f8", {2, 3, 2}, npy_file::float64_bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    const std::string ids = npy_file::npy_bytes("<i4", {3}, npy_file::int32_bytes({1, 2, 3}));
    const std::string fps = npy_file::npy_bytes("<f8", {}, npy_file::float64_bytes({30}));
    const std::string zeros = npy_file::npy_bytes("|u1", {64, 4, 2}, std::string(512, '\0'));
    data_pickle::Writer w;
    w.begin_object_array({2});
    w.begin_list().text("a").integer(1).end_list().begin_list().text("b").integer(2).end_list();
    w.end_object_array();
    const std::string pickled = npy_file::npy_object_bytes({2}, w.finish());
    return std::vector<NpzLayout>{
        {{{"trajectories.npy", trajectories},
          {"id_probabilities.npy", ids},
          {"frames_per_second.npy", fps},
          {"unused.npy", zeros}},
         false},
        {{{"trajectories.npy", trajectories}, {"unused.npy", zeros}, {"notes.txt", "guppies\n"}}, true},
        {{{"trajectories.npy", zeros}, {"names.npy", pickled}, {"frames_per_second.npy", fps}}, true},
        {{{"trajectories.npy", trajectories}, {"names.npy", pickled}}, false},
    };
  }();
  return layouts;
}

std::vector<std::string> npz_seeds() {
  std::vector<std::string> out;
  for (const auto& l : npz_layouts()) out.push_back(pack_zip(l.members, l.deflated));
  return out;
}

// Network files as shipped, and Keras archives and weights as written to
// the documented layout.
const sfs::path kModels = ZORVELA_MODELS_DIR;

std::vector<std::string> keras_seeds(const sfs::path& dir) {
  const auto fixture = testing::make_classifier_fixture();
  fixture.write_archive(dir / "fixture.keras", false);
  fixture.write_archive(dir / "historical.keras", true);
  return {slurp(dir / "fixture.keras"), slurp(dir / "historical.keras"),
          slurp(kModels / "fishmodels" / "zorvela_fish_LR_74000.keras")};
}

std::vector<std::string> keras_weights_seeds() {
  return {testing::hdf5_weights(testing::make_classifier_fixture().weights)};
}

std::vector<std::string> onnx_seeds() {
  return {slurp(kModels / "detectors" / "zorvela-fry-plate-pose-v57.onnx"),
          slurp(kModels / "detectors" / "zorvela-fry-plate-pose-v17.onnx")};
}

std::vector<std::string> mat_seeds(const sfs::path& dir) {
  namespace m = testing::mat;
  std::vector<std::string> out;
  for (int compressed = 0; compressed < 2; ++compressed) {
    const sfs::path p = dir / ("seed" + std::to_string(compressed) + ".mat");
    mat_t* f = Mat_CreateVer(p.c_str(), nullptr, MAT_FT_MAT5);
    if (!f) throw std::runtime_error("cannot create " + p.string());
    const auto how = compressed ? MAT_COMPRESSION_ZLIB : MAT_COMPRESSION_NONE;
    std::vector<matvar_t*> vars = {
        m::doubles("pred", {2, 3, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}),
        m::int32s("sampleID", {1, 4}, {1, 2, 3, 4}),
        m::text("name", "guppy"),
        m::cell("labels", {1, 2}, {m::text("", "nose"), m::text("", "tail")}),
        m::structure("s", {"com", "tag"},
                     {{m::doubles("", {1, 3}, {1, 2, 3}), m::text("", "a")},
                      {m::doubles("", {1, 3}, {4, 5, 6}), m::text("", "b")}}),
        // As DANNCE saves its predictions: frames by three coordinates times
        // the points, sample indices and the joint names.
        m::doubles("pred_3d", {4, 6},
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}),
        m::cell("joint_names", {1, 2}, {m::text("", "snout"), m::text("", "tail")}),
    };
    for (matvar_t* v : vars) {
      Mat_VarWrite(f, v, how);
      Mat_VarFree(v);
    }
    Mat_Close(f);
    out.push_back(slurp(p));
  }
  return out;
}

// Structs as MATLAB and DANNCE save them: nested structs, struct arrays,
// fields that are cells or empty, and DANNCE's predictions struct (one field
// per joint, frames by coordinates, with sampleID beside them).
std::vector<std::string> mat_struct_seeds(const sfs::path& dir) {
  namespace m = testing::mat;
  std::vector<std::string> out;
  for (int layout = 0; layout < 2; ++layout) {
    for (int compressed = 0; compressed < 2; ++compressed) {
      const sfs::path p = dir / ("struct" + std::to_string(layout) + std::to_string(compressed) + ".mat");
      mat_t* f = Mat_CreateVer(p.c_str(), nullptr, MAT_FT_MAT5);
      if (!f) throw std::runtime_error("cannot create " + p.string());
      std::vector<matvar_t*> vars;
      if (layout == 0) {
        vars.push_back(
            m::structure("predictions", {"snout", "tail", "sampleID"},
                         {{m::doubles("", {3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}),
                           m::doubles("", {3, 3}, {9, 8, 7, 6, 5, 4, 3, 2, 1}), m::int32s("", {3, 1}, {10, 20, 30})}}));
        vars.push_back(m::int32s("sampleID", {1, 3}, {10, 20, 30}));
      } else {
        vars.push_back(m::structure(
            "session", {"meta", "animals"},
            {{m::structure("", {"fps", "name"}, {{m::doubles("", {1, 1}, {30}), m::text("", "tank 2")}}),
              m::structure("", {"id", "tags"},
                           {{m::int32s("", {1, 1}, {1}), m::cell("", {1, 2}, {m::text("", "a"), m::text("", "b")})},
                            {m::int32s("", {1, 1}, {2}), m::cell("", {1, 1}, {m::text("", "c")})},
                            {m::int32s("", {1, 1}, {3}), m::doubles("", {0, 0}, {})}})}}));
      }
      for (matvar_t* v : vars) {
        Mat_VarWrite(f, v, compressed ? MAT_COMPRESSION_ZLIB : MAT_COMPRESSION_NONE);
        Mat_VarFree(v);
      }
      Mat_Close(f);
      out.push_back(slurp(p));
    }
  }
  return out;
}

// SLEAP analysis files: the tool's own layout (tracks, xy, nodes, frames)
// with names, the same frame first under a "dims" label, one without names
// or labels, and a gzip-compressed integer one.
std::string sleap_seed(const sfs::path& p, int kind) {
  hid_t f = H5Fcreate(p.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  if (f < 0) throw std::runtime_error("cannot create " + p.string());
  std::vector<hsize_t> dims = kind == 1 ? std::vector<hsize_t>{5, 2, 3, 2} : std::vector<hsize_t>{2, 2, 3, 5};
  if (kind == 2) dims = {1, 2, 3, 4};
  std::size_t n = 1;
  for (hsize_t d : dims) n *= d;
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = i % 11 == 5 ? NAN : 1.5 * static_cast<double>(i);
  std::vector<std::uint8_t> small(n);
  for (std::size_t i = 0; i < n; ++i) small[i] = static_cast<std::uint8_t>(i * 7);
  hid_t dcpl = H5P_DEFAULT;
  if (kind == 3) {
    dcpl = H5Pcreate(H5P_DATASET_CREATE);
    hsize_t chunk[4] = {1, 2, 3, 5};
    H5Pset_chunk(dcpl, 4, chunk);
    H5Pset_deflate(dcpl, 6);
  }
  hid_t space = H5Screate_simple(4, dims.data(), nullptr);
  const hid_t type = kind == 3 ? H5T_NATIVE_UINT8 : H5T_NATIVE_DOUBLE;
  hid_t d = H5Dcreate2(f, "tracks", type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, kind == 3 ? static_cast<const void*>(small.data()) : values.data());
  H5Sclose(space);
  hid_t str = H5Tcopy(H5T_C_S1);
  H5Tset_size(str, H5T_VARIABLE);
  H5Tset_cset(str, H5T_CSET_UTF8);
  if (kind == 1) {
    const char* labels[] = {"frames", "tracks", "nodes", "xy"};
    hsize_t four = 4;
    hid_t s = H5Screate_simple(1, &four, nullptr);
    hid_t a = H5Acreate2(d, "dims", str, s, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, str, labels);
    H5Aclose(a);
    H5Sclose(s);
  }
  H5Dclose(d);
  if (kind != 2) {
    const char* nodes[] = {"head", "thorax", "tail"};
    const char* tracks[] = {"fish_1", "fish_2"};
    hsize_t three = 3, two = 2;
    hid_t s3 = H5Screate_simple(1, &three, nullptr), s2 = H5Screate_simple(1, &two, nullptr);
    hid_t a = H5Dcreate2(f, "node_names", str, s3, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(a, str, H5S_ALL, H5S_ALL, H5P_DEFAULT, nodes);
    H5Dclose(a);
    hid_t b = H5Dcreate2(f, "track_names", str, s2, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(b, str, H5S_ALL, H5S_ALL, H5P_DEFAULT, tracks);
    H5Dclose(b);
    H5Sclose(s3);
    H5Sclose(s2);
  }
  H5Tclose(str);
  if (dcpl != H5P_DEFAULT) H5Pclose(dcpl);
  H5Fclose(f);
  return slurp(p);
}

std::vector<std::string> sleap_seeds(const sfs::path& dir) {
  std::vector<std::string> out;
  for (int kind = 0; kind < 4; ++kind) out.push_back(sleap_seed(dir / ("seed" + std::to_string(kind) + ".h5"), kind));
  return out;
}

// School detections, CSV and JSON in turn (even cases are CSV, odd JSON):
// frames in order, repeated, missing and far apart, boxes and scores.
std::vector<std::string> detections_seeds() {
  return {
      "frame,x,y,w,h,score\n0,10,20,4,2,0.9\n0,40,22,4,2,0.8\n1,11,21,4,2,0.9\n1,41,23,4,2,0.7\n2,12,22,4,2,0.95\n",
      R"({"detections": [{"frame": 0, "x": 10, "y": 20, "score": 0.9}, {"frame": 0, "x": 40, "y": 22},)"
      R"( {"frame": 1, "x": 11.5, "y": 21}, {"frame": 3, "cx": 42, "cy": 24, "width": 4, "height": 2}]})",
      "frame_idx,center_x,center_y,confidence,track\n5,1.5,2.5,0.5,a\n,3,4,0.6,b\n7,1.6,2.6,,a\n9000,3.1,4.1,0.9,b\n",
      R"([{"frame_id": "2", "cx": "1,5", "cy": "2", "conf": 0.4}, {"frame_id": 2, "cx": 8, "cy": 9},)"
      R"( {"frame_id": null, "cx": 3, "cy": 3}, {"frame_id": 4.7, "cx": 1, "cy": 2}])",
  };
}

// ---- tracks, their index and their corrections ----------------------------

// A shoal document as the group tracker writes it (frames from 1, the
// primary's rows again at the top, gap rows marked missing, review targets),
// with `frames` frames of `fish` identities.
std::string shoal_track_text(int fish, int frames) {
  json::Value identities = json::Value::array();
  for (int k = 0; k < fish; ++k) {
    json::Value rows = json::Value::array();
    for (int f = 1; f <= frames; ++f) {
      json::Value row = {{"frame", f}, {"num", f}, {"time", (f - 1) / 25.0}};
      if (f % 7 == k % 7) {
        row["qc_status"] = "missing";
        row["detection"] = "none";
        row["qc_reasons"] = json::Value::array({"gap"});
      } else {
        row["qc_status"] = f % 5 ? "ok" : "suspect";
        row["body_center_x"] = 10.0 * k + f * 0.5;
        row["body_center_y"] = 100.0 + k - f * 0.25;
        row["head_x"] = 11.0 * k;
        row["swap_risk"] = f % 6 == 0;
        row["qc_reasons"] = f % 5 ? json::Value::array() : json::Value::array({"jump", "low, score"});
      }
      rows.push_back(std::move(row));
    }
    identities.push_back({{"identityId", "fish_" + std::to_string(k + 1)}, {"track_data", std::move(rows)}});
  }
  json::Value doc = {{"format", "zorvela-track-v1-multi"},
                     {"createdAt", "2026-12-31T10:00:00.000000+00:00"},
                     {"primaryIdentityId", "fish_1"}};
  doc["track_data"] = identities[0]["track_data"];
  doc["identities"] = std::move(identities);
  doc["trackingConfig"] = {{"fps", 25.0}};
  doc["nativeIdentityContinuityQc"] = {{"reviewTargets", json::Value::array({{{"frame", 4},
                                                                              {"reason", "crossing"},
                                                                              {"identityIds", {"fish_1", "fish_2"}},
                                                                              {"riskFlags", {"swap_risk"}}}})}};
  return json::dumps(doc);
}

// The trackers' own rows: quoted Python-literal rows in batches (as the
// two-sided tracker writes them), bare ones a line (NumPy scalars and lists
// among them), JSON rows a line, a bare list and a one-track document.
std::vector<std::string> track_text_seeds() {
  std::string quoted, bare, lines, list = "[", single = "{\"track_data\": [";
  for (int f = 0; f < 24; ++f) {
    const std::string x = std::to_string(100 + f), y = std::to_string(50 + f % 5);
    const std::string reasons = f % 4 ? "[]" : "[np.str_('jump'), 'low, score']";
    const std::string row = "{'num': " + std::to_string(f) + ", 'time': " + std::to_string(f * 0.04) +
                            ", 'x': np.float64(" + x + ".5), 'y': " + y + ".0, 'detection': '" +
                            (f % 9 == 8 ? "none" : "zfd2r1") + "', 'qc_status': 'ok', 'qc_reasons': " + reasons +
                            ", 'kinematics_valid': True}";
    quoted += "\"" + row + "\"" + (f % 11 == 10 || f == 23 ? ",\n" : ", ");
    bare += row + "\n";
    const std::string j = "{\"num\": " + std::to_string(f) + ", \"coord_x\": " + x + ", \"coord_y\": " + y +
                          ", \"time\": " + std::to_string(f * 0.04) + ", \"qc_reasons\": [\"a\"]}";
    lines += j + "\n";
    list += (f ? ", " : "") + j;
    single += (f ? ", " : "") + j;
  }
  return {shoal_track_text(3, 30), quoted, bare, lines, list + "]", single + "]}"};
}

// A shoal track and the ledger beside it, one file: the ledger after kLedgerMark.
const std::string kLedgerMark = "\n#ledger#\n";

std::vector<std::string> corrections_seeds() {
  const std::string ledger = R"({"schema": "zorvela-native-identity-correction-ledger-v1",
  "createdAt": "2026-12-31T11:00:00.000000+00:00", "operationCount": 3, "approvedOperationCount": 3,
  "operations": [
    {"operationId": "identity-correction-0001", "status": "approved", "operationType": "reassign_tracklet_identity",
     "toTrackletId": "fish_1:t001", "sourceIdentityId": "fish_1", "targetIdentityId": "fish_2", "startFrame": 2, "endFrame": 6},
    {"operationId": "identity-correction-0002", "status": "approved", "operationType": "reassign_tracklet_identity",
     "toTrackletId": "fish_2:t002", "targetIdentityId": "fish_3"},
    {"operationId": "identity-correction-0003", "status": "pending", "operationType": "reassign_tracklet_identity",
     "toTrackletId": "fish_3:t999", "targetIdentityId": "fish_9"}]})";
  return {shoal_track_text(3, 30) + kLedgerMark + ledger, shoal_track_text(2, 12) + kLedgerMark + ledger};
}

#ifdef ZORVELA_FUZZ_MODULE_READERS
// Small H.264 clips (B-frames), one plain and one shown cropped from the top
// and one from the left; none when the encoder is missing.
std::vector<std::string> video_seeds(const sfs::path& dir) {
  std::vector<std::string> out;
  const std::string plain = (dir / "plain.mp4").string();
  {
    cv::VideoWriter writer(plain, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), 25.0, cv::Size(96, 64));
    if (!writer.isOpened()) throw std::runtime_error("no H.264 encoder");
    cv::Mat frame(64, 96, CV_8UC3);
    for (int i = 0; i < 24; ++i) {
      frame.setTo(cv::Scalar(40 + 7 * i, 100, 200 - 5 * i));
      cv::rectangle(frame, cv::Rect(3 * i, i, 16, 12), cv::Scalar(255, 255, 255), cv::FILLED);
      writer.write(frame);
    }
  }
  out.push_back(slurp(plain));
  const std::string top = video::test_clips::recropped(plain, (dir / "top.mp4").string(), "crop_top=48", {96, 16});
  const std::string left = video::test_clips::recropped(plain, (dir / "left.mp4").string(), "crop_left=32", {64, 64});
  if (!top.empty()) out.push_back(slurp(top));
  if (!left.empty()) out.push_back(slurp(left));
  return out;
}

// 30-frame clips for the seek and sampled reads held against a plain read:
// Motion JPEG in AVI (a moving square, and a grey clip of near-equal
// pictures), or H.264 with B-frames.
std::vector<std::string> damaged_clip_seeds(const sfs::path& dir, bool mjpeg) {
  std::vector<std::string> out;
  const auto write = [&](const std::string& name, int fourcc, bool grey) {
    const std::string path = (dir / name).string();
    {
      cv::VideoWriter writer(path, fourcc, 25.0, cv::Size(96, 64));
      if (!writer.isOpened()) throw std::runtime_error("no encoder for " + name);
      cv::Mat frame(64, 96, CV_8UC3);
      for (int i = 0; i < 30; ++i) {
        frame.setTo(grey ? cv::Scalar(128 + i % 2, 128, 128) : cv::Scalar(40 + 6 * i, 100, 200 - 5 * i));
        if (!grey) cv::rectangle(frame, cv::Rect(3 * i, i, 16, 12), cv::Scalar(255, 255, 255), cv::FILLED);
        writer.write(frame);
      }
    }
    out.push_back(slurp(path));
  };
  if (mjpeg) {
    write("moving.avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), false);
    write("grey.avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), true);
  } else {
    write("moving.mp4", cv::VideoWriter::fourcc('a', 'v', 'c', '1'), false);
  }
  return out;
}
#endif

// An HDF5 file of the kinds outside tools write: numbers (plain and
// compressed), texts fixed and variable, booleans, scalars, nested groups,
// text attributes.
std::string hdf5_seed(const sfs::path& p, bool compressed) {
  hid_t f = H5Fcreate(p.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  if (f < 0) throw std::runtime_error("cannot create " + p.string());
  auto put = [&](hid_t where, const char* name, hid_t type, std::vector<hsize_t> dims, const void* data, hid_t dcpl) {
    hid_t space =
        dims.empty() ? H5Screate(H5S_SCALAR) : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    hid_t d = H5Dcreate2(where, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
    H5Sclose(space);
    return d;
  };
  std::vector<double> tracks(2 * 2 * 3 * 4);
  for (std::size_t i = 0; i < tracks.size(); ++i) tracks[i] = i % 7 == 3 ? NAN : 0.5 * static_cast<double>(i);
  hid_t dcpl = H5P_DEFAULT;
  if (compressed) {
    dcpl = H5Pcreate(H5P_DATASET_CREATE);
    hsize_t chunk[4] = {1, 2, 3, 2};
    H5Pset_chunk(dcpl, 4, chunk);
    H5Pset_deflate(dcpl, 4);
  }
  hid_t t = put(f, "tracks", H5T_NATIVE_DOUBLE, {1, 2, 3, 8}, tracks.data(), dcpl);
  {
    hid_t str = H5Tcopy(H5T_C_S1);
    H5Tset_size(str, H5T_VARIABLE);
    H5Tset_cset(str, H5T_CSET_UTF8);
    const char* dims[] = {"frames", "tracks", "nodes", "xy"};
    hsize_t n = 4;
    hid_t space = H5Screate_simple(1, &n, nullptr);
    hid_t a = H5Acreate2(t, "dims", str, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, str, dims);
    H5Aclose(a);
    H5Sclose(space);
    const char* nodes[] = {"head", "thorax", "tail"};
    H5Dclose(put(f, "node_names", str, {3}, nodes, H5P_DEFAULT));
    H5Tclose(str);
  }
  H5Dclose(t);
  {
    hid_t fixed = H5Tcopy(H5T_C_S1);
    H5Tset_size(fixed, 8);
    const char names[] = "track_0\0track_1\0";
    H5Dclose(put(f, "track_names", fixed, {2}, names, H5P_DEFAULT));
    H5Tclose(fixed);
  }
  hid_t g = H5Gcreate2(f, "predictions", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  std::vector<std::int32_t> ids = {1, 2, 3, 4, 5, 6};
  H5Dclose(put(g, "sampleID", H5T_NATIVE_INT32, {6}, ids.data(), H5P_DEFAULT));
  const double one = 1.0;
  H5Dclose(put(g, "scale", H5T_NATIVE_DOUBLE, {}, &one, H5P_DEFAULT));
  {
    hid_t b = H5Tenum_create(H5T_NATIVE_INT8);
    std::int8_t no = 0, yes = 1;
    H5Tenum_insert(b, "FALSE", &no);
    H5Tenum_insert(b, "TRUE", &yes);
    const std::int8_t flags[] = {1, 0, 1};
    H5Dclose(put(g, "visible", b, {3}, flags, H5P_DEFAULT));
    H5Tclose(b);
  }
  H5Gclose(g);
  if (dcpl != H5P_DEFAULT) H5Pclose(dcpl);
  H5Fclose(f);
  return slurp(p);
}

std::vector<std::string> hdf5_seeds(const sfs::path& dir) {
  return {hdf5_seed(dir / "plain.h5", false), hdf5_seed(dir / "deflate.h5", true)};
}

std::vector<std::string> pandas_seeds(const sfs::path& dir) {
  std::vector<std::string> out;
  pandas_hdf::FrameToWrite one;
  one.columns = {{"DLC", "nose", "x"}, {"DLC", "nose", "y"}, {"DLC", "nose", "likelihood"}, {"DLC", "tail", "x"}};
  one.integer = {false, false, false, true};
  one.rows = {{1.5, 2.5, 0.9, 4}, {NAN, 3.5, 0.1, 5}, {7, 8, 0.5, 6}};
  pandas_hdf::write_fixed_frame(dir / "three.h5", "df_with_missing", one);
  out.push_back(slurp(dir / "three.h5"));
  pandas_hdf::FrameToWrite flat;
  flat.columns = {{"x"}, {"y"}};
  flat.integer = {false, false};
  flat.rows = {{1, 2}};
  pandas_hdf::write_fixed_frame(dir / "flat.h5", "frame", flat);
  out.push_back(slurp(dir / "flat.h5"));
  return out;
}

std::vector<std::string> seeds_for(const std::string& reader, const sfs::path& dir) {
  sfs::create_directories(dir);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  if (reader == "npy") return npy_seeds(dir);
  if (reader == "npz") return npz_seeds();
  if (reader == "mat") return mat_seeds(dir);
  if (reader == "mat-struct") return mat_struct_seeds(dir);
  if (reader == "sleap") return sleap_seeds(dir);
  if (reader == "detections") return detections_seeds();
  if (reader == "hdf5") return hdf5_seeds(dir);
  if (reader == "pandas") return pandas_seeds(dir);
  if (reader == "keras") return keras_seeds(dir);
  if (reader == "keras-weights") return keras_weights_seeds();
  if (reader == "onnx") return onnx_seeds();
  if (reader == "index" || reader == "legacy") return track_text_seeds();
  if (reader == "corrections") return corrections_seeds();
#ifdef ZORVELA_FUZZ_MODULE_READERS
  if (reader == "video") return video_seeds(dir);
  if (reader == "mjpeg-seek" || reader == "capture-seek") return damaged_clip_seeds(dir, true);
  if (reader == "h264-sampled") return damaged_clip_seeds(dir, false);
#endif
  throw std::invalid_argument("unknown reader " + reader);
}

// ---- mutations ---------------------------------------------------------------

const std::uint64_t kInteresting[] = {0,
                                      1,
                                      2,
                                      0x7F,
                                      0x80,
                                      0xFF,
                                      0x7FFF,
                                      0x8000,
                                      0xFFFF,
                                      0x7FFFFFFF,
                                      0x80000000,
                                      0xFFFFFFFF,
                                      0x100000000ull,
                                      0x7FFFFFFFFFFFFFFFull,
                                      0x8000000000000000ull,
                                      0xFFFFFFFFFFFFFFFFull,
                                      1ull << 40,
                                      1ull << 30,
                                      4096,
                                      65536};

const char kTextBytes[] = "0123456789.,-+eE \n\"xyframe";
constexpr std::string_view kTrackTextBytes = "0123456789.,-+eE \n\"'{}[]():_\\xynumfish";

std::string mutate(std::string b, std::uint64_t seed, std::uint64_t k, const std::string& reader) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + k);
  auto pick = [&](std::size_t n) { return n ? static_cast<std::size_t>(rng() % n) : 0; };
  if (reader == "npz") {
    const auto& layout = npz_layouts()[k % npz_layouts().size()];
    Members members = layout.members;
    for (std::size_t i = 0; i < members.size(); ++i)
      if (rng() % 3 == 0) members[i].second = mutate(members[i].second, seed, k * 131 + i, "npy");
    std::string z = pack_zip(members, layout.deflated);
    const auto poke = [&](std::size_t at) {
      const std::uint64_t v = kInteresting[pick(std::size(kInteresting))];
      for (std::size_t i = 0; i < 4 && at + i < z.size(); ++i) z[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    switch (rng() % 4) {
      case 0: break;
      case 1: {
        // A size a local or central header declares: the stored or the inflated one.
        std::vector<std::size_t> fields;
        for (std::size_t at = z.find("PK"); at != std::string::npos; at = z.find("PK", at + 1)) {
          if (z.compare(at, 4, "PK\x03\x04") == 0) fields.insert(fields.end(), {at + 18, at + 22});
          if (z.compare(at, 4, "PK\x01\x02") == 0) fields.insert(fields.end(), {at + 20, at + 24, at + 42});
        }
        if (!fields.empty()) poke(fields[pick(fields.size())]);
        break;
      }
      case 2: poke(pick(z.size())); break;
      case 3: z = mutate(z, seed, k, "zip"); break;
    }
    return z;
  }
  // The index is mutated beside its track, once the track has built it.
  if (reader == "index") return b;
  if (reader == "corrections") {
    // The ledger mostly, the track now and then; each as a text of its own.
    const std::size_t mark = b.rfind(kLedgerMark);
    if (mark != std::string::npos && rng() % 4 != 0) {
      const std::size_t from = mark + kLedgerMark.size();
      return b.substr(0, from) + mutate(b.substr(from), seed, k * 7 + 1, "track-text");
    }
    if (mark != std::string::npos) return mutate(b.substr(0, mark), seed, k * 7 + 2, "track-text") + b.substr(mark);
  }
  if ((reader == "legacy" || reader == "track-text") && rng() % 2 == 0) {
    // Numbers in place of numbers, so that the text stays a track and its
    // far frames, huge counts and odd values reach what reads them.
    const char* numbers[] = {"9000000000000000",
                             "-9000000000000000",
                             "9223372036854775807",
                             "-9223372036854775808",
                             "18446744073709551616",
                             "281474976710798",
                             "1e308",
                             "-1e308",
                             "1e-320",
                             "NaN",
                             "Infinity",
                             "-1",
                             "0",
                             "4294967296",
                             "2147483648",
                             "65536",
                             "0.5",
                             "-0.0"};
    const int rounds = 1 + static_cast<int>(rng() % 3);
    for (int r = 0; r < rounds && !b.empty(); ++r) {
      std::size_t at = b.find_first_of("0123456789", pick(b.size()));
      if (at == std::string::npos) at = b.find_first_of("0123456789");
      if (at == std::string::npos) break;
      std::size_t end = b.find_first_not_of("0123456789.", at);
      if (end == std::string::npos) end = b.size();
      b.replace(at, end - at, numbers[pick(std::size(numbers))]);
    }
    return b;
  }
  if (damaged_clip_reader(reader)) {
    // A few bytes flipped or overwritten anywhere: the clip keeps its length.
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds && !b.empty(); ++r) {
      if (rng() % 2) b[pick(b.size())] ^= static_cast<char>(1 << (rng() % 8));
      else b[pick(b.size())] = static_cast<char>(rng());
    }
    return b;
  }
  // Detections, tracks and ledgers are text: changed bytes stay within what
  // such files hold.
  const bool text = reader == "detections" || reader == "legacy" || reader == "track-text";
  const std::string_view text_bytes = reader == "detections" ? std::string_view(kTextBytes) : kTrackTextBytes;
  auto byte = [&]() { return text ? text_bytes[pick(text_bytes.size())] : static_cast<char>(rng()); };
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds && !b.empty(); ++r) {
    switch (rng() % 9) {
      case 0:
        if (text) b[pick(b.size())] = byte();
        else b[pick(b.size())] ^= static_cast<char>(1 << (rng() % 8));
        break;
      case 1: b[pick(b.size())] = byte(); break;
      case 2:
      case 3: {
        if (text) {
          // The same values as decimal numbers, the 64-bit bounds among them.
          const auto v = static_cast<std::int64_t>(kInteresting[pick(std::size(kInteresting))]);
          b.insert(pick(b.size() + 1), std::to_string(v));
          break;
        }
        const std::size_t width = rng() % 2 ? 8 : 4;
        if (b.size() < width) break;
        std::uint64_t v = kInteresting[pick(std::size(kInteresting))];
        if (rng() % 4 == 0) v = rng();
        const std::size_t at = pick(b.size() - width + 1);
        for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        break;
      }
      case 4: b.resize(pick(b.size())); break;
      case 5: {
        const std::size_t at = pick(b.size()), n = std::min<std::size_t>(1 + pick(64), b.size() - at);
        b.erase(at, n);
        break;
      }
      case 6: {
        const std::size_t at = pick(b.size()), n = std::min<std::size_t>(1 + pick(256), b.size() - at);
        b.insert(pick(b.size()), b.substr(at, n));
        break;
      }
      case 7: {
        std::string junk(1 + pick(16), '\0');
        for (auto& c : junk) c = byte();
        b.insert(pick(b.size()), junk);
        break;
      }
      case 8: {
        // Text-level changes where the header is a literal: big and negative
        // numbers, deep nesting, other element types.
        if (reader == "detections") {
          // Frame numbers beyond any video, spans past the 64-bit range,
          // numbers that are no numbers, and the text that breaks records.
          const char* words[] = {"100000000",
                                 "-9223372036854775809",
                                 "9223372036854775807",
                                 "1e308",
                                 "-1e308",
                                 "inf",
                                 "-inf",
                                 "nan",
                                 "-1",
                                 "4.5e18",
                                 ",",
                                 "\n",
                                 "\"",
                                 "null",
                                 "[",
                                 "{}"};
          b.insert(pick(b.size() + 1), words[pick(std::size(words))]);
          break;
        }
        if (reader == "legacy" || reader == "track-text") {
          // Far frames, numbers past every range, the literals Python and
          // NumPy write, brackets and quotes left open, and the ledger's words.
          const char* words[] = {"9000000000000000",
                                 "-9223372036854775809",
                                 "9223372036854775807",
                                 "281474976710798",
                                 "1e308",
                                 "nan",
                                 "inf",
                                 "-1",
                                 "np.str_('",
                                 "np.float64(",
                                 "np.int64(-",
                                 ")",
                                 "('a', ')')",
                                 "[[[[[[[[",
                                 "{{{{",
                                 "}",
                                 "'",
                                 "\"",
                                 "\\",
                                 "None",
                                 "True",
                                 "null",
                                 "\"fish_1:t001\"",
                                 "\"fish_2:t000000000000000000001\"",
                                 "\"approved\"",
                                 "\"reassign_tracklet_identity\"",
                                 "\"startFrame\": 9000000000000000, ",
                                 "\"frame\": -9000000000000000, ",
                                 "\"num\": 4611686018427387904, ",
                                 "\xEF\xBB\xBF",
                                 "\xC3"};
          b.insert(pick(b.size() + 1), words[pick(std::size(words))]);
          break;
        }
        if (reader != "npy") {
          b[pick(b.size())] = static_cast<char>(rng());
          break;
        }
        const std::size_t end = std::min<std::size_t>(b.size(), 128);
        const char* words[] = {
            "-9223372036854775808", "99999999999999999999",     "-1",   "0",    "[[[[[[[[[[[[[[[[", "'<f16'", "'|O'",
            "'<U9999999'",          "(4294967296, 4294967296)", "True", "'>i8'"};
        const std::string w = words[pick(std::size(words))];
        const std::size_t at = 10 + pick(end > 10 ? end - 10 : 1);
        if (at <= b.size()) b.insert(at, w);
        break;
      }
    }
  }
  return b;
}

// ---- running one file ------------------------------------------------------

struct Outcome {
  std::string kind, message;
};

// The campaign's seed: the index's mutations are made while it is read.
std::uint64_t g_seed = 101;

// Every answer a track gives, as text: its summary, its rows over its frames
// and just past them, the rows' own text, the next frame with a row and the
// pieces a whole-track reader takes.
std::string track_answers(const track_reader::Track& t) {
  std::ostringstream out;
  out << t.summary_text() << '\n';
  const track_reader::Summary& s = t.summary();
  const std::int64_t from = s.base - 2, count = std::min<std::int64_t>(s.frames - from, 1 << 20) + 4;
  for (const auto& r : t.rows(from, count))
    out << r.frame << ' ' << r.identity << ' ' << r.placed << ' ' << r.x << ' ' << r.y << ' ' << r.flags << ' '
        << r.qc_status << ' ' << r.qc_reasons << ' ' << r.head_x.value_or(-1) << ' ' << r.tail_x.value_or(-1) << '\n';
  for (const auto& [identity, text] : t.row_texts(from, count)) out << identity << ' ' << text << '\n';
  out << t.next_row_frame(0).value_or(-1) << '\n';
  std::uint64_t pieces = 0, rows = 0;
  t.for_each_piece(8, [&](const std::vector<track_reader::Row>& piece) {
    ++pieces;
    rows += piece.size();
  });
  out << pieces << ' ' << rows << '\n';
  return out.str();
}

// The first line where two answers differ.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const std::size_t line = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
  return "expected \"" + a.substr(line, 120) + "\", got \"" + b.substr(line, 120) + "\"";
}

// Words of a library's own messages, which no reader should pass on bare.
bool library_text(const std::string& message) {
  for (const char* word : {"stoi", "stol", "stod", "stoul", "basic_string", "vector::", "map::at", "json.exception",
                           "std::", "bad_optional", "bad_variant", "_M_", "type must be"})
    if (message.find(word) != std::string::npos) return true;
  return message.empty();
}

Outcome read_track_case(const std::string& reader, const sfs::path& path, std::uint64_t k) {
  namespace tr = track_reader;
  namespace ic = identity_corrections;
  std::error_code ec;
  if (reader == "index") {
    // The track as it is, its index built; then the index mutated beside a
    // second name of the same file (its own entry in the reader's cache),
    // whose answers must be the track's own.
    sfs::remove(tr::index_path(path), ec);
    const std::string truth = track_answers(tr::Track::open(path));
    const std::string bytes = slurp(tr::index_path(path));
    if (bytes.size() < 16) return {"read", "no index"};
    std::string damaged = mutate(bytes, g_seed, k, "index-bytes");
    const bool resealed = k % 2 == 1 && damaged.size() >= 16;
    if (resealed) {
      const std::uint64_t check =
          zorvela::track_reader::index_content_check(std::string_view(damaged).substr(0, damaged.size() - 8));
      std::memcpy(damaged.data() + damaged.size() - 8, &check, 8);
    }
    const sfs::path other = path.parent_path() / ("case-index-" + std::to_string(k) + ".track");
    const auto clean = [&] {
      sfs::remove(other, ec);
      sfs::remove(tr::index_path(other), ec);
    };
    clean();
    sfs::create_hard_link(path, other);
    spit(tr::index_path(other), damaged);
    std::string got;
    try {
      got = track_answers(tr::Track::open(other));
    } catch (const tr::TrackReadError& e) {
      clean();
      return {"wrong", std::string("an intact track refused: ") + e.what()};
    }
    clean();
    if (got != truth) return {resealed ? "forged" : "wrong", first_difference(truth, got)};
    return {"read", ""};
  }
  if (reader == "legacy") {
    sfs::remove(tr::index_path(path), ec);
    track_answers(tr::Track::open(path));
    std::uint64_t rows = 0;
    tr::FileRowSink sink;
    sink.row = [&](const json::Value&, std::size_t) { ++rows; };
    sink.restart = [&] { rows = 0; };
    sink.keeps = [](std::string_view) { return true; };
    tr::read_file_rows(path.string(), nullptr, sink);
    return {"read", ""};
  }
  // corrections: the track and its ledger, resolved and shown as the review
  // does, tracklets looked for at near and far frames, one saved.
  const std::string all = slurp(path);
  const std::size_t mark = all.rfind(kLedgerMark);
  const sfs::path track = path.parent_path() / "case-corrections.track";
  const sfs::path ledger = ic::ledger_path(track);
  sfs::remove(tr::index_path(track), ec);
  sfs::remove(ledger, ec);
  spit(track, all.substr(0, mark));
  if (mark != std::string::npos) spit(ledger, all.substr(mark + kLedgerMark.size()));
  const tr::Track t = tr::Track::open(track);
  const tr::Summary& s = t.summary();
  const auto corrections = ic::applicable(t, track);
  const ic::Overlay shown = ic::overlay(corrections, s.identities);
  for (const auto& r : t.rows(s.base, std::min<std::int64_t>(s.frames - s.base, 4096) + 1))
    (void)shown.identity_of(r.identity, r.frame);
  ic::corrections_json(corrections, s.identities);
  std::optional<ic::Tracklet> found;
  for (const std::int64_t f : {s.base, s.base + 4, s.frames - 1, s.frames + 5, std::int64_t{9000000000000000}})
    for (const auto& at : ic::tracklets_at(t, f))
      if (at && !found) found = at;
  if (found && s.identities.size() > 1) {
    ic::save_reassigns(track, s.identities, {{*found, s.identities[(found->identity + 1) % s.identities.size()]}},
                       found->first, s.base);
    ic::applicable(t, track);
  }
  return {"read", ""};
}

#ifdef ZORVELA_FUZZ_MODULE_READERS
// A clip read sampled, at the frame counts a caller may give:
// a read that answers true has handed every wanted frame once, none empty.
Outcome read_video_case(const sfs::path& path, std::uint64_t k) {
  static const bool one_thread = (cv::setNumThreads(1), true);
  (void)one_thread;
  video::cropped_from_top_or_left(path.string());
  // Mostly the clip's own count, which a caller takes from its reader.
  const std::int64_t counts[] = {24, 24, 24, 24, 23, 25, 1, 1000};
  const std::int64_t n = counts[k % std::size(counts)];
  std::vector<std::int64_t> wanted = {0};
  if (n / 2 > 0) wanted.push_back(n / 2);
  if (n - 1 > n / 2) wanted.push_back(n - 1);
  std::vector<int> times(wanted.size());
  bool bad = false;
  const bool sampled = video::read_wanted_frames(path.string(), n, wanted, [&](std::size_t i, const cv::Mat& frame) {
    if (i >= times.size() || frame.empty() || frame.type() != CV_8UC3) bad = true;
    else ++times[i];
  });
  if (sampled && (bad || std::any_of(times.begin(), times.end(), [](int t) { return t != 1; })))
    return {"wrong", "the sampled read answered true without each wanted frame once"};
  return {sampled ? "read" : "refused", sampled ? "" : "not read this way"};
}

// Every answer of true the seeking and sampled reads give a damaged clip,
// held against a plain read of the same file: wrong when any differs.
struct Answers {
  std::uint64_t given = 0, differ = 0;
  std::string first;
  void check(const cv::Mat& frame, const std::vector<cv::Mat>& plain, std::int64_t at, const std::string& how) {
    ++given;
    if (at >= 0 && std::size_t(at) < plain.size() && video::test_clips::same_pixels(frame, plain[std::size_t(at)]))
      return;
    if (!differ++) first = how + " " + std::to_string(at);
  }
  Outcome outcome() const {
    if (differ)
      return {"wrong", std::to_string(differ) + " of " + std::to_string(given) +
                           " true answers differ from a plain "
                           "read, first: " +
                           first};
    return {given ? "read" : "refused", std::to_string(given) + " true answers"};
  }
};

Outcome read_damaged_clip_case(const std::string& reader, const sfs::path& path, std::uint64_t k) {
  static const bool one_thread = (cv::setNumThreads(1), true);
  (void)one_thread;
  // The H.264 reads hold to a plain read on one decoder thread: on frame
  // threads, OpenCV's, a damaged picture's concealment varies run to run.
  const bool h264 = reader == "h264-sampled";
  const std::vector<cv::Mat> plain =
      h264 ? video::test_clips::one_thread_read(path.string()) : video::test_clips::plain_read(path.string());
  // The count a caller takes from its reader: the header's, now and then one off.
  std::int64_t n = video::stream_header(path.string()).frames;
  if (n <= 0) n = 30;
  if (k % 7 == 3) n += k % 2 ? 1 : -1;
  Answers a;
  cv::Mat frame;
  std::mt19937_64 rng(k * 7919 + 1);
  if (reader == "mjpeg-seek") {
    video::IntraFrames frames;
    if (frames.open(path.string(), n)) {
      for (std::int64_t i = 0; i <= n && frames.read(frame); ++i) a.check(frame, plain, i, "read in order, frame");
      std::vector<std::int64_t> order(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = std::int64_t(i);
      std::shuffle(order.begin(), order.end(), rng);
      for (const std::int64_t at : order) {
        if (!frames.seek(at)) continue;
        for (std::int64_t i = at; i < at + 2 && frames.read(frame); ++i)
          a.check(frame, plain, i, "after a seek, frame");
      }
    }
  } else if (reader == "capture-seek") {
    video::FrameSeekCapture capture;
    if (capture.open(path.string()))
      for (int s = 0; s < 8; ++s) {
        const std::int64_t at = std::int64_t(rng() % std::uint64_t(std::max<std::int64_t>(n, 1)));
        if (capture.seek(at) && capture.read(frame)) a.check(frame, plain, at, "a seek to");
      }
  } else {
    // A quarter of the frames; of a header that counts millions, a few.
    std::vector<std::int64_t> wanted;
    if (n <= 1000) {
      for (std::int64_t i = 0; i < n; ++i)
        if (rng() % 4 == 0) wanted.push_back(i);
    } else {
      for (int i = 0; i < 12; ++i) wanted.push_back(std::int64_t(rng() % std::uint64_t(n)));
      std::sort(wanted.begin(), wanted.end());
      wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    }
    if (wanted.empty()) wanted.push_back(std::max<std::int64_t>(0, n - 1));
    std::vector<cv::Mat> got(wanted.size());
    const bool ok = video::read_wanted_frames(path.string(), n, wanted,
                                              [&](std::size_t i, const cv::Mat& f) { got.at(i) = f.clone(); });
    if (ok)
      for (std::size_t i = 0; i < wanted.size(); ++i) a.check(got[i], plain, wanted[i], "wanted frame");
  }
  return a.outcome();
}
#endif

Outcome read_one(const std::string& reader, const sfs::path& path, std::uint64_t k) {
  try {
    if (reader == "index" || reader == "legacy" || reader == "corrections") {
      Outcome out;
      try {
        out = read_track_case(reader, path, k);
      } catch (const std::invalid_argument& e) {
        out = {"refused", e.what()};
      } catch (const std::runtime_error& e) {
        out = {"refused", e.what()};
      }
      if (out.kind == "refused" && library_text(out.message)) out.kind = "bare";
      return out;
    }
#ifdef ZORVELA_FUZZ_MODULE_READERS
    if (reader == "video") return read_video_case(path, k);
    if (damaged_clip_reader(reader)) return read_damaged_clip_case(reader, path, k);
#endif
    if (reader == "npy" || reader == "npz") {
      npy_file::load(path);
    } else if (reader == "mat" || reader == "mat-struct") {
      // Outside MATLAB files are read in the reader program: matio itself can
      // spend without bound on a damaged one.
      mat_file::outside_load(path);
    } else if (reader == "hdf5") {
      // Both ways outside HDF5 files are read: every dataset, or a few by name.
      if (k % 2 == 0) hdf5_data::outside_dataset_entries(path);
      else hdf5_data::outside_named_objects(path, {"tracks", "node_names", "track_names", "predictions/sampleID"});
    } else if (reader == "pandas") {
      try {
        pandas_hdf::outside_read_hdf(path);
      } catch (const pandas_hdf::KeyError&) {
        for (const auto& key : pandas_hdf::outside_store_keys(path)) pandas_hdf::outside_read_key(path, key);
      }
    } else if (reader == "keras" || reader == "keras-weights") {
      sfs::path archive = path;
      if (reader == "keras-weights") {
        // The mutated weights inside an archive whose other members are intact.
        auto members = testing::make_classifier_fixture().members(false);
        for (auto& m : members)
          if (m.name == "model.weights.h5") m.data = slurp(path);
        archive = sfs::path(path).replace_extension(".keras");
        testing::write_zip(archive, members);
      }
      // A configuration the loader cannot build is its own error too.
      try {
        keras::load_model(archive.string());
      } catch (const std::invalid_argument& e) {
        return {"refused", e.what()};
      }
#ifdef ZORVELA_FUZZ_MODULE_READERS
    } else if (reader == "sleap") {
      pose_import_bridge::_parse_imported_pose_frames(path, "sleap");
    } else if (reader == "detections") {
      // The reader's errors are std::invalid_argument; what it lets through
      // goes on to the linker, where far frames once made room for each frame between.
      std::vector<group_tracker::Detection> rows;
      try {
        rows = group_tracker::load_detections(path.string());
      } catch (const std::invalid_argument& e) {
        return {library_text(e.what()) ? "bare" : "refused", e.what()};
      }
      try {
        if (k % 3 == 0) {
          // The whole run as a lane gives it, bounded by its video's frames,
          // the track published beside the case.
          group_tracker::RunOptions run;
          run.detections_path = path.string();
          run.output_track_path = (path.parent_path() / "case-detections.track").string();
          run.project_id = "p";
          run.video_id = "v";
          run.expected_animal_count = 2;
          run.video_frames = 30;
          group_tracker::run_native_school_tracking_from_detections(run);
        } else {
          group_tracker::link_school_detections_to_tracks(rows, "p", "v");
        }
      } catch (const std::invalid_argument& e) {
        return {library_text(e.what()) ? "bare" : "refused", e.what()};
      }
#endif
    } else if (reader == "onnx") {
      onnx::InferenceSession::from_file(path.string(), {}, {onnx::kCpuProvider});
    } else {
      throw std::invalid_argument("unknown reader " + reader);
    }
    return {"read", ""};
  } catch (const isolated_read::ReadAborted& e) {
    return {"aborted", e.what()};
  } catch (const std::bad_alloc& e) {
    return {"blowup", e.what()};
  } catch (const std::length_error& e) {
    return {"blowup", e.what()};
  } catch (const std::runtime_error& e) {
    return {"refused", e.what()};
  } catch (const std::exception& e) {
    return {"foreign", std::string(typeid(e).name()) + ": " + e.what()};
  }
}

void limit_memory(std::uint64_t mb) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer maps its shadow memory far beyond any such limit; its
  // allocator refuses the oversized requests instead (ASAN_OPTIONS).
  return;
#endif
  if (!mb) return;
  rlimit r{};
  r.rlim_cur = r.rlim_max = static_cast<rlim_t>(mb) << 20;
  if (setrlimit(RLIMIT_AS, &r) != 0) throw std::runtime_error("cannot limit the address space");
}

std::string extension(const std::string& reader, std::uint64_t k) {
  if (reader == "npy") return ".npy";
  if (reader == "npz") return ".npz";
  if (reader == "mat" || reader == "mat-struct") return ".mat";
  if (reader == "sleap") return ".analysis.h5";
  if (reader == "detections") return k % 2 ? ".json" : ".csv";
  if (reader == "keras") return ".keras";
  if (reader == "onnx") return ".onnx";
  if (reader == "index" || reader == "legacy" || reader == "corrections") return ".track";
  if (reader == "video" || reader == "h264-sampled") return ".mp4";
  if (reader == "mjpeg-seek" || reader == "capture-seek") return ".avi";
  return ".h5";
}

int run_cases(const Options& o) {
  g_seed = o.seed;
  const auto seeds = seeds_for(o.reader, o.work / ("seeds-" + o.reader));
  limit_memory(o.memory_mb);
  for (std::uint64_t k = o.from; k < o.cases; ++k) {
    const sfs::path file = o.work / ("case-" + o.reader + extension(o.reader, k));
    spit(file, mutate(seeds[k % seeds.size()], o.seed, k, o.reader));
    std::cout << "begin " << k << std::endl;
    const Outcome out = read_one(o.reader, file, k);
    // Cases the isolation caught are kept, to tell the library's faults from ours.
    if (out.kind == "aborted") {
      std::error_code ec;
      sfs::copy_file(file, o.work / ("aborted-" + o.reader + "-" + std::to_string(k) + extension(o.reader, k)),
                     sfs::copy_options::overwrite_existing, ec);
    }
    std::string first_line = out.message.substr(0, out.message.find('\n'));
    std::cout << "end " << k << " " << out.kind << " " << first_line.substr(0, 300) << std::endl;
  }
  std::cout << "done" << std::endl;
  return 0;
}

// ---- the driver ------------------------------------------------------------

struct Tally {
  std::map<std::string, std::uint64_t> by_kind;
  std::uint64_t crashes = 0, hangs = 0;
  std::vector<std::string> faults;
};

int drive(const Options& o, const std::string& self) {
  sfs::create_directories(o.work);
  Tally t;
  std::uint64_t next = 0;
  const auto limit = std::chrono::milliseconds(static_cast<long long>(o.case_limit * 1000));
  while (next < o.cases) {
    proc::SpawnOptions s;
    s.argv = {self,          "cases",
              "--reader",    o.reader,
              "--seed",      std::to_string(o.seed),
              "--cases",     std::to_string(o.cases),
              "--from",      std::to_string(next),
              "--memory-mb", std::to_string(o.memory_mb),
              "--work",      o.work.string()};
    s.stderr_mode = proc::Stream::Null;
    proc::Child c = proc::spawn(s);
    std::string buf;
    std::int64_t current = -1;
    bool done = false, hung = false;
    auto last = std::chrono::steady_clock::now();
    char chunk[4096];
    while (true) {
      pollfd p{c.stdout_fd(), POLLIN, 0};
      const int r = ::poll(&p, 1, 200);
      if (r > 0) {
        const ssize_t n = ::read(c.stdout_fd(), chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          const std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          std::istringstream in(line);
          std::string word;
          in >> word;
          if (word == "begin") {
            in >> current;
            last = std::chrono::steady_clock::now();
          } else if (word == "end") {
            std::int64_t k;
            std::string kind;
            in >> k >> kind;
            std::string rest;
            std::getline(in, rest);
            ++t.by_kind[kind];
            if (kind == "blowup" || kind == "foreign" || kind == "wrong" || kind == "bare")
              t.faults.push_back("case " + std::to_string(k) + ": " + kind + ":" + rest);
            next = static_cast<std::uint64_t>(k) + 1;
            current = -1;
          } else if (word == "done") {
            done = true;
          }
        }
      } else if (current >= 0 && std::chrono::steady_clock::now() - last > limit) {
        hung = true;
        break;
      }
    }
    if (hung) c.signal_group(SIGKILL);
    const int status = c.wait();
    if (done) break;
    if (current < 0) {
      std::cerr << "reader_fuzz: the case runner ended before any case (status " << status << ")\n";
      return 2;
    }
    const auto k = static_cast<std::uint64_t>(current);
    const sfs::path file = o.work / ("case-" + o.reader + extension(o.reader, k));
    const sfs::path kept = o.work / ("failed-" + o.reader + "-" + std::to_string(current) + extension(o.reader, k));
    std::error_code ec;
    sfs::copy_file(file, kept, sfs::copy_options::overwrite_existing, ec);
    if (hung) {
      ++t.hangs;
      t.faults.push_back("case " + std::to_string(current) + ": hang (kept as " + kept.string() + ")");
    } else {
      ++t.crashes;
      t.faults.push_back("case " + std::to_string(current) + ": crash (status " + std::to_string(status) +
                         ", kept as " + kept.string() + ")");
    }
    next = static_cast<std::uint64_t>(current) + 1;
  }
  const std::uint64_t blowups = t.by_kind["blowup"], foreign = t.by_kind["foreign"], wrong = t.by_kind["wrong"],
                      bare = t.by_kind["bare"];
  std::cout << "reader " << o.reader << " seed " << o.seed << ": cases " << o.cases << ", read " << t.by_kind["read"]
            << ", refused " << t.by_kind["refused"] << ", isolated aborts " << t.by_kind["aborted"] << ", crashes "
            << t.crashes << ", hangs " << t.hangs << ", blow-ups " << blowups << ", foreign errors " << foreign
            << ", wrong answers " << wrong << ", bare library texts " << bare << ", forged indexes "
            << t.by_kind["forged"] << "\n";
  for (const auto& f : t.faults) std::cout << "  " << o.reader << " " << f << "\n";
  return t.crashes + t.hangs + blowups + foreign + wrong + bare ? 1 : 0;
}

Options parse(int argc, char** argv) {
  Options o;
  if (argc < 2) throw std::invalid_argument("usage: reader_fuzz drive|cases|file --reader R ...");
  o.mode = argv[1];
  o.work = sfs::temp_directory_path() / ("reader-fuzz-" + std::to_string(::getpid()));
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--reader") o.reader = value();
    else if (a == "--seed") o.seed = std::stoull(value());
    else if (a == "--cases") o.cases = std::stoull(value());
    else if (a == "--from") o.from = std::stoull(value());
    else if (a == "--memory-mb") o.memory_mb = std::stoull(value());
    else if (a == "--case-limit") o.case_limit = std::stod(value());
    else if (a == "--work") o.work = value();
    else o.files.push_back(a);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    if (o.mode == "cases") return run_cases(o);
    if (o.mode == "drive") {
      const bool own_work = o.work.filename().string().rfind("reader-fuzz-", 0) == 0;
      const int status = drive(o, sfs::canonical("/proc/self/exe").string());
      std::error_code ec;
      if (own_work && status == 0) sfs::remove_all(o.work, ec);
      return status;
    }
    if (o.mode == "write") {
      // One case's bytes, to look at a fault the tally named: write --reader R --seed S --from K PATH.
      if (o.files.size() != 1) throw std::invalid_argument("write needs one output path");
      const auto seeds = seeds_for(o.reader, o.work / ("seeds-" + o.reader));
      spit(o.files[0], mutate(seeds[o.from % seeds.size()], o.seed, o.from, o.reader));
      return 0;
    }
    if (o.mode == "file") {
      g_seed = o.seed;
      limit_memory(o.memory_mb);
      int worst = 0;
      for (const auto& f : o.files) {
        const Outcome out = read_one(o.reader, f, o.from);
        std::cout << out.kind << "\t" << out.message << std::endl;
        if (out.kind == "blowup") worst = std::max(worst, 2);
        if (out.kind == "foreign" || out.kind == "wrong" || out.kind == "bare") worst = std::max(worst, 1);
      }
      return worst;
    }
    throw std::invalid_argument("unknown mode " + o.mode);
  } catch (const std::exception& e) {
    std::cerr << "reader_fuzz: " << e.what() << "\n";
    return 64;
  }
}
