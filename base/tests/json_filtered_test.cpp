#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/large_files.h"
#include "testing/support.h"

using zorvela::json::Value;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

namespace {

bool keep_all(const std::vector<std::string>&, std::string_view, const Value&) { return true; }

// The filtered read of `text` from a file, or the parse error's text.
std::string filtered(const zt::TempDir& dir, const std::string& text, const json::KeepMember& keep = keep_all,
                     json::StreamOptions o = {}) {
  const auto path = dir.path() / "doc.json";
  zt::write_text(path, text);
  try {
    return json::dumps(json::load_file_filtered(path.string(), keep, o));
  } catch (const json::ParseError&) {
    return "<error>";
  }
}

std::string whole(const std::string& text) {
  try {
    return json::dumps(json::loads(text));
  } catch (const json::ParseError&) {
    return "<error>";
  }
}

}  // namespace

// Every text is accepted or refused as the whole-text reader does, with the same tree.
TEST(JsonFiltered, AcceptsWhatTheWholeTextReaderAccepts) {
  const std::vector<std::string> texts = {
      "{}", "[]", "  [1, -2, 3.5, 1e3, -0.0, 1E-2, 12345678901234567890123]  ", "{\"a\": {\"b\": [true, false, null]}}",
      "[NaN, Infinity, -Infinity]", "\"\\u00e9\\ud83d\\ude00\\n\\t\\\\\\/\"", "\"\\ud800\\u0041\"", "\"\\ud800\\n\"",
      "{\"k\": 1, \"k\": 2, \"j\": 3}", "[0" + std::string(300, '7') + "]", "[1" + std::string(300, '7') + "]",
      // refused
      "", "[1,]", "{\"a\" 1}", "[01]", "[1.]", "[1e]", "[-]", "[-Inf]", "[tru]", "\"open", "[1] x", "{'a': 1}",
      "[\"\x01\"]", "\"\\x\"", "\"\\u12\"", "[1 2]", "\xEF\xBB\xBF[1]"};
  zt::TempDir dir;
  for (const auto& text : texts) EXPECT_EQ(filtered(dir, text), whole(text)) << text;
  json::StreamOptions bom;
  bom.read.allow_bom = true;
  EXPECT_EQ(filtered(dir, "\xEF\xBB\xBF[1]", keep_all, bom), "[1]");
}

// Values that straddle the 1 MiB pieces the file is read in: a long string
// with an escape and a multibyte character at the seam, numbers and keys.
TEST(JsonFiltered, ValuesAcrossPieceSeams) {
  zt::TempDir dir;
  for (std::size_t pad : {1048560u, 1048570u, 1048574u, 1048575u, 1048576u}) {
    std::string text = "[\"" + std::string(pad, 'a') + "\\u00e9\u00e9\\n\", 123.25, {\"key\": -7}, \"\u20ac\u20ac\"]";
    json::StreamOptions o;
    o.require_utf8 = true;
    EXPECT_EQ(filtered(dir, text, keep_all, o), whole(text)) << pad;
    text = "[" + std::string(pad, ' ') + "1.5e10, \"\u00e9\"]";
    EXPECT_EQ(filtered(dir, text, keep_all, o), whole(text)) << pad;
  }
  // A multibyte character cut at the end of the file, and a stray byte past a seam.
  json::StreamOptions o;
  o.require_utf8 = true;
  EXPECT_EQ(filtered(dir, "[\"\xC3", keep_all, o), "<error>");
  EXPECT_EQ(filtered(dir, "[\"" + std::string(1048580, 'b') + "\xFF\"]", keep_all, o), "<error>");
  EXPECT_EQ(filtered(dir, "[\"" + std::string(1048580, 'b') + "\xFF\"]"),
            whole("[\"" + std::string(1048580, 'b') + "\xFF\"]"));
}

// Refused members are checked but not kept; the callback sees the path, the
// key and what the holding object has so far, and may stop the read.
TEST(JsonFiltered, KeepsOnlyTheMembersAskedFor) {
  zt::TempDir dir;
  const std::string text =
      R"({"format": "f", "rows": [{"x": 1, "big": [1, 2, {"deep": "s"}], "y": 2.5}, {"x": 3, "big": "t"}],)"
      R"( "other": {"x": 9}, "tail": [1, [2]]})";
  std::vector<std::string> seen;
  auto keep = [&](const std::vector<std::string>& path, std::string_view key, const Value& holder) {
    std::string where;
    for (const auto& p : path) where += p + "/";
    seen.push_back(where + std::string(key) + (holder.contains("x") ? "+x" : ""));
    if (path.empty()) return key == "format" || key == "rows";
    return key != "big";
  };
  EXPECT_EQ(filtered(dir, text, keep), R"({"format": "f", "rows": [{"x": 1, "y": 2.5}, {"x": 3}]})");
  EXPECT_EQ(seen, (std::vector<std::string>{"format", "rows", "rows/[]/x", "rows/[]/big+x", "rows/[]/y+x", "rows/[]/x",
                                            "rows/[]/big+x", "other", "tail"}));
  // A refused member must still be sound JSON.
  EXPECT_EQ(filtered(dir, R"({"format": "f", "tail": [1, 2,]})", keep), "<error>");
  auto stop = [](const std::vector<std::string>&, std::string_view key, const Value&) -> bool {
    if (key == "other") throw std::runtime_error("enough");
    return true;
  };
  zt::write_text(dir.path() / "doc.json", text);
  EXPECT_THROW(json::load_file_filtered((dir.path() / "doc.json").string(), stop), std::runtime_error);
  EXPECT_THROW(json::load_file_filtered((dir.path() / "missing.json").string(), keep_all), std::runtime_error);
  json::StreamOptions from;
  from.start = 4;
  EXPECT_EQ(filtered(dir, "xxx\n [1]", keep_all, from), "[1]");
}

