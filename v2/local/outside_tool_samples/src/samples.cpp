/*
 * Writes small fixed data files in the layouts of several research tools, has them checked, and
 * describes them in a JSON manifest. generate_outside_tool_samples drives the work: it finds the
 * generator by tool id, creates the folder, runs the generator, passes the import path to the
 * output check and writes the manifest last. Most generators only build rows and hand them to
 * csv_sample, which goes through _write_csv and csv_text; the others write NumPy or HDF5 files
 * themselves. main wraps the same call for the command line and reports a failure as JSON.
 */
#include "outside_tool_samples/samples.h"

#include <atomic>
#include <iostream>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/csv_writer.h"
#include "base/read_error.h"
#include "base/text.h"
#include "common/argparse.h"
#include "common/data_pickle.h"
#include "common/npy_file.h"
#include "common/pandas_hdf.h"
#include "common/py_error.h"
#include "common/unicode_case.h"
#include "common/write_error.h"
#include "outside_tool_check/check.h"

namespace zorvela::outside_tool_samples {

namespace sfs = std::filesystem;
using json::Value;

namespace {

// Shared by the whole process. It is atomic because the Python binding runs generation without the
// GIL, so one thread may set it while another reads it.
std::atomic<bool> g_hdf5_available{true};

json::WriteOptions one_line() {
  json::WriteOptions o = json::python_default();
  o.ensure_ascii = false;
  return o;
}

std::string cell_text(const Cell& c) {
  if (std::holds_alternative<std::monostate>(c)) return {};
  if (auto* i = std::get_if<std::int64_t>(&c)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&c)) return json::python_float_repr(*d);
  return std::get<std::string>(c);
}

Row row(std::initializer_list<std::pair<std::string, Cell>> cells) { return Row(cells); }

// The one file written is both the import path and the whole list of generated files. _write_csv
// creates the folder if needed.
GeneratorResult csv_sample(const sfs::path& output_dir, const char* name, const std::vector<Row>& rows,
                           const std::vector<std::string>& fields, const char* kind) {
  const sfs::path path = output_dir / name;
  _write_csv(path, rows, fields);
  return {path, {path}, kind};
}

// Header and column order of the long pose samples. A row key missing from this list makes
// csv_text throw.
const std::vector<std::string> kPoseColumns = {"frame", "track", "bodypart", "x", "y", "confidence"};

// Writes a trajectory array inside a pickled dict, with a small JSON file beside it. The .npy file
// is the import path; attributes.json is only listed as a generated file.
GeneratorResult generate_idtrackerai(const sfs::path& output_dir) {
  const sfs::path folder = output_dir / "session_zorvela_demo" / "trajectories";
  sfs::create_directories(folder);
  // Filled by frame, then animal, then x before y, which is the row-major order of the shape {6,
  // 2, 2} declared below. Frame 1 gives 87.0, 123.5 for the first animal and 177.0, 168.5 for the
  // second. Changing a loop bound means changing that shape too.
  std::vector<double> values;
  for (int f = 1; f <= 6; ++f)
    for (int i = 0; i < 2; ++i) {
      values.push_back(80.0 + 7.0 * f + 90.0 * i);
      values.push_back(120.0 + 3.5 * f + 45.0 * i);
    }
  // Builds what NumPy saves for a bare dict: an object array of empty shape whose single element
  // is the dict. Begin and end calls must nest, and inside the dict each key is followed directly
  // by its value.
  data_pickle::Writer w;
  w.begin_object_array({});
  w.begin_dict();
  w.text("trajectories").array("<f8", {6, 2, 2}, npy_file::float64_bytes(values));
  w.text("version").text("zorvela-demo");
  w.end_dict();
  w.end_object_array();
  const sfs::path npy = folder / "without_gaps.npy";
  npy_file::write_npy(npy, npy_file::npy_object_bytes({}, w.finish()));
  const sfs::path attributes = folder / "attributes.json";
  Value a = Value::object();
  a["source"] = "zorvela pipeline sample";
  a["format"] = "identity trajectories";
  fs::atomic_write(attributes.string(), json::dumps(a, json::indented(2, false)));
  return {npy, {npy, attributes}, "identity trajectories/without_gaps.npy sample"};
}

// NumPy's evenly spaced values: k * step + start, the last one set to stop.
std::vector<double> linspace(double start, double stop, std::size_t num) {
  std::vector<double> y(num);
  // For 0.2 to 0.8 in 6 values the step is 0.12, giving 0.2, 0.32, 0.44, 0.56, 0.68 and 0.8.
  const double step = (stop - start) / static_cast<double>(num - 1);
  for (std::size_t k = 0; k < num; ++k) y[k] = static_cast<double>(k) * step + start;
  // Rounding in k * step + start could leave the last value slightly off, so it is set exactly.
  if (num > 1) y[num - 1] = stop;
  return y;
}

// Writes one .npz file per animal and returns the data folder, not a file, as the import path.
GeneratorResult generate_trex(const sfs::path& output_dir) {
  const sfs::path data = output_dir / "data";
  sfs::create_directories(data);
  std::vector<sfs::path> files;
  for (int n = 0; n < 2; ++n) {
    std::vector<std::int32_t> frame = {1, 2, 3, 4, 5, 6};
    std::vector<double> x, y, angle = linspace(0.2, 0.8, frame.size());
    for (auto f : frame) {
      // The same path as in the idtrackerai sample: the second animal in frame 6 is at x = 80 + 42
      // + 90 = 212 and y = 120 + 21 + 45 = 186.
      x.push_back(80.0 + 7.0 * f + 90.0 * n);
      y.push_back(120.0 + 3.5 * f + 45.0 * n);
    }
    // Shifts the second animal's angles to run from about 0.3 to 0.9.
    for (auto& a : angle) a = a + 0.1 * n;
    const sfs::path file = data / ("zorvela_demo_fish" + std::to_string(n) + ".npz");
    // The shape {6} is a literal in each array header, so it must change together with the length
    // of frame.
    npy_file::write_npz(file, {{"frame", npy_file::npy_bytes("<i4", {6}, npy_file::int32_bytes(frame))},
                               {"X#wcentroid", npy_file::npy_bytes("<f8", {6}, npy_file::float64_bytes(x))},
                               {"Y#wcentroid", npy_file::npy_bytes("<f8", {6}, npy_file::float64_bytes(y))},
                               {"ANGLE", npy_file::npy_bytes("<f8", {6}, npy_file::float64_bytes(angle))}});
    files.push_back(file);
  }
  return {data, files, "per-fish data/<video>_fishN.npz identity export sample"};
}

GeneratorResult generate_dreem(const sfs::path& output_dir) {
  return csv_sample(output_dir, "dreem_identity_tracks.csv", _sample_identity_rows({"dreem_track_1", "dreem_track_2"}),
                    {"frame", "identity", "x", "y", "score"}, "identity-linking CSV sample");
}

// Gives 24 rows: six frames, two tracks, two body parts. In frame 1 the head of fish_1 is at x 98
// and its tail tip at 85; fish_2 is moved by 85 in x and 40 in y. The 64-bit integer arithmetic
// keeps the coordinates integer cells, so they are written without a fraction.
GeneratorResult generate_sleap(const sfs::path& output_dir) {
  std::vector<Row> rows;
  for (std::int64_t f = 1; f <= 6; ++f)
    for (std::int64_t t = 0; t < 2; ++t) {
      const std::string track = t == 0 ? "fish_1" : "fish_2";
      rows.push_back(row({{"frame", f},
                          {"track", track},
                          {"bodypart", std::string("head")},
                          {"x", 90 + 8 * f + 85 * t},
                          {"y", 125 + 40 * t},
                          {"confidence", 0.93}}));
      rows.push_back(row({{"frame", f},
                          {"track", track},
                          {"bodypart", std::string("tail_tip")},
                          {"x", 78 + 7 * f + 85 * t},
                          {"y", 145 + 40 * t},
                          {"confidence", 0.89}}));
    }
  return csv_sample(output_dir, "sleap_pose_export.csv", rows, kPoseColumns,
                    "portable SLEAP-style long pose CSV sample");
}

// One animal only, on the same positions as fish_1 in the SLEAP sample; the tail tip's confidence
// is 0.88 here instead of 0.89.
GeneratorResult generate_apt(const sfs::path& output_dir) {
  std::vector<Row> rows;
  for (std::int64_t f = 1; f <= 6; ++f) {
    rows.push_back(row({{"frame", f},
                        {"track", std::string("fish_1")},
                        {"bodypart", std::string("head")},
                        {"x", 90 + 8 * f},
                        {"y", std::int64_t{125}},
                        {"confidence", 0.93}}));
    rows.push_back(row({{"frame", f},
                        {"track", std::string("fish_1")},
                        {"bodypart", std::string("tail_tip")},
                        {"x", 78 + 7 * f},
                        {"y", std::int64_t{145}},
                        {"confidence", 0.88}}));
  }
  return csv_sample(output_dir, "apt_pose_export.csv", rows, kPoseColumns, "long-format pose CSV sample");
}

// Three body parts per frame make 18 rows. In frame 1 the head is at (100, 128), the midline at
// (91, 141) and the tail tip at (81, 153); y grows by 2 with each frame.
GeneratorResult generate_zebrazoom(const sfs::path& output_dir) {
  std::vector<Row> rows;
  for (std::int64_t f = 1; f <= 6; ++f) {
    rows.push_back(row({{"frame", f},
                        {"track", std::string("fish_1")},
                        {"bodypart", std::string("head")},
                        {"x", 92 + 8 * f},
                        {"y", 126 + 2 * f},
                        {"confidence", 0.94}}));
    rows.push_back(row({{"frame", f},
                        {"track", std::string("fish_1")},
                        {"bodypart", std::string("midline")},
                        {"x", 84 + 7 * f},
                        {"y", 139 + 2 * f},
                        {"confidence", 0.91}}));
    rows.push_back(row({{"frame", f},
                        {"track", std::string("fish_1")},
                        {"bodypart", std::string("tail_tip")},
                        {"x", 75 + 6 * f},
                        {"y", 151 + 2 * f},
                        {"confidence", 0.88}}));
  }
  return csv_sample(output_dir, "zebrazoom_head_tail_pose.csv", rows, kPoseColumns, "fish head/tail pose CSV sample");
}

// Wide layout with one row per frame and a column for each body part and axis. Only the z values
// are reals: frame 1 has head_z 24.4 beside head_x 98. The keys must match kPose3dColumns.
std::vector<Row> pose_3d_rows() {
  std::vector<Row> rows;
  for (std::int64_t f = 1; f <= 6; ++f)
    rows.push_back(row({{"frame", f},
                        {"head_x", 90 + 8 * f},
                        {"head_y", std::int64_t{125}},
                        {"head_z", 24 + 0.4 * static_cast<double>(f)},
                        {"tail_tip_x", 78 + 7 * f},
                        {"tail_tip_y", std::int64_t{145}},
                        {"tail_tip_z", 19 + 0.3 * static_cast<double>(f)}}));
  return rows;
}

const std::vector<std::string> kPose3dColumns = {"frame",      "head_x",     "head_y",    "head_z",
                                                 "tail_tip_x", "tail_tip_y", "tail_tip_z"};

GeneratorResult generate_anipose(const sfs::path& output_dir) {
  return csv_sample(output_dir, "anipose_pose_3d.csv", pose_3d_rows(), kPose3dColumns, "pose-3d CSV sample");
}

// Holds the same rows as the Anipose sample; only the file name and the sample kind differ.
GeneratorResult generate_dannce(const sfs::path& output_dir) {
  return csv_sample(output_dir, "dannce_predictions.csv", pose_3d_rows(), kPose3dColumns,
                    "portable DANNCE-style volumetric pose CSV sample");
}

// Tries the pandas HDF5 form first and falls back to a CSV with nearly the same content. The
// suffix of the returned path and the sample kind tell which one was written.
GeneratorResult generate_deeplabcut(const sfs::path& output_dir) {
  if (g_hdf5_available) {
    try {
      pandas_hdf::FrameToWrite frame;
      // The nesting gives the column order head x, y, likelihood, then tail_tip x, y, likelihood.
      // The values in each row below must follow it.
      for (const char* part : {"head", "tail_tip"})
        for (const char* coord : {"x", "y", "likelihood"}) {
          frame.columns.push_back({"zorvela_demo_scorer", part, coord});
          // Marks x and y as integer columns although the rows hold every value as a double; only
          // likelihood stays a real column.
          frame.integer.push_back(std::string(coord) != "likelihood");
        }
      for (int k = 0; k < 6; ++k) frame.rows.push_back({90.0 + 8 * k, 125.0, 0.94, 78.0 + 7 * k, 145.0, 0.89});
      const sfs::path h5 = output_dir / "deeplabcut_predictions.h5";
      pandas_hdf::write_fixed_frame(h5, "df_with_missing", frame);
      return {h5, {h5}, "pose pandas MultiIndex HDF5 sample"};
    } catch (const std::exception&) {
      // Any failure of the HDF5 attempt falls back to the CSV form.
    }
  }
  const sfs::path csv = output_dir / "deeplabcut_predictions.csv";
  // Three header lines, for scorer, body part and coordinate, each start with a label for the
  // index column and go on with six entries, one for each data column.
  std::string t =
      "scorer,zorvela_demo_scorer,zorvela_demo_scorer,zorvela_demo_scorer,zorvela_demo_scorer,zorvela_demo_scorer,"
      "zorvela_demo_scorer\nbodyparts,head,head,head,tail_tip,tail_tip,tail_tip\ncoords,x,y,likelihood,x,y,"
      "likelihood\n";
  // The index starts at 0, unlike the frame numbers of the other CSV samples, which start at 1.
  // The first line is 0,90,125,0.94,78,145,0.89. Lines end in a bare LF because this text does not
  // pass through csv_text.
  for (int k = 0; k < 6; ++k)
    t += std::to_string(k) + "," + std::to_string(90 + 8 * k) + ",125,0.94," + std::to_string(78 + 7 * k) +
         ",145,0.89\n";
  fs::atomic_write(csv.string(), t);
  return {csv, {csv}, "pose multi-header CSV sample"};
}

// The two probabilities trade places, so both classes show up: freeze leads in frames 1, 2 and 5,
// dart in frames 3 and 4.
GeneratorResult generate_simba(const sfs::path& output_dir) {
  const std::vector<std::tuple<std::int64_t, double, double, std::int64_t>> table = {
      {1, 0.91, 0.08, 120}, {2, 0.84, 0.11, 123}, {3, 0.15, 0.78, 130}, {4, 0.12, 0.81, 134}, {5, 0.76, 0.2, 139}};
  std::vector<Row> rows;
  for (const auto& [f, freeze, dart, nose] : table)
    rows.push_back(row({{"frame", f}, {"freeze_probability", freeze}, {"dart_probability", dart}, {"nose_x", nose}}));
  return csv_sample(output_dir, "simba_classification.csv", rows,
                    {"frame", "freeze_probability", "dart_probability", "nose_x"}, "classifier probability CSV sample");
}

// column names the label cell, which lets one helper serve both "label" and "event" tables. The
// caller must use the same name in its field list, or csv_text rejects the rows.
std::vector<Row> labelled(const std::vector<std::tuple<std::int64_t, std::string, double>>& table, const char* column) {
  std::vector<Row> rows;
  for (const auto& [f, label, score] : table) rows.push_back(row({{"frame", f}, {column, label}, {"score", score}}));
  return rows;
}

GeneratorResult generate_mars(const sfs::path& output_dir) {
  return csv_sample(output_dir, "mars_behavior_labels.csv",
                    labelled({{1, "close_investigation", 0.82},
                              {2, "close_investigation", 0.86},
                              {3, "mounting", 0.74},
                              {4, "attack", 0.69},
                              {5, "close_investigation", 0.79}},
                             "label"),
                    {"frame", "label", "score"}, "social behavior-classification CSV sample");
}

// The syllable ids are integers that hold for some frames and then change: 0, 0, 2, 2, 1.
GeneratorResult generate_keypoint_moseq(const sfs::path& output_dir) {
  const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, double>> table = {
      {1, 0, 120, 150, 0.2},
      {2, 0, 124, 151, 0.3},
      {3, 2, 130, 153, 0.7},
      {4, 2, 135, 154, 0.8},
      {5, 1, 141, 156, 0.4}};
  std::vector<Row> rows;
  for (const auto& [f, s, cx, cy, h] : table)
    rows.push_back(row({{"frame", f}, {"syllable", s}, {"centroid_x", cx}, {"centroid_y", cy}, {"heading", h}}));
  return csv_sample(output_dir, "keypoint_moseq_results.csv", rows,
                    {"frame", "syllable", "centroid_x", "centroid_y", "heading"}, "pose-sequence results CSV sample");
}

GeneratorResult generate_bonsai(const sfs::path& output_dir) {
  return csv_sample(output_dir, "bonsai_event_log.csv",
                    labelled({{1, "stimulus_on", 1.0},
                              {2, "approach", 0.75},
                              {3, "approach", 0.78},
                              {4, "response", 1.0},
                              {5, "reward", 1.0}},
                             "event"),
                    {"frame", "event", "score"}, "timestamped event log sample");
}

// The folder as Python's path type writes it: no doubled or trailing
// separators and no "." parts; otherwise as given (not made absolute).
sfs::path python_path(const sfs::path& given) {
  // For example, "./out//demo/" becomes "out/demo", while "" and "./" both become ".". A ".." part
  // is kept, since dropping it could name another folder when links are involved.
  const std::string s = given.string();
  if (s.empty()) return ".";
  std::string out = s[0] == '/' ? "/" : "";
  // Exactly two leading slashes are kept, as POSIX lets them have a meaning of their own; three or
  // more shrink to one.
  if (s.rfind("//", 0) == 0 && s.rfind("///", 0) != 0) out = "//";
  std::size_t i = 0;
  // The root prefix already ends in a slash, so the first part must not get another.
  bool first = true;
  // After a trailing slash i equals s.size(), where substr still gives an empty part that is
  // skipped. When no slash is left, j is the size, so i moves past the end and the loop stops.
  while (i <= s.size()) {
    const std::size_t j = std::min(s.find('/', i), s.size());
    const std::string part = s.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!first) out += "/";
      out += part;
      first = false;
    }
    i = j + 1;
  }
  return out.empty() ? "." : out;
}

