/*
 * Builds a demonstration project that can be opened straight away. bootstrap_pipeline_demo_project
 * creates the project and group, copies a clip in as the video and gives it a zone, then starts a
 * Python generator for one tool after another and checks each JSON reply. The accepted replies and
 * the pose config then feed the README and the tool settings in project.json, so both are written
 * after them. An exception from any step ends the run, and the folders and rows made by earlier
 * steps stay in place.
 */
#include "local_store/pipeline_demo.h"
#include "store_util.h"

#include "base/atomic_file.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "local_store/data_files.h"
#include "local_store/groups.h"
#include "local_store/projects.h"
#include "local_store/records_store.h"
#include "local_store/relative_files.h"
#include "local_store/video_edits.h"
#include "local_store/videos.h"
#include "records/codec.h"
#include "runtime_python/python_launch.h"

namespace zorvela::store {

using namespace detail;

namespace stdfs = std::filesystem;

// The order here is the order of generation, and so also that of the README lines and of the tool
// settings. Each id serves as a folder name and as the --tool-id argument, so a new entry must be
// fit for both and known to the generator script.
const std::vector<std::string> PIPELINE_SAMPLE_TOOL_IDS = {
    "idtrackerai", "trex",  "dreem", "sleap",          "apt",   "deeplabcut", "zebrazoom", "anipose",
    "dannce",      "simba", "mars",  "keypoint_moseq", "bonsai"};

namespace {

// Relative to the project folder. The README prints it as it stands, and the bootstrap reply joins
// it to the project folder.
constexpr const char* kSampleRoot = ".zorvela/pipeline/samples";
// The name looked for in the two upload_temp folders. The bundled asset and the copy inside the
// project are both called pipeline-demo.mp4 instead.
constexpr const char* kClipName = "1_2019-12-23_16-57-45.mp4";
// Goes into the config as zorvelaPresetId and into the README, so one constant keeps the two in
// agreement.
constexpr const char* kPresetId = "zorvela-fish-pose-single-fish-nowell-v1";

// A folder that already exists is no error, so this may be called again on the same path. Other
// failures carry the system's text.
void create_dirs(const stdfs::path& p) {
  std::error_code ec;
  stdfs::create_directories(p, ec);
  if (ec) throw StoreError(os_text(ec));
}

// A path inside P is shown as the part after P; any other path whole.
std::string shown_relative(const stdfs::path& project, const std::string& path) {
  std::string root = project.string();
  // The character after the prefix must be a slash: with the project at /data/p1, the path
  // /data/p10/x shares the prefix but is not inside and stays whole. A path equal to the project
  // folder also comes back whole, as nothing would be left to show.
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return path;
}

// A path that is missing or cannot be examined counts as no file, so the search for the clip
// simply moves on to the next candidate.
bool regular_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

}  // namespace

// Turns one generator reply into a sample or throws. The checks go from the general to the
// particular: valid JSON, an object, no error text, a path, a passed validation. The generator's
// own error is looked at before the path, since a reply that reports an error may well lack one
// and would otherwise be blamed for that.
PipelineSampleOutput parse_pipeline_sample_reply(const std::string& tool, const std::string& out) {
  json::Value reply;
  try {
    reply = records::from_text<json::Value>(out);
  } catch (const records::DecodeError& e) {
    throw StoreError("failed to parse " + tool + " sample output generator response: " + e.what());
  }
  // Built ahead because two checks share it: a reply that is no object and one without a usable
  // path.
  std::string no_path = tool + " sample generator did not return import_path";
  if (!reply.is_object()) throw StoreError(no_path);
  auto err = reply.find("error");
  if (err != reply.end() && err->is_string())
    throw StoreError("failed to generate " + tool + " sample output: " + err->get<std::string>());
  auto ip = reply.find("import_path");
  // A path of nothing but Unicode white space counts as missing, as does one that is no string.
  if (ip == reply.end() || !ip->is_string() || text::is_unicode_blank(ip->get<std::string>()))
    throw StoreError(no_path);
  auto val = reply.find("validation");
  bool valid = false;
  // Stays in force when the reply has no validation object or when that object gives no error
  // text.
  std::string reason = "validator rejected the generated sample";
  if (val != reply.end() && val->is_object()) {
    auto v = val->find("valid");
    // Only the JSON boolean true passes. A missing key, the text "true" or the number 1 all leave
    // the sample rejected.
    valid = v != val->end() && v->is_boolean() && v->get<bool>();
    auto ve = val->find("error");
    if (ve != val->end() && ve->is_string()) reason = ve->get<std::string>();
  }
  if (!valid) throw StoreError(tool + " sample output failed validation: " + reason);
  PipelineSampleOutput s;
  s.tool_id = tool;
  s.import_path = ip->get<std::string>();
  auto kind = reply.find("sample_kind");
  s.sample_kind = (kind != reply.end() && kind->is_string()) ? kind->get<std::string>() : "pipeline sample output";
  auto files = reply.find("generated_files");
  // Entries that are not strings are passed over, so the file count in the README covers the
  // strings alone.
  if (files != reply.end() && files->is_array())
    for (const auto& f : *files)
      if (f.is_string()) s.generated_files.push_back(f.get<std::string>());
  auto manifest = reply.find("demo_manifest_path");
  // A blank manifest path leaves the field unset, which the README shows as "manifest not
  // generated".
  if (manifest != reply.end() && manifest->is_string() && !text::is_unicode_blank(manifest->get<std::string>()))
    s.demo_manifest_path = manifest->get<std::string>();
  return s;
}

// Runs the tools one after another, so the call lasts as long as all the processes together. The
// first failure throws and the samples gathered so far are not returned, though their files remain
// in the sample folders.
std::vector<PipelineSampleOutput> generate_pipeline_samples(const stdfs::path& p, const stdfs::path& runtime_root) {
  // Resolved once before the loop, so one interpreter serves the whole set.
  runtime::PythonCommand python = runtime::resolve_python(runtime_root);
  stdfs::path module_folder = runtime_root / "local";
  std::vector<PipelineSampleOutput> out;
  for (const auto& tool : PIPELINE_SAMPLE_TOOL_IDS) {
    // For trex this gives .zorvela/pipeline/samples/trex/samples inside the project. The folder is
    // made before the start because the script receives it as --output-dir.
    stdfs::path o = p / kSampleRoot / tool / "samples";
    create_dirs(o);
    // Fresh options for each tool: the arguments are appended to argv below, so a shared object
    // would carry those of the tools before it.
    proc::SpawnOptions cmd = runtime::python_command(python);
    cmd.cwd = runtime_root.string();
    // With no input connected, a script that reads from stdin meets the end at once instead of
    // waiting. The two output streams are kept apart because stdout must hold the JSON reply
    // alone, while stderr supplies the text for a failure message.
    cmd.stdin_mode = proc::Stream::Null;
    cmd.stdout_mode = proc::Stream::Pipe;
    cmd.stderr_mode = proc::Stream::Pipe;
    // Done before the tool arguments are added, so that whatever the launcher puts in argv stands
    // ahead of them.
    try {
      runtime::launch_protected_python(cmd, module_folder, "outside_tool_samples",
                                       module_folder / "outside_tool_samples.py");
    } catch (const std::exception& e) {
      throw StoreError(e.what());
    }
    cmd.argv.insert(cmd.argv.end(), {"--tool-id", tool, "--output-dir", o.string()});
    proc::RunResult r;
    try {
      r = proc::run(cmd);
    } catch (const proc::SpawnError& e) {
      // The launcher's own wording names the program; the message gives the system's text.
      throw StoreError("failed to generate " + tool + " sample output: " + fs::os_error_text(e.code()));
    } catch (const std::exception& e) {
      throw StoreError("failed to generate " + tool + " sample output: " + e.what());
    }
    // The exit code is judged before stdout is parsed, so an error text in the JSON reply counts
    // only when the process ended with 0. The stderr bytes may not be valid text, hence the
    // decoding with replacement before trimming.
    if (r.exit_code != 0)
      throw StoreError("failed to generate " + tool +
                       " sample output: " + std::string(text::trim_unicode(text::decode_replace(r.err))));
    out.push_back(parse_pipeline_sample_reply(tool, r.out));
  }
  return out;
}

// Writes the config and makes the native-output folder beside it. build_demo_tool_config derives
// that folder again from the returned path, so the name must stay the same in both places.
stdfs::path write_fish_pose_demo_config(const stdfs::path& p) {
  stdfs::path c = p / ".zorvela/pipeline/fish-pose/config-single-fish-nowell.json";
  create_dirs(c.parent_path());
  create_dirs(c.parent_path() / "native-output");
  // The key for switching off well detection is written in two spellings with the same value, and
  // a change to one belongs in the other as well.
  json::Value cfg = {{"nbWells", 1},
                     {"nbAnimalsPerWell", 1},
                     {"noWellDetection", 1},
                     {"noWellsDetection", 1},
                     {"trackTail", 1},
                     {"freeSwimmingTailTrackingMethod", "tailExtremityDetect"},
                     {"headSize", 12},
                     {"minArea", 50},
                     {"maxArea", 5000},
                     {"minAreaBody", 50},
                     {"maxAreaBody", 5000},
                     {"paramGaussianBlur", 21},
                     {"erodeIter", 0},
                     {"dilateIter", 0},
                     {"trackingPointSizeDisplay", 4},
                     {"extractAdvanceZebraParameters", 0},
                     {"validationVideoPlotHeading", 1},
                     {"noBoutsDetection", 1},
                     {"noChecksForBoutSelectionInExtractParams", 1},
                     {"backgroundExtractionForceUseAllVideoFrames", 1},
                     {"createValidationVideo", 0},
                     {"copyOriginalVideoToOutputFolderForValidation", 0},
                     {"thresholdForBlobImg", 250},
                     {"reloadBackground", 0},
                     {"minPixelDiffForBackExtract", 20},
                     {"videoFPS", 0},
                     {"videoPixelSize", 1},
                     {"zorvelaPresetId", kPresetId}};
  // The inner error does not say which document was being written, so that is put in front of it.
  try {
    write_file_atomic(c, manifest_text(cfg) + "\n");
  } catch (const StoreError& e) {
    throw StoreError(std::string("failed to write fish pose demo config: ") + e.what());
  }
  return c;
}

// Collects the whole text in memory and writes it once, so an existing README is replaced rather
// than extended. Paths inside the project are printed relative to it and remain right when the
// folder is moved.
void write_demo_readme(const stdfs::path& p, const std::vector<PipelineSampleOutput>& samples,
                       const stdfs::path& config_path, const std::string& video_filename) {
  stdfs::path f = p / ".zorvela/demo/README.txt";
  create_dirs(f.parent_path());
  std::string t;
  auto line = [&](const std::string& s) { t += s + "\n"; };
  line("Zorvela local pipeline demo");
  line("");
  line("Project goal:");
  line(
      "- Verify registered Zorvela pipeline capabilities as isolated workflows without changing the base single-track "
      "pipeline.");
  line("");
  line("What was generated:");
  // The parts in angle brackets here and in the track paths below are printed literally for the
  // reader to fill in. Only the file name is inserted.
  line("- Video: groups/<group-id>/videos/" + video_filename);
  line("- Project tracker profile: fish_basic");
  line("- Camera mode: mono_2d_top");
  line(std::string("- Sample root: ") + kSampleRoot);
  line("- Zoza pose config: " + shown_relative(p, config_path.string()));
  line(std::string("- Zoza pose preset: ") + kPresetId);
  line("");
  line("Generated import samples:");
  for (const auto& s : samples) {
    // An unset manifest gets words in its place so that each line keeps the same form. A sample
    // with two files ends in "2 generated file(s))".
    std::string manifest = s.demo_manifest_path ? shown_relative(p, *s.demo_manifest_path) : "manifest not generated";
    line("- " + s.tool_id + ": " + s.sample_kind + " at " + shown_relative(p, s.import_path) +
         " (manifest: " + manifest + "; " + std::to_string(s.generated_files.size()) + " generated file(s))");
  }
  line("");
  line("How to validate:");
  line("1. Open the project in the desktop app.");
  line("2. Open Track Review or Behavior Studio for the demo video.");
  line("3. Review the generated pipeline sample files under .zorvela/pipeline.");
  line("4. Run sample/import variants capability by capability, then load the generated track or evidence manifest.");
  line(
      "5. For fish pose direct execution, run the setup/probe path first; direct execution requires the local pose "
      "runtime module.");
  line("");
  line("Expected outputs after import/direct demo runs:");
  line("- v2/tracks/<project-id>/<source-video-id>__tracker__<tool-id>.track");
  line("- v2/tracks/<project-id>/<source-video-id>__tracker__<tool-id>.analysis.json");
  line("- .zorvela/pipeline/<capability-id>/launch-package/README.md");
  write_file_atomic(f, t);
}

// Returns JSON as text, because the project record keeps its tool configuration as a string field.
// Keys are sorted, so equal input gives equal text.
std::string build_demo_tool_config(const std::vector<PipelineSampleOutput>& samples, const stdfs::path& c) {
  // A bare file name such as config.json has no parent, and "." then stands in, giving
  // ./native-output. The demo config leads to .zorvela/pipeline/fish-pose/native-output.
  std::string native = ((c.has_parent_path() ? c.parent_path() : stdfs::path(".")) / "native-output").string();
  json::Value settings = json::Value::array();
  bool zebrazoom = false;
  for (const auto& s : samples) {
    json::Value o = {{"toolId", s.tool_id}, {"importPath", s.import_path}};
    // This tool alone is given a config file and an output folder. The others get only the path of
    // their sample.
    if (s.tool_id == "zebrazoom") {
      zebrazoom = true;
      o["configPath"] = c.string();
      o["outputRootDir"] = native;
    }
    settings.push_back(std::move(o));
  }
  // The pose_2d slot below selects zebrazoom, so its settings must exist even when no sample was
  // made for it. This entry then has no importPath.
  if (!zebrazoom) settings.push_back({{"toolId", "zebrazoom"}, {"configPath", c.string()}, {"outputRootDir", native}});
  const char* note_a = "Generated by local Zorvela pipeline demo bootstrap.";
  const char* note_b =
      "Generated by local Zorvela pipeline demo bootstrap. This 3D pose lane remains advanced/incompatible for the "
      "fish mono-2D profile unless a pose layer is explicitly configured.";
  const char* note_c =
      "Generated by local Zorvela pipeline demo bootstrap. This behavior-classification lane remains review-only "
      "unless the project species profile supports it.";
  // The selected id has to be among the tools of the same slot, as it is in the calls below.
  auto slot = [](const char* task, const char* mode, const char* selected, std::vector<std::string> tools,
                 const char* notes) {
    return json::Value{{"benchmarkToolIds", tools},
                       {"mode", mode},
                       {"notes", notes},
                       {"selectedToolId", selected},
                       {"taskSlot", task}};
  };
  json::Value slots = json::Value::array({
      slot("identity_tracking", "benchmark", "idtrackerai", {"idtrackerai", "trex", "dreem"}, note_a),
      slot("pose_2d", "benchmark", "zebrazoom", {"zebrazoom", "sleap", "apt", "deeplabcut"}, note_a),
      slot("pose_3d", "benchmark", "anipose", {"anipose", "dannce"}, note_b),
      slot("behavior_classification", "benchmark", "simba", {"simba", "mars", "bonsai"}, note_c),
      slot("behavior_discovery", "benchmark", "keypoint_moseq", {"keypoint_moseq", "zebrazoom"}, note_a),
      slot("workflow_orchestration", "selected", "bonsai", {"bonsai"}, note_a),
  });
  // The profile id appears here, in the README and in the project's tracker_profile_id, and the
  // three have to agree.
  json::Value doc = {
      {"cameraMode", "mono_2d_top"}, {"slots", slots}, {"toolSettings", settings}, {"trackerProfileId", "fish_basic"}};
  return compact_sorted(doc);
}

// The rectangle is given in percent of the frame: 72 percent of 640 pixels is 460.8 wide, and 58
// percent of 360 is 208.8 high. The same four numbers stand in arena_rect_percent, so the two must
// be changed together.
records::Zone demo_tracking_zone() {
  records::Zone z{};
  z.id = "demo-zone-main";
  z.name = "Demo Tracking Zone";
  z.shape = "rect";
  z.rect = records::ZoneRect{12.0, 18.0, 72.0, 58.0};
  json::Value validation = {{"schema", "zorvela-arena-validation-v2"},
                            {"status", "confirmed"},
                            {"confirmed_by", "researcher"},
                            {"confirmed_at", "1970-01-01T00:00:00Z"},
                            {"method", "researcher_whole_video_review"},
                            {"arena_rect_percent", {{"x", 12.0}, {"y", 18.0}, {"width", 72.0}, {"height", 58.0}}},
                            {"source_geometry", {{"width_px", 640}, {"height_px", 360}}}};
  z.arena_validation = records::sorted_tree(validation);
  return z;
}

// Each call makes a new project and does not look for an earlier demo. The runtime root supplies
// the Python side and, directly or through its parent, the places to look for the clip.
json::Value bootstrap_pipeline_demo_project(const LocalStore& managed, const stdfs::path& runtime_root) {
  LocalStore store = open_local_store(managed);
  // The name carries the UTC time to the second, as in "Pipeline Demo 20240131-154500". The folder
  // name also contains the project id, so it does not depend on the time alone.
  std::string name = "Pipeline Demo " + time::format_utc(time::Clock::now(), "%Y%m%d-%H%M%S");
  // The scenario must be one that create_project_folder accepts, or it throws before anything is
  // written. This one starts the project with a single animal.
  ProjectRow project = create_project_folder(store, name, std::string("adult_tank_side"));
  GroupRow group = create_group(store, project.id, "Pipeline Demo Cohort", "#0ea5e9");
  auto folder = project_path_by_id(store, project.id);
  if (!folder) throw StoreError("project directory missing after demo bootstrap");
  stdfs::path p = *folder;
  // A root without a parent, such as a bare relative name, is used as its own base.
  stdfs::path base = runtime_root.has_parent_path() ? runtime_root.parent_path() : runtime_root;
  // The order is the order of preference, and the first regular file wins. With a runtime root of
  // /opt/z/runtime, the second candidate lies in /opt/z/app/upload_temp.
  std::vector<stdfs::path> candidates = {runtime_root / "local/assets/demo/pipeline-demo.mp4",
                                         base / "app" / "upload_temp" / kClipName,
                                         base / "zorvela-fish-app" / "app" / "upload_temp" / kClipName};
  std::optional<stdfs::path> clip;
  for (const auto& c : candidates)
    if (regular_file(c)) {
      clip = c;
      break;
    }
  if (!clip)
    throw StoreError(std::string("demo source video ") + kClipName +
                     " was not found in the bundled demo assets or expected development upload_temp directories");
  // The copy gets a fixed name whichever candidate was found. Registering the copy rather than the
  // source keeps the project independent of the place the clip came from.
  stdfs::path target = group_video_dir(store, project.id, group.id) / "pipeline-demo.mp4";
  try {
    copy_file_atomic(*clip, target);
  } catch (const StoreError& e) {
    throw StoreError("failed to copy demo source video " + clip->string() + " to " + target.string() + ": " + e.what());
  }
  // The file has to be in place first, and the id of the returned row is what the zones are then
  // saved under.
  VideoRow video = register_video_file(store, project.id, group.id, target);
  save_video_zones(store, project.id, group.id, video.id, {demo_tracking_zone()});
  auto samples = generate_pipeline_samples(p, runtime_root);
  stdfs::path config = write_fish_pose_demo_config(p);
  write_demo_readme(p, samples, config, video.filename);
  // serialize_project_meta replaces the whole file, so the record is read first to carry over the
  // fields that are not set here.
  records::ProjectMeta meta = read_project_json(p);
  meta.description = "Runnable local smoke-test project for optional Zorvela pipeline contours.";
  meta.hypothesis =
      "Verify that registered Zorvela pipeline capabilities can be inspected, packaged, validated, and run as "
      "isolated demo/import workflows without changing the base single-track pipeline.";
  meta.tracker_profile_id = "fish_basic";
  meta.external_tool_config_json = build_demo_tool_config(samples, config);
  serialize_project_meta(p, meta);
  json::Value reply = json::Value::object();
  reply["project"] = project_row_json(project);
  reply["group_id"] = group.id;
  reply["group_name"] = group.name;
  reply["video_id"] = video.id;
  reply["video_filename"] = video.filename;
  // This is no id from the tool list. It stands for the whole set, which is why import_path below
  // names the common sample root and not one sample.
  reply["tool_id"] = "all_tools";
  reply["import_path"] = (p / kSampleRoot).string();
  reply["instructions"] = json::Value::array(
      {"Open Track Review or Behavior Studio and keep the demo source video selected.",
       "Inspect generated sample output, parser contracts, pipeline launch package, and runbook from the project "
       "files.",
       "Run sample/import variants capability by capability, then load the generated track or evidence manifest."});
  return reply;
}

}  // namespace zorvela::store
