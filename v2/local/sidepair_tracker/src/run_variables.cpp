/*
 * Exposes the values of a tracking run by name, so that code outside the run can list, read and
 * assign them. One table pairs each name with a getter and, unless it is read only, a setter; the
 * public functions at the end look a name up there and apply it to the active run under a shared
 * mutex. With no active run they use a map of last values, filled first from a fresh Tracker and
 * again when a run ends. A getter returns an empty optional for an unset name, which is not the
 * same as a value of None.
 */
#include "sidepair_tracker/run_variables.h"

#include <functional>
#include <map>
#include <stdexcept>

#include "tracker_run.h"

namespace zorvela::sidepair_tracker {

namespace detail {
namespace {

using pyrepr::Kind;
using pyrepr::Value;
using Maybe = std::optional<Value>;

// Bools count as whole numbers, as in Python, where True is an int equal to 1. A float does not,
// not even 2.0.
bool is_whole(const Value& v) {
  return v.kind() == Kind::Int || v.kind() == Kind::Bool || v.kind() == Kind::NumpyInt || v.kind() == Kind::NumpyBool;
}

// True comes back as 1 and False as 0. The name is passed along only for the error text.
long long whole(const std::string& name, const Value& v) {
  if (!is_whole(v)) throw std::invalid_argument(name + " must be an integer");
  return v.kind() == Kind::Bool || v.kind() == Kind::NumpyBool ? v.as_bool() : v.as_int();
}

// Whole values go through whole() first, because they are held in another kind than a float. An
// assigned 25 becomes 25.0, so a field set this way reads back as a float.
double real(const std::string& name, const Value& v) {
  if (!v.is_number()) throw std::invalid_argument(name + " must be a number");
  if (is_whole(v)) return static_cast<double>(whole(name, v));
  return v.as_double();
}

// Unlike real(), this keeps the value's own kind, so an integer assigned through it reads back as
// an integer and a float as a float.
Value number(const std::string& name, const Value& v) {
  if (!v.is_number()) throw std::invalid_argument(name + " must be a number");
  return v;
}

// An absent list gives None, not an empty Maybe: the name is set, and its value is None.
Maybe texts(const std::optional<std::vector<std::string>>& items) {
  if (!items) return Value();
  std::vector<Value> out(items->begin(), items->end());
  return Value::list(std::move(out));
}

// The inverse of texts(). The list is checked to its end before the caller assigns it, so one item
// that is not a text leaves the old list in place.
std::optional<std::vector<std::string>> texts_of(const std::string& name, const Value& v) {
  if (v.is_none()) return std::nullopt;
  if (v.kind() != Kind::List && v.kind() != Kind::Tuple)
    throw std::invalid_argument(name + " must be a list of texts or None");
  std::vector<std::string> out;
  for (const Value& item : v.items()) {
    if (!item.is_str()) throw std::invalid_argument(name + " must be a list of texts or None");
    out.push_back(item.as_str());
  }
  return out;
}

Value triple(int a, int b, int c) { return Value::tuple({a, b, c}); }

// A detection value of the frame: a number, a truth value, a text or None.
Value plain(const std::string& name, const Value& v) {
  if (!v.is_none() && !v.is_number() && !v.is_str())
    throw std::invalid_argument(name + " must be a number, a text or None");
  return v;
}

Value number_or_none(const std::string& name, const Value& v) {
  if (!v.is_none() && !v.is_number()) throw std::invalid_argument(name + " must be a number or None");
  return v;
}

// Only the container is checked; the keys and values inside are taken as they come.
Value mapping(const std::string& name, const Value& v) {
  if (!v.is_dict()) throw std::invalid_argument(name + " must be a dict");
  return v;
}

Value mapping_or_none(const std::string& name, const Value& v) {
  if (!v.is_none() && !v.is_dict()) throw std::invalid_argument(name + " must be a dict or None");
  return v;
}

// A tuple is refused here, although texts_of() takes one, and the items are not looked at.
Value plain_list(const std::string& name, const Value& v) {
  if (v.kind() != Kind::List) throw std::invalid_argument(name + " must be a list");
  return v;
}

Value list_of_numbers(const std::string& name, const Value& v) {
  if (v.kind() != Kind::List) throw std::invalid_argument(name + " must be a list");
  // Called for its throw alone; the items stay as they were given.
  for (const Value& item : v.items()) number(name, item);
  return v;
}

// A point or a colour: whole numbers, kept as a tuple.
Value whole_tuple(const std::string& name, const Value& v) {
  // No length is enforced. A list [120, 80] comes back as the tuple (120, 80), and a bool item
  // becomes 0 or 1.
  if (!v.is_sequence()) throw std::invalid_argument(name + " must be a tuple of whole numbers");
  std::vector<Value> items;
  for (const Value& item : v.items()) items.emplace_back(whole(name, item));
  return Value::tuple(std::move(items));
}

int whole_item(const std::string& name, const Value& v) { return static_cast<int>(whole(name, v)); }

// Takes a pointer so that the result of a dict's find can be passed straight in; a missing key,
// which find gives as null, then ends in the same error as a wrong shape or length.
std::pair<int, int> pair_of(const std::string& name, const Value* v) {
  if (!v || !v->is_sequence() || v->items().size() != 2) throw std::invalid_argument(name + " must be two integers");
  return {whole_item(name, v->items()[0]), whole_item(name, v->items()[1])};
}

// Groups the flat fields: cx 120, cy 80, w 30 and h 20 become center (120, 80) and size (30, 20).
// proposals_of() undoes this, so the key names in the two functions must stay the same.
Value proposals_value(const std::vector<Proposal>& proposals) {
  Value out = Value::list();
  for (const auto& p : proposals)
    out.append(Value::dict({{"rank", p.rank},
                            {"score", p.score},
                            {"center", Value::tuple({p.cx, p.cy})},
                            {"size", Value::tuple({p.w, p.h})}}));
  return out;
}

// Builds a complete new list and throws on the first bad item, so the caller's proposals are
// replaced as a whole or not at all. Keys other than the four read here are dropped.
std::vector<Proposal> proposals_of(const std::string& name, const Value& v) {
  if (v.kind() != Kind::List) throw std::invalid_argument(name + " must be a list of proposal dicts");
  std::vector<Proposal> out;
  for (const Value& item : v.items()) {
    if (!item.is_dict()) throw std::invalid_argument(name + " must be a list of proposal dicts");
    const Value* rank = item.find("rank");
    const Value* score = item.find("score");
    // Tested here because both pointers are dereferenced below; center and size are tested inside
    // pair_of().
    if (!rank || !score) throw std::invalid_argument(name + " must be a list of proposal dicts");
    const auto [cx, cy] = pair_of(name, item.find("center"));
    const auto [w, h] = pair_of(name, item.find("size"));
    // The rank must be whole, while the score may also be a float, a text or None.
    out.push_back({whole_item(name, *rank), plain(name, *score), cx, cy, w, h});
  }
  return out;
}

}  // namespace

// One row of the table. get returns an empty Maybe while the name is unset; set receives the name
// for its error text and throws before it changes the run if the value does not fit.
struct Variable {
  std::string name;
  std::function<Maybe(Tracker&)> get;
  std::function<void(Tracker&, const std::string&, const Value&)> set;  // unset: read only
};

// The names the video set-up sets or gives start values, then the detector pass's values of the frame.
struct RunVariablesTable {
  // A value of the detector pass: none before a run's first pass.
  static Variable found_whole(const char* name, int FrameFinding::*field) {
    // The member pointer picks the field, so one helper serves many rows. The getter looks at
    // detector_pass_ran because a plain int cannot say that it is unset. The setter leaves that
    // flag alone.
    return {name,
            [field](Tracker& t) -> Maybe {
              if (!t.now_.detector_pass_ran) return std::nullopt;
              return Value(t.now_.*field);
            },
            [field](Tracker& t, const std::string& n, const Value& v) { t.now_.*field = whole_item(n, v); }};
  }
  // Keeps the value's own kind. After a pass, a field holding None reads as None, while before it
  // the name gives an empty Maybe.
  static Variable found_plain(const char* name, Value FrameFinding::*field) {
    return {name,
            [field](Tracker& t) -> Maybe {
              if (!t.now_.detector_pass_ran) return std::nullopt;
              return t.now_.*field;
            },
            [field](Tracker& t, const std::string& n, const Value& v) { t.now_.*field = plain(n, v); }};
  }