// An exception without text still yields a readable message, in the form Python's repr gives an
// exception without arguments, such as "ValueError()". The project's own error type is tried first
// because it carries its kind.
std::string error_message(const std::exception& e) {
  std::string m = e.what();
  if (!m.empty()) return m;
  if (auto* p = dynamic_cast<const pyerr::Error*>(&e)) return p->kind() + "()";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError()";
  return "RuntimeError()";
}

}  // namespace

// Writes the header, then each row in fieldnames order, whatever the order of its pairs. A field
// the row lacks becomes an empty cell.
std::string csv_text(const std::vector<Row>& rows, const std::vector<std::string>& fieldnames) {
  // A lone empty cell stays bare, as these samples have always been written.
  constexpr csv::Style style{"\r\n", false};
  std::string out = csv::row(fieldnames, style);
  // Reused for every row; this is sound because the loop below overwrites each slot, with an empty
  // text where the row has no value.
  std::vector<std::string> cells(fieldnames.size());
  for (const auto& r : rows) {
    std::vector<std::string> extra;
    // Gathers all the unknown keys of the row before throwing, so the message names them together,
    // for example 'a', 'b'.
    for (const auto& [k, v] : r)
      if (std::find(fieldnames.begin(), fieldnames.end(), k) == fieldnames.end())
        extra.push_back(argparse::python_str_repr(k));
    if (!extra.empty()) {
      std::string names;
      for (const auto& e : extra) names += (names.empty() ? "" : ", ") + e;
      throw pyerr::value_error("dict contains fields not in fieldnames: " + names);
    }
    for (std::size_t i = 0; i < fieldnames.size(); ++i) {
      const Cell* cell = nullptr;
      // The search does not stop at a match, so when a key is repeated the last value wins, as in
      // a Python dict.
      for (const auto& [k, v] : r)
        if (k == fieldnames[i]) cell = &v;
      cells[i] = cell ? cell_text(*cell) : std::string();
    }
    csv::append_row(out, cells, style);
  }
  return out;
}

