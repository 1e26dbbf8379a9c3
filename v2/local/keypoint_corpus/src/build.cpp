/*
 * Builds a labelling data set on disk from the videos and tracks a summary lists, and offers the
 * same build as a command line. The build filters the summary's rows to candidates whose files
 * exist, samples track rows of each, and cuts one crop per sample into three pictures: raw,
 * enhanced and overlay. Two lists grow along the way: the sample records and the reasons for
 * skipping a video or frame. The documents are written after the last video, all from those two
 * lists, so an exception earlier can leave pictures without a manifest. One random generator and
 * one set of used ids are shared by all videos, which makes the order of the candidates part of
 * the result.
 */
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "base/path_id.h"
#include "base/read_error.h"
#include "common/argparse.h"
#include "common/pypath.h"
#include "common/wanted_frames.h"
#include "keypoint_corpus/corpus.h"

namespace zorvela::keypoint_corpus {

namespace {

namespace stdfs = std::filesystem;

// A value that is present and not None, False, 0 or empty.
bool is_set(const json::Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A string comes back without JSON quotes; other values come back as JSON text, so the number 12
// becomes "12".
std::string text_form(const json::Value& v) { return v.is_string() ? v.get<std::string>() : json::dumps(v); }

// The path as given, as pathlib shows it: not made absolute, ".." kept.
std::string native(const stdfs::path& p) { return pypath::text(p.string()); }

// An absent number is stored as null, which keeps the key in the record.
json::Value optional_number(const std::optional<double>& d) { return d ? json::Value(*d) : json::Value(nullptr); }

// Gives a pointer into the row, so the row must outlive it; callers test it for null before use.
const Row* row_member(const Row& row, std::string_view key) { return row.find(key); }

// Replaces the file's content in place and throws when any step fails. Binary mode keeps line
// breaks as document_text made them on every platform.
void write_document(const stdfs::path& path, const json::Value& value) {
  std::FILE* f = std::fopen(path.string().c_str(), "wb");
  if (!f) throw std::runtime_error("Cannot write " + path.string());
  const std::string text = document_text(value);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the test so that the file is closed even after a short write. Its result
  // counts too, because buffered bytes may reach the disk only then.
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("Cannot write " + path.string());
}

json::Value skipped_entry(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value e = json::Value::object();
  for (const auto& [k, v] : members) e[k] = v;
  return e;
}

}  // namespace

// Trouble with one video's opening, one frame's reading or one picture's writing adds an entry to
// skipped and the build goes on. Exceptions from loading the summary or writing the documents are
// not caught here and end the build.
json::Value build_fish_pose_dataset(const BuildOptions& o) {
  // OpenCV is linked in; the message of a missing image library cannot arise here.
  random::PyRandom rng(o.seed);
  Summary summary = load_summary_rows(o.summary_path);
  // projectId wins over project_id, but one that is null, 0 or false counts as absent and lets
  // project_id through. With neither set the id stays an empty string.
  std::string project_id;
  if (is_set(json::member(summary.document, "projectId"))) project_id = text_form(summary.document["projectId"]);
  else if (is_set(json::member(summary.document, "project_id"))) project_id = text_form(summary.document["project_id"]);

  const stdfs::path out(o.output_dir);
  // The empty entry stands for the output directory itself. Directories that already exist are
  // accepted, so a second build can go into the same place.
  for (const char* sub : {"", "images", "enhanced", "overlays"}) stdfs::create_directories(out / sub);

  // These pointers lead into summary.rows, so that vector must not grow or be reordered while the
  // candidates are in use.
  std::vector<const json::Value*> candidates;
  for (const auto& row : summary.rows) {
    const json::Value &source = json::member(row, "source"), &track = json::member(row, "trackPath");
    if (!is_set(source) || !is_set(track)) continue;
    // With an error code, a path that cannot be checked counts as not there instead of throwing.
    // Rows dropped here get no entry in skipped.
    std::error_code ec;
    if (!stdfs::exists(text_form(source), ec) || !stdfs::exists(text_form(track), ec)) continue;
    candidates.push_back(&row);
  }
  // The limit applies after the check for files: with a limit of 2 and rows A (file missing), B,
  // C, D, the build takes B and C. A video that later fails to open still uses up its place. Zero
  // or a negative limit takes all candidates.
  if (o.max_videos > 0 && static_cast<std::int64_t>(candidates.size()) > o.max_videos) candidates.resize(o.max_videos);

  json::Value samples = json::Value::array();
  std::vector<json::Value> skipped;
  std::set<std::string> used_ids;
  for (const json::Value* candidate : candidates) {
    const json::Value& r = *candidate;
    const std::string video_path = text_form(r["source"]), track_path = text_form(r["trackPath"]);
    const std::string group = is_set(json::member(r, "group")) ? text_form(r["group"]) : "ungrouped";
    const std::string video_id =
        is_set(json::member(r, "videoId")) ? text_form(r["videoId"]) : stdfs::path(track_path).stem().string();
    const std::string filename =
        is_set(json::member(r, "filename")) ? text_form(r["filename"]) : stdfs::path(video_path).filename().string();
    // Kept in its JSON type, unlike the group name, which is turned into text.
    const json::Value group_id = json::member(r, "groupId");

    std::vector<Row> rows = valid_track_rows(track_path, o.warmup_frames);
    if (rows.empty()) {
      skipped.push_back(skipped_entry({{"video_id", video_id}, {"reason", "no valid track rows"}}));
      continue;
    }
    // Sampling comes before the video is opened, so whatever a failing video draws from the shared
    // generator is drawn all the same. Moving this below the open checks could change the samples
    // of every later video.
    std::vector<std::int64_t> indices = pick_sample_indices(rows, o.samples_per_video, rng);
    // A picture cropped from the top or left crashes OpenCV's reader: such a
    // video is skipped as one that does not open, with the refusal as its reason.
    if (auto refusal = video::cropped_picture_refusal(native(video_path))) {
      skipped.push_back(skipped_entry({{"video_id", video_id}, {"reason", *refusal}, {"source", native(video_path)}}));
      continue;
    }
    cv::VideoCapture capture(native(video_path));
    if (!capture.isOpened()) {
      skipped.push_back(
          skipped_entry({{"video_id", video_id}, {"reason", "video open failed"}, {"source", native(video_path)}}));
      continue;
    }
    auto frame_width = static_cast<std::int64_t>(capture.get(cv::CAP_PROP_FRAME_WIDTH));
    auto frame_height = static_cast<std::int64_t>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
    const std::string group_slug = slug(group, "group");
    for (const char* sub : {"images", "enhanced", "overlays"}) stdfs::create_directories(out / sub / group_slug);
    const std::string file_slug = slug(filename, video_id);

    cv::Mat frame;
    for (std::size_t k = 0; k < indices.size(); ++k) {
      const std::size_t index = static_cast<std::size_t>(indices[k]);
      const Row& row = rows[index];
      const Row* num_value = row_member(row, "num");
      const std::int64_t frame_num = num_value ? finite_int(*num_value, 0) : 0;
      // Such a row is passed over without an entry in skipped. The number k + 1 in the sample id
      // still counts it, so a video's ids can have gaps.
      if (frame_num <= 0) continue;
      // Track frames count from 1 and OpenCV's positions from 0: frame 120 is read at position
      // 119.
      capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(std::max<std::int64_t>(0, frame_num - 1)));
      if (!capture.read(frame) || frame.empty()) {
        skipped.push_back(
            skipped_entry({{"video_id", video_id}, {"frame_num", frame_num}, {"reason", "frame read failed"}}));
        continue;
      }
      // When the container reports no size, the first decoded frame supplies it, and it then holds
      // for the rest of this video.
      if (frame_width <= 0 || frame_height <= 0) frame_width = frame.cols, frame_height = frame.rows;
      const auto x = row_x(row), y = row_y(row);
      if (!x || !y) continue;
      const Row* wv = row_member(row, "w");
      const Row* hv = row_member(row, "h");
      const std::optional<double> w = wv ? finite_float(*wv) : std::nullopt;
      const std::optional<double> h = hv ? finite_float(*hv) : std::nullopt;
      const CropRect rect = crop_rect(frame_width, frame_height, *x, *y, w, h, o.crop_size, o.margin);
      // The decoded frame can be smaller than the reported size, and OpenCV throws on a region
      // outside the picture. With a reported width of 1920, a decoded width of 1280 and a rect
      // from 1200 to 1380, the crop runs from 1200 to 1280. Only the far edges are limited here,
      // so crop_rect must give a left and top of at least 0.
      const int left = static_cast<int>(std::min<std::int64_t>(rect.left, frame.cols));
      const int top = static_cast<int>(std::min<std::int64_t>(rect.top, frame.rows));
      const int right = static_cast<int>(std::min<std::int64_t>(rect.right, frame.cols));
      const int bottom = static_cast<int>(std::min<std::int64_t>(rect.bottom, frame.rows));
      // A rect starting at or beyond the frame's far edge is clamped to nothing and dropped. For
      // those that pass, rect.left and rect.top equal left and top, so they serve as the crop's
      // origin below.
      if (right <= left || bottom <= top) continue;
      // This is a view of the frame's pixels, not a copy, so it must be written out before the
      // next read reuses the frame.
      cv::Mat raw = frame(cv::Rect(left, top, right - left, bottom - top));
      // The index counts in the full list of valid rows, not among the samples, so the
      // neighbouring track rows are available for the direction.
      const auto hint = movement_axis(rows, index);
      // The longer box side, but at least 48 pixels: 30 by 70 gives 70, and a row without a size
      // gives 48.
      const double body_length = std::max({w.value_or(0.0), h.value_or(0.0), 48.0});
      cv::Mat enhanced = enhance_crop(raw);
      cv::Mat overlay = draw_overlay(enhanced, {*x, *y}, hint, {rect.left, rect.top}, body_length);

      // Slugs tank and clip1 with frame 1234 as first sample give tank__clip1__f001234__01. Longer
      // numbers widen the field and are not cut.
      std::string sample_id = fmt::format("{}__{}__f{:06d}__{:02d}", group_slug, file_slug, frame_num, k + 1);
      // Two videos whose names give one slug would otherwise share crops.
      if (used_ids.count(sample_id)) {
        // The second holder of an id gets -2, the third -3. The suffix is added before the file
        // names are formed, so the pictures stay apart too.
        int n = 2;
        while (used_ids.count(sample_id + "-" + std::to_string(n))) ++n;
        sample_id += "-" + std::to_string(n);
      }
      const std::string crop_rel = "images/" + group_slug + "/" + sample_id + ".jpg";
      const std::string enhanced_rel = "enhanced/" + group_slug + "/" + sample_id + ".jpg";
      const std::string overlay_rel = "overlays/" + group_slug + "/" + sample_id + ".jpg";
      const std::vector<int> quality = {cv::IMWRITE_JPEG_QUALITY, 92};
      bool written = true;
      for (const auto& [rel, image] : {std::pair<const std::string&, const cv::Mat&>{crop_rel, raw},
                                       {enhanced_rel, enhanced},
                                       {overlay_rel, overlay}}) {
        try {
          // imwrite stands left of && so that it runs for each picture even after one has failed.
          // It can report failure by returning false or by throwing, and both clear the flag.
          written = cv::imwrite((out / rel).string(), image, quality) && written;
        } catch (const cv::Exception&) {
          written = false;
        }
      }
      if (!written) {
        // A record whose crop is missing would send a labeller to nothing.
        skipped.push_back(
            skipped_entry({{"video_id", video_id}, {"frame_num", frame_num}, {"reason", "image write failed"}}));
        continue;
      }
      // Ids are recorded only after all three pictures are written, so a failed id may be taken
      // again and its leftover files overwritten.
      used_ids.insert(sample_id);
      const Row* tv = row_member(row, "time");
      json::Value s = json::Value::object();
      s["sample_id"] = sample_id;
      s["project_id"] = project_id;
      s["group"] = group;
      s["group_id"] = group_id;
      s["video_id"] = video_id;
      s["filename"] = filename;
      s["source_video"] = native(video_path);
      s["track_path"] = native(track_path);
      s["frame_num"] = frame_num;
      s["time"] = optional_number(tv ? finite_float(*tv) : std::nullopt);
      s["track_x"] = *x;
      s["track_y"] = *y;
      s["track_w"] = optional_number(w);
      s["track_h"] = optional_number(h);
      s["crop_origin_x"] = rect.left;
      s["crop_origin_y"] = rect.top;
      s["crop_width"] = rect.right - rect.left;
      s["crop_height"] = rect.bottom - rect.top;
      // Picture paths are relative to the output directory, where the labelling page also lies, so
      // the data set can be moved as a whole.
      s["crop_image"] = crop_rel;
      s["enhanced_image"] = enhanced_rel;
      s["overlay_image"] = overlay_rel;
      // This block is the same for every sample, whether or not movement_axis found a direction;
      // the axis values themselves are not stored in the record.
      json::Value label = json::Value::object();
      label["type"] = "motion_axis_hint";
      label["verified"] = false;
      label["notes"] = "Use only as a visual hint; label anatomical head/tail/centerline manually.";
      s["pseudo_label"] = std::move(label);
      samples.push_back(std::move(s));
    }
    capture.release();
  }