  // A value of another kind is not refused but reduced to its truth, so 0, an empty text and None
  // read back as false.
  static Variable found_flag(const char* name, bool FrameFinding::*field) {
    return {name,
            [field](Tracker& t) -> Maybe {
              if (!t.now_.detector_pass_ran) return std::nullopt;
              return Value(t.now_.*field);
            },
            [field](Tracker& t, const std::string&, const Value& v) { t.now_.*field = pyrepr::truthy(v); }};
  }
  // Stricter than the flags: a number is refused, not turned into a text.
  static Variable found_text(const char* name, std::string FrameFinding::*field) {
    return {name,
            [field](Tracker& t) -> Maybe {
              if (!t.now_.detector_pass_ran) return std::nullopt;
              return Value(t.now_.*field);
            },
            [field](Tracker& t, const std::string& n, const Value& v) {
              if (!v.is_str()) throw std::invalid_argument(n + " must be a text");
              t.now_.*field = v.as_str();
            }};
  }
  // A value of the fall-backs that stays unset until they first set it.
  static Variable found_later(const char* name, std::optional<Value> FrameFinding::*field,
                              Value (*check)(const std::string&, const Value&)) {
    // The optional itself carries the unset state, so detector_pass_ran is not consulted and the
    // name can stay unset after a pass has run. The check is passed in because the field's type
    // alone does not say what is allowed.
    return {name, [field](Tracker& t) -> Maybe { return t.now_.*field; },
            [field, check](Tracker& t, const std::string& n, const Value& v) { t.now_.*field = check(n, v); }};
  }