void _write_csv(const sfs::path& path, const std::vector<Row>& rows, const std::vector<std::string>& fieldnames) {
  // The text is built before the disk is touched, so a row with an unknown key leaves no folder or
  // file behind.
  const std::string text = csv_text(rows, fieldnames);
  // A bare file name has an empty parent path, which is no folder to create.
  if (path.has_parent_path()) sfs::create_directories(path.parent_path());
  fs::atomic_write(path.string(), text);
}

// Rows go by frame, then by label. In frame 1 the second label is at x 177.0, y 168.5, and each
// further label scores 0.03 lower. No labels give no rows.
std::vector<Row> _sample_identity_rows(const std::vector<std::string>& labels) {
  std::vector<Row> rows;
  for (std::int64_t f = 1; f <= 6; ++f)
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const double fi = static_cast<double>(f), ii = static_cast<double>(i);
      rows.push_back(row({{"frame", f},
                          {"identity", labels[i]},
                          {"x", 80.0 + 7.0 * fi + 90.0 * ii},
                          {"y", 120.0 + 3.5 * fi + 45.0 * ii},
                          {"score", 0.92 - 0.03 * ii}}));
    }
  return rows;
}

// The ids must be lower case without outer spaces, because the lookup compares them with a
// normalized id. A vector keeps the order, which the binding passes on to its GENERATORS dict. The
// table is built once, on first use.
const std::vector<std::pair<std::string, Generator>>& generators() {
  static const std::vector<std::pair<std::string, Generator>> table = {
      {"idtrackerai", &generate_idtrackerai},
      {"trex", &generate_trex},
      {"dreem", &generate_dreem},
      {"sleap", &generate_sleap},
      {"apt", &generate_apt},
      {"deeplabcut", &generate_deeplabcut},
      {"zebrazoom", &generate_zebrazoom},
      {"anipose", &generate_anipose},
      {"dannce", &generate_dannce},
      {"simba", &generate_simba},
      {"mars", &generate_mars},
      {"keypoint_moseq", &generate_keypoint_moseq},
      {"bonsai", &generate_bonsai},
  };
  return table;
}

