#include "sidepair_tracker/contour_search.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/json.h"
#include "base/path_id.h"
#include "base/rounding.h"
#include "sidepair_functions/flags.h"
#include "sidepair_tracker/arena.h"
#include "sidepair_tracker/fragment.h"

namespace zorvela::sidepair_tracker {

namespace stdfs = std::filesystem;
using pyrepr::Value;
using sidepair::trace;

namespace {

std::string num(double v) { return json::python_float_repr(v); }
std::string num(long long v) { return std::to_string(v); }
std::string num(int v) { return std::to_string(v); }

struct Proposal {
  double area;
  std::vector<cv::Point> contour;
};

// The run id is part of file names under the log and image folders.
const std::string& safe_session(const RunState& state) {
  require_safe_path_component(state.ident_session, "ident_session");
  return state.ident_session;
}

}  // namespace

ContourSearchResult check_counturs(RunState& state, const cv::Mat& frame, double prev_x_frame, double prev_y_frame,
                                   double area_prev, double thresh_value) {
  const cv::Scalar white(state.color_white[0], state.color_white[1], state.color_white[2]);
  const cv::Mat& frame_original = state.frame_original ? *state.frame_original : frame;
  const std::string& session = safe_session(state);

  // Only the arena.
  cv::Mat mask = cv::Mat::zeros(frame.rows, frame.cols, CV_8UC1);
  draw_tracking_arena_mask(state, mask);
  cv::Mat masked;
  cv::bitwise_and(frame, frame, masked, mask);

  ContourSearchResult out;

  // Binarise; a colour frame is thresholded on its grey levels.
  cv::GaussianBlur(masked, masked, cv::Size(5, 5), 0);
  cv::Mat grey = masked;
  if (masked.channels() == 3) cv::cvtColor(masked, grey, cv::COLOR_BGR2GRAY);
  else if (masked.channels() == 4) cv::cvtColor(masked, grey, cv::COLOR_BGRA2GRAY);
  cv::Mat thresh;
  cv::threshold(grey, thresh, thresh_value, 255, cv::THRESH_BINARY);
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
  cv::findContours(thresh, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);
  std::string debug_text = "step: " + num(state.frame_number) + "\n\n";
  debug_text += "contours: " + num(static_cast<long long>(contours.size())) + "\n";
  cv::Mat frame_demo = masked.clone();

  // Proposals, keyed by area: an equal area replaces the contour and keeps the first place.
  std::vector<Proposal> contours_normal;
  int contours_normal_count = 0;
  for (const auto& contour : contours) {
    double area = cv::contourArea(contour);
    if (area > 1) debug_text += " - area: " + num(area) + " \n";
    if (state.min_area < area && area < state.max_area) {
      cv::Rect box = cv::boundingRect(contour);
      if (sidepair::TRACKER_TRACE()) trace(num(area) + " ВЕКТОР: " + num(1) + " max:" + num(state.zone_height));
      if (1 < state.zone_height) {
        ++contours_normal_count;
        auto same = std::find_if(contours_normal.begin(), contours_normal.end(),
                                 [&](const Proposal& p) { return p.area == area; });
        if (same != contours_normal.end()) same->contour = contour;
        else contours_normal.push_back({area, contour});
        if (sidepair::TRACKER_TRACE()) trace(num(area) + " ВЕКТОР ПРИНЯТ");
      }
      if (state.save_step_counturs) {
        cv::rectangle(frame_demo, cv::Point(box.x, box.y), cv::Point(box.x + box.width, box.y + box.height), white, 1);
        cv::putText(frame_demo, num(area), cv::Point(box.x, box.y - 7), cv::FONT_HERSHEY_SIMPLEX, 0.5, white, 2);
      }
    } else if (area > state.min_area / 2) {
      if (sidepair::TRACKER_TRACE()) trace("Контур  " + num(area) + " отброшен ");
    }
  }

  // Largest first, at most 25.
  if (contours_normal.size() > 25) debug_text += "Contour proposals limited to 25 largest candidates\n";
  std::stable_sort(contours_normal.begin(), contours_normal.end(),
                   [](const Proposal& a, const Proposal& b) { return a.area > b.area; });
  if (contours_normal.size() > 25) contours_normal.resize(25);

  // The candidate list starts empty for this frame.
  const int count_counturs = static_cast<int>(contours_normal.size());
  state.collectMaxCounturs.clear();
  if (sidepair::TRACKER_TRACE()) trace("Контуры: " + num(count_counturs));
  if (state.enable_gui_window || state.save_step_counturs) draw_tracking_arena_overlay(state, frame_demo, {255, 255, 255}, 3);
  Value accuracy_prev = 0;  // the integer 0 until a leader is found
  int cntcont = 0;
  std::string fragmet_ident;

  // Each proposal through the pose classifier.
  for (const auto& proposal : contours_normal) {
    const double key = proposal.area;
    const std::string area_text = num(key);
    ++cntcont;
    cv::Rect box = cv::boundingRect(proposal.contour);
    const int x = box.x, y = box.y, w = box.width, h = box.height;
    debug_text += num(cntcont) + ". Анализ контура: area " + area_text + " \n";

    if (w > h && static_cast<double>(w) / h > 5) {
      debug_text += "Плохой контур (w / h) > 5: area " + area_text + " h = " + num(h) + ";  w = " + num(w) + " \n";
      continue;
    }
    if (h > w && static_cast<double>(h) / w > 5) {
      debug_text += "Плохой контур (h / w) > 5: area " + area_text + " h = " + num(h) + ";  w = " + num(w) + " \n";
      continue;
    }

    const double max_area_changed = 20;
    Value area_changed = area_prev > 0 ? Value(key / area_prev + area_prev / key) : Value(1);
    if (sidepair::TRACKER_TRACE()) trace("Отличие " + area_text + " с предыдущим " + num(area_prev) + ": " + pyrepr::str(area_changed));
    if (*pyrepr::to_float(area_changed) > max_area_changed) {
      if (sidepair::TRACKER_TRACE()) trace("отказ > " + num(20));
      debug_text += "отказ: " + pyrepr::str(area_changed) + "\n";
      continue;
    }

    if (state.enable_gui_window || state.save_step_counturs)
      cv::rectangle(frame_demo, cv::Point(x, y), cv::Point(x + w, y + h), white, 1);

    Box fb = state.coord_resize(x, y, w, h, state.img_h, state.img_w, 40, 40);
    const int x2 = fb[0], y2 = fb[1], w2 = fb[2], h2 = fb[3];
    auto clampi = [](int v, int hi) { return std::clamp(v, 0, hi); };
    cv::Range rows(clampi(y2, frame_original.rows), clampi(y2 + h2, frame_original.rows));
    cv::Range cols(clampi(x2, frame_original.cols), clampi(x2 + w2, frame_original.cols));
    if (rows.end < rows.start) rows.end = rows.start;
    if (cols.end < cols.start) cols.end = cols.start;
    cv::Mat fragment = frame_original(rows, cols);

    if (!state.enable_sendfragment_counturs) continue;
    debug_text += "АНАЛИЗ: " + area_text + "\n";
    if (sidepair::TRACKER_TRACE()) trace(area_text + " АНАЛИЗ: ");
    if (!state.model1) throw std::logic_error("model1 is not loaded");
    auto [fish, record] = analize_predict(state, *state.model1, fragment, x2, y2, w2, h2, "counturs");
    if (!fish && !state.kerasmodel2.empty()) {
      if (!state.model2) throw std::logic_error("model2 is not loaded");
      sidepair::set_class_names(state.kerasmodel2);
      std::tie(fish, record) = analize_predict(state, *state.model2, fragment, x2, y2, w2, h2, "counturs");
      sidepair::set_class_names(state.kerasmodel1);
    }

    // Fragment images for tuning; their failures never end the search.
    if (state.save_step_counturs_fragments_all) {
      std::string acc;
      try {
        const Value* a = record.is_dict() ? record.find("accuracy") : nullptr;
        if (!a) throw std::out_of_range("'accuracy'");
        auto f = pyrepr::to_float(*a);
        if (!f || !(a->is_str() || a->is_number())) throw std::invalid_argument("accuracy is not a number");
        acc = num(round_half_even(*f, 0));
      } catch (const std::exception&) {
        debug_text += area_text + ": " + " прошли анализ, ACC ошибка фрагмента " + fragmet_ident + " \n";
        acc = "not accuracy";
      }
      std::string class_name;
      try {
        const Value* n = record.is_dict() ? record.find("name") : nullptr;
        if (!n) throw std::out_of_range("'name'");
        class_name = pyrepr::str(*n);
        fragmet_ident = num(state.frame_number) + "_" + num(cntcont) + "_s" + (fish ? "True" : "False") + "_" + session +
                        "-" + acc + "-" + class_name;
        debug_text += area_text + ": " + " прошли анализ, сохранили фрагмент " + fragmet_ident + " \n";
        cv::imwrite(state.save_step_counturs_path_try + "/" + fragmet_ident + ".jpg", fragment);
      } catch (const std::exception&) {
        class_name = "noname1";
        debug_text += area_text + ": " + " прошли анализ, NAME ошибка фрагмента " + fragmet_ident + " \n";
      }
    }

    if (!fish) {
      debug_text += area_text + ": " + " not contour_fish_scoring \n";
      continue;
    }

    const Value* acc_value = record.find("accuracy");
    double accuracy_current = round_half_even(*pyrepr::to_float(*acc_value), 0);
    debug_text += area_text + ": " + " accuracy_current: " + num(accuracy_current) + " name: " +
                  pyrepr::str(*record.find("name")) + "\n";

    if (accuracy_current > *pyrepr::to_float(accuracy_prev)) {
      debug_text += area_text + ": " + " accuracy_current > accuracy_prev " + pyrepr::str(accuracy_prev) + "\n";
      accuracy_prev = accuracy_current;
      out.x_out = x;
      out.y_out = y;
      out.w_out = w;
      out.h_out = h;
      out.contour_fish_scoring_final = true;
      out.predict_socket_json = record;
      debug_text += area_text + ": в лидеры  \n";
    }

    Value lenght = 0, sortkey = 0;
    if (prev_x_frame > -1 && w > 1) {
      double diff_x = x + w / 2.0 - prev_x_frame;
      double diff_y = y + h / 2.0 - prev_y_frame;
      double d = round_half_even(std::sqrt(diff_x * diff_x + diff_y * diff_y), 0);
      lenght = d;
      debug_text += "area: " + area_text + " lenght: " + num(d) + "\n\n";
      sortkey = d * 1;
    }
    state.collectMaxCounturs.push_back({key, sortkey, accuracy_current, record, {x, y, w, h}, lenght});

    if (*pyrepr::to_float(accuracy_prev) > 99.8 && count_counturs <= 3) {
      debug_text += " accuracy > 99 ВЫХОД \n";
      break;
    }
  }

  // The leading answer's name, for the debug text.
  std::string leader_name;
  if (const Value* n = out.predict_socket_json.find("name")) {
    leader_name = pyrepr::str(*n);
    debug_text += std::string(": ") + " try NAME  " + leader_name + " \n";
  } else {
    leader_name = "noname2";
    debug_text += std::string(": ") + " try except NAME " + "noname2" + " \n";
  }
  debug_text += " конец цикла (" + num(cntcont) + ")шт accuracy " + pyrepr::str(accuracy_prev) + " name " + leader_name + " \n";

  // Nearest to the previous position, when every accepted candidate has a positive distance.
  const auto& collected = state.collectMaxCounturs;
  std::vector<std::size_t> order(collected.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto sortkey_of = [&](std::size_t i) { return *pyrepr::to_float(collected[i].sortkey); };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sortkey_of(a) < sortkey_of(b); });
  trace("sorted_accuracy_list: ");
  for (std::size_t i = 0; i < collected.size() && sidepair::TRACKER_TRACE(); ++i) trace("> sortarea " + num(static_cast<long long>(i)) + " == " + num(collected[i].area));
  if (sidepair::TRACKER_TRACE()) {
    Value pairs = Value::list();
    for (std::size_t i : order) pairs.append(Value::tuple({Value(static_cast<long long>(i)), collected[i].sortkey}));
    trace(pairs);
  }
  if (!order.empty()) {
    const double smallest = sortkey_of(order.front());
    for (std::size_t i = 0; i < collected.size(); ++i) {
      if (sortkey_of(i) > 0 && sortkey_of(i) == smallest) {
        const ScoredCandidate& c = collected[i];
        trace("совпало, делаем выбранный контур активным");
        debug_text += ": совпало, делаем выбранный контур активным: " + num(c.area) + "\n";
        out.predict_socket_json = c.json;
        out.x_out = c.coords[0];
        out.y_out = c.coords[1];
        out.w_out = c.coords[2];
        out.h_out = c.coords[3];
        out.area_out = c.area;
        if (sidepair::TRACKER_TRACE()) {
          trace(Value::dict({{"area", c.area},
                             {"sortkey", c.sortkey},
                             {"accuracy", c.accuracy},
                             {"json", c.json},
                             {"coords", Value::tuple({c.coords[0], c.coords[1], c.coords[2], c.coords[3]})},
                             {"lenght", c.lenght}}));
        }
        break;
      }
    }
  }

