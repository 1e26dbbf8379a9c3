/*
 * Finds fish candidates by brightness: the arena is binarised, outlines of plausible area become
 * proposals, and their fragments go to the classifier. check_counturs runs the steps in a fixed
 * order, and one Search carries the demo image, the debug text and the growing answer through
 * them. score_fish keeps a leader by accuracy and also lists the accepted candidates in the run
 * state. prefer_nearest can then replace that leader with the candidate closest to the previous
 * position. The log is written last, so it holds the text the earlier steps added.
 */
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

// The argument's type picks the overload: a double 12 prints as "12.0", an int 12 as "12". Areas
// therefore keep their decimal part in the texts.
std::string num(double v) { return json::python_float_repr(v); }
std::string num(long long v) { return std::to_string(v); }
std::string num(int v) { return std::to_string(v); }

// The area is stored beside its outline because it serves as the key for duplicates, as the sort
// order and as the value compared with the previous area.
struct Proposal {
  double area;
  std::vector<cv::Point> contour;
};

// The run id is part of file names under the log and image folders.
const std::string& safe_session(const RunState& state) {
  // This runs while check_counturs builds its Search, ahead of the image work and of the writes
  // that put the id into a file name.
  require_safe_path_component(state.ident_session, "ident_session");
  return state.ident_session;
}

// One call's working set: the demo image it draws on, the debug text it leaves
// and the answer it builds.
struct Search {
  // The references are borrowed for one call, so the state, the frame and the session string must
  // outlive the Search.
  RunState& state;
  // Fragments are cut from this image. It is the state's original frame when one is set, so a
  // contrast-changed input then serves to find outlines but not to classify them.
  const cv::Mat& frame_original;
  const std::string& session;
  cv::Scalar white;
  cv::Mat frame_demo;
  std::string debug_text;
  ContourSearchResult out;
};

// What the classification pass leaves for the end-of-loop line.
struct Tally {
  Value accuracy_prev = 0;  // the integer 0 until a leader is found
  // Counts refused proposals as well, and numbers the saved fragments.
  int examined = 0;
};

// Only the arena, blurred and binarised (a colour frame on its grey levels);
// the demo image starts as the blurred arena.
std::vector<std::vector<cv::Point>> arena_contours(Search& s, const cv::Mat& frame, double thresh_value) {
  cv::Mat mask = cv::Mat::zeros(frame.rows, frame.cols, CV_8UC1);
  draw_tracking_arena_mask(s.state, mask);
  cv::Mat masked;
  // Pixels outside the mask stay zero in the newly allocated output, so they cannot pass the
  // threshold.
  cv::bitwise_and(frame, frame, masked, mask);
  cv::GaussianBlur(masked, masked, cv::Size(5, 5), 0);
  cv::Mat grey = masked;
  // findContours needs a single-channel image here; a one-channel frame goes on unchanged.
  if (masked.channels() == 3) cv::cvtColor(masked, grey, cv::COLOR_BGR2GRAY);
  else if (masked.channels() == 4) cv::cvtColor(masked, grey, cv::COLOR_BGRA2GRAY);
  cv::Mat thresh;
  // The comparison is strict: at threshold 250 a pixel of 250 turns black and one of 251 turns
  // white.
  cv::threshold(grey, thresh, thresh_value, 255, cv::THRESH_BINARY);
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
  // RETR_TREE returns the outlines of holes as well, so the inner edge of a bright ring can become
  // a proposal of its own.
  cv::findContours(thresh, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);
  s.debug_text = "step: " + num(s.state.frame_number) + "\n\n";
  s.debug_text += "contours: " + num(static_cast<long long>(contours.size())) + "\n";
  s.frame_demo = masked.clone();
  return contours;
}