// Parsed once, on the first call, from text compiled in through the include. Callers share the one
// constant value.
const Value& sample_demo_profiles() {
  static const Value profiles = json::loads(
#include "demo_profiles.inc"
  );
  return profiles;
}

// Takes effect from the next generate_deeplabcut call; a run that has already read the flag is not
// changed.
void set_hdf5_writer_available(bool available) { g_hdf5_available = available; }

Value _build_sample_manifest(const std::string& tool_id, const sfs::path& import_path,
                             const std::vector<sfs::path>& generated_data_files, const std::string& sample_kind,
                             const Value& validation) {
  const Value mode = json::member(validation, "mode");
  // Used only when the profile table has no entry for tool_id. It is built from the id and the
  // validation mode, so the manifest has a demo_profile either way.
  Value fallback = Value::object();
  fallback["profile_id"] = tool_id + "-manual-sample-v1";
  fallback["demonstrated_workflow"] = "Import a documented pipeline output into an isolated Zorvela branch.";
  fallback["native_output_contract"] = Value::array({"documented pipeline output artifact"});
  fallback["zorvela_import_bridge"] = mode;
  fallback["zorvela_evidence_keys"] = Value::array({mode});
  fallback["operator_checks"] = Value::array({"Validate output and inspect the isolated Track Review result."});
  fallback["documented_output_basis"] = Value::array();
  const Value& profiles = sample_demo_profiles();
  const auto found = profiles.find(tool_id);
  const Value& detail = json::member(validation, "detail");
  Value files = Value::array();
  for (const auto& f : generated_data_files) files.push_back(f.string());
  Value m = Value::object();
  m["manifest_version"] = "zorvela-pipeline-sample-manifest-v1";
  m["tool_id"] = tool_id;
  m["sample_kind"] = sample_kind;
  m["import_path"] = import_path.string();
  m["generated_data_files"] = std::move(files);
  m["validation_mode"] = mode;
  // A detail that is not an object has no summary to read, so null is written.
  m["validation_summary"] = detail.is_object() ? json::member(detail, "summary") : Value(nullptr);
  m["demo_profile"] = found != profiles.end() ? *found : fallback;
  m["validation"] = validation;
  return m;
}