  // Window, debug image, log file.
  if (state.enable_gui_window) {
    if (prev_x_frame > 1 && prev_y_frame > 1) {
      trace("rectangle: ", prev_x_frame, prev_y_frame);
      int px = static_cast<int>(prev_x_frame), py = static_cast<int>(prev_y_frame);
      cv::rectangle(frame_demo, cv::Point(px, py), cv::Point(px + 4, py + 4), cv::Scalar(255, 255, 255), 8);
      cv::rectangle(frame_demo, cv::Point(out.x_out, out.y_out), cv::Point(out.x_out + out.w_out, out.y_out + out.h_out),
                    white, 4);
    }
    if (state.show_window) state.show_window("Conturs", frame_demo);
  }
  if (state.save_step_counturs)
    cv::imwrite(state.save_step_counturs_path + "/" + num(state.frame_number) + "_" + session + ".jpg", frame_demo);
  stdfs::create_directories(state.save_step_counturs_debug);
  std::string log_path = state.save_step_counturs_debug + "/" + num(state.frame_number) + "_" + session + ".log";
  std::ofstream log(log_path, std::ios::binary | std::ios::trunc);
  if (!log) throw std::runtime_error("cannot open " + log_path);
  log << debug_text;
  log.close();
  if (!log) throw std::runtime_error("cannot write " + log_path);
  (void)contours_normal_count;
  return out;
}

}  // namespace zorvela::sidepair_tracker
