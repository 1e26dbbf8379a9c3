/*
 * Runs whole dataset builds in temporary directories and checks the files they leave, the returned
 * result and the reasons given for skipped videos. Project lays out good and bad inputs side by
 * side, so one build passes through several outcomes. The expected positions come from the
 * fixture's body_at, which also drew the video. The last test starts the program itself to check
 * its options, exit codes and output streams.
 */
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "corpus_fixture.h"
#include "keypoint_corpus/corpus.h"

namespace kc = zorvela::keypoint_corpus;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace fx = corpus_fixture;
namespace stdfs = std::filesystem;

namespace {

// Returns keys in iteration order, so comparing with a list checks their order as well as their
// presence.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// Of the six rows in the summary, two are usable, two fail during the build (no valid track rows,
// unreadable video), one names a video that does not exist and one is not an object. The paths are
// initialized from dir, which must therefore stay declared before them.
struct Project {
  zt::TempDir dir;
  stdfs::path summary = dir / "summary.json";
  stdfs::path out = dir / "dataset";
  Project() {
    fx::write_video(dir / "fish 01.avi");
    fx::write_track(dir / "fish01.track", false);
    fx::write_track(dir / "fish02.json.track", true);
    // The single record has a NaN x and no y, so no row survives the filter although the file
    // itself exists.
    zt::write_text(dir / "empty.track", "\"{'num': 1, 'x': nan}\",");
    zt::write_text(dir / "broken.avi", "not a video");
    json::Value rows = json::Value::array();
    rows.push_back({{"source", (dir / "fish 01.avi").string()},
                    {"trackPath", (dir / "fish01.track").string()},
                    {"group", "Tank A"},
                    {"groupId", 7}});
    rows.push_back({{"source", (dir / "missing.avi").string()}, {"trackPath", (dir / "fish01.track").string()}});
    rows.push_back("not a row");
    rows.push_back({{"source", (dir / "fish 01.avi").string()},
                    {"trackPath", (dir / "empty.track").string()},
                    {"videoId", "v-empty"}});
    rows.push_back({{"source", (dir / "broken.avi").string()}, {"trackPath", (dir / "fish01.track").string()}});
    // Same file name and group as the first row: its ids must not collide.
    rows.push_back({{"source", (dir / "fish 01.avi").string()},
                    {"trackPath", (dir / "fish02.json.track").string()},
                    {"group", "Tank A"},
                    {"videoId", "second"}});
    zt::write_text(summary, json::dumps(json::Value{{"projectId", "proj-1"}, {"rows", rows}}));
  }
  // Leaves the remaining options at their defaults; the tests rely on this for the margin and for
  // three samples per video.
  kc::BuildOptions options() const {
    kc::BuildOptions o;
    o.summary_path = summary.string();
    o.output_dir = out.string();
    o.warmup_frames = 5;
    return o;
  }
};

}  // namespace

