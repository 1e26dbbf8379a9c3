// Value readers, rows by identity and tracklets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>

#include "doc_fixture.h"
#include "identity_audit/audit_stages.h"

namespace ia = zorvela::identity_audit;
namespace fx = zorvela::identity_audit::fixture;
using ia::Value;

namespace {

Value J(const char* text) { return zorvela::json::loads(text); }

}  // namespace

// The three readers run over the same parsed value, because their rules differ. A quoted "7.9"
// reads as the number 7.9 but is not true, as text is true only for words such as yes or true,
// trimmed and in either case, while the bare number -7.9 is true.
TEST(IdentityAuditValues, ReadersFollowTheEmptyValueAndNumberRules) {
  struct Case {
    const char* value;
    std::optional<double> as_float;  // default null
    std::int64_t as_int;             // default 5
    bool as_bool;
  };
  // Whole numbers are cut toward zero, so -7.9 gives -7 and "-0.5" gives 0. Text that reads as no
  // finite number takes the default: "inf", and "1e400", which overflows a double. Hex and
  // underscored digits are refused too, though blanks around a number and a leading plus are
  // accepted.
  const Case cases[] = {
      {R"("")", std::nullopt, 5, false},
      {R"(" 2.5 ")", 2.5, 2, false},
      {R"("NaN")", std::nullopt, 5, false},
      {R"("inf")", std::nullopt, 5, false},
      {R"("1e400")", std::nullopt, 5, false},
      {"true", 1.0, 1, true},
      {"false", 0.0, 0, false},
      {"[1]", std::nullopt, 5, false},
      {"null", std::nullopt, 5, false},
      {"7", 7.0, 7, true},
      {R"("7.9")", 7.9, 7, false},
      {"-7.9", -7.9, -7, true},
      {R"("-0.5")", -0.5, 0, false},
      {R"("1e3")", 1000.0, 1000, false},
      {R"(" 12 ")", 12.0, 12, false},
      {R"("abc")", std::nullopt, 5, false},
      {R"(" YES ")", std::nullopt, 5, true},
      {R"("True")", std::nullopt, 5, true},
      {R"("on")", std::nullopt, 5, false},
      {R"("no")", std::nullopt, 5, false},
      {"2", 2.0, 2, true},
      {"0.0", 0.0, 0, false},
      {"NaN", std::nullopt, 5, true},
      {R"("0x10")", std::nullopt, 5, false},
      {R"("1_0")", std::nullopt, 5, false},
      {R"(" +1.5e2 ")", 150.0, 150, false},
      // Past 2^53 an integer reads as its nearest double.
      {"9007199254740993", 9007199254740992.0, 9007199254740992, true},
  };
  for (const auto& c : cases) {
    const Value v = J(c.value);
    EXPECT_EQ(ia::safe_float(v), c.as_float) << c.value;
    // No value in the table reads as a real 5, so a 5 here can only be the default passed in, not
    // a number that happened to match.
    EXPECT_EQ(ia::safe_int(v, 5), c.as_int) << c.value;
    EXPECT_EQ(ia::safe_bool(v), c.as_bool) << c.value;
  }
  EXPECT_EQ(ia::safe_float(Value(), 3.0), 3.0);
  EXPECT_EQ(ia::clamp(150), 100.0);
  EXPECT_EQ(ia::clamp(-3), 0.0);
  EXPECT_EQ(ia::clamp(42), 42.0);
  // NaN ends at the upper bound instead of passing through. Comparisons with NaN are false, so the
  // outcome hangs on the operand order inside clamp, and an innocent rewrite of it can change this
  // result.
  EXPECT_EQ(ia::clamp(std::nan("")), 100.0);
  // The microseconds may be absent, but the offset must be written +00:00; a trailing Z would not
  // match.
  EXPECT_TRUE(std::regex_match(ia::utc_now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
      << ia::utc_now();
}

TEST(IdentityAuditValues, ObservedRowTest) {
  // Status words are compared trimmed and without regard to case. For kinematics_valid only the
  // boolean false rules a row out; 0 and the text "false" do not. A null x also rules it out
  // although coord_x holds 5: the second name is read when x is absent, not when it is null.
  const std::pair<const char*, bool> cases[] = {
      {R"({"x": 1, "y": 2})", true},
      {R"({"x": 1, "y": 2, "qc_status": " Missing "})", false},
      {R"({"x": 1, "y": 2, "coordinate_source": "missing"})", false},
      {R"({"x": 1, "y": 2, "kinematics_valid": false})", false},
      {R"({"x": 1, "y": 2, "kinematics_valid": 0})", true},
      {R"({"x": 1, "y": 2, "kinematics_valid": "false"})", true},
      {R"({"x": 1, "y": 2, "detection": "NOT_DETECTED"})", false},
      {R"({"x": 1, "y": 2, "detection": "no_detection"})", false},
      {R"({"x": null, "coord_x": 5, "y": 2})", false},
      {R"({"coord_x": 5, "coord_y": 6})", true},
      {R"({"x": "nan", "y": 2})", false},
      {R"({"x": 1})", false},
  };
  for (const auto& [text, observed] : cases) EXPECT_EQ(ia::row_is_observed(J(text)), observed) << text;
}

TEST(IdentityAuditRows, IdentityEntriesAndFlatRows) {
  // Trimmed ids, generated names, skipped and replaced entries.
  const Value doc = J(R"({"identities": [
      {"identityId": "  fish_01 ", "track_data": [{"frame": 2, "x": 1, "y": 1}, {"frame": 1, "x": 1, "y": 1, "identity_id": 7}]},
      {"track_data": [{"frame": 1, "x": 1, "y": 1}]},
      {"identityId": "fish_03", "track_data": {"frame": 1}, "rows": [{"frame": 1, "x": 1, "y": 1}]},
      {"identityId": "fish_04", "track_data": [], "rows": [{"frame": 3, "x": 1, "y": 1}]},
      {"identityId": "fish_05", "track_data": [{"frame": 3, "x": 0, "y": 0, "qc_status": "missing"}]},
      {"identityId": "fish_01", "track_data": [{"frame": 9, "x": 1, "y": 1}, {"frame": 9, "x": 2, "y": 1}]},
      "not an entry"],
    "track_data": [{"frame": 1, "x": 1, "y": 1, "identity_id": "flat"}]})");
  // This copy is compared after reading, to show that the ids given to rows never get written into
  // the caller's document.
  const Value before = doc;
  const auto by = ia::identity_rows_from_artifact(doc);
  std::vector<std::string> ids;
  for (const auto& e : by.entries) ids.push_back(e.id);
  // identity_2 is named for its place as the second entry. fish_03 is dropped because its
  // track_data is an object, and its rows list is not tried, whereas the empty track_data of
  // fish_04 does give way to rows. fish_05 stays, though its one row is unobserved. The replaced
  // fish_01 keeps its first place, and the flat row is ignored since entries were found.
  EXPECT_EQ(ids, (std::vector<std::string>{"fish_01", "identity_2", "fish_04", "fish_05"}));
  ASSERT_EQ(by.entries[0].rows.size(), 2u);  // the later fish_01 entry replaced the first
  // Both rows of the doubled frame 9 are kept, in the order given, so the second one has x of 2.
  EXPECT_EQ(ia::row_object(*by.entries[0].rows[1])["x"], 2);
  EXPECT_EQ(ia::row_object(*by.entries[0].rows[0])["identity_id"], "fish_01");
  EXPECT_EQ(by.entries[2].rows.size(), 1u);
  EXPECT_TRUE(by.entries[3].rows.empty());
  EXPECT_EQ(doc, before);

  // Row order and an own id kept as it is.
  const Value one_doc = J(R"({"identities": [{"identityId": "a", "track_data": [
      {"frame": 2, "x": 1, "y": 1, "k": "2"}, {"frame": 1, "x": 1, "y": 1, "identity_id": 7, "k": "1a"},
      {"frame": null, "num": 12, "x": 1, "y": 1, "k": "0"}, {"num": 1, "x": 1, "y": 1, "k": "1b"},
      {"frame": "-3", "x": 1, "y": 1, "k": "-3"}]}]})");
  const auto one = ia::identity_rows_from_artifact(one_doc);
  std::vector<std::string> keys;
  for (auto* r : one.entries[0].rows) keys.push_back(r->source->at("k"));
  // A null frame sorts as 0 and does not fall back to its num of 12, while a row with no frame at
  // all takes its num. The text "-3" sorts as a number. The two rows at frame 1 keep their
  // document order, which needs a stable sort.
  EXPECT_EQ(keys, (std::vector<std::string>{"-3", "0", "1a", "1b", "2"}));
  EXPECT_EQ(ia::row_object(*one.entries[0].rows[2])["identity_id"], 7);

  // Flat rows: ids from the row, then the document's primary, else identity_1.
  const Value flat_doc = J(R"({"identities": [], "primaryIdentityId": "P", "track_data": [
      {"frame": 1, "x": 1, "y": 1, "track_id": 0, "animal_id": "b"},
      {"frame": 1, "x": 1, "y": 1, "identity_id": 7},
      {"frame": 1, "x": 1, "y": 1},
      {"frame": 2, "x": 0, "y": 0, "detection": "none", "identity_id": "z"}]})");
  const auto flat = ia::identity_rows_from_artifact(flat_doc);
  ids.clear();
  for (const auto& e : flat.entries) ids.push_back(e.id);
  // The first row goes under its animal_id, not its track_id of 0. The unobserved row of "z" opens
  // no group, unlike fish_05 above, whose entry remained with no rows.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "7", "P"}));
  // For flat rows the numeric id 7 becomes the text "7", so that it equals the group's id; under
  // an identity entry the row kept the number.
  EXPECT_EQ(ia::row_object(*flat.entries[1].rows[0])["identity_id"], "7");
  const Value unnamed_doc = J(R"({"track_data": [{"frame": 1, "x": 1, "y": 1}]})");
  const auto unnamed = ia::identity_rows_from_artifact(unnamed_doc);
  EXPECT_EQ(unnamed.entries.at(0).id, "identity_1");
  const Value not_object = J("[]");
  // A document that is no object is an error for the caller to handle, not an empty result.
  EXPECT_THROW(ia::identity_rows_from_artifact(not_object), std::invalid_argument);
}