// Proposals, keyed by area (an equal area replaces the contour and keeps the
// first place), largest first, at most 25.
std::vector<Proposal> proposals_by_area(Search& s, const std::vector<std::vector<cv::Point>>& contours) {
  const RunState& state = s.state;
  std::vector<Proposal> proposals;
  for (const auto& contour : contours) {
    double area = cv::contourArea(contour);
    if (area > 1) s.debug_text += " - area: " + num(area) + " \n";
    // Both limits are exclusive: an area equal to min_area or max_area is refused.
    if (state.min_area < area && area < state.max_area) {
      cv::Rect box = cv::boundingRect(contour);
      // The flag is tested before the text is built, which spares the string work when tracing is
      // off.
      if (sidepair::TRACKER_TRACE()) trace(num(area) + " ВЕКТОР: " + num(1) + " max:" + num(state.zone_height));
      if (1 < state.zone_height) {
        // The areas are compared exactly. Areas 300, 120, 300 leave two entries, the first of them
        // holding the third outline.
        auto same = std::find_if(proposals.begin(), proposals.end(), [&](const Proposal& p) { return p.area == area; });
        if (same != proposals.end()) same->contour = contour;
        else proposals.push_back({area, contour});
        if (sidepair::TRACKER_TRACE()) trace(num(area) + " ВЕКТОР ПРИНЯТ");
      }
      if (state.save_step_counturs) {
        cv::rectangle(s.frame_demo, cv::Point(box.x, box.y), cv::Point(box.x + box.width, box.y + box.height), s.white,
                      1);
        cv::putText(s.frame_demo, num(area), cv::Point(box.x, box.y - 7), cv::FONT_HERSHEY_SIMPLEX, 0.5, s.white, 2);
      }
    } else if (area > state.min_area / 2) {
      if (sidepair::TRACKER_TRACE()) trace("Контур  " + num(area) + " отброшен ");
    }
  }
  if (proposals.size() > 25) s.debug_text += "Contour proposals limited to 25 largest candidates\n";
  // Sorting before the cut makes it drop the smallest areas. It also sends the largest to the
  // classifier first, which matters because the pass can stop early.
  std::stable_sort(proposals.begin(), proposals.end(),
                   [](const Proposal& a, const Proposal& b) { return a.area > b.area; });
  if (proposals.size() > 25) proposals.resize(25);
  return proposals;
}

// A box more than five times longer one way than the other is no fish.
bool elongated(Search& s, const std::string& area_text, int w, int h) {
  const char* rule = nullptr;
  // The cast keeps the fraction: 51 by 10 gives 5.1 and is refused, while integer division would
  // give 5 and let it through.
  if (w > h && static_cast<double>(w) / h > 5) rule = "(w / h)";
  else if (h > w && static_cast<double>(h) / w > 5) rule = "(h / w)";
  if (!rule) return false;
  s.debug_text +=
      std::string("Плохой контур ") + rule + " > 5: area " + area_text + " h = " + num(h) + ";  w = " + num(w) + " \n";
  return true;
}

// An area too far from the previous frame's is refused.
bool area_jumped(Search& s, const std::string& area_text, double area, double area_prev) {
  const double max_area_changed = 20;
  // The sum of both ratios treats growth and shrinkage alike and is 2 for equal areas. Against a
  // previous area of 100, an area of 1000 gives 10.1 and passes, while 2000 gives 20.05 and is
  // refused. Without a previous area the value is 1, which passes.
  Value area_changed = area_prev > 0 ? Value(area / area_prev + area_prev / area) : Value(1);
  if (sidepair::TRACKER_TRACE())
    trace("Отличие " + area_text + " с предыдущим " + num(area_prev) + ": " + pyrepr::str(area_changed));
  if (*pyrepr::to_float(area_changed) <= max_area_changed) return false;
  if (sidepair::TRACKER_TRACE()) trace("отказ > " + num(20));
  s.debug_text += "отказ: " + pyrepr::str(area_changed) + "\n";
  return true;
}

// The classifier's view of a box: grown by the margins, cut from the frame
// before anything was drawn on it.
cv::Mat fragment_of(const Search& s, const Box& grown) {
  const cv::Mat& frame_original = s.frame_original;
  auto clampi = [](int v, int hi) { return std::clamp(v, 0, hi); };
  // Both ends are clamped separately: in a frame 640 wide, a box at x 620 with width 80 yields
  // columns 620 to 640.
  cv::Range rows(clampi(grown[1], frame_original.rows), clampi(grown[1] + grown[3], frame_original.rows));
  cv::Range cols(clampi(grown[0], frame_original.cols), clampi(grown[0] + grown[2], frame_original.cols));
  // A negative width or height would put the end before the start, which OpenCV does not accept;
  // such a box becomes an empty range.
  if (rows.end < rows.start) rows.end = rows.start;
  if (cols.end < cols.start) cols.end = cols.start;
  // This is a view onto the frame's pixels, not a copy.
  return frame_original(rows, cols);
}

