/*
 * Checks the usage figures from the smallest piece up: reading one line of card query output,
 * picking the busiest card, deriving percentages for the reply, counting jobs and streams, then a
 * whole sample. The early tests pass values in directly, so their expected numbers can be worked
 * out by hand. The last test runs a shell script found through PATH and changes that variable for
 * the whole process, so it puts the old value back after each sample. Figures that depend on the
 * host are only checked for plausible bounds there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cmath>

#include <cstdlib>

#include "base/job_folder.h"
#include "base/json.h"
#include "capture_feeds/system_usage.h"
#include "testing/support.h"

namespace feeds = zorvela::feeds;
namespace json = zorvela::json;
using zorvela::testing::TempDir;

namespace {

// Writes a file, creating its folder first.
void write_text(const std::filesystem::path& path, const std::string& text) {
  // Folders that already exist are not an error, so a test may write the same path twice to
  // replace a file's content.
  std::filesystem::create_directories(path.parent_path());
  // The qualified name picks the shared helper; an unqualified call with these arguments would
  // make this function a candidate too.
  zorvela::testing::write_text(path, text);
}

TEST(GpuQueryLine, ReadsFivePartsAndSkipsTheRest) {
  auto card = feeds::parse_gpu_query_line(" Quadro Z , 37 , 1024, 8192 ,61");
  // An assertion rather than an expectation, because the lines below dereference the optional.
  ASSERT_TRUE(card);
  EXPECT_EQ(card->name, "Quadro Z");
  EXPECT_EQ(card->utilization_percent, 37.0f);
  EXPECT_EQ(card->memory_used_mb, 1024.0f);
  EXPECT_EQ(card->memory_total_mb, 8192.0f);
  EXPECT_EQ(card->temperature_c, 61.0f);
  // Extra parts are ignored; fewer parts or an unreadable number skip the line.
  EXPECT_TRUE(feeds::parse_gpu_query_line("A, 1.5, 2, 3, 4, extra"));
  // Each line breaks one rule: nothing at all, four parts, a word for a number, a letter after a
  // number, and an empty number part.
  for (const char* bad : {"", "A, 1, 2, 3", "A, [N/A], 2, 3, 4", "A, 1, 2, 3, 4x", "A, 1, , 3, 4"})
    EXPECT_FALSE(feeds::parse_gpu_query_line(bad)) << bad;
}

TEST(GpuQueryLine, NumberSyntaxAndColumns) {
  // Here util is the second part of the line and temp the fifth; the two memory parts must parse
  // but their values are not compared.
  struct Case {
    const char* line;
    bool ok;
    const char* name;
    float util, temp;
  };
  // An empty name is accepted but an empty number is not. Values beyond float range still parse:
  // 1e60 becomes infinity and 1e-60 becomes 0. Unicode spaces are trimmed like plain ones. A comma
  // inside a name shifts the columns, so in "GPU, A,37" the "A" lands where the utilization
  // belongs and the line is refused.
  for (const Case& c : std::initializer_list<Case>{
           {"GPU A, 37, 1024, 8192, 55", true, "GPU A", 37, 55},
           {"GPU A,37,1024,8192,55,extra", true, "GPU A", 37, 55},
           {" ,1e2,0,0,-5", true, "", 100, -5},
           {"G,+.5,5.,1E+2,-0", true, "G", 0.5f, -0.0f},
           {"G,INF,1,1,Infinity", true, "G", INFINITY, INFINITY},
           {"\u00a0GPU A\u2003,\u00a037\u00a0,1024,8192,\u300055", true, "GPU A", 37, 55},
           {"G,1e60,1,1,1e-60", true, "G", INFINITY, 0},
           {"GPU A,37,1024,8192", false, "", 0, 0},
           {"GPU A,,1024,8192,55", false, "", 0, 0},
           {"GPU, A,37,1024,8192,55", false, "", 0, 0},
           {"G,+-3,1,1,1", false, "", 0, 0},
           {"G,.,1,1,1", false, "", 0, 0},
           {"G,-,1,1,1", false, "", 0, 0},
           {"G,nan(1),1,1,1", false, "", 0, 0},
           {"G,0x10,1,1,1", false, "", 0, 0},
       }) {
    const auto card = feeds::parse_gpu_query_line(c.line);
    ASSERT_EQ(card.has_value(), c.ok) << c.line;
    // A refused line has no card to compare.
    if (!c.ok) continue;
    EXPECT_EQ(card->name, c.name);
    EXPECT_EQ(card->utilization_percent, c.util) << c.line;
    // Negative zero equals zero here, so the sign of "-0" is not checked.
    EXPECT_EQ(card->temperature_c, c.temp) << c.line;
  }
  // NaN never equals itself, so this case cannot sit in the table above.
  EXPECT_TRUE(std::isnan(feeds::parse_gpu_query_line("GPU A,nan,1024,8192,55")->utilization_percent));
}

TEST(GpuQueryLine, BusiestCardWinsAndTheLaterLineOnATie) {
  // The carriage returns must not spoil the last number, and the broken line is skipped without
  // losing the other cards.
  auto best = feeds::busiest_gpu("first, 10, 1, 2, 30\r\nsecond, 55, 1, 2, 30\r\nbroken line\n");
  ASSERT_TRUE(best);
  EXPECT_EQ(best->name, "second");
  best = feeds::busiest_gpu("a, 40, 1, 2, 30\nb, 40, 1, 2, 30\n");
  ASSERT_TRUE(best);
  EXPECT_EQ(best->name, "b");
  EXPECT_FALSE(feeds::busiest_gpu("no card here\n"));
}

TEST(UsageReply, KeysInOrderAndFiguresDerived) {
  // With cores at 20 and 40 the mean is 30, the peak 40 and the reserve 100 - 30 = 70. The process
  // figure is divided by the core count, 50 / 2 = 25. Used memory is total minus available, 4096 -
  // 1024 = 3072 MB, or 75%.
  feeds::UsageFigures f;
  f.per_core_percent = {20.0f, 40.0f};
  f.process_percent = 50.0f;
  f.process_memory_bytes = 512ull * 1024 * 1024;
  // The ull suffix matters: this product is 2^32, which does not fit a 32-bit int.
  f.memory_total_bytes = 4096ull * 1024 * 1024;
  f.memory_available_bytes = 1024ull * 1024 * 1024;
  f.gpu = feeds::GpuQuerySample{"card", 12.5f, 0.0f, 0.0f, 40.0f};
  json::Value r = feeds::assemble_usage_reply(f);
  // Comparing the keys as a list checks their order as well as their presence.
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_percent",
                                            "cpu_peak_percent",
                                            "cpu_reserve_percent",
                                            "logical_cores",
                                            "per_core_percent",
                                            "process_cpu_percent",
                                            "memory_mb",
                                            "memory_percent",
                                            "system_memory_used_percent",
                                            "system_memory_used_mb",
                                            "system_memory_total_mb",
                                            "active_streams",
                                            "active_tracking",
                                            "active_video_tracking",
                                            "gpu_available",
                                            "gpu_name",
                                            "gpu_percent",
                                            "gpu_memory_used_mb",
                                            "gpu_memory_total_mb",
                                            "gpu_memory_percent",
                                            "gpu_temperature_c"}));
  EXPECT_EQ(r["cpu_percent"], 30.0);
  EXPECT_EQ(r["cpu_peak_percent"], 40.0);
  EXPECT_EQ(r["cpu_reserve_percent"], 70.0);
  EXPECT_EQ(r["logical_cores"], 2);
  EXPECT_EQ(r["process_cpu_percent"], 25.0);
  EXPECT_EQ(r["memory_mb"], 512.0);
  EXPECT_EQ(r["memory_percent"], 12.5);
  EXPECT_EQ(r["system_memory_used_percent"], 75.0);
  EXPECT_EQ(r["system_memory_used_mb"], 3072.0);
  EXPECT_EQ(r["system_memory_total_mb"], 4096.0);
  EXPECT_EQ(r["gpu_available"], true);
  EXPECT_EQ(r["gpu_percent"], 12.5);
  // A card without total memory keeps its other figures.
  EXPECT_TRUE(r["gpu_memory_percent"].is_null());
  EXPECT_EQ(r["gpu_memory_total_mb"], 0.0);

  // A 32-bit figure is written with its own shortest digits.
  f.per_core_percent = {100.0f, 100.0f};
  f.gpu.reset();
  // The expected digits depend on the order of the arithmetic: 1/3 rounded to float and then
  // multiplied by 100 gives 33.333336, while 100/3 would round to 33.333332. Widening to double
  // before writing would print more digits.
  f.gpu = feeds::GpuQuerySample{"card", 1.0f, 1.0f, 3.0f, 40.0f};
  r = feeds::assemble_usage_reply(f);
  EXPECT_EQ(r["cpu_reserve_percent"], 0.0);
  EXPECT_EQ(json::dumps(r["gpu_memory_percent"]), "33.333336");
}

TEST(UsageReply, NoProcessorsAndNoCard) {
  feeds::UsageFigures f;
  f.process_percent = 7.0f;
  json::Value r = feeds::assemble_usage_reply(f);
  EXPECT_EQ(r["cpu_percent"], 0.0);
  EXPECT_EQ(r["cpu_peak_percent"], 0.0);
  EXPECT_EQ(r["cpu_reserve_percent"], 100.0);
  // With no cores to divide by, the process figure passes through unchanged.
  EXPECT_EQ(r["process_cpu_percent"], 7.0);
  // Zero total system memory gives 0 here, whereas zero card memory gives null.
  EXPECT_EQ(r["memory_percent"], 0.0);
  EXPECT_EQ(r["system_memory_used_percent"], 0.0);
  EXPECT_EQ(r["per_core_percent"], json::Value::array());
  EXPECT_EQ(r["gpu_available"], false);
  for (const char* key : {"gpu_name", "gpu_percent", "gpu_memory_used_mb", "gpu_memory_total_mb", "gpu_memory_percent",
                          "gpu_temperature_c"})
    EXPECT_TRUE(r[key].is_null()) << key;
}

TEST(UsageCounts, StreamsAndActiveJobFolders) {
  TempDir dir;
  auto tracking = dir.path() / zorvela::job_folder::kTrackingJobsFolder;
  // Only "queued" and "recovering" count, which makes 2. A finished job, cut-off JSON, a list
  // instead of an object and a folder without a status file are passed over without an error.
  write_text(tracking / "a" / zorvela::job_folder::kStatusFile, R"({"status":"queued"})");
  write_text(tracking / "b" / zorvela::job_folder::kStatusFile, R"({"status":"completed"})");
  write_text(tracking / "c" / zorvela::job_folder::kStatusFile, R"({"status":)");
  write_text(tracking / "d" / zorvela::job_folder::kStatusFile, R"(["running"])");
  write_text(tracking / "e" / zorvela::job_folder::kStatusFile, R"({"status":"recovering"})");
  std::filesystem::create_directories(tracking / "f");
  EXPECT_EQ(feeds::count_active_tracking_jobs(tracking), 2u);
  EXPECT_EQ(feeds::count_active_tracking_jobs(dir.path() / "missing"), 0u);

  auto stream = [](const char* status, const char* tracking_state) {
    json::Value s = json::Value::object();
    s["status"] = status;
    s["tracking_state"] = tracking_state;
    return s;
  };
  feeds::UsageFigures f;
  // The "streaming" and "recording" streams count as active, giving 2. The idle one counts only
  // towards tracking, where it joins the one video job to make 2.
  feeds::count_streams({stream("streaming", "idle"), stream("idle", "running"), stream("recording", "idle")}, f);
  f.active_video_tracking = 1;
  json::Value r = feeds::assemble_usage_reply(f);
  EXPECT_EQ(r["active_streams"], 2);
  EXPECT_EQ(r["active_video_tracking"], 1);
  EXPECT_EQ(r["active_tracking"], 2);
}

// The whole sample with a stand-in card query on PATH, and without one.
TEST(UsageSample, CardQueryFromPath) {
  TempDir dir;
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  auto fake = dir.path() / "bin" / "nvidia-smi";
  // The script exits with an error unless both arguments match exactly, so the test also fixes the
  // command line being run.
  write_text(fake,
             "#!/bin/sh\n[ \"$1\" = \"--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu\" ] || "
             "exit 3\n"
             "[ \"$2\" = \"--format=csv,noheader,nounits\" ] || exit 4\n"
             "printf 'Low, 10, 100, 1000, 40\\r\\nHigh, 55, 250, 1000, 66\\r\\n'\n");
  ::chmod(fake.c_str(), 0755);
  ::setenv("PATH", ((dir.path() / "bin").string() + ":" + old_path).c_str(), 1);
  // The script's folder comes first on PATH, so it is found before any installed tool of that
  // name. PATH is restored before the assertions, since a failing one leaves the test at once.
  auto sampled = feeds::sample_system_usage({}, dir.path() / zorvela::job_folder::kTrackingJobsFolder);
  ::setenv("PATH", old_path.c_str(), 1);
  // The error text is only fetched when the check fails; on success the variant holds no string
  // and std::get would throw.
  ASSERT_TRUE(std::holds_alternative<json::Value>(sampled)) << std::get<std::string>(sampled);
  json::Value r = std::get<json::Value>(sampled);
  EXPECT_EQ(r["gpu_available"], true);
  // High wins with 55 over 10, and its memory is 250 / 1000 = 25%.
  EXPECT_EQ(r["gpu_name"], "High");
  EXPECT_EQ(r["gpu_percent"], 55.0);
  EXPECT_EQ(r["gpu_memory_percent"], 25.0);
  EXPECT_EQ(r["gpu_temperature_c"], 66.0);
  EXPECT_GT(r["logical_cores"].get<int>(), 0);
  EXPECT_EQ(r["per_core_percent"].size(), r["logical_cores"].get<std::size_t>());
  EXPECT_GT(r["memory_mb"].get<double>(), 0.0);
  EXPECT_GT(r["system_memory_total_mb"].get<double>(), 0.0);

  // A failing query reads no card.
  write_text(fake, "#!/bin/sh\necho 'X, 99, 1, 2, 3'\nexit 9\n");
  ::chmod(fake.c_str(), 0755);
  ::setenv("PATH", ((dir.path() / "bin").string() + ":" + old_path).c_str(), 1);
  // This script prints a readable line before exiting with 9, so the exit status alone must cause
  // the output to be dropped.
  sampled = feeds::sample_system_usage({}, dir.path() / zorvela::job_folder::kTrackingJobsFolder);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(std::holds_alternative<json::Value>(sampled));
  EXPECT_EQ(std::get<json::Value>(sampled)["gpu_available"], false);
  EXPECT_TRUE(std::get<json::Value>(sampled)["gpu_name"].is_null());
}

}  // namespace