TEST(IdentityAuditRows, MeasuresOfARow) {
  auto app = [](const char* text) { return ia::row_appearance(J(text)); };
  // Reading stops at the first missing index: appearance_4 is absent, so the 9 in appearance_5 is
  // left out.
  EXPECT_EQ(
      app(R"({"appearance_0": 0.1, "appearance_1": 0.2, "appearance_2": 0.3, "appearance_3": 0.4, "appearance_5": 9})"),
      (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
  // Without appearance_0 the numbered values are not used, and the means take their place. A
  // mean_gray of 127.5 comes out as 127.5 / 255 = 0.5, while 0.5 here and the 1 and -2 below pass
  // unscaled.
  EXPECT_EQ(app(R"({"appearance_1": 0.2, "mean_gray": 127.5, "mean_r": 0.5})"), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(app(R"({"mean_gray": 1, "std_gray": -2})"), (std::vector<double>{1.0, -2.0}));
  EXPECT_FALSE(app(R"({"x": 1})"));

  auto adist = [](const char* a, const char* b) { return ia::appearance_distance(J(a), J(b)); };
  // A row without looks gives distance 0, so missing data adds no cost.
  EXPECT_EQ(adist(R"({})", R"({"appearance_0": 1})"), 0.0);
  EXPECT_EQ(adist(R"({"appearance_0": 0, "appearance_1": 0})", R"({"appearance_0": 1, "appearance_1": 1})"), 1.0);
  EXPECT_NEAR(adist(R"({"appearance_0": 0.2})", R"({"appearance_0": 0.5})"), 0.3, 1e-12);
  // A difference of 3 is capped at 1, which keeps the distance from outgrowing the other 0 to 1
  // measures.
  EXPECT_EQ(adist(R"({"appearance_0": 0})", R"({"appearance_0": 3})"), 1.0);

  auto flags = [](const char* text) { return ia::risk_flag_names(ia::measure_row(J(text)).flags); };
  // The threshold itself counts as high: 0.72 is flagged and 0.7199 is not. Numbers held as text
  // are measured the same way, as the "0.72" below shows.
  EXPECT_EQ(flags(R"({"assignment_cost": 0.72})"), (std::vector<std::string>{"high_assignment_cost"}));
  EXPECT_TRUE(flags(R"({"assignment_cost": 0.7199, "kinematic_uncertainty": null})").empty());
  EXPECT_EQ(flags(R"({"kinematic_uncertainty": "0.72"})"), (std::vector<std::string>{"high_kinematic_uncertainty"}));
  EXPECT_EQ(flags(R"({"swap_risk": true, "identity_ambiguity": "yes"})"),
            (std::vector<std::string>{"ambiguous_assignment", "swap_risk"}));
  EXPECT_EQ(ia::risk_flag_names_sorted(0x7F).front(), "ambiguous_assignment");
  EXPECT_EQ(ia::risk_flag_names_sorted(0x7F).back(), "swap_risk");
}

// A handed-over row's values read back as the very doubles it was given,
// whether held as counts of 1e-7 or as they are, so its distances are the
// same as those of the row it was measured from.
TEST(IdentityAuditRows, HandedOverAppearanceReadsBackBitForBit) {
  // Compares the stored bits, since == calls 0.0 and -0.0 equal and would miss a lost sign.
  auto bits = [](double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  // 214.7483647 is 2147483647 counts, the largest a signed 32-bit integer holds, and 214.7483648
  // is one more. A bare integer has no negative zero either, so -0.0 would lose its sign. The
  // neighbour of 0.1 would round to the count for 0.1 and lose its last bit.
  const std::vector<std::vector<double>> cases = {
      {0.1234567, -0.9999999, 0.0, -0.0, 1.0, 214.7483647, -214.7483647},  // counts of 1e-7, both zeros
      {0.1234567, 1.0 / 3.0},                                              // one value no count: all as they are
      {0.5, -0.0, 1e300, 214.7483648},                                     // past a count's reach
      {std::nextafter(0.1, 1.0)},                                          // a count's neighbour
      {127.5 / 255.0, 0.3, 0.25, 0.9, 0.1},                                // the grey means' fallback
      std::vector<double>(20, 0.0000001),                                  // only the first 16 count
  };
  for (const auto& values : cases) {
    const ia::Appearance held(values);
    const auto back = held.values();
    ASSERT_TRUE(back);
    const std::size_t n = std::min<std::size_t>(values.size(), 16);
    ASSERT_EQ(back->size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(bits((*back)[i]), bits(values[i])) << i << " of " << values.size();
    const ia::Appearance copied = held;
    EXPECT_EQ(copied.values(), back);
  }
  // Nothing given, no value and an empty list all read back as no looks, never as a list of length
  // zero.
  EXPECT_FALSE(ia::Appearance().values());
  EXPECT_FALSE(ia::Appearance(std::nullopt).values());
  EXPECT_FALSE(ia::Appearance(std::vector<double>{}).values());
  // A record handed over without looks keeps no room for them but one
  // pointer: a long session hands over some 1.7 million, most without (the
  // audit reads the looks at its tracklets' ends only); their room was 64
  // bytes each, then 24.
  EXPECT_LE(sizeof(ia::Appearance), sizeof(void*));
  // A new field in Row counts against this limit. At 1.7 million rows, 8 more bytes each come to
  // about 14 MB.
  EXPECT_LE(sizeof(ia::Row), 96u);
  ia::Appearance moved(std::vector<double>{0.1234567, -0.25});
  const ia::Appearance taken = std::move(moved);
  EXPECT_EQ(taken.values(), (std::vector<double>{0.1234567, -0.25}));

  const Value left = J(R"({"appearance_0": 0.1234567, "appearance_1": -0.25, "appearance_2": 0.3333333})");
  const Value right = J(R"({"appearance_0": 0.2, "appearance_1": 0.0000001, "appearance_2": 0.1})");
  ia::Row a, b;
  a.appearance = ia::Appearance(ia::row_appearance(left));
  b.appearance = ia::Appearance(ia::row_appearance(right));
  // One overload reads the packed values, the other the JSON rows. Even the last bit must agree,
  // or the audit's result would depend on which form a row arrived in.
  EXPECT_EQ(bits(ia::appearance_distance(a, b)), bits(ia::appearance_distance(left, right)));
}

TEST(IdentityAuditRows, TrackletsAndVelocity) {
  // Each row lies at x = 10 times its frame, so the speed is 10 per frame throughout and a
  // tracklet's end points can be read off its frames.
  auto doc_of = [](std::vector<std::int64_t> frames, const Value& extra = Value::object()) {
    auto f = fx::fish("fish_01");
    for (auto fr : frames) f.at(fr, 10.0 * static_cast<double>(fr), 0.0, extra);
    return fx::document({f});
  };
  const Value doc = doc_of({1, 2, 3, 5});
  const auto by = ia::identity_rows_from_artifact(doc);
  const auto& rows = by.entries[0].rows;
  struct Split {
    std::int64_t gap;
    std::vector<std::int64_t> durations;
  };
  // The gap is the largest frame step allowed inside a tracklet. From 3 to 5 is a step of 2, so a
  // gap of 1 splits there, and a gap of 2 gives one tracklet of duration 5, which counts the
  // absent frame 4. Values of 0 and -3 act as 1; taken literally they would cut between all
  // neighbouring frames.
  for (const auto& s : {Split{1, {3, 1}}, Split{2, {5}}, Split{0, {3, 1}}, Split{-3, {3, 1}}}) {
    std::vector<std::int64_t> d;
    for (const auto& t : ia::split_tracklets("fish_01", rows, s.gap)) d.push_back(t.duration_frames);
    EXPECT_EQ(d, s.durations) << s.gap;
  }
  const auto t = ia::split_tracklets("fish_01", rows, 1);
  EXPECT_EQ(t[1].tracklet_id, "fish_01:t002");
  // The number is padded to three digits but not cut to them, so ids from t1000 on no longer sort
  // as text in tracklet order.
  EXPECT_EQ(ia::tracklet_id_text("fish_01", 1234), "fish_01:t1234");
  const Value pub = ia::published_tracklet(t[0]);
  // Comparing the dumped text pins the key order and the decimal form of the numbers as well as
  // the values.
  EXPECT_EQ(zorvela::json::dumps(pub),
            R"({"trackletId": "fish_01:t001", "identityId": "fish_01", "startFrame": 1, "endFrame": 3, "rowCount": 3, )"
            R"("durationFrames": 3, "start": [10.0, 0.0], "end": [30.0, 0.0], "meanAssignmentCost": 0.0, )"
            R"("riskFrameCount": 0, "riskFrames": []})");

  // 60 risky frames: all counted, 50 listed; no usable cost gives null.
  std::vector<std::int64_t> many;
  for (int i = 0; i < 60; ++i) many.push_back(i);
  const Value risky = doc_of(many, J(R"({"swap_risk": true, "assignment_cost": "x"})"));
  const auto rb = ia::identity_rows_from_artifact(risky);
  const auto rt = ia::split_tracklets("fish_01", rb.entries[0].rows, 1);
  EXPECT_EQ(rt[0].risk_frame_count, 60);
  EXPECT_EQ(rt[0].risk_frames.size(), 50u);
  EXPECT_EQ(rt[0].risk_frames.back(), 49);
  EXPECT_FALSE(rt[0].mean_assignment_cost);

  // Velocity: rows 7 and 10 from the end, 1 and 4 from the start; one frame counts as 1.
  const Value ten = doc_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const auto tb = ia::identity_rows_from_artifact(ten);
  // From row 7 to row 10 x goes from 70 to 100 over 3 frames, which gives 10.
  EXPECT_EQ(ia::velocity_near_end(tb.entries[0].rows, true)->x, 10.0);
  EXPECT_EQ(ia::velocity_near_end(ia::RowList{tb.entries[0].rows[0]}, true), std::nullopt);
  auto same = fx::fish("a");
  same.at(3, 0.0, 0.0).at(3, 3.0, 0.0);
  const Value sd = fx::document({same});
  const auto sb = ia::identity_rows_from_artifact(sd);
  // Both rows are at frame 3, so the elapsed time is 0; counted as 1 it gives 3 / 1 = 3 instead of
  // a division by zero.
  EXPECT_EQ(ia::velocity_near_end(sb.entries[0].rows, false)->x, 3.0);
  const auto st = ia::split_tracklets("a", sb.entries[0].rows, 1);
  ASSERT_EQ(st.size(), 1u);
  // A doubled frame does not split the tracklet. It adds to the row count but not to the duration,
  // so rows can outnumber frames.
  EXPECT_EQ(st[0].row_count, 2);
  EXPECT_EQ(st[0].duration_frames, 1);

  // The penalty grows with the angle alone: 0 for the same way, 0.5 for a right angle, 1 for the
  // opposite way. The differing lengths of 2 and 3 do not enter.
  EXPECT_EQ(ia::direction_penalty(ia::Point{1, 0}, ia::Point{2, 0}), 0.0);
  EXPECT_EQ(ia::direction_penalty(ia::Point{1, 0}, ia::Point{0, 3}), 0.5);
  EXPECT_EQ(ia::direction_penalty(ia::Point{1, 0}, ia::Point{-1, 0}), 1.0);
  // A movement as short as 1e-7 has no usable direction, so it is not penalised although it points
  // the opposite way; a missing velocity is treated alike.
  EXPECT_EQ(ia::direction_penalty(ia::Point{1e-7, 0}, ia::Point{-1, 0}), 0.0);
  EXPECT_EQ(ia::direction_penalty(std::nullopt, ia::Point{-1, 0}), 0.0);
}