Value generate_outside_tool_samples(const std::string& tool_id, const sfs::path& output_dir) {
  // " TREX " finds "trex". The normalized id goes into the results, while the error for an unknown
  // tool repeats the id as the caller gave it.
  const std::string normalized = unicode::lower(text::py_strip(tool_id));
  Generator generator = nullptr;
  for (const auto& [id, g] : generators())
    if (id == normalized) generator = g;
  // Checked before any folder is made, so an unknown tool leaves nothing on disk.
  if (!generator) throw std::runtime_error("No sample output generator is registered for " + tool_id + ".");
  // The cleaned path is the base of every path string returned or written to the manifest; a
  // relative folder stays relative.
  const sfs::path folder = python_path(output_dir);
  // The folder and the manifest fail as os.makedirs and open(path, "w") do:
  // the OSError of the errno, in Python's words, on the path named.
  try {
    pyerr::make_folders(folder.string());
  } catch (const sfs::filesystem_error& e) {
    const int code = e.code().value();
    throw fs::ReadError(pyerr::os_error_words(code, e.path1().string()), e.path1().string(), code);
  }
  // The files must be written before the check, which is given their import path. If the check
  // throws, the data files stay in the folder but no manifest is written.
  const GeneratorResult result = generator(folder);
  const Value validation = outside_tool_check::validate_external_tool_output(normalized, result.import_path);
  Value manifest =
      _build_sample_manifest(normalized, result.import_path, result.generated_files, result.sample_kind, validation);
  const sfs::path manifest_path = folder / "zorvela-sample-manifest.json";
  try {
    fs::atomic_write(manifest_path.string(), json::dumps(manifest, json::indented(2, false)));
  } catch (const fs::AtomicWriteError& e) {
    // Turns the write failure into the same error type as the folder failure above, with the path
    // and the error code kept.
    throw fs::ReadError(pyerr::open_for_writing_error(e, manifest_path.string()), manifest_path.string(),
                        e.error_code());
  }
  Value files = Value::array();
  for (const auto& f : result.generated_files) files.push_back(f.string());
  // The manifest lists only the data files; the returned list also names the manifest itself.
  files.push_back(manifest_path.string());
  Value out = Value::object();
  out["tool_id"] = normalized;
  out["sample_kind"] = result.sample_kind;
  out["import_path"] = result.import_path.string();
  out["generated_files"] = std::move(files);
  out["demo_manifest_path"] = manifest_path.string();
  // The manifest can be moved here because it has already been written to disk and is not read
  // again.
  out["demo_manifest"] = std::move(manifest);
  out["validation"] = validation;
  out["summary"] = "Generated " + result.sample_kind + " at " + result.import_path.string() +
                   "; wrote demo manifest at " + manifest_path.string() + ".";
  return out;
}

// A failed generation still returns 0: callers must look for "valid": false and "error" in the
// printed JSON. Only the argument parser can end the run with a status of its own.
int main(const std::vector<std::string>& args, const std::string& prog) {
  namespace ap = argparse;
  ap::ArgumentParser p(prog);
  p.add_argument(ap::Argument::option({"--tool-id"}).required_option());
  p.add_argument(ap::Argument::option({"--output-dir"}).required_option());
  ap::Namespace ns;
  if (auto status = p.parse_or_exit(args, ns)) return *status;
  Value result;
  try {
    result = generate_outside_tool_samples(ns.str("tool_id"), ns.str("output_dir"));
  } catch (const std::exception& e) {
    // Starts a fresh object, so a failure prints just the id as given, the valid flag and the
    // message. A successful result has no top-level "valid" key.
    result = Value::object();
    result["tool_id"] = ns.str("tool_id");
    result["valid"] = false;
    result["error"] = error_message(e);
  }
  std::cout << json::dumps(result, one_line()) << "\n" << std::flush;
  return 0;
}

}  // namespace zorvela::outside_tool_samples
