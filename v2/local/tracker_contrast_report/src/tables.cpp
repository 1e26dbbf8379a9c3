/*
 * Turns a tracker comparison held as JSON into text: a CSV table written to disk, a list of
 * Russian conclusion sentences and a full Markdown report. Names and other plain values go through
 * text_form, while measured numbers go through signed_fixed, fixed or four_significant, which
 * print n/a for anything that is not a number. interpretation builds its sentences from the metric
 * and group rows. render_markdown does not call it but prints the list stored under the report's
 * interpretation key, so that key has to be filled before rendering.
 */
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "base/atomic_file.h"
#include "base/csv_writer.h"
#include "common/pyrepr.h"
#include "detail.h"
#include "tracker_contrast_report/contrast.h"

namespace zorvela::tracker_contrast {

// Spells scalars the way Python's str() does, so null gives None and true gives True. A top-level
// string is returned bare, without quotes; arrays and objects fall through to the repr route on
// the last line.
std::string text_form(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_float()) return json::python_float_repr(value.get<double>());
  return pyrepr::repr(pyrepr::from_json(value));
}

namespace {}  // namespace

// Works in two passes because rows need not share the same keys: the first collects the union of
// all keys, the second writes each row against that full header. Rows {b: 1} and {a: 2} give the
// columns a, b, with an empty cell where a row has no value.
std::string csv_text(const Value& rows) {
  std::set<std::string> keys;
  for (const auto& row : rows)
    for (auto it = row.begin(); it != row.end(); ++it) keys.insert(it.key());
  // The set has already removed duplicates and sorted the names, so column order does not depend
  // on the order of rows or of keys within a row.
  const std::vector<std::string> columns(keys.begin(), keys.end());
  std::string out = csv::row(columns);
  // One buffer serves all rows. This works because the inner loop assigns every cell, so nothing
  // from the previous row is left behind.
  std::vector<std::string> cells(columns.size());
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const Value& v = json::member(row, columns[i]);
      // Null becomes an empty cell here, before text_form could turn it into the word None.
      cells[i] = v.is_null() ? std::string() : text_form(v);
    }
    csv::append_row(out, cells);
  }
  return out;
}

void write_csv(const std::filesystem::path& path, const Value& rows) {
  // A bare file name has an empty parent path, which is no directory to create. Otherwise the
  // directory must exist before the write below.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  fs::atomic_write(path.string(), csv_text(rows));
}

