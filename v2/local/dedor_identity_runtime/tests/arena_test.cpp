// Arena rectangle, clamp, digest and the fail-closed arena gate.
#include <gtest/gtest.h>

#include <fstream>

#include "dedor_identity_runtime/runtime.h"
#include "testing/support.h"

namespace di = zorvela::dedor_identity;
using zorvela::json::Value;

namespace {

// Wraps a value as a task whose only key is ramka. It takes any JSON value, so the tables below
// can also pass numbers and false, not just text.
Value ramka(Value v) { return Value{{"ramka", std::move(v)}}; }

// Turns a throw into text that a table can compare. An empty result means f returned normally, so
// the gate cases that should pass expect "".
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(ArenaRect, SavedTextsOnAFrame) {
  struct Case {
    Value text;
    int w, h;
    // Edges in pixels, in the order left, top, right, bottom, not a width and height: 10:10:80:80
    // on 800 x 600 ends at 10% + 80% = 90%, so at 720 and 540.
    di::ArenaRect want;
  };
  // With all four numbers from 0 to 100 the text is percent; one outside that range makes all four
  // pixels, so 100:50:120:80 gives 100, 50, 220, 130. Halves go to the even pixel: 0.5% of 500 is
  // 2.5 and gives 2, 50% of 999 is 499.5 and gives 500. In pixels the start and the size are
  // rounded before they are added (10.5 and 300.5 end at 310), and a negative start becomes 0
  // before its width is added (-5 and 80 end at 80).
  const Case cases[] = {
      {"10:10:80:80", 800, 600, {80, 60, 720, 540}},
      {"  10 : 10 : 80 : 80  ", 800, 600, {80, 60, 720, 540}},
      {"0,5:0,5:50:50", 500, 500, {2, 2, 252, 252}},
      {"50:50:50:50", 999, 599, {500, 300, 999, 599}},
      {"0:0:100:100", 800, 600, {0, 0, 800, 600}},
      {"100:50:120:80", 800, 600, {100, 50, 220, 130}},
      {"10.5:20.5:300.5:400.5", 800, 600, {10, 20, 310, 420}},
      {"-5:10:80:80", 800, 600, {0, 10, 80, 90}},
      {"0:0:1e30:1e30", 800, 600, {0, 0, 800, 600}},
      {"0:0:6,25:8,33", 800, 600, {0, 0, 50, 50}},
      {"120:80:50:200", 800, 600, {120, 80, 170, 280}},
      {"1_0:10:80:80", 800, 600, {80, 60, 720, 540}},
  };
  for (const auto& c : cases) EXPECT_EQ(di::arena_rect(ramka(c.text), c.w, c.h), c.want) << c.text.dump();
}

TEST(ArenaRect, RefusalsInTheirOrder) {
  const std::string required = "A saved tracking arena is required";
  const std::string parts = "ramka must contain x:y:width:height";
  const std::string small = "The tracking arena must be at least 50 pixels on both axes";
  struct Case {
    Value task;
    // Only the width varies; the loop fixes the height at 600.
    int w;
    std::string message;
  };
  // Empty, blank, zero and false values count as no arena, while 5 is a text with too few parts.
  // The minimum applies to the rounded, clamped rectangle: 6.1% of 800 is 48.8, so 49 pixels, and
  // fails, where 6,25 above gives exactly 50 and passes. A left edge of 900 is clamped to 800,
  // which leaves no width. The comma has become a point before a number is parsed, hence '1.000.5'
  // in the message.
  const Case cases[] = {
      {Value::object(), 800, required},
      {ramka(""), 800, required},
      {ramka("   "), 800, required},
      {ramka(0), 800, required},
      {ramka(false), 800, required},
      {ramka("10:10:80"), 800, parts},
      {ramka("10:10:80:80:"), 800, parts},
      {ramka(5), 800, parts},
      {ramka("900:10:300:300"), 800, small},
      {ramka("0:0:6.1:8.33"), 800, small},
      {ramka("120:80:49:200"), 800, small},
      {ramka("0:0:100:100"), 40, small},
      {ramka("a:0:10:10"), 800, "could not convert string to float: 'a'"},
      {ramka("0::10:10"), 800, "could not convert string to float: ''"},
      {ramka("1.000,5:0:10:10"), 800, "could not convert string to float: '1.000.5'"},
      {ramka("nan:0:10:10"), 800, "cannot convert float NaN to integer"},
  };
  for (const auto& c : cases) {
    try {
      di::arena_rect(c.task, c.w, 600);
      // Without this a call that throws nothing would pass unnoticed, since the message is
      // compared only in the handler.
      ADD_FAILURE() << c.task.dump() << " passed";
    } catch (const di::InvalidValue& e) {
      EXPECT_EQ(e.what(), c.message) << c.task.dump();
    }
  }
  // Infinity stands outside the table because it must raise another type than NaN does:
  // di::Overflow, not InvalidValue.
  EXPECT_THROW(di::arena_rect(ramka("0:inf:10:10"), 800, 600), di::Overflow);
}

TEST(ArenaRect, ClampText) {
  EXPECT_EQ(di::clamp01_text("0.7"), 0.7);
  EXPECT_THROW(di::clamp01_text("x"), di::InvalidValue);
}

namespace {

// A record the gate accepts for an 800 x 600 video. Its percentages give 80, 60, 720, 540, the
// default rect of gate(), so each case below departs from a passing state in its own way. The note
// is an extra field that must survive in the returned record.
Value record() {
  return {{"schema", "zorvela-arena-validation-v2"},
          {"status", "confirmed"},
          {"confirmed_by", "agent"},
          {"method", "agent_sparse_whole_video_preflight"},
          {"confirmed_at", "2026-12-01"},
          {"source_geometry", {{"width_px", 800}, {"height_px", 600}}},
          {"arena_rect_percent", {{"x", 10}, {"y", 10}, {"width", 80}, {"height", 80}}},
          {"note", "kept"}};
}

// Runs the gate on an 800 x 600 video and gives its message, or "" when it passes.
std::string gate(const Value& validation, di::ArenaRect rect = {80, 60, 720, 540}, bool as_text = true) {
  Value task = {{"ramka", "10:10:80:80"}};
  // Only objects are serialised; texts, numbers, lists and null reach the gate as they are.
  // as_text = false therefore matters just for objects, which the gate must also accept
  // unserialised.
  task["tracking_arena_validation_json"] =
      as_text && validation.is_object() ? Value(zorvela::json::dumps(validation)) : validation;
  return error_of([&] { di::confirmed_arena_validation(task, 800, 600, rect); });
}

Value with(const std::string& key, Value v) {
  Value r = record();
  r[key] = std::move(v);
  return r;
}

Value with_geometry(const std::string& group, const std::string& key, Value v) {
  Value r = record();
  // A null removes the key instead of storing a null under it.
  if (v.is_null()) r[group].erase(key);
  else r[group][key] = std::move(v);
  return r;
}

}  // namespace

TEST(ArenaGate, SixMessagesAndWhatPasses) {
  const std::string required = "A confirmed tracking arena is required";
  const std::string invalid_json = "Tracking arena confirmation is invalid JSON";
  const std::string unbound = "Arena confirmation is not bound to source geometry";
  const std::string geometry = "Arena confirmation geometry is invalid";
  const std::string other_video = "Arena confirmation belongs to a different video geometry";
  const std::string changed = "The tracking arena changed after it was confirmed";
  struct Case {
    std::string name;
    // Filled while the table is built, so the gate has already run for every case when the loop
    // starts comparing.
    std::string got;
    std::string want;
  };
  // Wrong in schema and in width: the expected message shows that the record's content is checked
  // before its geometry.
  Value wrong_both = with("schema", "Zorvela-Arena-Validation-v2");
  wrong_both["source_geometry"]["width_px"] = 640;
  // Has another video's width and no x: the conversion failure must win, so all numbers are read
  // before the sizes are compared.
  Value geometry_and_missing_x = with_geometry("source_geometry", "width_px", 640);
  geometry_and_missing_x["arena_rect_percent"].erase("x");
  // Text that does not parse is invalid JSON, while text that parses to something other than an
  // object counts as no confirmation. The confirmed rectangle passes the 50 pixel minimum before
  // it is compared with the current one: a width of 1% is 8 pixels and gives the size message, not
  // the changed one. Each edge may differ by one pixel, not two. A numeric width of 800.7 is
  // accepted for 800, but the text "800.0" is refused.
  const Case cases[] = {
      {"absent", error_of([] {
         di::confirmed_arena_validation(Value{{"ramka", "1:1:50:50"}}, 800, 600, {});
       }),
       required},
      {"null", gate(nullptr, {}, false), required},
      {"number", gate(5, {}, false), required},
      {"list", gate(Value::array(), {}, false), required},
      {"empty text", gate(""), invalid_json},
      {"blank text", gate("   "), invalid_json},
      {"broken text", gate("{\"schema\":"), invalid_json},
      {"text holding a list", gate("[1]"), required},
      {"text holding null", gate("null"), required},
      {"schema case", gate(with("schema", "Zorvela-Arena-Validation-v2")), required},
      {"schema version", gate(with("schema", "zorvela-arena-validation-v3")), required},
      {"status", gate(with("status", "pending")), required},
      {"party", gate(with("confirmed_by", "someone")), required},
      {"method", gate(with("method", "glance")), required},
      {"blank time", gate(with("confirmed_at", "  ")), required},
      {"zero time", gate(with("confirmed_at", 0)), required},
      {"content first", gate(wrong_both), required},
      {"geometry missing", gate(with("source_geometry", "800x600")), unbound},
      {"percent missing", gate(with("arena_rect_percent", nullptr)), unbound},
      {"width text with point", gate(with_geometry("source_geometry", "width_px", "800.0")), geometry},
      {"comma text", gate(with_geometry("arena_rect_percent", "x", "10,0")), geometry},
      // Decimal texts only: no digit-group underscores, no words for infinity or not-a-number.
      {"width text with underscore", gate(with_geometry("source_geometry", "width_px", "8_00")), geometry},
      {"percent text with underscore", gate(with_geometry("arena_rect_percent", "x", "1_0")), geometry},
      {"percent text inf", gate(with_geometry("arena_rect_percent", "width", "inf")), geometry},
      {"percent text nan", gate(with_geometry("arena_rect_percent", "y", " NaN ")), geometry},
      {"conversions before sizes", gate(geometry_and_missing_x), geometry},
      {"other width", gate(with_geometry("source_geometry", "width_px", 640)), other_video},
      {"two pixels off", gate(record(), {80, 60, 722, 540}), changed},
      {"small confirmed arena", gate(with_geometry("arena_rect_percent", "width", 1)),
       "The tracking arena must be at least 50 pixels on both axes"},
      {"one pixel off everywhere", gate(record(), {81, 61, 721, 541}), ""},
      {"mapping", gate(record(), {80, 60, 720, 540}, false), ""},
      {"researcher with agent method", gate(with("confirmed_by", "researcher")), ""},
      {"time text 0", gate(with("confirmed_at", "0")), ""},
      {"width as text", gate(with_geometry("source_geometry", "width_px", " 800 ")), ""},
      {"width with fraction", gate(with_geometry("source_geometry", "width_px", 800.7)), ""},
      {"percent texts with exponent and sign", gate(with_geometry("arena_rect_percent", "x", " +1e1 ")), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ArenaGate, ReturnsTheRecordWhole) {
  Value task = {{"ramka", "10:10:80:80"}, {"tracking_arena_validation_json", zorvela::json::dumps(record())}};
  // The record goes in as text and must come back as the parsed object, with fields such as note
  // still in it.
  EXPECT_EQ(di::confirmed_arena_validation(task, 800, 600, {80, 60, 720, 540}), record());
}

TEST(ArenaGate, ParseAndConversionFailuresKeptAsTheCause) {
  // Joins message and cause with " <- ", so a refusal without a cause ends in that mark and a gate
  // that passes gives a text without it.
  auto cause_of = [](const Value& validation) -> std::string {
    Value task = {{"ramka", "10:10:80:80"}, {"tracking_arena_validation_json", validation}};
    try {
      di::confirmed_arena_validation(task, 800, 600, {80, 60, 720, 540});
    } catch (const di::InvalidValue& e) {
      return std::string(e.what()) + " <- " + e.cause();
    }
    return "passed";
  };
  Value no_x = record();
  no_x["arena_rect_percent"].erase("x");
  Value point_width = with_geometry("source_geometry", "width_px", "800.0");
  // The first two fail while the JSON is parsed, the last two while its numbers are converted.
  for (const Value& v : {Value("{\"schema\":"), Value(""), no_x, point_width}) {
    const std::string got = cause_of(v);
    // Fails if the gate let the record pass; the next check fails if the cause is empty.
    EXPECT_NE(got.find(" <- "), std::string::npos) << v.dump();
    EXPECT_FALSE(got.ends_with(" <- ")) << got;
  }
  // The other refusals word the failure themselves and carry no cause.
  EXPECT_EQ(cause_of(with("status", "pending")), "A confirmed tracking arena is required <- ");
  EXPECT_EQ(cause_of(with_geometry("source_geometry", "width_px", 640)),
            "Arena confirmation belongs to a different video geometry <- ");
}
