/*
 * Loads the tracking summary and renders finished samples as the text files of a dataset: JSON
 * Lines, an annotation CSV, a README and an HTML labelling page. Each writer builds its whole text
 * in memory and hands it to write_bytes, which turns a failed open or write into an exception.
 * JSON values reach the CSV and README through plain_text, while the JSON Lines and the page share
 * line_text. The functions keep no state between calls.
 */
#include <fstream>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/csv_writer.h"
#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"
#include "common/unicode_case.h"
#include "keypoint_corpus/corpus.h"

namespace zorvela::keypoint_corpus {

namespace {

#include "labeler_page.inc"  // kLabelerPage: the committed page template

// labeler_page cuts the template at the first occurrence of this text and puts the sample array in
// its place, so the template must spell it exactly the same.
constexpr std::string_view kSamplesMarker = "__ZORVELA_PAGE_SAMPLES__";

// Replaces the whole file. Binary mode keeps the line ends the callers chose, LF or CR LF, on
// platforms whose text mode would rewrite them.
void write_bytes(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot write " + path.string() + ": " + fs::os_error_text(errno));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Buffered data may fail only when it reaches the system, for example on a full disk. Flushing
  // before the check brings that failure here; the stream's destructor would swallow it.
  out.flush();
  if (!out) throw std::runtime_error("Cannot write " + path.string() + ": " + fs::os_error_text(errno));
}

// Expects a code point that is already lower case. The ranges cover ASCII letters, digits and the
// Russian alphabet, whose letter at 0x451 lies outside the contiguous block and needs its own
// test.
bool kept_in_slug(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 0x430 && c <= 0x44F) || c == 0x451 || c == '.' ||
         c == '_' || c == '-' || c == 0x17F /* long s matches s without case */ || c == 0x212A /* Kelvin sign */;
}

// Spells null and booleans as Python's str() does, and gives strings without JSON quotes. Numbers,
// arrays and objects fall through to their JSON form.
std::string plain_text(const json::Value& v) {
  if (v.is_null()) return "None";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return json::dumps(v);
}

}  // namespace

std::string document_text(const json::Value& value) { return json::dumps(value, json::indented(2, false)); }

std::string line_text(const json::Value& value) {
  json::WriteOptions o = json::python_default();
  o.ensure_ascii = false;
  return json::dumps(value, o);
}

// Bad bytes or bad JSON raise invalid_argument; valid JSON of the wrong shape raises runtime_error
// with the path. Entries of rows that are not objects are dropped from out.rows but remain in
// out.document.
Summary load_summary_rows(const std::string& summary_path) {
  const std::string bytes = fs::read_file(summary_path);
  // Bytes that are not UTF-8 or not JSON are a bad value, as the decoders' own errors are.
  if (auto bad = text::utf8_decode_error(bytes)) throw std::invalid_argument(*bad);
  Summary out;
  try {
    out.document = json::loads(bytes);
  } catch (const json::ParseError& e) {
    throw std::invalid_argument(e.what());
  }
  if (!out.document.is_object()) throw std::runtime_error("Summary is not a JSON object: " + summary_path);
  const json::Value& rows = json::member(out.document, "rows");
  if (!rows.is_array()) throw std::runtime_error("Summary has no rows[]: " + summary_path);
  for (const auto& row : rows)
    if (row.is_object()) out.rows.push_back(row);
  return out;
}

// Values that Python counts as false (null, false, 0, empty text or containers) leave s empty and
// so end in the fallback. Text made up of nothing but separators, such as "...", ends there too,
// after trimming. "Tank A" becomes "tank-a".
std::string slug(const json::Value& value, const std::string& fallback) {
  std::string s;
  if (!value.is_null() && !(value.is_boolean() && !value.get<bool>()) &&
      !(value.is_number() && value.get<double>() == 0.0) &&
      !((value.is_string() || value.is_array() || value.is_object()) && value.empty())) {
    s = value.is_string() ? value.get<std::string>() : plain_text(value);
  }
  s = unicode::lower(text::py_strip(s));
  std::u32string kept;
  bool in_run = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = text::next_replacing(s, i);
    // A hyphen takes the replacement branch although kept_in_slug accepts it, so hyphens and
    // dropped characters merge into one run: "a - b" gives "a-b", not "a---b".
    if (kept_in_slug(c) && c != '-') {
      kept.push_back(c);
      in_run = false;
    } else if (!in_run) {
      kept.push_back('-');
      in_run = true;
    }
  }
  auto trimmed = [](char32_t c) { return c == '-' || c == '.' || c == '_'; };
  std::size_t b = 0, e = kept.size();
  while (b < e && trimmed(kept[b])) ++b;
  while (e > b && trimmed(kept[e - 1])) --e;
  // The limit counts code points, which is why the text is held as UTF-32 until here: cutting
  // cannot split a multi-byte letter.
  std::u32string cut = kept.substr(b, std::min<std::size_t>(e - b, 96));
  if (cut.empty()) return fallback;
  std::string out;
  for (char32_t c : cut) utf8::append(out, c);
  return out;
}