// Covers the full path from summary to files, with the good and the bad rows in one run.
TEST(PoseDataSetBuild, DataSetFromTrackedVideos) {
  Project p;
  json::Value result = kc::build_fish_pose_dataset(p.options());
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"schema", "status", "output_dir", "project_id", "video_count_available",
                                      "sample_count", "manifest_path", "labeler_html", "samples_jsonl",
                                      "annotation_template_csv", "contact_sheet", "skipped_count"}));
  // The entry that is not an object and the row with missing.avi are not counted; the broken video
  // and the empty track still are.
  EXPECT_EQ(result["video_count_available"], 4);
  // Two usable videos give three samples each.
  EXPECT_EQ(result["sample_count"], 6);
  EXPECT_EQ(result["skipped_count"], 2);
  // The result carries the full path of the sheet, under the output directory.
  EXPECT_EQ(result["contact_sheet"], (p.out / "contact_sheet.jpg").string());

  json::Value manifest = json::loads(zt::read_text(p.out / "manifest.json"));
  // A row without videoId is named after its track file, here fish01, not after its video
  // broken.avi. Only the failed open records the source.
  EXPECT_EQ(manifest["skipped"],
            json::loads("[{\"video_id\": \"v-empty\", \"reason\": \"no valid track rows\"},"
                        "{\"video_id\": \"fish01\", \"reason\": \"video open failed\", \"source\": " +
                        json::dumps((p.dir / "broken.avi").string()) + "}]"));
  EXPECT_EQ(keys_of(manifest["outputs"]).back(), "contact_sheet");
  // Nobody set a margin, so this pins the default as well as how it is written.
  EXPECT_EQ(manifest["margin"].dump(), "2.4");

  json::Value samples = json::loads(zt::read_text(p.out / "samples.json"));
  ASSERT_EQ(samples.size(), 6u);
  std::set<std::string> ids;
  for (const auto& s : samples) {
    ids.insert(s["sample_id"].get<std::string>());
    const int frame = s["frame_num"].get<int>();
    const cv::Point2d c = fx::body_at(frame);
    // Exact equality holds because the track carries the same doubles that body_at computes, with
    // no rounding on the way.
    EXPECT_DOUBLE_EQ(s["track_x"].get<double>(), c.x);
    EXPECT_EQ(keys_of(s).size(), 22u);
    // The crop holds the dark body at the tracked point.
    cv::Mat crop = cv::imread((p.out / s["crop_image"].get<std::string>()).string());
    ASSERT_FALSE(crop.empty());
    EXPECT_EQ(crop.cols, s["crop_width"].get<int>());
    // Subtracting the crop origin turns a full-frame position into a crop pixel, the same relation
    // the README describes for labels.
    const int lx = static_cast<int>(c.x) - s["crop_origin_x"].get<int>(),
              ly = static_cast<int>(c.y) - s["crop_origin_y"].get<int>();
    // The body is painted with a blue value of 30 on a tank of about 170, so 80 separates them
    // with room for JPEG loss. A crop cut from the wrong frame or place would show the bright tank
    // here.
    EXPECT_LT(cv::mean(crop(cv::Rect(lx - 2, ly - 2, 4, 4)))[0], 80) << s["sample_id"];
    EXPECT_TRUE(stdfs::exists(p.out / s["enhanced_image"].get<std::string>()));
    EXPECT_TRUE(stdfs::exists(p.out / s["overlay_image"].get<std::string>()));
  }
  // The set would be smaller than six if any two ids were equal.
  EXPECT_EQ(ids.size(), 6u);
  // rfind with position 0 acts as a prefix test. The prefix shows the slugs of "Tank A" and "fish
  // 01.avi".
  EXPECT_EQ(samples[0]["sample_id"].get<std::string>().rfind("tank-a__fish-01.avi__f", 0), 0u);
  EXPECT_EQ(samples[0]["group_id"], 7);
  // The second video shares group and file name: a repeated id gets "-2", only then.
  for (std::size_t i = 3; i < 6; ++i) {
    std::string id = samples[i]["sample_id"].get<std::string>();
    bool repeated = false;
    // Both videos may or may not pick the same frame, so the test works out whether an id repeats:
    // it does if an id of the first video is its prefix. The suffix must be there in exactly those
    // cases.
    for (std::size_t k = 0; k < 3; ++k) repeated |= id.rfind(samples[k]["sample_id"].get<std::string>(), 0) == 0;
    EXPECT_EQ(repeated, id.size() > 2 && id.substr(id.size() - 2) == "-2") << id;
    EXPECT_EQ(samples[i]["video_id"], "second");
  }
  // samples.jsonl: one line each, LF; CSV: CR LF on every row.
  const std::string jsonl = zt::read_text(p.out / "samples.jsonl");
  EXPECT_EQ(std::count(jsonl.begin(), jsonl.end(), '\n'), 6);
  EXPECT_EQ(jsonl.find('\r'), std::string::npos);
  // Compares parsed values, since samples.json and the lines may differ in layout.
  EXPECT_EQ(json::loads(jsonl.substr(0, jsonl.find('\n'))), samples[0]);
  const std::string csv = zt::read_text(p.out / "annotation_template.csv");
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
            "sample_id,status,head_x_crop,head_y_crop,tail_tip_x_crop,tail_tip_y_crop,centerline_points_crop_json,"
            "body_mask_ok,occlusion,notes");
  // The leading CR LF is the end of the header, so this also shows that the first sample follows
  // directly. Eight commas after the status stand for eight empty fields.
  EXPECT_NE(csv.find("\r\n" + samples[0]["sample_id"].get<std::string>() + ",unlabeled,,,,,,,,\r\n"),
            std::string::npos);
  const std::string readme = zt::read_text(p.out / "README.md");
  // Tied to the text in write_readme; adding or removing a line there changes this number.
  EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), 28);
  EXPECT_NE(readme.find("Project: `proj-1`\n"), std::string::npos);
  EXPECT_NE(readme.find("Samples: `6`\n"), std::string::npos);
  // The manifest ends without a newline, whereas labeler_page adds one if the template lacks it.
  EXPECT_NE(zt::read_text(p.out / "manifest.json").back(), '\n');
  EXPECT_EQ(zt::read_text(p.out / "labeler.html").back(), '\n');

  // The same summary, arguments and seed give the same ids.
  json::Value again = kc::build_fish_pose_dataset(p.options());
  // The second build writes over the same directory. The first samples were parsed into memory
  // beforehand, so they still serve for comparison.
  json::Value samples2 = json::loads(zt::read_text(p.out / "samples.json"));
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples2[i]["sample_id"], samples[i]["sample_id"]);
}