  json::Value manifest = json::Value::object();
  manifest["schema"] = DATASET_SCHEMA;
  manifest["created_at"] = utc_now_iso();
  manifest["summary_path"] = native(o.summary_path);
  manifest["project_id"] = project_id;
  // Counted after the max_videos limit, and including videos that were skipped later.
  manifest["video_count_available"] = candidates.size();
  manifest["sample_count"] = samples.size();
  manifest["samples_per_video"] = o.samples_per_video;
  manifest["crop_size"] = o.crop_size;
  manifest["margin"] = o.margin;
  manifest["warmup_frames"] = o.warmup_frames;
  json::Value outputs = json::Value::object();
  outputs["manifest"] = native(out / "manifest.json");
  outputs["samples_jsonl"] = native(out / "samples.jsonl");
  outputs["annotation_template_csv"] = native(out / "annotation_template.csv");
  outputs["labeler_html"] = native(out / "labeler.html");
  outputs["readme"] = native(out / "README.md");
  manifest["outputs"] = std::move(outputs);
  json::Value protocol = json::Value::object();
  protocol["coordinate_frame"] = "crop-local pixels";
  protocol["required_points"] = json::Value::array({"head", "tail_tip", "centerline_head_to_tail"});
  protocol["statuses"] = json::Value::array({"ok", "uncertain", "bad", "unlabeled"});
  manifest["label_protocol"] = std::move(protocol);
  json::Value listed = json::Value::array();
  // The manifest lists at most 200 entries, while skipped_count in the result gives the full
  // number: 250 skipped videos and frames show as 200 and 250.
  for (std::size_t i = 0; i < skipped.size() && i < 200; ++i) listed.push_back(skipped[i]);
  manifest["skipped"] = std::move(listed);