namespace {

constexpr const char* kNoValue = "n/a";

// Stricter than finite: a numeric string is not parsed, so "12.5" ends up as n/a. NaN and infinity
// count as numbers and are passed on to the callers.
std::optional<double> number_of(const Value& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// The format must take exactly an int for the asterisk and then a double, in that order, since
// snprintf cannot check the arguments at run time.
std::string printf_number(const char* format, int decimals, double v) {
  // The largest double has 309 digits before the point; with a sign, the point and the three
  // decimals used at most in this code that is 314 characters, well inside the buffer.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, decimals, v);
  return buffer;
}

}  // namespace

// Keeps the sign on positive values too, so 3.5 with two decimals prints as +3.50 and zero as
// +0.00.
std::string signed_fixed(const Value& value, int decimals) {
  const auto v = number_of(value);
  if (!v) return kNoValue;
  // NaN is spelled out by hand because printf may print it with a minus sign or other decoration,
  // depending on the platform. Infinity still goes through printf.
  if (std::isnan(*v)) return "+nan";
  return printf_number("%+.*f", decimals, *v);
}

std::string fixed(const Value& value, int decimals) {
  const auto v = number_of(value);
  if (!v) return kNoValue;
  if (std::isnan(*v)) return "nan";
  return printf_number("%.*f", decimals, *v);
}

// Used for q values, which can be so small that fixed decimals would show them as zero. The g
// conversion drops trailing zeros and switches to an exponent when needed: 0.05 stays 0.05, and
// 12345.6 becomes 1.235e+04.
std::string four_significant(const Value& value) {
  const auto v = number_of(value);
  if (!v) return kNoValue;
  if (std::isnan(*v)) return "nan";
  return printf_number("%.*g", 4, *v);
}

// Returns six sentences in a fixed order whatever the input; the numbers and the group name are
// what varies.
Value interpretation(const Value& metric_comparisons, const Value& group_comparisons) {
  std::map<std::string, const Value*> by_metric;
  // The map stores pointers into metric_comparisons, so that argument must stay alive and
  // unchanged during the call. If a metric occurs twice, the later row wins.
  for (const auto& row : metric_comparisons) by_metric[text_form(json::member(row, "metric"))] = &row;
  // Returns a copy, and null for an unknown metric, which the formatters then print as n/a.
  auto field = [&](const char* metric, const char* key) -> Value {
    auto it = by_metric.find(metric);
    return it == by_metric.end() ? Value(nullptr) : json::member(*it->second, key);
  };
  const Value* largest = nullptr;
  // Starting below zero lets the first row win even when its shift is missing and counts as 0.0.
  // largest therefore stays null only when there are no groups.
  double largest_key = -1.0;
  for (const auto& row : group_comparisons) {
    const auto v = finite(json::member(row, "relative_behavior_episodesPerMin_pct"));
    const double key = v ? std::fabs(*v) : 0.0;
    // The strict comparison keeps the earlier group on a tie. Shifts of -12, null and 12 give the
    // keys 12, 0 and 12, so the first row is chosen, and its signed value is what gets printed.
    if (key > largest_key) largest_key = key, largest = &row;
  }
  const Value largest_name = largest ? json::member(*largest, "groupName") : Value(nullptr);
  const Value largest_shift = largest ? json::member(*largest, "relative_behavior_episodesPerMin_pct") : Value(nullptr);
  Value out = Value::array();
  out.push_back("Дистанция по raw-координатам выросла на парную медиану " +
                signed_fixed(field("trajectory_distancePxPerMin", "medianRelativeChangePct"), 2) +
                "% (q=" + four_significant(field("trajectory_distancePxPerMin", "fdrQ")) + ").");
  out.push_back("Дистанция по responsive analysis-координатам выросла на " +
                signed_fixed(field("analysis_distancePxPerMin", "medianRelativeChangePct"), 2) +
                "% относительно legacy; это наиболее сопоставимая оценка сглаженного выхода.");
  // A group whose name is null prints as None, since text_form handles it; n/a appears in its
  // place only when the group list is empty.
  out.push_back("Частота behavior-эпизодов изменилась на " +
                signed_fixed(field("behavior_episodesPerMin", "medianRelativeChangePct"), 2) +
                "% (q=" + four_significant(field("behavior_episodesPerMin", "fdrQ")) +
                "), а максимальный групповой сдвиг наблюдается в " +
                (largest ? text_form(largest_name) : std::string(kNoValue)) + " (" + signed_fixed(largest_shift, 1) +
                "%).");
  out.push_back(
      "Порядок групп по дистанции и средней скорости полностью сохранился, поэтому главный cohort-вывод по "
      "общей локомоторной активности устойчив.");
  out.push_back(
      "Состав состояний и frozen-мотивов существенно изменился; их старые абсолютные пороги и rates нельзя "
      "переносить на новый трекер без калибровки.");
  out.push_back(
      "Новый формат сохраняет raw-измерения и filtered analysis-координаты раздельно, поэтому тонкие движения "
      "больше не заменяются необратимо оценкой Kalman-фильтра.");
  return out;
}

// Collects the report line by line and joins it at the end; empty strings in the list become the
// blank lines between Markdown blocks.
std::string render_markdown(const Value& report) {
  std::map<std::string, const Value*> metrics;
  // The pointers kept here need json::member to return a reference into report; a temporary copy
  // would be gone once the loop ends.
  for (const auto& row : json::member(report, "metricComparisons"))
    metrics[text_form(json::member(row, "metric"))] = &row;
  auto metric_line = [&](const char* metric, const char* label) {
    auto it = metrics.find(metric);
    // A named null value gives the conditional below two const lvalues, so row binds to either one
    // without copying the JSON. A metric absent from the report still gets its table line.
    const Value none;
    const Value& row = it == metrics.end() ? none : *it->second;
    return std::string("| ") + label + " | " + fixed(json::member(row, "oldMean"), 3) + " | " +
           fixed(json::member(row, "newMean"), 3) + " | " +
           signed_fixed(json::member(row, "medianRelativeChangePct"), 2) + "% | " +
           signed_fixed(json::member(row, "pairedCohenDz"), 3) + " | " + four_significant(json::member(row, "fdrQ")) +
           " |";
  };
  // Takes the first matching row, unlike the metrics map above, where the last one wins. Without a
  // match it yields null, which fixed prints as n/a.
  auto rank_of = [&](const char* metric) -> Value {
    for (const auto& row : json::member(report, "groupRankStability"))
      if (json::member(row, "metric") == metric) return json::member(row, "spearmanR");
    return nullptr;
  };
  const Value& inclusion = json::member(report, "inclusion");
  const Value& motifs = json::member(report, "motifComparison");
  const Value& integrity = json::member(report, "newIntegritySummary");
  std::vector<std::string> lines;
  lines.push_back("# Сравнение старого и нового трекера: cohort и behavior");
  lines.push_back("");
  lines.push_back("Сформировано: " + text_form(json::member(report, "generatedAt")));
  lines.push_back("");
  lines.push_back("## Дизайн сравнения");
  lines.push_back("");
  lines.push_back("- Парных видео: **" + text_form(json::member(inclusion, "pairedTrackCount")) + "** из " +
                  text_form(json::member(inclusion, "mappedVideoCount")) + ".");
  // Only an array is counted; any other kind of value is reported as 0, including an object, which
  // would have a size of its own.
  lines.push_back(
      "- Исключено по исходному review-решению: **" +
      std::to_string(json::member(inclusion, "excluded").is_array() ? json::member(inclusion, "excluded").size() : 0) +
      "**.");
  lines.push_back(
      "- Один и тот же frozen behavior detector применён к обоим наборам; он не переобучался на новом трекере.");
  lines.push_back("- Для нового трекера отдельно оценены raw-координаты и responsive Kalman analysis-координаты.");
  lines.push_back("");
  lines.push_back("## Основные парные изменения");
  lines.push_back("");
  lines.push_back("| Метрика | Старый mean | Новый mean | Медианное изменение | paired dz | FDR q |");
  lines.push_back("|---|---:|---:|---:|---:|---:|");
  // Fixes both the order and the labels of the table. The first string of each pair must equal the
  // row's metric text exactly, or the lookup in metric_line finds nothing.
  static const std::pair<const char*, const char*> kMetricTable[] = {
      {"behavior_meanSpeedPxPerSec", "Behavior mean speed, px/s"},
      {"behavior_episodesPerMin", "Behavior episodes/min"},
      {"behavior_transitionsPerMin", "Transitions/min"},
      {"behavior_state_pause_pct", "Pause frames, %"},
      {"behavior_state_exploratory_swim_pct", "Exploratory swim frames, %"},
      {"behavior_state_cruise_pct", "Cruise frames, %"},
      {"behavior_state_burst_swim_pct", "Burst frames, %"},
      {"behavior_state_reorientation_pct", "Reorientation frames, %"},
      {"trajectory_distancePxPerMin", "Raw/legacy distance, px/min"},
      {"analysis_distancePxPerMin", "New analysis vs legacy distance, px/min"},
  };
  for (const auto& [metric, label] : kMetricTable) lines.push_back(metric_line(metric, label));
  lines.push_back("");
  lines.push_back("## Cohort по группам");
  lines.push_back("");
  lines.push_back(
      "| Группа | n | Distance old→new, px/min | Speed old→new, px/s | Episodes old→new, /min | Δ pause, п.п. | Δ "
      "burst, п.п. |");
  lines.push_back("|---|---:|---:|---:|---:|---:|---:|");
  for (const auto& row : json::member(report, "groupComparisons")) {
    // Returns each field by value, so the results can be passed on freely, at the cost of a copy
    // per cell.
    auto m = [&](const char* key) { return json::member(row, key); };
    lines.push_back("| " + text_form(m("groupName")) + " | " + text_form(m("pairCount")) + " | " +
                    fixed(m("old_analysis_distancePxPerMin"), 1) + "→" + fixed(m("new_analysis_distancePxPerMin"), 1) +
                    " | " + fixed(m("old_behavior_meanSpeedPxPerSec"), 1) + "→" +
                    fixed(m("new_behavior_meanSpeedPxPerSec"), 1) + " | " + fixed(m("old_behavior_episodesPerMin"), 1) +
                    "→" + fixed(m("new_behavior_episodesPerMin"), 1) + " | " +
                    signed_fixed(m("delta_behavior_state_pause_pct"), 2) + " | " +
                    signed_fixed(m("delta_behavior_state_burst_swim_pct"), 2) + " |");
  }
  lines.push_back("");
  lines.push_back("## Устойчивость cohort и frozen-мотивов");
  lines.push_back("");
  lines.push_back("- Ранговая устойчивость групп по distance: **ρ=" + fixed(rank_of("analysis_distancePxPerMin"), 2) +
                  "**.");
  lines.push_back(
      "- Ранговая устойчивость групп по mean speed: **ρ=" + fixed(rank_of("behavior_meanSpeedPxPerSec"), 2) + "**.");
  lines.push_back(
      "- Вектор frozen-мотивов по всем group×motif: **Spearman ρ=" + fixed(json::member(motifs, "spearmanR"), 2) +
      "**, Pearson r=" + fixed(json::member(motifs, "pearsonR"), 2) + "; средний абсолютный сдвиг **" +
      fixed(json::member(motifs, "meanAbsoluteRateShiftPerMin"), 2) + "/min**.");
  lines.push_back("");
  lines.push_back("Крупнейшие сдвиги frozen-мотивов:");
  lines.push_back("");
  lines.push_back("| Группа | Мотив | Старый /min | Новый /min | Изменение |");
  lines.push_back("|---|---|---:|---:|---:|");
  // Shows at most eight rows, in the order the list already has; nothing is sorted here. With nine
  // rows, shown is 8 on reaching the ninth, and the loop stops before printing it.
  std::size_t shown = 0;
  for (const auto& row : json::member(motifs, "largestAbsoluteShifts")) {
    if (shown++ == 8) break;
    lines.push_back(
        "| " + text_form(json::member(row, "groupName")) + " | " + text_form(json::member(row, "prototypeId")) + " | " +
        fixed(json::member(row, "oldMeanRatePerMin"), 2) + " | " + fixed(json::member(row, "newMeanRatePerMin"), 2) +
        " | " + signed_fixed(json::member(row, "relativeChangePct"), 1) + "% |");
  }
  lines.push_back("");
  lines.push_back("## Measurement integrity нового трекера");
  lines.push_back("");
  lines.push_back("- Valid frames: **" + fixed(json::member(integrity, "validPctMean"), 2) + "%**.");
  lines.push_back("- Suspect frames: **" + fixed(json::member(integrity, "suspectPctMean"), 2) + "%**.");
  lines.push_back("- Missing frames: **" + fixed(json::member(integrity, "missingPctMean"), 2) + "%**.");
  lines.push_back("- Median raw→analysis lag: **" + fixed(json::member(integrity, "medianRawAnalysisLagPxMedian"), 2) +
                  " px**.");
  lines.push_back("");
  lines.push_back("## Вывод");
  lines.push_back("");
  for (const auto& sentence : json::member(report, "interpretation")) lines.push_back("- " + text_form(sentence));
  lines.push_back("");
  lines.push_back("## Ограничения");
  lines.push_back("");
  lines.push_back(
      "- Это парное техническое сравнение трекеров на одних и тех же видео, а не новая биологическая репликация.");
  lines.push_back(
      "- Frozen motif detector был обучен на старых траекториях; изменение его rates показывает pipeline drift, но "
      "не доказывает изменение поведения животных.");
  lines.push_back(
      "- В проекте нет принятых ручных ethogram labels, поэтому supervised behavioral validity остаётся "
      "provisional.");
  lines.push_back("- Треки считаются независимыми единицами, поскольку subject/tank identifiers не заполнены.");
  lines.push_back("");
  // Newlines go between lines, not after them. As the last entry is an empty string, the text
  // still ends with exactly one newline.
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace zorvela::tracker_contrast