// The first classifier, then the second for a fragment the first refused.
std::pair<bool, Value> classify_fragment(Search& s, const cv::Mat& fragment, const Box& grown) {
  RunState& state = s.state;
  const auto [x2, y2, w2, h2] = grown;
  if (!state.model1) throw std::logic_error("model1 is not loaded");
  auto [fish, record] = analize_predict(state, *state.model1, fragment, x2, y2, w2, h2, "counturs");
  // The second model is asked when the first refused and a name for the second is configured. Its
  // answer replaces both the verdict and the record, even when it refuses too.
  if (!fish && !state.kerasmodel2.empty()) {
    if (!state.model2) throw std::logic_error("model2 is not loaded");
    // The class names are switched for the second model's run and put back afterwards, so the next
    // fragment meets the first model under its own names.
    sidepair::set_class_names(state.kerasmodel2);
    std::tie(fish, record) = analize_predict(state, *state.model2, fragment, x2, y2, w2, h2, "counturs");
    sidepair::set_class_names(state.kerasmodel1);
  }
  return {fish, record};
}

// Fragment images for tuning; their failures never end the search.
void save_fragment_image(Search& s, const std::string& area_text, int examined, bool fish, const Value& record,
                         const cv::Mat& fragment, std::string& fragmet_ident) {
  std::string acc;
  // Accuracy and name are handled in separate blocks, so a record without a usable accuracy still
  // gets its image saved, with a placeholder in the file name.
  try {
    const Value* a = record.is_dict() ? record.find("accuracy") : nullptr;
    if (!a) throw std::out_of_range("'accuracy'");
    auto f = pyrepr::to_float(*a);
    if (!f || !(a->is_str() || a->is_number())) throw std::invalid_argument("accuracy is not a number");
    acc = num(round_half_even(*f, 0));
  } catch (const std::exception&) {
    s.debug_text += area_text + ": " + " прошли анализ, ACC ошибка фрагмента " + fragmet_ident + " \n";
    acc = "not accuracy";
  }
  try {
    const Value* n = record.is_dict() ? record.find("name") : nullptr;
    if (!n) throw std::out_of_range("'name'");
    const std::string class_name = pyrepr::str(*n);
    fragmet_ident = num(s.state.frame_number) + "_" + num(examined) + "_s" + (fish ? "True" : "False") + "_" +
                    s.session + "-" + acc + "-" + class_name;
    s.debug_text += area_text + ": " + " прошли анализ, сохранили фрагмент " + fragmet_ident + " \n";
    cv::imwrite(s.state.save_step_counturs_path_try + "/" + fragmet_ident + ".jpg", fragment);
  } catch (const std::exception&) {
    s.debug_text += area_text + ": " + " прошли анализ, NAME ошибка фрагмента " + fragmet_ident + " \n";
  }
}

// A fish answer: the leader when it beats the best so far, and always a
// candidate with its distance to the previous position. True ends the pass
// (a near-certain answer among at most three proposals).
bool score_fish(Search& s, Tally& tally, const std::string& area_text, double area, const cv::Rect& box,
                const Value& record, int count_counturs, double prev_x_frame, double prev_y_frame) {
  const int x = box.x, y = box.y, w = box.width, h = box.height;
  // A record accepted as fish must carry a convertible accuracy and a name, since both are
  // dereferenced without a test.
  double accuracy_current = round_half_even(*pyrepr::to_float(*record.find("accuracy")), 0);
  s.debug_text += area_text + ": " + " accuracy_current: " + num(accuracy_current) +
                  " name: " + pyrepr::str(*record.find("name")) + "\n";
  // Accuracies are compared as whole numbers and a tie keeps the earlier, larger proposal: 97.4
  // followed by 96.8 are both 97, so the first stays. An accuracy that rounds to 0 does not become
  // leader.
  if (accuracy_current > *pyrepr::to_float(tally.accuracy_prev)) {
    s.debug_text += area_text + ": " + " accuracy_current > accuracy_prev " + pyrepr::str(tally.accuracy_prev) + "\n";
    tally.accuracy_prev = accuracy_current;
    s.out.x_out = x;
    s.out.y_out = y;
    s.out.w_out = w;
    s.out.h_out = h;
    s.out.contour_fish_scoring_final = true;
    s.out.predict_socket_json = record;
    s.debug_text += area_text + ": в лидеры  \n";
  }
  Value lenght = 0, sortkey = 0;
  // The distance runs from the box centre. A box at 100, 50 sized 20 by 10 has its centre at 110,
  // 55, and a previous position of 107, 51 gives 5. Without a previous position both values stay
  // 0.
  if (prev_x_frame > -1 && w > 1) {
    double diff_x = x + w / 2.0 - prev_x_frame;
    double diff_y = y + h / 2.0 - prev_y_frame;
    double d = round_half_even(std::sqrt(diff_x * diff_x + diff_y * diff_y), 0);
    lenght = d;
    s.debug_text += "area: " + area_text + " lenght: " + num(d) + "\n\n";
    sortkey = d * 1;
  }
  s.state.collectMaxCounturs.push_back({area, sortkey, accuracy_current, record, {x, y, w, h}, lenght});
  // The leader's accuracy is already rounded, so 99.6 counts as 100 and ends the pass while 99.4
  // does not. count_counturs includes proposals refused before classification.
  if (*pyrepr::to_float(tally.accuracy_prev) > 99.8 && count_counturs <= 3) {
    s.debug_text += " accuracy > 99 ВЫХОД \n";
    return true;
  }
  return false;
}

