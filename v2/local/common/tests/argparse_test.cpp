/*
 * Checks a C++ argument parser against Python's argparse by giving both the same command lines.
 * The table-driven tests send their cases as JSON to a Python script, which answers with one
 * [status, stdout, stderr, values] entry per case. The C++ parser then runs the same cases: a
 * ParseExit is compared with the first three parts, a normal return with the values. Parsers are
 * declared once in the script and once in C++, so a change on one side needs the same change on
 * the other. Other tests check quoting, threads and raw bytes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "common/argparse.h"
#include "testing/support.h"

namespace zt = zorvela::testing;
namespace ap = zorvela::argparse;
namespace json = zorvela::json;

namespace {

// The same parser in both languages; the Python one is the reference.
const char* kPythonParser = R"PY(
import argparse, contextlib, io, json, sys
def build():
    p = argparse.ArgumentParser(prog="arena_check.py", description="Audit an arena against sparse whole-video motion")
    p.add_argument("--video", required=True)
    p.add_argument("--rect", required=True, help="x:y:width:height in frame percent")
    p.add_argument("--expected-animals", type=int, default=1)
    p.add_argument("--sample-stride-frames", type=int, default=10)
    p.add_argument("--scale", type=float, default=0.5, help="scale factor (default %(default)s)")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="a much longer help text that has to wrap over more than one line once the terminal is narrow")
    p.add_argument("--frame-rate-limit", type=float, default=0.1,
                   help="upper frame-rate limit -- applied per-stream, see reallyreallyreallyreallylongunbreakablewordthatexceedsthewidth and self-explanatory x-y-z multi-part-names, default %(default)s %%")
    p.add_argument("--device", choices=["auto", "cpu"], default="auto", help="Detector device")
    return p
out = []
for case in json.loads(sys.argv[1]):
    o, e = io.StringIO(), io.StringIO()
    status, values = None, None
    with contextlib.redirect_stdout(o), contextlib.redirect_stderr(e):
        try:
            values = vars(build().parse_args(case))
        except SystemExit as x:
            status = x.code
    out.append([status, o.getvalue(), e.getvalue(), values])
sys.stdout.write(json.dumps(out))
)PY";

// C++ twin of kPythonParser. Argument order, defaults and help strings must stay identical to the
// script, since usage and help texts are compared character by character. The width is set
// explicitly here, while the script takes it from the COLUMNS variable.
ap::ArgumentParser build(int columns) {
  ap::ArgumentParser p("arena_check.py", "Audit an arena against sparse whole-video motion");
  p.add_argument(ap::Argument::option({"--video"}).required_option());
  p.add_argument(ap::Argument::option({"--rect"}).required_option().with_help("x:y:width:height in frame percent"));
  // The default is spelled as std::int64_t so that it has the same type as a parsed integer.
  p.add_argument(ap::Argument::option({"--expected-animals"}).typed(ap::Type::Int).with_default(std::int64_t{1}));
  p.add_argument(ap::Argument::option({"--sample-stride-frames"}).typed(ap::Type::Int).with_default(std::int64_t{10}));
  p.add_argument(ap::Argument::option({"--scale"})
                     .typed(ap::Type::Float)
                     .with_default(0.5)
                     .with_help("scale factor (default %(default)s)"));
  p.add_argument(
      ap::Argument::option({"-v", "--verbose"})
          .store_true()
          .with_help("a much longer help text that has to wrap over more than one line once the terminal is narrow"));
  // This help text exercises the wrapping rules: a word longer than the line, hyphenated words
  // that may be split, a double dash, and "%%", which must print as a single percent sign.
  p.add_argument(ap::Argument::option({"--frame-rate-limit"})
                     .typed(ap::Type::Float)
                     .with_default(0.1)
                     .with_help("upper frame-rate limit -- applied per-stream, see "
                                "reallyreallyreallyreallylongunbreakablewordthatexceedsthewidth "
                                "and self-explanatory x-y-z multi-part-names, default %(default)s %%"));
  p.add_argument(ap::Argument::option({"--device"})
                     .with_choices({"auto", "cpu"})
                     .with_default(std::string("auto"))
                     .with_help("Detector device"));
  p.set_width(columns);
  return p;
}

// Turns the parsed values into the object that Python's vars() gives. The names are listed in the
// order the arguments are declared, because the caller compares serialized text and a different
// key order would fail. Dashes in option names have become underscores, so --frame-rate-limit is
// looked up as frame_rate_limit.
json::Value to_json(const ap::Namespace& ns) {
  json::Value v = json::Value::object();
  for (const char* d : {"video", "rect", "expected_animals", "sample_stride_frames", "scale", "verbose",
                        "frame_rate_limit", "device"}) {
    // Each value is a variant, so the visitor stores it under its own type and integers, reals,
    // booleans and strings keep their JSON form.
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // monostate stands for Python's None and has to become null explicitly.
          if constexpr (std::is_same_v<T, std::monostate>) v[d] = nullptr;
          else v[d] = x;
        },
        ns.get(d));
  }
  return v;
}

}  // namespace

TEST(ArgParse, MatchesPythonArgparseTextAndStatus) {
  // Covers the less obvious argparse rules. "--vid" and "--exp" are accepted as unique prefixes,
  // but "--s" fits both --sample-stride-frames and --scale and is an error. "-1:0:50:50" looks
  // like an option, so it is refused as a separate word yet accepted after "=", while "-3" passes
  // as a negative number. " 7 " and "1_0" are valid integers, 7 and 10, because Python's int()
  // accepts outer spaces and underscores between digits. A repeated --video keeps the last value.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--video", "a"},
      {"--video", "a", "--rect", "1:2:3:4"},
      {"--video=a", "--rect", "r", "--expected-animals", "x"},
      {"--vid", "a", "--re=r", "--exp", "3"},
      {"--video", "a", "--rect", "r", "--s", "3"},
      {"--video"},
      {"--video", "--rect", "r"},
      {"--video", "a", "--rect", "-1:0:50:50"},
      {"--video", "a", "--rect=-1:0:50:50", "--expected-animals", "-3"},
      {"--video", "a", "--rect", "r", "extra", "--bogus"},
      {"-h"},
      {"--video", "a", "--help", "--bogus"},
      {"--video", "a", "--rect", "r", "--verbose=1"},
      {"--video", "a", "--rect", "r", "--expected-animals", " 7 ", "--sample-stride-frames", "1_0"},
      {"--video", "a", "--rect", "r", "--scale", "1e3", "-v"},
      {"--video", "a", "--rect", "r", "--scale", "abc'd"},
      {"--video", "a", "--rect", "r", "--", "x"},
      {"--video", "a", "--video", "b", "--rect", "r"},
      {"--expected-animals", "2.5", "--rect", "r"},
      {"--video", "\xc3\xa4", "--rect", "r", "--expected-animals", "\xc3\xa9\t"},
      {"--video", "a", "--rect", "r", "-vx"},
      {"--video", "a", "--rect", "r", "-x"},
      {"--video", "a", "--rect", "r", "--device", "cpu"},
      {"--video", "a", "--rect", "r", "--device", "gpu"},
      {"--video", "a", "--rect", "r", "--device", "CPU"},
  };
  json::Value arg = json::Value::array();
  for (const auto& c : cases) arg.push_back(c);
  // The narrow widths force the usage line and help column to wrap at different places; 120 leaves
  // more text on one line. Values and statuses do not depend on the width, the texts do.
  for (int columns : {80, 44, 31, 120}) {
    SCOPED_TRACE(columns);
    // One Python process handles the whole table for a width, which saves starting one per case.
    auto r = zt::run_python(kPythonParser, {json::dumps(arg)}, {{"COLUMNS", std::to_string(columns)}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json::Value expected = json::loads(r.out);
    // Guards the indexing below: answers are matched to cases by position.
    ASSERT_EQ(expected.size(), cases.size());
    // The script builds a new parser for every case, but this one is reused, so the test also
    // fails if one parse leaves values behind for the next.
    auto parser = build(columns);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(json::dumps(arg[i]));
      const auto& want = expected[i];
      try {
        auto ns = parser.parse(cases[i]);
        // A null status means that Python returned from parse_args without SystemExit, so the C++
        // parser has to return normally too.
        EXPECT_TRUE(want[0].is_null()) << "Python exited with " << want[0];
        // Compared as serialized text, so key order and number spelling count as well as the
        // values.
        EXPECT_EQ(json::dumps(to_json(ns)), json::dumps(want[3]));
      } catch (const ap::ParseExit& e) {
        // argparse exits with 0 after printing help and with 2 on a usage error. Help goes to
        // stdout and errors to stderr, so checking both texts also catches output sent to the
        // wrong stream.
        EXPECT_EQ(e.status, want[0].get<int>());
        EXPECT_EQ(e.out, want[1].get<std::string>());
        EXPECT_EQ(e.err, want[2].get<std::string>());
      }
    }
  }
}

// Two positionals beside options, as the report command lines take them.
TEST(ArgParse, PositionalsMatchPythonArgparse) {
  // The flag sent with each case decides whether the two options are declared. The long option
  // name is there to push the usage line past the width.
  const char* python = R"PY(
import argparse, contextlib, io, json, sys
def build(with_options):
    p = argparse.ArgumentParser(prog="dedor_metrics")
    p.add_argument("input")
    p.add_argument("output")
    if with_options:
        p.add_argument("--limit", type=int, default=3, help="how many to keep")
        p.add_argument("--a-rather-long-option-name-for-wrapping", help="makes the usage wrap")
    return p
out = []
for with_options, case in json.loads(sys.argv[1]):
    o, e = io.StringIO(), io.StringIO()
    status, values = None, None
    with contextlib.redirect_stdout(o), contextlib.redirect_stderr(e):
        try:
            values = vars(build(with_options).parse_args(case))
        except SystemExit as x:
            status = x.code
    out.append([status, o.getvalue(), e.getvalue(), values])
sys.stdout.write(json.dumps(out))
)PY";
  // The first member says whether the options are declared, the second is the command line. After
  // "--" the word "-in" is a positional although it begins with a dash. Positionals may also stand
  // on both sides of an option, as in "in --limit 5 out", and surplus words are reported as
  // unrecognized.
  const std::vector<std::pair<bool, std::vector<std::string>>> cases = {
      {false, {}},
      {false, {"in.json"}},
      {false, {"in.json", "out.json"}},
      {false, {"in.json", "out.json", "third"}},
      {false, {"-h"}},
      {false, {"--", "-in", "out"}},
      {false, {"in", "--bogus", "out"}},
      {true, {"in", "--limit", "5", "out"}},
      {true, {"--limit=7", "in", "out"}},
      {true, {"in", "out", "--limit", "x"}},
      {true, {"--limit", "2"}},
      {true, {"-h"}},
      {true, {"in", "--a-r", "v", "out", "more"}},
  };
  json::Value arg = json::Value::array();
  // Each entry becomes a two-element array, [flag, [words]], which the script unpacks in its for
  // loop.
  for (const auto& [opts, c] : cases) arg.push_back(json::Value::array({opts, c}));
  for (int columns : {80, 40}) {
    SCOPED_TRACE(columns);
    auto r = zt::run_python(python, {json::dumps(arg)}, {{"COLUMNS", std::to_string(columns)}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json::Value expected = json::loads(r.out);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(json::dumps(arg[i]));
      // Built anew for each case because the flag changes which arguments exist.
      ap::ArgumentParser p("dedor_metrics");
      p.add_argument(ap::Argument::positional("input"));
      p.add_argument(ap::Argument::positional("output"));
      if (cases[i].first) {
        p.add_argument(ap::Argument::option({"--limit"})
                           .typed(ap::Type::Int)
                           .with_default(std::int64_t{3})
                           .with_help("how many to keep"));
        p.add_argument(
            ap::Argument::option({"--a-rather-long-option-name-for-wrapping"}).with_help("makes the usage wrap"));
      }
      p.set_width(columns);
      const auto& want = expected[i];
      try {
        auto ns = p.parse(cases[i].second);
        // A fatal check, since the lines below index into the values, and those are null when
        // Python exited.
        ASSERT_TRUE(want[0].is_null()) << "Python exited with " << want[0];
        EXPECT_EQ(ns.str("input"), want[3]["input"].get<std::string>());
        EXPECT_EQ(ns.str("output"), want[3]["output"].get<std::string>());
        // limit may only be read when it was declared; the flag is the same one the script used.
        if (cases[i].first) {
          EXPECT_EQ(ns.integer("limit"), want[3]["limit"].get<std::int64_t>());
        }
      } catch (const ap::ParseExit& e) {
        EXPECT_EQ(e.status, want[0].get<int>());
        EXPECT_EQ(e.out, want[1].get<std::string>());
        EXPECT_EQ(e.err, want[2].get<std::string>());
      }
    }
  }
}

// An append option gathers one value per occurrence. Without an occurrence the result is None
// rather than an empty list, and callers can tell the two apart.
TEST(ArgParse, AppendCollectsEveryOccurrenceLikePython) {
  const char* python = R"PY(
import argparse, contextlib, io, json, sys
p = argparse.ArgumentParser(prog="tracker_contrast_report", description="Pairs old and new tracks.")
p.add_argument("--mapping", required=True)
p.add_argument("--exclude-id", action="append")
out = []
for case in json.loads(sys.argv[1]):
    o, e = io.StringIO(), io.StringIO()
    status, values = None, None
    with contextlib.redirect_stdout(o), contextlib.redirect_stderr(e):
        try:
            values = vars(p.parse_args(case))
        except SystemExit as x:
            status = x.code
    out.append([status, o.getvalue(), e.getvalue(), values])
sys.stdout.write(json.dumps(out))
)PY";
  // The third case mixes both spellings and repeats a value: the result must be ["a", "b", "a"],
  // in command-line order with the duplicate kept. The fourth ends after the option name and must
  // fail for want of a value.
  const std::vector<std::vector<std::string>> cases = {
      {"--mapping", "m.json"},
      {"--mapping", "m.json", "--exclude-id", "a"},
      {"--exclude-id", "a", "--mapping", "m.json", "--exclude-id=b", "--exclude-id", "a"},
      {"--mapping", "m.json", "--exclude-id"},
      {"-h"},
  };
  json::Value arg = json::Value::array();
  for (const auto& c : cases) arg.push_back(c);
  auto r = zt::run_python(python, {json::dumps(arg)}, {{"COLUMNS", "80"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json::Value expected = json::loads(r.out);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(json::dumps(arg[i]));
    ap::ArgumentParser p("tracker_contrast_report", "Pairs old and new tracks.");
    p.add_argument(ap::Argument::option({"--mapping"}).required_option());
    p.add_argument(ap::Argument::option({"--exclude-id"}).append());
    p.set_width(80);
    const auto& want = expected[i];
    try {
      auto ns = p.parse(cases[i]);
      ASSERT_TRUE(want[0].is_null()) << "Python exited with " << want[0];
      const json::Value& ids = want[3]["exclude_id"];
      // Python's null is matched with is_none, because reading it as a list would hide the
      // difference between None and an empty list.
      if (ids.is_null()) {
        EXPECT_TRUE(ns.is_none("exclude_id"));
      } else {
        EXPECT_EQ(json::Value(ns.list("exclude_id")), ids);
      }
    } catch (const ap::ParseExit& e) {
      EXPECT_EQ(e.status, want[0].get<int>());
      EXPECT_EQ(e.out, want[1].get<std::string>());
      EXPECT_EQ(e.err, want[2].get<std::string>());
    }
  }
}

TEST(ArgParse, ReprQuotesLikePython) {
  // The inputs cover the choice of quote character, control characters, backslashes, printable and
  // unprintable non-ASCII text, and malformed UTF-8. The last literal is split in two because "A"
  // is a hex digit and would otherwise be read as part of the \x80 escape.
  for (const std::string s : {"plain", "it's", "say \"hi\"", "both ' and \"", "tab\tnew\nline\x01", "back\\slash",
                              "\xc3\xa4\xc2\x85", "bad\xff",
                              // overlong, surrogate and cut-off sequences escape byte by byte
                              "\xc0\xaf", "\xed\xa0\x80",
                              "\xe2\x80"
                              "A"}) {
    // Writes every byte as a \x escape, so "it's" becomes b'\x69\x74\x27\x73'. The Python source
    // is then plain ASCII, and quotes or broken bytes in the input cannot disturb it.
    std::string literal = "b'";
    for (unsigned char c : s) literal += fmt::format("\\x{:02x}", c);
    literal += "'";
    EXPECT_EQ(ap::python_str_repr(s), zt::python_print("repr(" + literal + ".decode('utf-8','surrogateescape'))")) << s;
  }
}

// Here a failure is not thrown: the status comes back as an optional and the message has been
// printed. An empty optional means success, and ns then holds the values.
TEST(ArgParse, ParseOrExitPrintsAndReturnsStatus) {
  auto parser = build(80);
  ap::Namespace ns;
  // Capturing must begin before the call that prints and end before the checks, so that the
  // message can be searched.
  testing::internal::CaptureStderr();
  auto status = parser.parse_or_exit({"--video", "a"}, ns);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  EXPECT_NE(err.find("arena_check.py: error: the following arguments are required: --rect\n"), std::string::npos);
  // The same parser and namespace are used again after the failed call, and defaults such as
  // expected_animals are filled in.
  EXPECT_FALSE(parser.parse_or_exit({"--video", "a", "--rect", "r"}, ns).has_value());
  EXPECT_EQ(ns.str("rect"), "r");
  EXPECT_EQ(ns.integer("expected_animals"), 1);
}

// Callers on several threads at once each get their own values and texts.
TEST(ArgParse, ThreadsParseAtOnceWithoutMixingTexts) {
  // One const parser is shared by all threads, so parsing must not keep working state in it.
  const auto parser = build(80);
  // The reference message is taken on one thread before the others start. If parse returned
  // normally the string would be empty, which the assertion below catches.
  const std::string want_err = [&] {
    try {
      parser.parse({"--video", "a"});
    } catch (const ap::ParseExit& e) {
      return e.err;
    }
    return std::string();
  }();
  ASSERT_FALSE(want_err.empty());
  // Workers count mismatches in an atomic instead of using test macros, and the total is checked
  // once at the end.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      // Each round does one parse that succeeds and one that fails, so six threads of 40 rounds
      // give 480 overlapping calls.
      for (int i = 0; i < 40; ++i) {
        // The text is unique to thread and round, such as "v3_17", so a value leaking in from
        // another thread is noticed.
        const std::string video = "v" + std::to_string(t) + "_" + std::to_string(i);
        if (parser.parse({"--video", video, "--rect", "r"}).str("video") != video) ++wrong;
        try {
          parser.parse({"--video", video});
          // Reached only if the missing --rect was not reported, which counts as a mismatch.
          ++wrong;
        } catch (const ap::ParseExit& e) {
          if (e.status != 2 || e.err != want_err || !e.out.empty()) ++wrong;
        }
      }
    });
  // Joining first makes the final count complete and keeps the captured locals alive while the
  // threads use them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// Bytes that are no UTF-8 come back as they were given, and messages show them
// as Python shows the lone surrogates its argv holds for them.
TEST(ArgParse, BytesThatAreNoUtf8SurviveAndShowAsSurrogates) {
  const auto parser = build(80);
  // ff can occur nowhere in UTF-8, and c3 starts a two-byte sequence that never continues. Both
  // bytes must come back unchanged.
  EXPECT_EQ(parser.parse({"--video", "a\xff\xc3", "--rect", "r"}).str("video"), "a\xff\xc3");
  try {
    parser.parse({"--video", "a", "--rect", "r", "--expected-animals", "\xff"});
    ADD_FAILURE() << "no usage error";
  } catch (const ap::ParseExit& e) {
    // The surrogate for a byte is 0xDC00 plus its value, so ff gives dcff. The message holds it as
    // the six visible characters of the escape, not as a raw byte.
    EXPECT_NE(e.err.find("argument --expected-animals: invalid int value: '\\udcff'\n"), std::string::npos) << e.err;
  }
}

namespace {

// A fixed count of reals and a list limited to choices, against argparse itself.
TEST(ArgParse, PairsAndChoiceListsMatchPythonArgparse) {
  const char* python = R"PY(
import argparse, contextlib, io, json, sys
def build():
    p = argparse.ArgumentParser(prog="tools")
    p.add_argument("--pair", type=float, nargs=2, metavar=("LOW", "HIGH"), required=True)
    p.add_argument("--formats", nargs="+", choices=["csv", "npy"], default=["npy"])
    return p
out = []
for case in json.loads(sys.argv[1]):
    o, e = io.StringIO(), io.StringIO()
    status, values = None, None
    with contextlib.redirect_stdout(o), contextlib.redirect_stderr(e):
        try:
            values = vars(build().parse_args(case))
        except SystemExit as x:
            status = x.code
    out.append([status, o.getvalue(), e.getvalue(), values])
sys.stdout.write(json.dumps(out))
)PY";
  // "--pair" needs exactly two values: one is too few, also in the "=" form, and a third is left
  // over as an unrecognized word. "--formats" takes one or more, each checked against the choices,
  // so "h5" fails and an empty list does too. "-1" counts as a number here, not as an option.
  const std::vector<std::vector<std::string>> cases = {
      {"--pair", "0", "155"},
      {"--pair", "0"},
      {"--pair=1"},
      {"--pair", "1", "x"},
      {"--pair", "1", "2", "3"},
      {"--pair", "1", "2", "--formats", "csv", "npy"},
      {"--pair", "1", "2", "--formats"},
      {"--pair", "1", "2", "--formats", "h5"},
      {"-h"},
      {"--pair", "-1", "2"},
  };
  json::Value arg = json::Value::array();
  for (const auto& c : cases) arg.push_back(c);
  auto r = zt::run_python(python, {json::dumps(arg)}, {{"COLUMNS", "80"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value expected = json::loads(r.out);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(json::dumps(arg[i]));
    ap::ArgumentParser p("tools");
    p.add_argument(ap::Argument::option({"--pair"})
                       .typed(ap::Type::Float)
                       .nargs(2)
                       .with_metavars({"LOW", "HIGH"})
                       .required_option());
    // The default is a list, like the script's ["npy"], so formats can be read as a list whether
    // or not the option was given.
    p.add_argument(ap::Argument::option({"--formats"})
                       .nargs_plus()
                       .with_choices({"csv", "npy"})
                       .with_default(std::vector<std::string>{"npy"}));
    p.set_width(80);
    const auto& want = expected[i];
    try {
      auto ns = p.parse(cases[i]);
      // Stops here if Python exited, since there would be no values to index.
      ASSERT_TRUE(want[0].is_null()) << "Python exited with " << want[0];
      EXPECT_EQ(json::Value(ns.numbers("pair")), want[3]["pair"]);
      EXPECT_EQ(json::Value(ns.list("formats")), want[3]["formats"]);
    } catch (const ap::ParseExit& e) {
      EXPECT_EQ(e.status, want[0].get<int>());
      EXPECT_EQ(e.out, want[1].get<std::string>());
      EXPECT_EQ(e.err, want[2].get<std::string>());
    }
  }
}

}  // namespace

namespace {

// Subcommands listed with their help lines in the top-level help, as argparse lays them out.
TEST(ArgParse, SubcommandHelpLinesMatchPythonArgparse) {
  // Each help text is followed by a NUL byte, which cannot be mistaken for part of the text and
  // keeps the boundary between the two outputs visible in the comparison.
  const char* python = R"PY(
import argparse, contextlib, io, sys
p = argparse.ArgumentParser(prog="tools", description="Runs things.")
sub = p.add_subparsers(dest="command", required=True)
sub.add_parser("doctor", help="Check readiness.")
sub.add_parser("a-rather-long-subcommand-name", help="A help text that is long enough to wrap over more than one line of the help output.")
sub.add_parser("run", help="Run.").add_argument("--x")
for argv in (["-h"], ["run", "-h"]):
    o = io.StringIO()
    with contextlib.redirect_stdout(o):
        try:
            p.parse_args(argv)
        except SystemExit:
            pass
    sys.stdout.write(o.getvalue() + "\x00")
)PY";
  // At 50 columns the long help line needs more wrapping than at 80. The long subcommand name also
  // tests how a name too wide for its column is laid out.
  for (int columns : {80, 50}) {
    SCOPED_TRACE(columns);
    auto r = zt::run_python(python, {}, {{"COLUMNS", std::to_string(columns)}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ap::ArgumentParser p("tools", "Runs things.");
    p.add_subparsers("command", true);
    p.add_parser_with_help("doctor", "Check readiness.");
    p.add_parser_with_help("a-rather-long-subcommand-name",
                           "A help text that is long enough to wrap over more than one line of the help output.");
    // The call returns the new subparser, so --x belongs to "run" and appears in that command's
    // help, not in the top-level one.
    p.add_parser_with_help("run", "Run.").add_argument(ap::Argument::option({"--x"}));
    p.set_width(columns);
    std::string got;
    // Both command lines ask for help and should end in ParseExit. If one returned normally its
    // text would be absent from got and the comparison would fail.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"-h"}, std::vector<std::string>{"run", "-h"}}) {
      try {
        p.parse(argv);
      } catch (const ap::ParseExit& e) {
        // Built as a one-character string because a "\0" literal would be read as an empty C
        // string and add nothing.
        got += e.out + std::string(1, '\0');
      }
    }
    EXPECT_EQ(got, r.out);
  }
}

}  // namespace