// A video whose picture is cropped from the top, which OpenCV's reader
// converts past its planes' ends, is skipped with the refusal as its reason
// before that reader opens it; the other videos still give their samples.
TEST(PoseDataSetBuild, VideoCroppedFromTheTopIsSkippedBeforeOpenCvReadsIt) {
  Project p;
  const std::string cropped = std::string(ZORVELA_HOSTILE_FILES_5_DIR) + "/video_cropped_from_the_top_1024x112.mp4";
  // A source that does not exist would not be counted as skipped, so without this check a missing
  // file would show up below as a puzzling wrong count.
  ASSERT_TRUE(stdfs::exists(cropped)) << cropped;
  json::Value rows = json::Value::array();
  // Given an explicit id, since both rows share a track file and the skip entry must be
  // recognizable.
  rows.push_back({{"source", cropped}, {"trackPath", (p.dir / "fish01.track").string()}, {"videoId", "cropped"}});
  rows.push_back({{"source", (p.dir / "fish 01.avi").string()}, {"trackPath", (p.dir / "fish01.track").string()}});
  // Replaces the summary that Project wrote; options() still points to the same path.
  zt::write_text(p.summary, json::dumps(json::Value{{"projectId", "proj-1"}, {"rows", rows}}));
  json::Value result = kc::build_fish_pose_dataset(p.options());
  EXPECT_EQ(result["skipped_count"], 1);
  // All three samples come from the second row, which shows that the refusal did not stop the
  // build.
  EXPECT_EQ(result["sample_count"], 3);
  json::Value manifest = json::loads(zt::read_text(p.out / "manifest.json"));
  // The whole array is compared, so a second skipped entry would fail the test too.
  EXPECT_EQ(
      manifest["skipped"],
      (json::Value{{{"video_id", "cropped"},
                    {"reason", "Cannot read video: " + cropped +
                                   ": its picture is cropped from the top or left; re-encode it without cropping"},
                    {"source", cropped}}}));
}

