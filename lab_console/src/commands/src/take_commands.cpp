/*
 * Handles commands on multiview takes and the arena check of a video. Each handler reads its
 * arguments from the call and throws a CommandError for the failures it recognises. Saving,
 * listing and deleting go straight to the local store, opened anew on each call. The other two run
 * a Python analysis module and judge it in a fixed order: start failure, exit code, empty output,
 * then invalid JSON. They answer differently: the stream offsets go back as the module's own JSON
 * text, the arena check as a parsed tree.
 */
#include "commands/take_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/data_home.h"
#include "base/digest.h"
#include "base/utf8.h"
#include "command_support.h"
#include "local_store/records_store.h"
#include "local_store/store.h"
#include "module_run.h"
#include "records/codec.h"
#include "runtime_python/python_launch.h"

namespace zorvela::commands {

namespace stdfs = std::filesystem;

namespace {

json::Value save_multiview_take(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  auto take_json = call.args.required<std::string>("takeJson");
  auto s = open_store();
  return store::save_multiview_take(s, project_id, take_json);
}

json::Value list_multiview_takes(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto group_id = call.args.optional<Text>("groupId");
  return store::list_multiview_takes(open_store(), project_id, group_id);
}

json::Value delete_multiview_take(Call& call) {
  auto take_id = call.args.required<Text>("takeId");
  store::delete_multiview_take(open_store(), take_id);
  return nullptr;
}

// Used for ModuleStartError only; the text of a ModulePrepareError goes out unchanged.
std::string python_start_error(const std::string& cause) {
  return "Не удалось запустить Python (" + cause + "). Проверьте v2/.venv или переменную ZORVELA_PYTHON.";
}

// Removes the take file whatever happens after it was written.
struct TakeFile {
  stdfs::path path;
  ~TakeFile() {
    // The error_code overload keeps a failed removal from throwing, which inside a destructor
    // would end the process. A file that was never written is no error either.
    std::error_code ec;
    stdfs::remove(path, ec);
  }
};

json::Value estimate_multiview_stream_offsets(Call& call) {
  auto take_json = call.args.required<std::string>("takeJson");
  auto max_frames = call.args.optional<std::int32_t>("maxFrames");
  auto stride = call.args.optional<std::int32_t>("stride");
  try {
    // Parsed only to reject bad JSON before Python starts. The result is dropped and the caller's
    // original text is what gets written.
    records::from_text<json::Value>(take_json);
  } catch (const records::DecodeError& e) {
    throw CommandError("takeJson не JSON: " + std::string(e.what()));
  }
  stdfs::path folder = folders::temp_folder() / "zorvela-multiview";
  std::error_code ec;
  // A folder that already exists leaves ec clear, so repeated calls pass.
  stdfs::create_directories(folder, ec);
  // The system's own text with its code, as every other file failure reads.
  if (ec) throw CommandError(fs::os_error_text(ec.value()));
  // Declared before the write and kept in scope to the end of the handler, so the file outlives
  // the module run and is removed on every return or throw. The uuid keeps simultaneous calls from
  // sharing a file.
  TakeFile file{folder / ("take-" + uuid4() + ".json")};
  try {
    fs::atomic_write(file.path.string(), take_json);
  } catch (const fs::AtomicWriteError& e) {
    throw CommandError(fs::os_error_text(e.error_code()));
  }
  std::vector<std::string> options{"--take", file.path.string()};
  // Zero and negative values count as not given: maxFrames 0 adds no option, 120 adds
  // "--max-frames" "120".
  if (max_frames && *max_frames > 0) options.insert(options.end(), {"--max-frames", std::to_string(*max_frames)});
  if (stride && *stride > 0) options.insert(options.end(), {"--stride", std::to_string(*stride)});
  ModuleRun run;
  try {
    run = run_analysis_module("camera_alignment", options);
  } catch (const ModulePrepareError& e) {
    throw CommandError(e.what());
  } catch (const ModuleStartError& e) {
    throw CommandError(python_start_error(e.what()));
  }
  // Trimmed before the exit code is looked at, because each failure message below quotes it.
  std::string err = lossy_trimmed(run.err);
  if (run.exit_code != 0)
    throw CommandError("camera_alignment завершился с кодом " + exit_code_text(run.exit_code) + ". " +
                       last_bytes_marked(err, 4000));
  std::string out = lossy_trimmed(run.out);
  if (out.empty()) throw CommandError("Пустой вывод Python. stderr: " + err);
  try {
    records::from_text<json::Value>(out);
  } catch (const records::DecodeError& e) {
    throw CommandError("Вывод не JSON: " + std::string(e.what()) + ". stderr: " + err);
  }
  // The text itself is the answer; the parse above only proves that it is JSON.
  return out;
}

json::Value audit_video_arena(Call& call) {
  auto video_path = call.args.required<std::string>("videoPath");
  auto rect = call.args.required<json::Value>("arenaRect");
  auto expected = call.args.optional<std::uint32_t>("expectedAnimalCount");
  auto stride = call.args.optional<std::uint32_t>("sampleStrideFrames");

  std::error_code ec;
  // With ec passed, a path that cannot be queried gets this same refusal instead of a filesystem
  // exception.
  if (!stdfs::is_regular_file(video_path, ec)) throw CommandError("Video does not exist: " + video_path);
  if (!rect.is_object()) throw CommandError("Arena rectangle must be an object");
  double v[4];
  const char* names[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto it = rect.find(names[i]);
    // The finite check matters for the range test below: every comparison with NaN is false, so
    // NaN would pass it.
    if (it == rect.end() || !it->is_number() || !std::isfinite(it->get<double>()))
      throw CommandError(std::string("Arena rectangle field ") + names[i] + " must be a finite number");
    v[i] = it->get<double>();
  }
  // Percent of the frame: x 60 with width 40 ends at 100 and fits, width 40.01 ends at 100.01 and
  // is refused.
  const double x = v[0], y = v[1], w = v[2], h = v[3];
  // A little slack above 100 so a rectangle drawn edge to edge still fits.
  if (y + h > 100.0001 || x + w > 100.0001 || x < 0 || y < 0 || w <= 0 || h <= 0)
    throw CommandError("Arena rectangle must fit inside the 0..100 percent frame");

  // Out-of-range counts are pulled in, not refused: absent or 0 gives 1, 250 gives 100.
  std::uint32_t animals = std::clamp<std::uint32_t>(expected.value_or(1), 1, 100);
  // Absent gives 10, 0 gives 1, 50000 gives 10000.
  std::uint32_t frames = std::clamp<std::uint32_t>(stride.value_or(10), 1, 10000);
  std::vector<std::string> options{"--video",
                                   video_path,
                                   "--rect",
                                   arena_rect_text(x, y, w, h),
                                   "--expected-animals",
                                   std::to_string(animals),
                                   "--sample-stride-frames",
                                   std::to_string(frames)};
  ModuleRun run;
  try {
    run = run_analysis_module("arena_check", options);
  } catch (const ModulePrepareError& e) {
    throw CommandError(e.what());
  } catch (const ModuleStartError& e) {
    throw CommandError("Could not start arena check: " + std::string(e.what()));
  }
  std::string err = lossy_trimmed(run.err);
  if (run.exit_code != 0)
    throw CommandError("Arena preflight exited with code " + exit_code_text(run.exit_code) + ". " +
                       utf8::last_chars(err, 4000));
  std::string out = lossy_trimmed(run.out);
  if (out.empty()) throw CommandError("Arena preflight returned no result. " + err);
  try {
    return records::sorted_tree(records::from_text<json::Value>(out));
  } catch (const records::DecodeError& e) {
    throw CommandError(runtime::arena_invalid_json_error(err, e.what()));
  }
}

}  // namespace

// Joins the values in the order x:y:width:height and checks no range; audit_video_arena has done
// that before calling.
std::string arena_rect_text(double x, double y, double width, double height) {
  return plain_decimal(x) + ":" + plain_decimal(y) + ":" + plain_decimal(width) + ":" + plain_decimal(height);
}

void register_take_commands(CommandTable& table) {
  table.set_handler("local_save_multiview_take", save_multiview_take);
  table.set_handler("local_list_multiview_takes", list_multiview_takes);
  table.set_handler("local_delete_multiview_take", delete_multiview_take);
  table.set_handler("local_estimate_multiview_stream_offsets", estimate_multiview_stream_offsets);
  table.set_handler("local_audit_video_arena", audit_video_arena);
}

}  // namespace zorvela::commands
