/*
 * Reduces labelled crops to median body proportions, loads stored models after a digest check, and
 * lays a model along track rows. Training gathers one feature object per usable annotation and
 * takes medians over them. Both application entry points end in apply_to_owned_rows, which sorts
 * the rows by frame, finds a heading for each and writes head, tail and centre line, passing the
 * last heading on from row to row. The file version reads the track and the model in full and
 * writes nothing until all rows are done. No state is kept between calls.
 */
#include "keypoint_net/keypoint_net.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include "base/angles.h"
#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/path_id.h"
#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/text.h"
#include "base/time.h"
#include "base/track_reader.h"
#include "base/whole_number.h"
#include "common/json_path.h"
#include "common/py_error.h"
#include "common/pypath.h"
#include "common/pyrepr.h"
#include "common/stats.h"
#include "common/write_error.h"
#include "keypoint_catalogue/keypoint_catalogue.h"

namespace zorvela::keypoint_net {

namespace {

namespace stdfs = std::filesystem;
using json::Value;

// Lives as long as the program, so a conditional can yield a reference to it for an absent member
// instead of a temporary.
const Value kNull;

// The result is a reference into object. Copy it if the object may be moved or destroyed first, as
// the file application does with the primary identity's id.
const Value& get(const Value& object, std::string_view key) { return json::member(object, key); }

// Tells a member that is present but null from one that is absent.
bool has(const Value& object, std::string_view key) { return object.is_object() && object.contains(key); }

// Strict reading: valid UTF-8, no byte-order mark, one JSON value; a text
// that is none fails with the interpreter's own error for it.
Value parse_strict(const std::string& bytes) {
  // The encoding is checked before parsing, so that bad bytes raise the decoding error and not a
  // syntax error.
  if (auto bad = text::utf8_decode_error(bytes)) throw pyerr::value_error(*bad);
  return pyerr::loads_json_text(bytes, true);
}

Value read_strict(const std::string& path) { return parse_strict(fs::read_file(path)); }

std::string document_text(const Value& v) { return json::dumps(v, json::indented(2, false)); }

// Another process reading the file sees the old or the new content, never a torn one.
void write_document(const std::string& path, const Value& v) {
  // A bare file name has an empty parent, and then there is no folder to make.
  stdfs::path parent = stdfs::path(path).parent_path();
  if (!parent.empty()) pyerr::make_folders(parent.string());
  fs::atomic_write(path, document_text(v));
}

std::string text_form(const Value& v) { return pyrepr::str(pyrepr::from_json(v)); }

double r4(double v) { return round_half_even(v, 4); }

// The second name is tried only when the first is absent. A first member that is present but
// unusable ends the search: {"x": null, "coord_x": 5} reads as nothing.
std::optional<double> reading(const Value& row, std::string_view first, std::string_view second = {}) {
  if (has(row, first)) return safe_float(row.at(std::string(first)));
  if (!second.empty() && has(row, second)) return safe_float(row.at(std::string(second)));
  return std::nullopt;
}

Value registry_document(const std::string& path) {
  Value registry = read_strict(path);
  if (get(registry, "schema") != POSE_MODEL_REGISTRY_VERSION)
    throw std::runtime_error("Unsupported fish-pose model registry: " + path);
  return registry;
}

std::string id_text(const Value& id) { return id.is_null() ? "None" : text_form(id); }

}  // namespace

// ---- values

std::string utc_now() { return time::utc_iso_python(); }

std::optional<double> safe_float(const Value& value, std::optional<double> fallback) {
  if (value.is_null()) return fallback;
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return fallback;
  // Arrays and objects take the fallback here. Integers too large for the normal number types
  // still pass, and are judged by the conversion to double below.
  if (!(value.is_string() || value.is_number() || value.is_boolean() || json::big_integer_digits(value)))
    return fallback;
  // The number text is sign, digits, point and exponent (or inf/nan): no
  // digit-group underscores, which float() alone would accept.
  if (value.is_string() && value.get_ref<const std::string&>().find('_') != std::string::npos) return fallback;
  std::optional<double> d = py::to_float(value);
  // Texts such as "inf" and "nan" do convert, so this test is what makes every reading other than
  // the fallback finite.
  if (!d || !std::isfinite(*d)) return fallback;
  return d;
}

std::int64_t safe_int(const Value& value, std::int64_t fallback) {
  std::optional<double> d = safe_float(value);
  if (!d) return fallback;
  // Cuts towards zero: 2.7 gives 2 and -2.7 gives -2. Since the value passes through a double,
  // integers beyond 2^53 can lose their last digits.
  const double t = std::trunc(*d);
  // The limit is 2^63, one more than INT64_MAX. Casting a double outside the integer's range is
  // undefined, so such values are clamped before the cast.
  if (t >= 9.2233720368547758e18) return INT64_MAX;
  if (t <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(t);
}

std::optional<Point> point(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  // One unusable coordinate makes the whole point absent; no zero is put in its place.
  auto x = safe_float(get(value, "x")), y = safe_float(get(value, "y"));
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The direction from a to b, between -180 and 180 degrees. (0, 0) to (0, 1) gives 90, and two
// equal points give 0.
double angle_deg(Point a, Point b) { return zorvela::degrees(std::atan2(b.y - a.y, b.x - a.x)); }

std::string default_v2_root() { return keypoint_catalogue::module_v2_root(); }

std::string default_bundle_registry_path() {
  return (stdfs::path(default_v2_root()) / "local" / "assets" / "keypoint" / "registry.json").string();
}

// The registry of trained models, in a folder below the one whose registry lists the data sets for
// training.
std::string default_bundle_model_registry_path() {
  return (stdfs::path(default_v2_root()) / "local" / "assets" / "keypoint" / "models" / "registry.json").string();
}

// ---- bundled model registry

json::Value list_bundled_pose_models(const OptPath& registry_path) {
  const std::string path = zorvela::resolve_path_text(registry_path.value_or(default_bundle_model_registry_path()));
  const Value registry = registry_document(path);
  Value models = Value::array();
  const Value& entries = get(registry, "models");
  // A "models" member that is no array gives an empty list here, while load_bundled_pose_model
  // refuses any that is neither null nor an array.
  if (entries.is_array()) {
    for (const auto& e : entries) {
      if (!e.is_object()) continue;
      Value s = Value::object();
      // The snake_case names of the registry become camelCase in the result. The digest is passed
      // on as registered; no model file is opened, so a listed model can still fail to load.
      s["modelId"] = get(e, "model_id");
      s["displayName"] = get(e, "display_name");
      s["version"] = get(e, "version");
      s["modelKind"] = get(e, "model_kind");
      s["scientificStatus"] = get(e, "scientific_status");
      s["releaseStatus"] = get(e, "release_status");
      s["sha256"] = get(e, "sha256");
      models.push_back(std::move(s));
    }
  }
  Value out = Value::object();
  out["schema"] = POSE_MODEL_LIST_VERSION;
  out["defaultModelId"] = get(registry, "default_model_id");
  out["models"] = std::move(models);
  return out;
}

LoadedModel load_bundled_pose_model(const OptPath& model_id, const OptPath& registry_path) {
  const std::string path = zorvela::resolve_path_text(registry_path.value_or(default_bundle_model_registry_path()));
  const Value registry = registry_document(path);
  // An empty id counts as no id and selects the registry's default.
  const Value selected = model_id && !model_id->empty() ? Value(*model_id) : get(registry, "default_model_id");
  const Value& entries = get(registry, "models");
  if (!entries.is_null() && !entries.is_array())
    throw std::runtime_error("Bundled fish-pose model registry has no models list: " + path);
  // Points into the local registry, so the returned struct takes a copy of the entry. With
  // duplicate ids the first match wins.
  const Value* entry = nullptr;
  if (entries.is_array())
    for (const auto& e : entries)
      if (e.is_object() && get(e, "model_id") == selected) {
        entry = &e;
        break;
      }
  if (!entry) throw std::runtime_error("Bundled fish-pose model not found: " + id_text(selected));

  const stdfs::path folder = stdfs::path(path).parent_path();
  const Value& artifact = get(*entry, "artifact");
  // Without an artifact name the path below is the folder itself, which the regular-file test then
  // reports as a missing artifact.
  const std::string artifact_text = py::truthy(artifact) ? text_form(artifact) : std::string();
  // As the joined path reads back: "." parts and doubled separators dropped.
  const std::string artifact_path =
      artifact_text.empty() ? folder.string() : pypath::text((folder / artifact_text).string());
  std::error_code ec;
  if (!stdfs::is_regular_file(artifact_path, ec))
    throw std::runtime_error("Bundled fish-pose model artifact is missing: " + artifact_path);
  const Value& digest = get(*entry, "sha256");
  // Lowercased so that a digest registered in capitals still matches.
  const std::string expected = py::truthy(digest) ? text::lower(text_form(digest)) : std::string();
  // One read: the bytes hashed are the bytes parsed.
  const std::string bytes = fs::read_file(artifact_path);
  const std::string actual = sha256_hex(bytes);
  // An entry without a digest is refused just like one with a wrong digest, and parsing starts
  // only after this comparison has passed.
  if (expected.empty() || expected != actual)
    throw std::runtime_error("Bundled fish-pose model checksum mismatch: " + artifact_path);
  Value model = parse_strict(bytes);
  // The digest covers the file's bytes but not which model they hold; this catches an entry that
  // names another model's file together with that file's digest.
  if (get(model, "modelId") != selected)
    throw std::runtime_error("Bundled fish-pose model ID does not match its registry entry");
  return {std::move(model), *entry, artifact_path};
}

// ---- training

ResolvedEntry resolve_dataset_entry(const std::string& registry_path, const OptPath& dataset_id) {
  const Value registry = read_strict(registry_path);
  const Value& datasets = registry.is_object() ? get(registry, "datasets") : kNull;
  if (!datasets.is_array() || datasets.empty())
    throw std::runtime_error("No fish-pose datasets registered in " + registry_path);
  const Value* chosen = nullptr;
  for (const auto& e : datasets) {
    if (!e.is_object()) continue;
    // Without an id the first entry that is an object is taken; with duplicate ids, the first
    // match.
    if (!dataset_id || get(e, "dataset_id") == Value(*dataset_id)) {
      chosen = &e;
      break;
    }
  }
  if (!chosen)
    throw std::runtime_error("Dataset " + (dataset_id ? pyrepr::repr_str(*dataset_id) : std::string("None")) +
                             " not found in " + registry_path);
  const Value& files = get(*chosen, "files");
  const Value& dir = get(files, "dataset_dir");
  if (!dir.is_string() || dir.get_ref<const std::string&>().empty())
    throw std::runtime_error("Selected fish-pose dataset has no dataset_dir in registry.");
  // A relative dataset_dir counts from the registry's folder, not the working directory:
  // "sets/one" in /a/registry.json means /a/sets/one.
  const std::string folder =
      zorvela::resolve_path_text((stdfs::path(registry_path).parent_path() / dir.get<std::string>()).string());
  return {*chosen, folder};
}

Annotations load_annotations(const Value& entry, const std::string& dataset_dir) {
  const Value& named = get(get(entry, "files"), "annotations");
  std::string path;
  if (named.is_string() && !named.get_ref<const std::string&>().empty()) {
    const stdfs::path dir(dataset_dir);
    // The named file is looked for two levels above the data set first, then inside it. For
    // /a/sets/one and "x.json" that is /a/x.json, then /a/sets/one/x.json. When neither exists,
    // the second path is the one the read below fails on.
    path = zorvela::resolve_path_text((dir.parent_path().parent_path() / named.get<std::string>()).string());
    std::error_code ec;
    if (!stdfs::exists(path, ec)) path = zorvela::resolve_path_text((dir / named.get<std::string>()).string());
  } else {
    path = (stdfs::path(dataset_dir) / "annotations" / "fish-pose-annotations.json").string();
  }
  Annotations out;
  out.payload = read_strict(path);
  out.samples = Value::object();
  const stdfs::path samples_file = stdfs::path(dataset_dir) / "samples.json";
  std::error_code ec;
  // samples.json is optional; without it, only samples embedded in the annotation document are
  // known.
  if (stdfs::is_regular_file(samples_file, ec)) {
    const Value list = read_strict(samples_file.string());
    // Samples are keyed by the text of their id, so 7 and "7" share one entry. A later duplicate
    // in this file replaces the earlier one whole, whereas the embedded samples below are merged
    // into it.
    if (list.is_array())
      for (const auto& s : list)
        if (s.is_object() && py::truthy(get(s, "sample_id"))) out.samples[text_form(s["sample_id"])] = s;
  }
  const Value& embedded = out.payload.is_object() ? get(out.payload, "samples") : kNull;
  if (embedded.is_array()) {
    for (const auto& s : embedded) {
      if (!s.is_object() || !py::truthy(get(s, "sample_id"))) continue;
      // The lookup creates a null entry for a new id, which the next line turns into an object
      // before members are copied in.
      Value& stored = out.samples[text_form(s["sample_id"])];
      if (!stored.is_object()) stored = Value::object();
      // Embedded values win, key by key.
      for (auto it = s.begin(); it != s.end(); ++it) stored[it.key()] = it.value();
    }
  }
  return out;
}

json::Value status_counts(const Value& annotations) {
  Value counts = Value::object();
  if (!annotations.is_object()) return counts;
  for (auto it = annotations.begin(); it != annotations.end(); ++it) {
    if (!it.value().is_object()) continue;
    const Value& status = get(it.value(), "status");
    // A missing, null or empty status counts as "unlabeled". Entries that are no objects are not
    // counted at all.
    const std::string key = py::truthy(status) ? text_form(status) : "unlabeled";
    counts[key] = (counts.contains(key) ? counts[key].get<std::int64_t>() : 0) + 1;
  }
  return counts;
}

std::optional<json::Value> annotation_features(const std::string& sample_id, const Value& annotation,
                                               const Value* sample) {
  if (get(annotation, "status") != "ok") return std::nullopt;
  auto head = point(get(annotation, "head")), tail = point(get(annotation, "tail_tip"));
  if (!head || !tail) return std::nullopt;
  const double length = distance(*head, *tail);
  // Besides dropping labels too short to give a direction, this keeps the divisions by length
  // below away from zero.
  if (length < 2.0) return std::nullopt;
  std::vector<Point> centerline;
  const Value& line = get(annotation, "centerline");
  // Points that don't read as x and y are skipped, so the point count covers just the usable ones.
  if (py::truthy(line) && line.is_array())
    for (const auto& p : line)
      if (auto q = point(p)) centerline.push_back(*q);
  const Value& s = sample ? *sample : kNull;
  const double cw = safe_float(get(s, "crop_width")).value_or(0.0),
               ch = safe_float(get(s, "crop_height")).value_or(0.0);
  // The longer crop side, but at least 1. A 50 px body in a 200 by 100 crop gives a ratio of 0.25;
  // without crop sizes the ratio is the length itself.
  const double scale = std::max({cw, ch, 1.0});
  // The unit vector from head to tail, the axis the centre-line points are measured against.
  const double ax = (tail->x - head->x) / length, ay = (tail->y - head->y) / length;
  double lateral_sum = 0.0, lo = 0.0, hi = 0.0;
  for (std::size_t i = 0; i < centerline.size(); ++i) {
    const double rx = centerline[i].x - head->x, ry = centerline[i].y - head->y;
    // Position along the axis as a share of the body length: 0 at the head, 1 at the tail tip.
    // With the head at (0, 0), the tail at (10, 0) and a point at (4, 2), along is 0.4 and lateral
    // is 0.2.
    const double along = (rx * ax + ry * ay) / length;
    const double lateral = (ry * ax - rx * ay) / length;
    lateral_sum += std::fabs(lateral);
    // The first point sets both bounds. Starting from 0 would stretch the range back to the head
    // for a line that begins further down the body.
    lo = i == 0 ? along : std::min(lo, along);
    hi = i == 0 ? along : std::max(hi, along);
  }
  Value f = Value::object();
  f["sampleId"] = sample_id;
  f["group"] = get(s, "group");
  f["filename"] = get(s, "filename");
  f["bodyLengthCropPx"] = length;
  f["bodyLengthToCropScale"] = length / scale;
  f["centerlinePointCount"] = static_cast<std::int64_t>(centerline.size());
  f["axisAngleDeg"] = angle_deg(*head, *tail);
  f["meanAbsLateralOffset"] = centerline.empty() ? 0.0 : lateral_sum / static_cast<double>(centerline.size());
  // A range needs two points; with fewer, full coverage is assumed.
  f["longitudinalCoverage"] = centerline.size() >= 2 ? hi - lo : 1.0;
  f["strictCenterline"] = centerline.size() >= 5;
  return f;
}

json::Value train_pose_template_model(const OptPath& registry_path, const OptPath& dataset_id,
                                      const OptPath& output_model_path) {
  const std::string registry = zorvela::resolve_path_text(registry_path.value_or(default_bundle_registry_path()));
  const ResolvedEntry resolved = resolve_dataset_entry(registry, dataset_id);
  const Annotations loaded = load_annotations(resolved.entry, resolved.dataset_dir);
  const Value& annotations_member = get(loaded.payload, "annotations");
  const Value annotations = annotations_member.is_object() ? annotations_member : Value::object();

  std::vector<Value> features;
  for (auto it = annotations.begin(); it != annotations.end(); ++it) {
    if (!it.value().is_object()) continue;
    // The sample is optional: an annotation without one still yields features, but without group,
    // filename or crop size.
    const Value* sample = loaded.samples.contains(it.key()) ? &loaded.samples[it.key()] : nullptr;
    if (auto f = annotation_features(it.key(), it.value(), sample)) features.push_back(std::move(*f));
  }
  if (features.empty())
    throw std::runtime_error("No usable ok head/tail annotations found for native fish-pose template model.");

  std::vector<double> lengths, ratios, counts, laterals, coverages;
  std::set<std::string> groups, files;
  std::int64_t strict = 0;
  for (const auto& f : features) {
    lengths.push_back(f["bodyLengthCropPx"].get<double>());
    ratios.push_back(f["bodyLengthToCropScale"].get<double>());
    // Annotations without centre-line points are left out, so that they don't pull the median
    // point count towards zero.
    if (f["centerlinePointCount"].get<std::int64_t>() > 0) counts.push_back(f["centerlinePointCount"].get<double>());
    laterals.push_back(f["meanAbsLateralOffset"].get<double>());
    coverages.push_back(f["longitudinalCoverage"].get<double>());
    if (f["strictCenterline"].get<bool>()) ++strict;
    if (py::truthy(f["group"])) groups.insert(text_form(f["group"]));
    if (py::truthy(f["filename"])) files.insert(text_form(f["filename"]));
  }
  std::set<std::string> holdout;
  std::size_t position = 0;
  // The set is sorted, so the choice depends on the file names alone and not on the order of
  // annotations. Positions 0, 5, 10 and so on are picked: of six files a to f, these are a and f.
  for (const auto& name : files)
    if (position++ % 5 == 0) holdout.insert(name);
  std::int64_t train_count = 0;
  // A feature without a filename can't belong to a holdout file and counts towards training.
  for (const auto& f : features)
    if (!(py::truthy(f["filename"]) && holdout.count(text_form(f["filename"])))) ++train_count;
  const auto total = static_cast<std::int64_t>(features.size());

  const Value& id = get(resolved.entry, "dataset_id");
  Value model = Value::object();
  model["schema"] = POSE_MODEL_VERSION;
  model["createdAt"] = utc_now();
  // The id "d1" gives "d1-template-baseline". The "fish-pose" stem is used only when the member is
  // absent, not when it is null.
  model["modelId"] =
      (has(resolved.entry, "dataset_id") ? text_form(id) : std::string("fish-pose")) + "-template-baseline";
  model["datasetId"] = id;
  model["registryPath"] = registry;
  model["datasetDir"] = resolved.dataset_dir;
  model["modelKind"] = "template_geometry_baseline";
  model["scientificStatus"] = "baseline_not_deep_pose_model";
  Value training = Value::object();
  // Counts every member of the annotations object, so it can exceed the sum of statusCounts, which
  // skips entries that are no objects.
  training["annotationCount"] = annotations.size();
  training["okHeadTailCount"] = total;
  training["strictCenterlineCount"] = strict;
  training["statusCounts"] = status_counts(annotations);
  training["groups"] = Value(std::vector<std::string>(groups.begin(), groups.end()));
  training["videoCount"] = files.size();
  training["splitPolicy"] = "video_filename_modulo_holdout";
  training["trainCount"] = train_count;
  training["holdoutCount"] = total - train_count;
  model["training"] = std::move(training);
  Value tpl = Value::object();
  tpl["bodyLengthCropPxMedian"] = stats::median(lengths);
  tpl["bodyLengthToCropScaleMedian"] = stats::median(ratios);
  // Five points are assumed when no annotation has a centre line. A median between two counts
  // rounds to the even one, so 4.5 becomes 4.
  tpl["centerlinePointCountMedian"] = counts.empty() ? std::int64_t{5} : round_half_even_int(stats::median(counts));
  tpl["meanAbsLateralOffsetMedian"] = stats::median(laterals);
  tpl["longitudinalCoverageMedian"] = stats::median(coverages);
  model["template"] = std::move(tpl);
  Value qc = Value::object();
  qc["usableForBodyAxis"] = total >= 10;
  // Read again when the model is applied, where it raises the confidence of each estimated row. An
  // annotation counts as strict from five usable centre-line points.
  qc["usableForCenterline"] = strict >= 20;
  qc["cautions"] = Value::array(
      {"Template baseline estimates anatomy from track geometry and registry proportions; it is not a trained neural "
       "pose "
       "estimator.",
       "Use for body-state enrichment and candidate review, not final head/tail claims without held-out pose QC."});
  model["qc"] = std::move(qc);
  // Without an output path nothing is written. The returned object is the complete model, so it
  // can be passed to the application as it is.
  if (output_model_path) write_document(*output_model_path, model);
  return model;
}

// ---- application

std::optional<Point> row_center(const Value& row) {
  if (!row.is_object()) throw std::invalid_argument("every track row must be a JSON object");
  // A row declared missing holds a placeholder (a gap's zeros, a merged
  // body's centre), not this fish's place.
  namespace tr = track_reader;
  const tr::RowWords words{tr::word_of(get(row, "qc_status")), tr::word_of(get(row, "coordinate_source")), ""};
  if (!tr::measured(tr::unmeasured_marks(words), tr::rule::kGapRow)) return std::nullopt;
  // Each axis picks its member name by itself, so a row with x and coord_y still has a centre.
  auto x = reading(row, "x", "coord_x"), y = reading(row, "y", "coord_y");
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

double row_body_length(const Value& row, const Value& model) {
  auto w = reading(row, "w", "bbox_width"), h = reading(row, "h", "bbox_height");
  // The longer side of the box stands for the body length and is taken as it is, without the lower
  // limit of 6 that the two estimates below have.
  if (w && h && *w > 0 && *h > 0) return std::max(*w, *h);
  auto area = reading(row, "area");
  // An area of 100 gives 1.8 * 10 = 18; an area of 4 would give 3.6 and is raised to 6.
  if (area && *area > 0) return std::max(6.0, 1.8 * std::sqrt(*area));
  if (!model.is_object()) throw std::invalid_argument("the pose model must be a JSON object");
  const Value& t = get(model, "template");
  double m = safe_float(t.is_object() ? get(t, "bodyLengthCropPxMedian") : kNull, 24.0).value_or(24.0);
  // A median of zero is treated like a missing one and becomes 24. A negative one is raised to 6
  // by the limit below.
  if (m == 0.0) m = 24.0;
  return std::max(6.0, m);
}

std::pair<std::optional<double>, std::string> heading_for_row(const std::vector<Value>& rows, std::size_t index,
                                                              std::optional<double> previous_heading) {
  const Value& row = rows[index];
  if (!row.is_object()) throw std::invalid_argument("every track row must be a JSON object");
  // The row's own heading comes before the centre test, so it is returned even for a row without a
  // usable centre.
  if (auto explicit_heading = reading(row, "head_heading_deg", "heading_deg"))
    return {explicit_heading, "explicit_heading"};
  auto centre = row_center(row);
  if (!centre) return {previous_heading, "missing_center"};
  // The next row is tried first and the one before it second, so the last row, or one followed by
  // a gap, can still get a direction from its past.
  for (int step : {1, -1}) {
    // Signed arithmetic, because index is unsigned and 0 - 1 would wrap round to a huge position.
    const long long other_index = static_cast<long long>(index) + step;
    if (other_index < 0 || other_index >= static_cast<long long>(rows.size())) continue;
    auto other = row_center(rows[static_cast<std::size_t>(other_index)]);
    if (!other) continue;
    double dx = other->x - centre->x, dy = other->y - centre->y;
    // Seen from the earlier row, the difference points backwards and is turned round. With the
    // centre at (5, 5) and the earlier row at (3, 3), (-2, -2) becomes (2, 2), a heading of 45
    // degrees.
    if (step < 0) dx = -dx, dy = -dy;
    // A fish that hardly moved has no meaningful direction, so the other neighbour is tried, and
    // then the carried heading.
    if (std::hypot(dx, dy) > 1e-06) return {zorvela::degrees(std::atan2(dy, dx)), "trajectory_heading"};
  }
  if (previous_heading) return {previous_heading, "carried_heading"};
  return {std::nullopt, "missing_heading"};
}

namespace {

// The application on rows it may change: the copies a caller's rows need are
// made once, by the caller.
Applied apply_to_owned_rows(std::vector<Value> copies, const Value& model, double fps_fallback) {
  if (!model.is_object()) throw std::invalid_argument("the pose model must be a JSON object");
  std::vector<std::int64_t> keys;
  keys.reserve(copies.size());
  for (const auto& r : copies) {
    if (!r.is_object()) throw std::invalid_argument("every track row must be a JSON object");
    // The sort key is num, else frame, else 0. A num that is present but unusable gives 0 and does
    // not fall back to frame.
    keys.push_back(has(r, "num") ? safe_int(r["num"]) : has(r, "frame") ? safe_int(r["frame"]) : 0);
  }
  std::vector<std::size_t> order(copies.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Positions are sorted instead of rows, so that the caller can trace each output row to its
  // input. Rows with equal keys keep their order: keys 5, 2, 2 give {1, 2, 0}.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<Value> sorted;
  sorted.reserve(copies.size());
  // Sorting has to come before the loop below, since headings are taken from the rows next to each
  // other. From here on the elements of copies are moved-from.
  for (std::size_t i : order) sorted.push_back(std::move(copies[i]));

  if (!model.is_object()) throw std::invalid_argument("the pose model must be a JSON object");
  const Value& t = get(model, "template");
  const std::int64_t median = safe_int(t.is_object() ? get(t, "centerlinePointCountMedian") : kNull, 7);
  // Two more points than the median, held between 3 and 64: 5 gives 7, 100 gives 64, and a missing
  // median counts as 7 and gives 9. The comparison keeps median + 2 from overflowing when safe_int
  // has clamped to INT64_MAX.
  const std::int64_t count =
      std::min(kMaxCenterlinePoints, std::max<std::int64_t>(3, median > INT64_MAX - 2 ? INT64_MAX : median + 2));
  const Value& qc = get(model, "qc");
  const bool usable_centerline = qc.is_object() && py::truthy(get(qc, "usableForCenterline"));
  const Value model_id = get(model, "modelId");

  std::optional<double> previous;
  std::int64_t estimated = 0, proxies = 0, missing = 0;
  Applied out;
  out.rows = Value::array();
  out.rows.get_ref<Value::array_t&>().reserve(sorted.size());
  // Rows are enriched in place: a row's neighbours are read only for their
  // centres, which the enrichment never writes.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    Value& row = sorted[i];
    auto centre = row_center(row);
    auto [heading, label] = heading_for_row(sorted, i, previous);
    // Remembered even if the row itself ends up missing, so a heading carries across gaps of any
    // length.
    if (heading) previous = heading;
    if (!centre || !heading) {
      row["native_pose_status"] = "missing";
      row["native_pose_confidence"] = 0.0;
      ++missing;
      continue;
    }
    const double half = row_body_length(row, model) / 2.0;
    const double a = zorvela::radians(*heading);
    const double c = std::cos(a), s = std::sin(a);
    // The centre lies halfway between head and tail. A centre of (100, 50), heading 0 and length
    // 40 give the head (120, 50) and the tail (80, 50).
    const Point head{centre->x + c * half, centre->y + s * half};
    const Point tail{centre->x - c * half, centre->y - s * half};
    std::string xs, ys;
    for (std::int64_t k = 0; k < count; ++k) {
      // Runs from 0 at the head to 1 at the tail tip, so the points are listed head first. Between
      // x = 120 and x = 80, five points give "120.0,110.0,100.0,90.0,80.0".
      const double f = static_cast<double>(k) / static_cast<double>(std::max<std::int64_t>(1, count - 1));
      if (k > 0) xs += ',', ys += ',';
      xs += json::python_float_repr(r4(head.x * (1.0 - f) + tail.x * f));
      ys += json::python_float_repr(r4(head.y * (1.0 - f) + tail.y * f));
    }
    // All three additions together give 0.62 + 0.12 + 0.08 + 0.06 = 0.88, which is also the cap. A
    // width of zero earns nothing.
    double confidence = 0.62;
    if (label == "explicit_heading") confidence += 0.12;
    if (py::truthy(get(row, "w")) || py::truthy(get(row, "bbox_width"))) confidence += 0.08;
    if (usable_centerline) confidence += 0.06;
    confidence = std::min(0.88, confidence);
    const Value detection = get(row, "detection");
    row["head_x"] = r4(head.x);
    row["head_y"] = r4(head.y);
    row["tail_tip_x"] = r4(tail.x);
    row["tail_tip_y"] = r4(tail.y);
    row["head_heading_deg"] = r4(*heading);
    row["tail_points_x"] = xs;
    row["tail_points_y"] = ys;
    row["tail_points_semantics"] = "fish_pose_centerline";
    row["source_tracker"] = "zorvela_native_fish_pose";
    row["native_pose_status"] = "template_estimate";
    row["native_pose_confidence"] = r4(confidence);
    row["native_pose_model_id"] = model_id;
    row["native_pose_heading_source"] = label;
    // A detection the row already has is kept; the placeholder fills in only for an absent or
    // empty one.
    row["detection"] = py::truthy(detection) ? detection : Value("zorvela_native_fish_pose");
    ++estimated;
    // A centre and a heading are certain at this point, so this counts the trajectory and the
    // carried headings.
    if (label != "explicit_heading") ++proxies;
  }
  for (auto& row : sorted) out.rows.push_back(std::move(row));
  out.order = std::move(order);
  Value summary = Value::object();
  summary["schema"] = POSE_APPLICATION_VERSION;
  summary["modelId"] = model_id;
  // The rows have been moved out, but the vector keeps its length, so the count still holds.
  summary["rowCount"] = static_cast<std::int64_t>(sorted.size());
  summary["poseFrameCount"] = estimated;
  summary["missingPoseFrameCount"] = missing;
  summary["trajectoryProxyHeadingFrameCount"] = proxies;
  summary["fpsFallback"] = fps_fallback;
  summary["cautions"] =
      Value::array({"Template-estimated centerline is suitable for candidate body-state features and "
                    "review; validate against annotated holdout before final pose claims."});
  out.summary = std::move(summary);
  return out;
}

// Moves the rows out and leaves the array full of moved-from elements, so the caller must put a
// new array in its place. Anything that is no array gives no rows.
std::vector<Value> take_rows(Value& rows) {
  std::vector<Value> out;
  if (!rows.is_array()) return out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

}  // namespace

Applied apply_pose_template_to_rows(const Value& rows, const Value& model, double fps_fallback) {
  if (!model.is_object()) throw std::invalid_argument("the pose model must be a JSON object");
  if (!rows.is_array()) throw std::invalid_argument("rows must be a list of row objects");
  // The rows are copied so that the caller's stay unchanged; the Python wrapper relies on this
  // when it looks at the input rows afterwards.
  std::vector<Value> copies(rows.begin(), rows.end());
  return apply_to_owned_rows(std::move(copies), model, fps_fallback);
}

json::Value load_track_artifact(const std::string& track_path) {
  // The strict reading, a long track read in pieces.
  track_reader::DocumentReading reading;
  // Every member is kept, because the document is later written back in full and not just its
  // rows.
  reading.keep = [](const std::vector<std::string>&, std::string_view, const Value&) { return true; };
  reading.mark = track_reader::LeadingMark::Text;
  reading.whole_numbers = true;  // json.load keeps every digit of an int, and so does the track written back
  reading.whole = [](const std::string& path) { return fs::read_file(path); };
  // Fails as reading the text and json.loads would: a decoding ValueError,
  // the parser's JSONDecodeError (a leading byte-order mark included).
  reading.fault = [](track_reader::DocumentFault fault, const json::ParseError*, std::string_view text) {
    if (fault == track_reader::DocumentFault::NotUtf8)
      if (auto bad = text::utf8_decode_error(text)) throw pyerr::value_error(*bad);
    // Parses the text again only for the error this throws.
    if (fault == track_reader::DocumentFault::NotJson) pyerr::loads_json_text(std::string(text));
  };
  Value v = track_reader::read_track_document(track_path, reading);
  // Valid JSON of another kind, such as a bare list of rows, is refused, since the results are
  // stored as members of the document.
  if (!v.is_object()) throw std::runtime_error("Native fish-pose baseline currently expects a JSON .track artifact.");
  return v;
}

json::Value apply_pose_template_to_track_file(const ApplyFileRequest& request) {
  Value document = load_track_artifact(request.track_path);
  Value model;
  if (request.model) {
    model = *request.model;
  } else {
    if (!request.model_path) throw std::runtime_error("model_path or model is required");
    model = read_strict(*request.model_path);
  }
  Value summaries = Value::array();
  if (track_reader::is_multi_identity_document(document)) {
    // The primary identity's rows go under the top-level "track_data" again.
    std::vector<const Value*> entries;
    track_reader::for_each_identity(document, [&entries](const Value& entry) { entries.push_back(&entry); });
    const Value primary = get(document, "primaryIdentityId");
    const auto primary_at = track_reader::primary_position(
        entries, [&primary](const Value& entry) { return get(entry, "identityId") == primary; });
    // The pointers served only to find the primary identity. They lead into the entries that the
    // next loop moves away, so they are dropped first.
    entries.clear();
    Value updated = Value::array();
    Value chosen = Value::array();
    track_reader::for_each_identity(document, [&](Value& entry) {
      // An entry without track_data is still handled: it gets an empty array and a summary with
      // zero counts.
      Applied applied = apply_to_owned_rows(
          has(entry, "track_data") ? take_rows(entry["track_data"]) : std::vector<Value>{}, model, 30.0);
      Value s = Value::object();
      s["identityId"] = get(entry, "identityId");
      for (auto it = applied.summary.begin(); it != applied.summary.end(); ++it) s[it.key()] = it.value();
      summaries.push_back(std::move(s));
      entry["track_data"] = std::move(applied.rows);
      // Compared before the push, while updated.size() is still this entry's own position. The
      // copy must be made before the entry is moved on the next line.
      if (primary_at == updated.size()) chosen = entry["track_data"];
      updated.push_back(std::move(entry));
    });
    document["identities"] = std::move(updated);
    document["track_data"] = std::move(chosen);
  } else {
    // A single-identity document gets one summary without an identityId, so readers of
    // identitySummaries can't rely on that member.
    Applied applied = apply_to_owned_rows(
        has(document, "track_data") ? take_rows(document["track_data"]) : std::vector<Value>{}, model, 30.0);
    summaries.push_back(std::move(applied.summary));
    document["track_data"] = std::move(applied.rows);
  }
  // The totals come from the summaries, one per identity, so the primary rows repeated under the
  // top-level track_data are not counted twice.
  std::int64_t pose_total = 0, row_total = 0;
  for (const auto& s : summaries) {
    pose_total += py::truthy(get(s, "poseFrameCount")) ? safe_int(s["poseFrameCount"]) : 0;
    row_total += py::truthy(get(s, "rowCount")) ? safe_int(s["rowCount"]) : 0;
  }
  Value summary = Value::object();
  summary["schema"] = POSE_APPLICATION_VERSION;
  summary["createdAt"] = utc_now();
  summary["sourceTrack"] = request.track_path;
  summary["modelPath"] = request.model_path ? *request.model_path : std::string("bundled-model-registry");
  summary["modelId"] = get(model, "modelId");
  summary["identitySummaries"] = std::move(summaries);
  summary["totalPoseFrameCount"] = pose_total;
  summary["totalRowCount"] = row_total;
  // Stored before the first write, so the track file carries the same summary as the separate
  // file.
  document["keypoint"] = summary;
  // Each write replaces its file atomically, but the two are not one unit: if the summary fails to
  // write, the new track is already in place.
  write_document(request.output_track_path, document);
  if (request.output_summary_path) write_document(*request.output_summary_path, summary);
  return summary;
}

}  // namespace zorvela::keypoint_net