// An empty rows array is a valid build with no samples, while a summary of the wrong shape must
// throw.
TEST(PoseDataSetBuild, EmptyBuildAndBadSummaries) {
  zt::TempDir dir;
  zt::write_text(dir / "s.json", "{\"rows\": []}");
  kc::BuildOptions o;
  o.summary_path = (dir / "s.json").string();
  o.output_dir = (dir / "out").string();
  json::Value r = kc::build_fish_pose_dataset(o);
  EXPECT_EQ(r["sample_count"], 0);
  // write_contact_sheet returns no path for an empty sample list, which appears as null in the
  // result, and no image file is made.
  EXPECT_TRUE(r["contact_sheet"].is_null());
  EXPECT_EQ(zt::read_text(dir / "out" / "samples.json"), "[]");
  EXPECT_EQ(zt::read_text(dir / "out" / "samples.jsonl"), "");
  EXPECT_FALSE(stdfs::exists(dir / "out" / "contact_sheet.jpg"));
  // Without a projectId the README shows empty backticks, not the "None" that plain_text would
  // give for null.
  EXPECT_NE(zt::read_text(dir / "out" / "README.md").find("Project: ``\n"), std::string::npos);

  struct Bad {
    std::string text, message;
  };
  // An absent rows key and one of the wrong type share a message, and each message ends with the
  // path of the summary.
  for (const Bad& b : {Bad{"[1, 2]", "Summary is not a JSON object: "},
                       Bad{"{\"rows\": {}}", "Summary has no rows[]: "}, Bad{"{}", "Summary has no rows[]: "}}) {
    zt::write_text(dir / "bad.json", b.text);
    o.summary_path = (dir / "bad.json").string();
    EXPECT_EQ(zt::failure_of([&] { kc::build_fish_pose_dataset(o); }), b.message + o.summary_path);
  }
  // The paths come back as given, written as pathlib writes them: no "."
  // part, no doubled or trailing separator, ".." kept.
  stdfs::create_directories(dir / "x");
  // The directory x has to exist, because the system resolves "x/.." step by step when the file is
  // opened.
  o.summary_path = (dir / "x" / ".." / "s.json").string();
  // Joined as plain text so that the odd separators reach the build exactly as typed.
  o.output_dir = dir.str() + "/./x//out/";
  r = kc::build_fish_pose_dataset(o);
  EXPECT_EQ(r["output_dir"], dir.str() + "/x/out");
  EXPECT_EQ(r["manifest_path"], dir.str() + "/x/out/manifest.json");
  EXPECT_EQ(json::loads(zt::read_text(dir / "x" / "out" / "manifest.json"))["summary_path"],
            dir.str() + "/x/../s.json");

  // A byte order mark before otherwise valid JSON is refused. The check asks for some failure and
  // leaves the wording open.
  zt::write_text(dir / "bom.json", "\xEF\xBB\xBF{\"rows\": []}");
  o.summary_path = (dir / "bom.json").string();
  EXPECT_NE(zt::failure_of([&] { kc::build_fish_pose_dataset(o); }), "");
}

// Standard output is reserved for the result, so the failing runs must leave it empty and report
// on standard error.
TEST(PoseDataSetBuild, CommandLine) {
  zt::TempDir dir;
  zt::write_text(dir / "list.json", "[]");
  // "--summ" is accepted as a short form of "--summary", and a value may follow "=" or a space.
  // The message names the absolute path although a relative one was given, so the path is resolved
  // against the working directory.
  auto r = zt::run_module("keypoint_corpus", {"--summ", "list.json", "--output-dir=out", "--seed", "5"}, {}, dir.str());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Summary is not a JSON object: " + (dir / "list.json").string()), std::string::npos) << r.err;
  // Leaving out the output directory is a usage error with exit code 2, distinct from the 1 of a
  // failed build.
  auto usage = zt::run_module("keypoint_corpus", {"--summary", "x"});
  EXPECT_EQ(usage.exit_code, 2);
  // A summary that cannot be read is named in the file system's words.
  auto missing = zt::run_module("keypoint_corpus", {"--summary", "none.json", "--output-dir", "out"}, {}, dir.str());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("[Errno 2] No such file or directory: '" + (dir / "none.json").string() + "'"),
            std::string::npos)
      << missing.err;
  // Both failing runs named this directory, so neither may create it before the summary has been
  // read and accepted.
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  zt::write_text(dir / "ok.json", "{\"rows\": []}");
  auto ok = zt::run_module("keypoint_corpus", {"--summary", "ok.json", "--output-dir", "out", "--margin", "3"}, {},
                           dir.str());
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  // Parsing the whole of standard output shows that nothing but the JSON result is printed there.
  json::Value result = json::loads(ok.out);
  EXPECT_EQ(result["output_dir"], (dir / "out").string());
  // An integer argument is stored as a floating-point number, hence "3.0".
  EXPECT_EQ(json::loads(zt::read_text(dir / "out" / "manifest.json"))["margin"].dump(), "3.0");
}