// Compares whole path components, so "/data2/x" is not taken to lie under "/data". Both sides are
// made absolute and canonical first, which lets a relative path or a symbolic link match. "/a/b/c"
// against "/a" gives "b/c", with forward slashes on any platform; equal paths give ".".
std::string relative_to(const std::filesystem::path& path, const std::filesystem::path& root) {
  const auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(path));
  const auto r = std::filesystem::weakly_canonical(std::filesystem::absolute(root));
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri)
      throw std::runtime_error("'" + p.string() + "' is not in the subpath of '" + r.string() + "'");
  }
  std::string out;
  for (; pi != p.end(); ++pi) {
    if (pi->empty()) continue;
    if (!out.empty()) out += '/';
    out += pi->string();
  }
  return out.empty() ? "." : out;
}

std::string utc_now_iso() { return time::utc_iso_python(); }

// Creates the parent directory itself, unlike the other writers here, which need it to exist. An
// empty array gives an empty file.
void write_jsonl(const std::filesystem::path& path, const json::Value& items) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::string text;
  for (const auto& item : items) text += line_text(item) + "\n";
  write_bytes(path, text);
}

void write_annotation_csv(const std::filesystem::path& path, const json::Value& samples) {
  std::string text =
      "sample_id,status,head_x_crop,head_y_crop,tail_tip_x_crop,tail_tip_y_crop,centerline_points_crop_json,"
      "body_mask_ok,occlusion,notes\r\n";
  // The id, the status and eight empty fields match the ten header columns; a new column needs a
  // change in both places.
  for (const auto& s : samples)
    text += csv::row({plain_text(s.at("sample_id")), "unlabeled", "", "", "", "", "", "", "", ""});
  write_bytes(path, text);
}

void write_readme(const std::filesystem::path& path, const json::Value& manifest) {
  // A null value would print as "None", so a blank project has to be stored in the manifest as an
  // empty string.
  auto get = [&](const char* key) { return plain_text(json::member(manifest, key)); };
  std::string t;
  t += "# Zorvela native fish-pose annotation dataset\n\n";
  t += std::string("Schema: `") + DATASET_SCHEMA + "`\n\n";
  t += "Project: `" + get("project_id") + "`\n";
  t += "Created: `" + get("created_at") + "`\n";
  t += "Samples: `" + get("sample_count") + "`\n\n";
  t += "## What to label\n\nOpen `labeler.html`.\n\nFor each crop:\n\n";
  t += "1. Click `Head`, then click the anatomical head/snout.\n";
  t += "2. Click `Tail`, then click the tail tip.\n";
  t += "3. Click `Centerline`, then add 5-9 ordered points from head to tail along the body midline.\n";
  t += "4. Mark status:\n";
  t += "   - `ok` when head, tail and centerline are visible.\n";
  t += "   - `uncertain` when the fish is visible but head/tail is ambiguous.\n";
  t += "   - `bad` when the crop is unusable.\n\n";
  t += "Coordinates are crop-local pixels. The manifest contains `crop_origin_x/y`, so Zorvela can convert labels to "
       "full-frame coordinates.\n\n";
  t += "## Important\n\n";
  t += "Orange/red/blue overlay arrows are motion-axis hints only. They are not anatomical labels.\n";
  t += "The goal is to create verified labels for native fish-pose: head, tail tip, centerline, mask/QC.\n";
  write_bytes(path, t);
}

std::string labeler_page(const json::Value& samples) {
  json::Value page = json::Value::array();
  for (const auto& s : samples) {
    json::Value p = json::Value::object();
    p["sample_id"] = s.at("sample_id");
    p["image"] = s.at("crop_image");
    p["enhanced"] = s.at("enhanced_image");
    p["overlay"] = s.at("overlay_image");
    p["group"] = s.at("group");
    p["filename"] = s.at("filename");
    p["frame_num"] = s.at("frame_num");
    p["time"] = json::member(s, "time");
    p["crop_origin_x"] = s.at("crop_origin_x");
    p["crop_origin_y"] = s.at("crop_origin_y");
    page.push_back(std::move(p));
  }
  std::string data = line_text(page);
  // No text value may close the script element.
  std::string escaped;
  escaped.reserve(data.size());
  for (char c : data) {
    if (c == '<') escaped += "\\u003c";
    else escaped += c;
  }
  const std::string_view tpl = kLabelerPage;
  const std::size_t at = tpl.find(kSamplesMarker);
  std::string out;
  out.append(tpl.substr(0, at));
  out += escaped;
  out.append(tpl.substr(at + kSamplesMarker.size()));
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

void write_labeler(const std::filesystem::path& path, const json::Value& samples) {
  write_bytes(path, labeler_page(samples));
}

}  // namespace zorvela::keypoint_corpus