// Each proposal through the pose classifier; the candidate list starts empty
// for this frame.
Tally classify_proposals(Search& s, const std::vector<Proposal>& proposals, double prev_x_frame, double prev_y_frame,
                         double area_prev) {
  RunState& state = s.state;
  const int count_counturs = static_cast<int>(proposals.size());
  // prefer_nearest reads the whole list, so an entry left from an earlier search could otherwise
  // win this one.
  state.collectMaxCounturs.clear();
  if (sidepair::TRACKER_TRACE()) trace("Контуры: " + num(count_counturs));
  if (state.enable_gui_window || state.save_step_counturs)
    draw_tracking_arena_overlay(state, s.frame_demo, {255, 255, 255}, 3);
  Tally tally;
  // Declared outside the loop because save_fragment_image prints the last name built when it fails
  // before building a new one.
  std::string fragmet_ident;
  for (const auto& proposal : proposals) {
    const double key = proposal.area;
    const std::string area_text = num(key);
    ++tally.examined;
    cv::Rect box = cv::boundingRect(proposal.contour);
    s.debug_text += num(tally.examined) + ". Анализ контура: area " + area_text + " \n";
    // The two geometric checks come first because they spare a classifier run.
    if (elongated(s, area_text, box.width, box.height)) continue;
    if (area_jumped(s, area_text, key, area_prev)) continue;
    if (state.enable_gui_window || state.save_step_counturs)
      cv::rectangle(s.frame_demo, cv::Point(box.x, box.y), cv::Point(box.x + box.width, box.y + box.height), s.white,
                    1);

    // The grown box is just for the classifier; score_fish gets the tight bounding box, and that
    // is what the search returns.
    const Box grown = state.coord_resize(box.x, box.y, box.width, box.height, state.img_h, state.img_w, 40, 40);
    const cv::Mat fragment = fragment_of(s, grown);
    // With sending switched off the boxes are still drawn, but nothing is classified and no
    // candidate arises.
    if (!state.enable_sendfragment_counturs) continue;
    s.debug_text += "АНАЛИЗ: " + area_text + "\n";
    if (sidepair::TRACKER_TRACE()) trace(area_text + " АНАЛИЗ: ");
    auto [fish, record] = classify_fragment(s, fragment, grown);
    if (state.save_step_counturs_fragments_all)
      save_fragment_image(s, area_text, tally.examined, fish, record, fragment, fragmet_ident);
    if (!fish) {
      s.debug_text += area_text + ": " + " not contour_fish_scoring \n";
      continue;
    }
    if (score_fish(s, tally, area_text, key, box, record, count_counturs, prev_x_frame, prev_y_frame)) break;
  }
  return tally;
}

// The leading answer's name, for the debug text.
void note_leader(Search& s, const Tally& tally) {
  // Runs before prefer_nearest, so the name logged is the accuracy leader's and may differ from
  // the final answer's.
  std::string leader_name;
  if (const Value* n = s.out.predict_socket_json.find("name")) {
    leader_name = pyrepr::str(*n);
    s.debug_text += std::string(": ") + " try NAME  " + leader_name + " \n";
  } else {
    leader_name = "noname2";
    s.debug_text += std::string(": ") + " try except NAME " + "noname2" + " \n";
  }
  s.debug_text += " конец цикла (" + num(tally.examined) + ")шт accuracy " + pyrepr::str(tally.accuracy_prev) +
                  " name " + leader_name + " \n";
}