  write_document(out / "manifest.json", manifest);
  write_jsonl(out / "samples.jsonl", samples);
  write_document(out / "samples.json", samples);
  write_annotation_csv(out / "annotation_template.csv", samples);
  write_readme(out / "README.md", manifest);
  write_labeler(out / "labeler.html", samples);
  const auto sheet = write_contact_sheet(out, samples);
  // The manifest is already on disk before the contact sheet is tried, and is written again only
  // to add the sheet's path. Without a sheet the manifest lacks the key, whereas the result
  // carries it as null.
  if (sheet) {
    manifest["outputs"]["contact_sheet"] = native(*sheet);
    write_document(out / "manifest.json", manifest);
  }

  json::Value result = json::Value::object();
  result["schema"] = DATASET_SCHEMA;
  result["status"] = "completed";
  result["output_dir"] = native(out);
  result["project_id"] = project_id;
  result["video_count_available"] = manifest["video_count_available"];
  result["sample_count"] = manifest["sample_count"];
  result["manifest_path"] = native(out / "manifest.json");
  result["labeler_html"] = native(out / "labeler.html");
  result["samples_jsonl"] = native(out / "samples.jsonl");
  result["annotation_template_csv"] = native(out / "annotation_template.csv");
  result["contact_sheet"] = sheet ? json::Value(native(*sheet)) : json::Value(nullptr);
  result["skipped_count"] = skipped.size();
  return result;
}

// Returns 0 after a build, 1 when the build throws, or the parser's own status when parsing ends
// the run.
int main(const std::vector<std::string>& args, const std::string& prog) {
  using argparse::Argument;
  using argparse::Type;
  argparse::ArgumentParser parser(prog, "Build a native Zorvela fish-pose annotation dataset from videos and tracks.");
  parser.add_argument(Argument::option({"--summary"}).required_option());
  parser.add_argument(Argument::option({"--output-dir"}).required_option());
  parser.add_argument(Argument::option({"--samples-per-video"}).typed(Type::Int).with_default(std::int64_t{3}));
  parser.add_argument(Argument::option({"--max-videos"}).typed(Type::Int).with_default(std::int64_t{0}));
  parser.add_argument(Argument::option({"--crop-size"}).typed(Type::Int).with_default(std::int64_t{180}));
  parser.add_argument(Argument::option({"--margin"}).typed(Type::Float).with_default(2.4));
  parser.add_argument(Argument::option({"--warmup-frames"}).typed(Type::Int).with_default(std::int64_t{100}));
  parser.add_argument(Argument::option({"--seed"}).typed(Type::Int).with_default(std::int64_t{11}));
  argparse::Namespace ns;
  if (auto status = parser.parse_or_exit(args, ns)) return *status;
  try {
    BuildOptions o;
    // Both paths are resolved here, before the build; build_fish_pose_dataset itself uses paths as
    // it is given them.
    o.summary_path = zorvela::resolve_path_text(ns.str("summary"));
    o.output_dir = zorvela::resolve_path_text(ns.str("output_dir"));
    o.samples_per_video = ns.integer("samples_per_video");
    o.max_videos = ns.integer("max_videos");
    o.crop_size = ns.integer("crop_size");
    o.margin = ns.number("margin");
    o.warmup_frames = ns.integer("warmup_frames");
    o.seed = ns.integer("seed");
    json::Value result = build_fish_pose_dataset(o);
    // Standard output carries only the result document and failures go to standard error, so a
    // caller can parse the output directly.
    std::cout << document_text(result) << "\n" << std::flush;
    return 0;
  } catch (const std::exception& e) {
    // A file that cannot be read is named in the file system's own words.
    const auto* unread = dynamic_cast<const zorvela::fs::ReadError*>(&e);
    // A ReadError without a system code has no such wording, so its own message is used, as for
    // other exceptions.
    const std::string message = unread && unread->code() ? zorvela::fs::os_error_message(unread->code(), unread->path())
                                                         : std::string(e.what());
    std::cerr << "Traceback (most recent call last):\n  build_fish_pose_dataset\n" << message << "\n" << std::flush;
    return 1;
  }
}

}  // namespace zorvela::keypoint_corpus