// A document written in pieces is byte for byte the text of dumps(), and an
// interrupted write leaves neither a torn target nor a temporary file.
TEST(JsonFiltered, PiecesOfTheWrittenTextMakeTheWholeText) {
  Value doc = Value::object({{"format", "f"}, {"rows", Value::array()}, {"empty", Value::object()}});
  for (int k = 0; k < 30000; ++k)
    doc["rows"].push_back(Value::object({{"num", k},
                                         {"x", k * 0.1},
                                         {"text", "\u00e9t\u00e9 " + std::to_string(k)},
                                         {"list", Value::array({1, 2.5, nullptr})},
                                         {"nan", std::nan("")}}));
  for (const auto& options : {json::indented(2, false), json::compact(true), json::python_default()}) {
    std::string joined;
    std::size_t pieces = 0;
    zorvela::json::dump_pieces(doc, options, [&](std::string_view piece) {
      joined += piece;
      ++pieces;
    });
    EXPECT_EQ(joined, json::dumps(doc, options));
    EXPECT_GT(pieces, 1u);
  }
  zt::TempDir dir;
  const auto target = (dir.path() / "t.track").string();
  zorvela::fs::atomic_write_pieces(target, [&](const zorvela::fs::AtomicPieceSink& sink) {
    zorvela::json::dump_pieces(doc, json::indented(2, false), sink);
    sink("\n");
  });
  EXPECT_EQ(zorvela::fs::read_file(target), json::dumps(doc, json::indented(2, false)) + "\n");
  EXPECT_THROW(zorvela::fs::atomic_write_pieces(target,
                                                [](const zorvela::fs::AtomicPieceSink& sink) {
                                                  sink("{\"half\": ");
                                                  throw std::runtime_error("stopped");
                                                }),
               std::runtime_error);
  EXPECT_EQ(zorvela::fs::read_file(target), json::dumps(doc, json::indented(2, false)) + "\n");
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// Each element of a kept list is told by its place in the file, seams and a
// start offset included: its bytes read back alone give the element.
TEST(JsonFiltered, ElementsOfKeptListsAreToldWhereTheyLie) {
  zt::TempDir dir;
  const std::string pad(1048570, ' ');
  const std::string text = "xx" + pad + R"({"rows": [ {"x": 1, "w": "é"} ,)" + pad + R"([2, {"y": [3]}], "s", 4.5],)" +
                           R"( "skip": [9, 9], "tail": {"in": [true]}})";
  const auto path = dir.path() / "doc.json";
  zt::write_text(path, text);
  std::vector<std::string> seen;
  json::StreamOptions o;
  o.start = 2;
  o.require_utf8 = true;
  o.element_span = [&](const std::vector<std::string>& at, std::uint64_t begin, std::uint64_t end) {
    std::string where;
    for (const auto& p : at) where += p + "/";
    seen.push_back(where + text.substr(begin, end - begin));
  };
  auto keep = [](const std::vector<std::string>&, std::string_view key, const Value&) { return key != "skip"; };
  const Value doc = json::load_file_filtered(path.string(), keep, o);
  EXPECT_EQ(json::dumps(doc),
            R"({"rows": [{"x": 1, "w": "\u00e9"}, [2, {"y": [3]}], "s", 4.5], "tail": {"in": [true]}})");
  EXPECT_EQ(seen, (std::vector<std::string>{"rows/[]/"
                                            R"({"x": 1, "w": "é"})",
                                            "rows/[]/[]/2", "rows/[]/[]/y/[]/3", R"(rows/[]/[]/{"y": [3]})",
                                            R"(rows/[]/[2, {"y": [3]}])", "rows/[]/\"s\"", "rows/[]/4.5",
                                            "tail/in/[]/true"}));
}

// A value's text at a depth is what it has nested that deep, and a released
// value is null whatever it held.
TEST(JsonFiltered, NestedTextAndRelease) {
  Value row = Value::object({{"a", Value::array({1, Value::object({{"b", "é"}})})}, {"e", Value::array()}});
  const Value doc = Value::object({{"k", Value::array({Value::array({row})})}});
  const auto form = json::indented(2, false);
  std::string nested;
  json::dump_pieces(
      row, form, [&](std::string_view piece) { nested += piece; }, 3);
  const std::string whole_text = json::dumps(doc, form);
  EXPECT_NE(whole_text.find("      " + nested + "\n"), std::string::npos) << whole_text;
  EXPECT_EQ(nested.substr(0, 10), "{\n        ");
  Value big = Value::array();
  for (int k = 0; k < 1000; ++k) big.push_back(doc);
  json::release(big);
  EXPECT_TRUE(big.is_null());
  Value scalar = "text";
  json::release(scalar);
  EXPECT_TRUE(scalar.is_null());
}