// Nearest to the previous position wins, when every accepted candidate has a
// positive distance.
void prefer_nearest(Search& s) {
  const auto& collected = s.state.collectMaxCounturs;
  // Indexes are sorted instead of the candidates, so the list keeps its order of examination.
  std::vector<std::size_t> order(collected.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto sortkey_of = [&](std::size_t i) { return *pyrepr::to_float(collected[i].sortkey); };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sortkey_of(a) < sortkey_of(b); });
  trace("sorted_accuracy_list: ");
  for (std::size_t i = 0; i < collected.size() && sidepair::TRACKER_TRACE(); ++i)
    trace("> sortarea " + num(static_cast<long long>(i)) + " == " + num(collected[i].area));
  if (sidepair::TRACKER_TRACE()) {
    Value pairs = Value::list();
    for (std::size_t i : order) pairs.append(Value::tuple({Value(static_cast<long long>(i)), collected[i].sortkey}));
    trace(pairs);
  }
  if (order.empty()) return;
  const double smallest = sortkey_of(order.front());
  for (std::size_t i = 0; i < collected.size(); ++i) {
    // A single zero distance makes the smallest value 0, and then nothing matches and the accuracy
    // leader stays. Distances 12, 5, 5 select the second candidate, the first with the smallest
    // value; distances 0 and 7 select none.
    if (!(sortkey_of(i) > 0 && sortkey_of(i) == smallest)) continue;
    const ScoredCandidate& c = collected[i];
    trace("совпало, делаем выбранный контур активным");
    s.debug_text += ": совпало, делаем выбранный контур активным: " + num(c.area) + "\n";
    s.out.predict_socket_json = c.json;
    s.out.x_out = c.coords[0];
    s.out.y_out = c.coords[1];
    s.out.w_out = c.coords[2];
    s.out.h_out = c.coords[3];
    // Of the search's steps this one alone fills area_out; a leader chosen by accuracy does not
    // set it.
    s.out.area_out = c.area;
    if (sidepair::TRACKER_TRACE()) {
      trace(Value::dict({{"area", c.area},
                         {"sortkey", c.sortkey},
                         {"accuracy", c.accuracy},
                         {"json", c.json},
                         {"coords", Value::tuple({c.coords[0], c.coords[1], c.coords[2], c.coords[3]})},
                         {"lenght", c.lenght}}));
    }
    return;
  }
}

// The debug window, the demo image and the call's log file.
void show_and_log(Search& s, double prev_x_frame, double prev_y_frame) {
  const RunState& state = s.state;
  if (state.enable_gui_window) {
    if (prev_x_frame > 1 && prev_y_frame > 1) {
      trace("rectangle: ", prev_x_frame, prev_y_frame);
      int px = static_cast<int>(prev_x_frame), py = static_cast<int>(prev_y_frame);
      cv::rectangle(s.frame_demo, cv::Point(px, py), cv::Point(px + 4, py + 4), cv::Scalar(255, 255, 255), 8);
      cv::rectangle(s.frame_demo, cv::Point(s.out.x_out, s.out.y_out),
                    cv::Point(s.out.x_out + s.out.w_out, s.out.y_out + s.out.h_out), s.white, 4);
    }
    if (state.show_window) state.show_window("Conturs", s.frame_demo);
  }
  if (state.save_step_counturs)
    cv::imwrite(state.save_step_counturs_path + "/" + num(state.frame_number) + "_" + s.session + ".jpg", s.frame_demo);
  // The log is written on each call, whatever the image switches say. Unlike a fragment image, a
  // log that cannot be written ends the search with an exception.
  stdfs::create_directories(state.save_step_counturs_debug);
  std::string log_path = state.save_step_counturs_debug + "/" + num(state.frame_number) + "_" + s.session + ".log";
  // Truncation means a repeated search of the same frame number and session replaces the earlier
  // log; of several passes the last one's text remains.
  std::ofstream log(log_path, std::ios::binary | std::ios::trunc);
  if (!log) throw std::runtime_error("cannot open " + log_path);
  log << s.debug_text;
  // Closing before the test flushes the buffer, so a write that fails at that point is noticed
  // too.
  log.close();
  if (!log) throw std::runtime_error("cannot write " + log_path);
}

}  // namespace

// A prev_x_frame of -1 stands for no previous position, and an area_prev of 0 or less turns the
// area comparison off.
ContourSearchResult check_counturs(RunState& state, const cv::Mat& frame, double prev_x_frame, double prev_y_frame,
                                   double area_prev, double thresh_value) {
  Search s{state,
           state.frame_original ? *state.frame_original : frame,
           safe_session(state),
           cv::Scalar(state.color_white[0], state.color_white[1], state.color_white[2]),
           {},
           {},
           {}};
  const auto contours = arena_contours(s, frame, thresh_value);
  const auto proposals = proposals_by_area(s, contours);
  const Tally tally = classify_proposals(s, proposals, prev_x_frame, prev_y_frame, area_prev);
  note_leader(s, tally);
  prefer_nearest(s);
  show_and_log(s, prev_x_frame, prev_y_frame);
  // s.out is a member, so a plain return would copy it; the move is fine because s ends here.
  return std::move(s.out);
}

}  // namespace zorvela::sidepair_tracker