  // A value the track row sets: unset before a run's first tracked frame.
  static Variable row_value(const char* name, std::optional<double> LoopState::*field) {
    // The overloads share a name and differ in the field's type, which selects the check. A double
    // field goes through real(), so an assigned 3 reads back as 3.0.
    return {name,
            [field](Tracker& t) -> Maybe {
              if (!(t.loop_.*field)) return std::nullopt;
              return Value(*(t.loop_.*field));
            },
            [field](Tracker& t, const std::string& n, const Value& v) { t.loop_.*field = real(n, v); }};
  }
  static Variable row_value(const char* name, std::optional<std::string> LoopState::*field) {
    return {name,
            [field](Tracker& t) -> Maybe {
              if (!(t.loop_.*field)) return std::nullopt;
              return Value(*(t.loop_.*field));
            },
            [field](Tracker& t, const std::string& n, const Value& v) {
              if (!v.is_str()) throw std::invalid_argument(n + " must be a text");
              t.loop_.*field = v.as_str();
            }};
  }
  // Three states are possible: unset, false and true. The getter must test the optional and not
  // what it holds, or a stored false would read as unset.
  static Variable row_value(const char* name, std::optional<bool> LoopState::*field) {
    return {name,
            [field](Tracker& t) -> Maybe {
              if (!(t.loop_.*field)) return std::nullopt;
              return Value(*(t.loop_.*field));
            },
            [field](Tracker& t, const std::string&, const Value& v) { t.loop_.*field = pyrepr::truthy(v); }};
  }
  // A field of this type can hold many kinds, so the table row names the check: number for x_zone,
  // number_or_none for analysis_x_zone, where None means set but without a number.
  static Variable row_value(const char* name, std::optional<Value> LoopState::*field,
                            Value (*check)(const std::string&, const Value&)) {
    return {name, [field](Tracker& t) -> Maybe { return t.loop_.*field; },
            [field, check](Tracker& t, const std::string& n, const Value& v) { t.loop_.*field = check(n, v); }};
  }

  // Puts a Tracker in the state in which the getters that depend on detector_pass_ran answer.
  // set_run_variable() applies it to its throw-away Tracker, not to a live run.
  static void as_after_a_pass(Tracker& t) { t.now_.detector_pass_ran = true; }

  // Built once on first use and shared by lookup, listing and snapshots. The order of the rows is
  // the order that run_variable_names() reports. A name must appear only once, since the lookup
  // stops at the first match. A row whose setter is nullptr is read only.
  static const std::vector<Variable>& all() {
// These macros write out a setter for a member path such as s_.frame_number, with the check ahead
// of the assignment. They are undefined again after the table, so that their short names do not
// reach the code below.
#define WHOLE(member) [](Tracker& t, const std::string& n, const Value& v) { t.member = whole(n, v); }
// For members such as v_cx that keep whether they were given an integer or a float.
#define NUMBER(member) [](Tracker& t, const std::string& n, const Value& v) { t.member = number(n, v); }
#define FLAG(member) [](Tracker& t, const std::string&, const Value& v) { t.member = pyrepr::truthy(v); }
#define TEXT(member)                                                     \
  [](Tracker& t, const std::string& n, const Value& v) {                 \
    if (!v.is_str()) throw std::invalid_argument(n + " must be a text"); \
    t.member = v.as_str();                                               \
  }
    static const std::vector<Variable> table{
        {"Tracking_name", [](Tracker&) -> Maybe { return Value("Tracking"); }, nullptr},
        {"frame_number", [](Tracker& t) -> Maybe { return Value(t.s_.frame_number); }, WHOLE(s_.frame_number)},
        {"enable_gui_window", [](Tracker& t) -> Maybe { return Value(t.s_.enable_gui_window); },
         [](Tracker& t, const std::string&, const Value& v) { t.s_.enable_gui_window = pyrepr::truthy(v); }},
        {"frame_width", [](Tracker& t) -> Maybe { return Value(t.s_.frame_width); }, WHOLE(s_.frame_width)},
        {"frame_height", [](Tracker& t) -> Maybe { return Value(t.s_.frame_height); }, WHOLE(s_.frame_height)},
        {"top_x", [](Tracker& t) -> Maybe { return Value(t.s_.top_x); }, WHOLE(s_.top_x)},
        {"top_y", [](Tracker& t) -> Maybe { return Value(t.s_.top_y); }, WHOLE(s_.top_y)},
        {"zone_width", [](Tracker& t) -> Maybe { return Value(t.s_.zone_width); }, WHOLE(s_.zone_width)},
        {"zone_height", [](Tracker& t) -> Maybe { return Value(t.s_.zone_height); }, WHOLE(s_.zone_height)},
        {"max_area", [](Tracker& t) -> Maybe { return Value(t.s_.max_area); },
         [](Tracker& t, const std::string& n, const Value& v) { t.s_.max_area = real(n, v); }},
        {"min_area", [](Tracker& t) -> Maybe { return Value(t.s_.min_area); },
         [](Tracker& t, const std::string& n, const Value& v) { t.s_.min_area = real(n, v); }},
        {"zone_ratio", [](Tracker& t) -> Maybe { return Value(t.s_.zone_ratio); },
         [](Tracker& t, const std::string& n, const Value& v) { t.s_.zone_ratio = real(n, v); }},
        {"tracking_arena_circle_px",
         [](Tracker& t) -> Maybe {
           // Having no circle is a set state, so it reads as None and not as an empty Maybe.
           const auto& c = t.s_.tracking_arena_circle_px;
           return c ? triple(c->cx, c->cy, c->radius) : Value();
         },
         [](Tracker& t, const std::string& n, const Value& v) {
           // None takes the circle away. It is tested first because the check below would refuse
           // it for not being a list or tuple.
           if (v.is_none()) {
             t.s_.tracking_arena_circle_px.reset();
             return;
           }
           if ((v.kind() != Kind::List && v.kind() != Kind::Tuple) || v.items().size() != 3)
             throw std::invalid_argument(n + " must be three integers or None");
           const auto& i = v.items();
           // The three numbers are converted before the assignment, so a bad radius leaves the old
           // circle whole.
           t.s_.tracking_arena_circle_px = CirclePx{static_cast<int>(whole(n, i[0])), static_cast<int>(whole(n, i[1])),
                                                    static_cast<int>(whole(n, i[2]))};
         }},
        {"color_yellow", [](Tracker&) -> Maybe { return triple(0, 255, 255); }, nullptr},
        {"color_purple", [](Tracker&) -> Maybe { return triple(255, 0, 255); }, nullptr},
        {"enable_memory_previous", [](Tracker& t) -> Maybe { return Value(t.loop_.enable_memory_previous); },
         [](Tracker& t, const std::string&, const Value& v) { t.loop_.enable_memory_previous = pyrepr::truthy(v); }},
        {"v_cx", [](Tracker& t) -> Maybe { return t.loop_.v_cx; }, NUMBER(loop_.v_cx)},
        {"v_cy", [](Tracker& t) -> Maybe { return t.loop_.v_cy; }, NUMBER(loop_.v_cy)},
        {"start_value_Brightness", [](Tracker& t) -> Maybe { return Value(t.loop_.start_value_Brightness); },
         WHOLE(loop_.start_value_Brightness)},
        {"start_value_Contrast", [](Tracker& t) -> Maybe { return Value(t.loop_.start_value_Contrast); },
         WHOLE(loop_.start_value_Contrast)},
        {"switch", [](Tracker&) -> Maybe { return Value("ROIneed"); }, nullptr},
        {"fps", [](Tracker& t) -> Maybe { return Value(t.video_.fps); },
         [](Tracker& t, const std::string& n, const Value& v) { t.video_.fps = real(n, v); }},
        {"effective_fps", [](Tracker& t) -> Maybe { return Value(t.video_.effective_fps); },
         [](Tracker& t, const std::string& n, const Value& v) { t.video_.effective_fps = real(n, v); }},
        {"frame_count", [](Tracker& t) -> Maybe { return Value(t.video_.frame_count); },
         [](Tracker& t, const std::string& n, const Value& v) { t.video_.frame_count = real(n, v); }},
        {"total_frame_count", [](Tracker& t) -> Maybe { return Value(t.video_.total_frame_count); },
         WHOLE(video_.total_frame_count)},
        {"fps2", [](Tracker& t) -> Maybe { return Value(t.video_.fps2); }, WHOLE(video_.fps2)},
        {"fish_scoring_true", [](Tracker& t) -> Maybe { return Value(t.loop_.fish_scoring_true); },
         WHOLE(loop_.fish_scoring_true)},
        {"cnt", [](Tracker& t) -> Maybe { return Value(t.loop_.cnt); }, WHOLE(loop_.cnt)},
        {"v_tail_points_x", [](Tracker& t) { return texts(t.loop_.v_tail_points_x); },
         [](Tracker& t, const std::string& n, const Value& v) { t.loop_.v_tail_points_x = texts_of(n, v); }},
        {"v_tail_points_y", [](Tracker& t) { return texts(t.loop_.v_tail_points_y); },
         [](Tracker& t, const std::string& n, const Value& v) { t.loop_.v_tail_points_y = texts_of(n, v); }},
        {"fish_scoring_fail", [](Tracker& t) -> Maybe { return Value(t.loop_.fish_scoring_fail); },
         WHOLE(loop_.fish_scoring_fail)},
        {"x_frg", [](Tracker& t) -> Maybe { return Value(t.loop_.x_frg); }, WHOLE(loop_.x_frg)},
        {"y_frg", [](Tracker& t) -> Maybe { return Value(t.loop_.y_frg); }, WHOLE(loop_.y_frg)},
        {"w_frg", [](Tracker& t) -> Maybe { return Value(t.loop_.w_frg); }, WHOLE(loop_.w_frg)},
        {"h_frg", [](Tracker& t) -> Maybe { return Value(t.loop_.h_frg); }, WHOLE(loop_.h_frg)},
        {"x_prev", [](Tracker& t) -> Maybe { return Value(t.loop_.x_prev); }, WHOLE(loop_.x_prev)},
        {"y_prev", [](Tracker& t) -> Maybe { return Value(t.loop_.y_prev); }, WHOLE(loop_.y_prev)},
        {"w_prev", [](Tracker& t) -> Maybe { return Value(t.loop_.w_prev); }, WHOLE(loop_.w_prev)},
        {"h_prev", [](Tracker& t) -> Maybe { return Value(t.loop_.h_prev); }, WHOLE(loop_.h_prev)},
        {"prev_v_x_frame", [](Tracker& t) -> Maybe { return t.loop_.prev_v_x_frame; }, NUMBER(loop_.prev_v_x_frame)},
        {"prev_v_y_frame", [](Tracker& t) -> Maybe { return t.loop_.prev_v_y_frame; }, NUMBER(loop_.prev_v_y_frame)},
        {"area_v_prev",
         [](Tracker& t) -> Maybe { return t.loop_.area_v_prev_set ? Value(t.loop_.area_v_prev) : Value(0LL); },
         [](Tracker& t, const std::string& n, const Value& v) {
           // While area_v_prev_set is down the getter gives the integer 0; once it is up the
           // getter gives a float, so an assigned 0 reads back as 0.0. The flag therefore has to
           // be raised together with the value.
           t.loop_.area_v_prev = real(n, v);
           t.loop_.area_v_prev_set = true;
         }},
        {"x_zone_prev", [](Tracker& t) -> Maybe { return t.loop_.x_zone_prev; }, NUMBER(loop_.x_zone_prev)},
        {"y_zone_prev", [](Tracker& t) -> Maybe { return t.loop_.y_zone_prev; }, NUMBER(loop_.y_zone_prev)},
        // The track row's values of the last tracked frame, from the first one on.
        row_value("track_record_started", &LoopState::track_record_started),
        row_value("trajectory_tail_started", &LoopState::trajectory_tail_started),
        row_value("sample_time_sec", &LoopState::sample_time_sec),
        row_value("v_tail_points_x_str", &LoopState::v_tail_points_x_str),
        row_value("v_tail_points_y_str", &LoopState::v_tail_points_y_str),
        row_value("in_tracking_arena", &LoopState::in_tracking_arena),
        row_value("x_zone", &LoopState::x_zone, number),
        row_value("y_zone", &LoopState::y_zone, number),
        row_value("analysis_x_zone", &LoopState::analysis_x_zone, number_or_none),
        row_value("analysis_y_zone", &LoopState::analysis_y_zone, number_or_none),
        row_value("z_score", &LoopState::z_score, number),
        row_value("measurement_fields", &LoopState::measurement_fields, mapping),
        row_value("data", &LoopState::data, mapping),
        // The overlay and preview step's values of the last frame.
        row_value("preview_output_due", &LoopState::preview_output_due),
        row_value("draw_overlay", &LoopState::draw_overlay),
        row_value("overlay_started", &LoopState::overlay_started),
        row_value("preview_encode_started", &LoopState::preview_encode_started),
        row_value("progress_percent", &LoopState::progress_percent),
        row_value("progress_label", &LoopState::progress_label),
        row_value("zone_color_bgr", &LoopState::zone_color_bgr, whole_tuple),
        row_value("last_point", &LoopState::last_point, whole_tuple),
        row_value("performance_update", &LoopState::performance_update, mapping_or_none),
        // The closing sequence's values, from the run's end on.
        row_value("published_track_paths", &LoopState::published_track_paths, plain_list),
        row_value("tracker_timing_summary", &LoopState::tracker_timing_summary, mapping),
        row_value("performance_path", &LoopState::performance_path),
        row_value("status_file", &LoopState::status_file),
        row_value("status_data", &LoopState::status_data, mapping),
        // The mode word of the command line, from the task's reading on.
        {"mode_work",
         [](Tracker& t) -> Maybe {
           // Three or more entries in argv_ make the name set even when the mode is an empty text.
           // With fewer entries it stays unset until a mode that is not empty is stored.
           if (t.argv_.size() < 3 && t.task_.mode_work.empty()) return std::nullopt;
           return Value(t.task_.mode_work);
         },
         [](Tracker& t, const std::string& n, const Value& v) {
           if (!v.is_str()) throw std::invalid_argument(n + " must be a text");
           t.task_.mode_work = v.as_str();
         }},
        // The task's reading, the detector set-up and the run settings, with
        // their start values until the start-up sets them.
        {"tracking_subject_mode", [](Tracker& t) -> Maybe { return Value(t.task_.tracking_subject_mode); },
         TEXT(task_.tracking_subject_mode)},
        {"expected_animal_count", [](Tracker& t) -> Maybe { return Value(t.task_.expected_animal_count); },
         WHOLE(task_.expected_animal_count)},
        {"school_tracking_enabled", [](Tracker& t) -> Maybe { return Value(t.task_.school_tracking_enabled); },
         FLAG(task_.school_tracking_enabled)},
        {"detector_candidate_overlay", [](Tracker& t) -> Maybe { return Value(t.task_.detector_candidate_overlay); },
         FLAG(task_.detector_candidate_overlay)},
        {"video_source", [](Tracker& t) -> Maybe { return Value(t.task_.video_source); }, TEXT(task_.video_source)},
        {"cnt_start_frame_str",
         [](Tracker& t) -> Maybe {
           // The optional keeps a start frame that was not given apart from one given as an empty
           // text.
           if (!t.task_.cnt_start_frame_str) return std::nullopt;
           return Value(*t.task_.cnt_start_frame_str);
         },
         TEXT(task_.cnt_start_frame_str)},
        {"yolo_runtime_device", [](Tracker& t) -> Maybe { return Value(t.det_.yolo_runtime_device); },
         TEXT(det_.yolo_runtime_device)},
        {"yolo_runtime_device_name",
         [](Tracker& t) -> Maybe {
           // Looked up in the configuration at each read, with the same key and fallback as the
           // detector_runtime_device_name column.
           return pyrepr::from_json(json::member_or(t.config_, "runtime_device_name", "CPU"));
         },
         nullptr},
        {"detector_on_gpu", [](Tracker& t) -> Maybe { return Value(t.det_.detector_on_gpu); },
         FLAG(det_.detector_on_gpu)},
        {"max_area_koef", [](Tracker& t) -> Maybe { return Value(t.s_.max_area_koef); },
         [](Tracker& t, const std::string& n, const Value& v) { t.s_.max_area_koef = real(n, v); }},
        {"enabled_bg_subtractor", [](Tracker& t) -> Maybe { return Value(t.det_.enabled_bg_subtractor); },
         FLAG(det_.enabled_bg_subtractor)},
        {"enabled_first_subtractor", [](Tracker& t) -> Maybe { return Value(t.det_.enabled_first_subtractor); },
         FLAG(det_.enabled_first_subtractor)},
        {"cnt_start_frame", [](Tracker& t) -> Maybe { return Value(t.loop_.cnt_start_frame); },
         WHOLE(loop_.cnt_start_frame)},
        {"tracks_dir", [](Tracker&) -> Maybe { return Value(sidepair::TrackStorage::path_tracks); }, nullptr},
        {"tracking_completed", [](Tracker& t) -> Maybe { return Value(t.loop_.tracking_completed); },
         FLAG(loop_.tracking_completed)},
        {"_mjpeg_port", [](Tracker& t) -> Maybe { return Value(t.video_.mjpeg_port.value_or(0)); }, nullptr},
        {"_preview_last_pull_at",
         [](Tracker& t) -> Maybe { return Value(t.video_.preview ? t.video_.preview->last_pull_at() : 0.0); }, nullptr},
        {"_preview_last_encoded_at",
         [](Tracker& t) -> Maybe { return Value(t.video_.preview ? t.video_.preview->last_encoded_at() : 0.0); },
         nullptr},
        {"_current_frame_id",
         [](Tracker& t) -> Maybe { return Value(t.video_.preview ? t.video_.preview->frame_id() : 0LL); }, nullptr},
        // What the start-up read: unset until it has read it.
        {"argv",
         [](Tracker& t) -> Maybe {
           // An empty list is the unset state, so this name does not read as an empty list.
           if (t.argv_.empty()) return std::nullopt;
           return Value::list(std::vector<Value>(t.argv_.begin(), t.argv_.end()));
         },
         nullptr},
        {"task_file",
         [](Tracker& t) -> Maybe {
           // An empty path is the unset state, as it is for yolo_model_path further down.
           if (t.task_.task_file.empty()) return std::nullopt;
           return Value(t.task_.task_file);
         },
         nullptr},
        {"datatask",
         [](Tracker& t) -> Maybe {
           // A null task is the unset state, and the two identifiers after this row rely on the
           // same test.
           if (t.task_.datatask.is_null()) return std::nullopt;
           return pyrepr::from_json(t.task_.datatask);
         },
         nullptr},
        {"video_ident",
         [](Tracker& t) -> Maybe {
           // Tested on the task and not on the identifier, so an identifier that is null in a task
           // already read still counts as set.
           if (t.task_.datatask.is_null()) return std::nullopt;
           return pyrepr::from_json(t.task_.video_ident);
         },
         nullptr},
        {"project_ident",
         [](Tracker& t) -> Maybe {
           // Follows video_ident: unset exactly as long as the task is null.
           if (t.task_.datatask.is_null()) return std::nullopt;
           return pyrepr::from_json(t.task_.project_ident);
         },
         nullptr},
        {"yolo_model_path",
         [](Tracker& t) -> Maybe {
           if (t.det_.yolo_model_path.empty()) return std::nullopt;
           return Value(t.det_.yolo_model_path);
         },
         nullptr},
        {"_preview_stream_clients",
         [](Tracker& t) -> Maybe { return Value(t.video_.preview ? t.video_.preview->stream_clients() : 0); }, nullptr},
        {"frame_cycle_started",
         [](Tracker& t) -> Maybe {
           // The double has no unset state of its own, so it borrows the detector pass flag.
           if (!t.now_.detector_pass_ran) return std::nullopt;
           return Value(t.loop_.frame_cycle_started);
         },
         [](Tracker& t, const std::string& n, const Value& v) { t.loop_.frame_cycle_started = real(n, v); }},
        {"mjpeg_port",
         [](Tracker& t) -> Maybe {
           // The same port as _mjpeg_port, but with another answer while there is none: unset
           // here, 0 there.
           if (!t.video_.mjpeg_port) return std::nullopt;
           return Value(*t.video_.mjpeg_port);
         },
         nullptr},
        {"mjpeg_url", [](Tracker& t) -> Maybe { return t.video_.mjpeg_url; }, nullptr},
        {"frame_url", [](Tracker& t) -> Maybe { return t.video_.frame_url; }, nullptr},
        // The detector pass's values of the frame, from its first pass on.
        found_whole("yolo_x", &FrameFinding::yolo_x),
        found_whole("yolo_y", &FrameFinding::yolo_y),
        found_whole("yolo_w", &FrameFinding::yolo_w),
        found_whole("yolo_h", &FrameFinding::yolo_h),
        {"yolo_found",
         [](Tracker& t) -> Maybe {
           // The same gate as in the found_ helpers, written out because the result below changes
           // its kind with the outcome.
           if (!t.now_.detector_pass_ran) return std::nullopt;
           // A find reads as True, but a miss reads as the integer 0 and not as False, so
           // yolo_found differs in kind from yolo_fish_scoring when negative. An assigned False
           // also reads back as 0.
           return t.now_.yolo_found ? Value(true) : Value(0);
         },
         [](Tracker& t, const std::string&, const Value& v) { t.now_.yolo_found = pyrepr::truthy(v); }},
        {"yolo_fish_scoring",
         [](Tracker& t) -> Maybe {
           if (!t.now_.detector_pass_ran) return std::nullopt;
           return Value(t.now_.yolo_fish_scoring);
         },
         [](Tracker& t, const std::string&, const Value& v) { t.now_.yolo_fish_scoring = pyrepr::truthy(v); }},
        found_plain("detector_confidence", &FrameFinding::detector_confidence),
        found_plain("classifier_confidence", &FrameFinding::classifier_confidence),
        found_plain("classifier_supports_detection", &FrameFinding::classifier_supports_detection),
        found_plain("classifier_prediction_label", &FrameFinding::classifier_prediction_label),
        found_plain("classifier_prediction_confidence", &FrameFinding::classifier_prediction_confidence),
        found_plain("detector_temporal_state", &FrameFinding::detector_temporal_state),
        found_plain("detector_motion_score", &FrameFinding::detector_motion_score),
        found_plain("detector_trajectory_score", &FrameFinding::detector_trajectory_score),
        found_plain("detector_fused_score", &FrameFinding::detector_fused_score),
        found_plain("detector_predicted_x", &FrameFinding::detector_predicted_x),
        found_plain("detector_predicted_y", &FrameFinding::detector_predicted_y),
        {"detector_proposals_for_overlay",
         [](Tracker& t) -> Maybe {
           // The list is built anew at each read, so changing the returned list does not change
           // the run; assigning a list does.
           if (!t.now_.detector_pass_ran) return std::nullopt;
           return proposals_value(t.now_.proposals);
         },
         [](Tracker& t, const std::string& n, const Value& v) { t.now_.proposals = proposals_of(n, v); }},
        {"accepted_yolo_candidates",
         [](Tracker& t) -> Maybe {
           if (!t.now_.detector_pass_ran) return std::nullopt;
           return t.now_.accepted_yolo_candidates;
         },
         [](Tracker& t, const std::string& n, const Value& v) {
           // Only the outer kind is checked; the candidates are stored as given.
           if (v.kind() != Kind::List) throw std::invalid_argument(n + " must be a list");
           t.now_.accepted_yolo_candidates = v;
         }},
        {"selected_yolo_candidate", [](Tracker& t) -> Maybe { return t.now_.selected_yolo_candidate; },
         [](Tracker& t, const std::string& n, const Value& v) {
           // None is refused, so an assignment cannot clear the selection. The getter has no gate
           // on the detector pass and hands back the field as it stands.
           if (!v.is_dict()) throw std::invalid_argument(n + " must be a dict");
           t.now_.selected_yolo_candidate = v;
         }},
        // The fall-backs' values and the frame's verdict.
        found_flag("contour_fish_scoring", &FrameFinding::contour_fish_scoring),
        found_flag("memory_fish_scoring", &FrameFinding::memory_fish_scoring),
        found_flag("fish_scoring", &FrameFinding::fish_scoring),
        found_text("comment", &FrameFinding::comment),
        found_text("detection_type", &FrameFinding::detection_type),
        found_whole("check_counturs_counter", &FrameFinding::check_counturs_counter),
        found_plain("area_detect", &FrameFinding::area_detect),
        found_plain("combined_confidence", &FrameFinding::combined_confidence),
        found_plain("name", &FrameFinding::name),
        found_plain("accuracy", &FrameFinding::accuracy),
        found_plain("v_x_frame", &FrameFinding::v_x_frame),
        found_plain("v_y_frame", &FrameFinding::v_y_frame),
        found_plain("yoloff", &FrameFinding::yoloff),
        found_later("tresh", &FrameFinding::tresh, number),
        found_later("normalized_detector_confidence", &FrameFinding::normalized_detector_confidence, number_or_none),
        found_later("confidence_components", &FrameFinding::confidence_components, list_of_numbers),
        {"x_control", [](Tracker& t) -> Maybe { return Value(t.loop_.x_control); }, WHOLE(loop_.x_control)},
        {"y_control", [](Tracker& t) -> Maybe { return Value(t.loop_.y_control); }, WHOLE(loop_.y_control)},
        {"w_control", [](Tracker& t) -> Maybe { return Value(t.loop_.w_control); }, WHOLE(loop_.w_control)},
        {"h_control", [](Tracker& t) -> Maybe { return Value(t.loop_.h_control); }, WHOLE(loop_.h_control)},
        {"brightness",
         [](Tracker& t) -> Maybe {
           if (!t.now_.detector_pass_ran) return std::nullopt;  // set as each frame starts
           return Value(t.loop_.brightness);
         },
         WHOLE(loop_.brightness)},
        {"contrast",
         [](Tracker& t) -> Maybe {
           if (!t.now_.detector_pass_ran) return std::nullopt;  // set as each frame starts
           return Value(t.loop_.contrast);
         },
         WHOLE(loop_.contrast)},
        {"enable_counturs", [](Tracker& t) -> Maybe { return Value(t.det_.enable_counturs); },
         [](Tracker& t, const std::string&, const Value& v) { t.det_.enable_counturs = pyrepr::truthy(v); }},
        {"predict_socket_json",
         [](Tracker& t) -> Maybe {
           if (!t.now_.detector_pass_ran) return std::nullopt;
           return t.now_.predict_socket_json;
         },
         [](Tracker& t, const std::string& n, const Value& v) {
           // As with selected_yolo_candidate, None cannot be assigned and the contents are not
           // inspected.
           if (!v.is_dict()) throw std::invalid_argument(n + " must be a dict");
           t.now_.predict_socket_json = v;
         }},
    };
#undef WHOLE
#undef NUMBER
#undef FLAG
#undef TEXT
    return table;
  }
};

namespace {

// The run that reads and writes go to, or null between runs. It is not owned, so end() has to
// clear it before the Tracker is destroyed. begin() and end() touch it without locking, so whoever
// calls them must hold RunVariables::mutex(), the lock that the public functions take.
Tracker* active_run = nullptr;

// The values a caller sees when no run is going on.
std::map<std::string, Maybe>& last_values() {
  // Filled on first use from a Tracker that has not run: names with start values show them, and
  // the others are stored as an empty Maybe. The map is later changed in place by end() and
  // set_run_variable(), so it needs the same lock as active_run.
  static std::map<std::string, Maybe> values = [] {
    Tracker fresh({}, {});
    std::map<std::string, Maybe> out;
    for (const auto& v : RunVariablesTable::all()) out[v.name] = v.get(fresh);
    return out;
  }();
  return values;
}

// A linear search over a table that does not change, so it needs no lock. An unknown name throws
// std::out_of_range with the name as its message. The returned reference stays valid because the
// table is static.
const Variable& variable(const std::string& name) {
  for (const auto& v : RunVariablesTable::all())
    if (v.name == name) return v;
  throw std::out_of_range(name);
}

}  // namespace

// A function-local static, so the mutex exists at its first use whatever the order in which
// statics elsewhere are built.
std::mutex& RunVariables::mutex() {
  static std::mutex m;
  return m;
}

// Counts the callers that have asked for the mutex and do not yet have it. It is atomic because
// callers raise it without holding the mutex.
std::atomic<int>& RunVariables::waiting() {
  static std::atomic<int> count{0};
  return count;
}

namespace {

// The lock of a caller outside the run. A mutex is not fair: the run, which
// lets it go and takes it again at every frame, would otherwise keep it for
// the whole run while a caller waits.
std::unique_lock<std::mutex> caller_lock() {
  // Raised before blocking, so that a count above 0 shows that someone wants the mutex. If it were
  // raised after the lock was taken, a caller still waiting would not show.
  RunVariables::waiting().fetch_add(1);
  std::unique_lock<std::mutex> lock(RunVariables::mutex());
  // Lowered once the mutex is held. With two callers waiting, the count goes from 2 to 1 and the
  // second one stays visible.
  RunVariables::waiting().fetch_sub(1);
  // Ownership passes to the caller, which must keep the lock in a named variable: a discarded
  // result would release the mutex at once.
  return lock;
}

}  // namespace

// The first run wins. While one is active, another that begins is not registered, and its values
// cannot be reached by name.
void RunVariables::begin(Tracker& run) {
  if (!active_run) active_run = &run;
}

void RunVariables::end(Tracker& run) {
  // A run that begin() passed over must neither clear the active one nor overwrite the last
  // values.
  if (active_run != &run) return;
  auto& last = last_values();
  // Read while the Tracker still exists, so that callers can see the final values after it has
  // gone. Every name is overwritten, including those that are unset in this run, so nothing from
  // an earlier run or assignment remains.
  for (const auto& v : RunVariablesTable::all()) last[v.name] = v.get(run);
  active_run = nullptr;
}

}  // namespace detail

// The second field tells whether the name can be assigned, which is whether its row has a setter:
// true for frame_number, false for argv. No lock is needed, as no run state is read.
const std::vector<RunVariableName>& run_variable_names() {
  static const std::vector<RunVariableName> names = [] {
    std::vector<RunVariableName> out;
    for (const auto& v : detail::RunVariablesTable::all()) out.push_back({v.name, static_cast<bool>(v.set)});
    return out;
  }();
  return names;
}

// An empty result means that the name exists but is unset; an unknown name throws
// std::out_of_range instead. The mutex is not recursive, so a thread that already holds it must
// not call this function.
std::optional<pyrepr::Value> run_variable(const std::string& name) {
  const auto& v = detail::variable(name);
  // Held until the result is built. A run that works under the same mutex can then neither end nor
  // change its fields between the test of active_run and the read.
  const auto lock = detail::caller_lock();
  if (detail::active_run) return v.get(*detail::active_run);
  // The subscript adds no entry here, since variable() has already found the name in the table
  // that filled the map.
  return detail::last_values()[name];
}

// Fails in a fixed order: unknown name, read-only name, then a value that does not fit. The first
// two are found before the lock is taken, and a throw from the setter releases the lock as the
// function unwinds. As with run_variable(), the calling thread must not hold the mutex already.
void set_run_variable(const std::string& name, const pyrepr::Value& value) {
  const auto& v = detail::variable(name);
  if (!v.set) throw std::invalid_argument(name + " cannot be assigned");
  const auto lock = detail::caller_lock();
  // The live Tracker is changed directly and the last values are left alone, since end() refills
  // them from the run.
  if (detail::active_run) {
    v.set(*detail::active_run, name, value);
    return;
  }
  // Checked as the run would check it, then kept until the next run starts;
  // a detector-pass value assigned before any pass reads back as assigned.
  detail::Tracker probe({}, {});
  // Without this the getter used below would answer unset for a name such as yolo_x, and the
  // assigned value would be lost.
  detail::RunVariablesTable::as_after_a_pass(probe);
  // A value that does not fit throws here, before the map is touched, so the old value stays.
  v.set(probe, name, value);
  // Stores what the getter gives and not the argument itself, so the kinds match those of a live
  // run: fps assigned as 25 is kept as 25.0, and yolo_found assigned as False is kept as 0. The
  // probe ends with this call, and the map is what later reads see.
  detail::last_values()[name] = v.get(probe);
}

}  // namespace zorvela::sidepair_tracker
