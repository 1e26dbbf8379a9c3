#include <gtest/gtest.h>

#include <filesystem>

#include "testing/support.h"

namespace zt = zorvela::testing;

// The bound names and their keyword-only arguments, as the pipeline and the
// agent call them; the track file of the application may also come by position.
TEST(PoseModelPython, BoundNamesAndKeywords) {
  zt::TempDir dir;
  zt::write_text(dir / "t.track", R"({"track_data": [{"num": 1, "x": 0, "y": 0}, {"num": 2, "x": 3, "y": 4}]})");
  auto r = zt::run_python(
      "import sys, json, keypoint_net as k\n"
      "assert k.POSE_MODEL_REGISTRY_VERSION == 'zorvela-keypoint-net-registry-v1'\n"
      "model, entry, path = k.load_bundled_pose_model()\n"
      "assert entry['model_id'] == model['modelId'] and path.is_file()\n"
      "assert k.list_bundled_pose_models()['defaultModelId'] == model['modelId']\n"
      "rows, summary = k.apply_pose_template_to_rows([{'x': 0, 'y': 0, 'heading_deg': 0}], model, fps_fallback=10.0)\n"
      "assert summary['fpsFallback'] == 10.0 and rows[0]['native_pose_status'] == 'template_estimate'\n"
      "assert k.apply_pose_template_to_rows([{'x': 0, 'y': 0}], model, 12.5)[1]['fpsFallback'] == 12.5\n"
      "for given in (25, '25', None):\n"
      "    kept = k.apply_pose_template_to_rows([], model, given)[1]['fpsFallback']\n"
      "    assert type(kept) is type(given) and kept == given, (given, kept)\n"
      "out = sys.argv[1] + '/o.json'\n"
      "s = k.apply_pose_template_to_track_file(track_path=sys.argv[1] + '/t.track', model=model, "
      "output_track_path=out)\n"
      "assert s['totalPoseFrameCount'] == 2 and json.load(open(out))['keypoint'] == s\n"
      "calls = (lambda: k.apply_pose_template_to_track_file(sys.argv[1] + '/t.track', model=model, "
      "output_track_path=out),\n"
      "         lambda: k.apply_pose_template_to_track_file(sys.argv[1] + '/t.track', None, model, out))\n"
      "for call in calls:\n"
      "    try:\n        call()\n        raise SystemExit('positional')\n"
      "    except TypeError:\n        pass\n"
      "try:\n    k.train_pose_template_model(registry_path=sys.argv[1] + '/none.json')\n    raise SystemExit('no "
      "error')\n"
      "except Exception as e:\n    assert 'none.json' in str(e), e\n"
      "try:\n    k.train_pose_template_model(sys.argv[1] + '/none.json', None, None)\n    raise SystemExit('no "
      "error')\n"
      "except Exception as e:\n    assert 'none.json' in str(e), e\n"
      "for p in (sys.argv[1] + '/missing.onnx', sys.argv[1]):\n"
      "    try:\n        k._sha256(p)\n        raise SystemExit('digested ' + p)\n"
      "    except OSError as e:\n        assert e.filename == p and e.errno in (2, 21), e\n"
      "assert k._heading_for_row([{'x': 10, 'y': 0}, {'x': 0, 'y': 0}], 1, None) == (-180.0, 'trajectory_heading')\n"
      "print('ok')\n",
      {dir.str()});
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

// Each new row is a shallow copy of its input: the members the template does
// not write are the caller's own objects, and the input rows stay as they were.
TEST(PoseModelPython, EnrichedRowsShareTheMembersTheyDoNotWrite) {
  auto r = zt::run_python(
      "import keypoint_net as k\n"
      "box, det, old = {'w': 20}, {'by': 'net'}, [1, 2]\n"
      "rows = [{'num': 2, 'x': 1, 'y': 0, 'heading_deg': 0, 'box': box, 'detection': det},\n"
      "        {'num': 1, 'x': None, 'y': 0, 'box': box, 'head_x': old}]\n"
      "before = repr(rows)\n"
      "out, _ = k.apply_pose_template_to_rows(rows, {'template': {}})\n"
      "missing, estimated = out\n"
      "print(missing['box'] is box, missing['head_x'] is old, list(missing)[-2:],\n"
      "      estimated['box'] is box, estimated['detection'] is det, estimated is not rows[0],\n"
      "      list(estimated)[:6], repr(rows) == before)\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "True True ['native_pose_status', 'native_pose_confidence'] True True True "
            "['num', 'x', 'y', 'heading_deg', 'box', 'detection'] True\n");
}

// A value that gives no finite number gives the default itself, whatever it is.
TEST(PoseModelPython, SafeFloatGivesTheDefaultAsGiven) {
  auto r = zt::run_python(
      "import keypoint_net as k\n"
      "marker = object()\n"
      "print([repr(k._safe_float(v, d)) for v, d in (('', 9), ('nan', 9), ([1], 'none'), (None, 3), (' 2.5 ', 9), "
      "(True, 9))],\n"
      "      k._safe_float('inf', marker) is marker, repr(k._safe_float('')))\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "['9', '9', \"'none'\", '3', '2.5', '1.0'] True None\n");
}

// The conversions never fail: an integer past the double range (a long run
// of digits in a JSON file) is no number, as float() of it fails.
TEST(PoseModelPython, ConversionsGiveTheDefaultForAnIntegerPastTheDoubleRange) {
  auto r = zt::run_python(
      "import keypoint_net as k\n"
      "big = 10 ** 400\n"
      "print(k._safe_float(big, 7.5), k._safe_float(-big), k._safe_int(big, 5), k._safe_int(-big),\n"
      "      k._point({'x': big, 'y': 1}), k._point({'x': 2, 'y': 1}), k._safe_int(2 ** 60))\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "7.5 None 5 0 None (2.0, 1.0) 1152921504606846976\n");
}

// The row readings never fail on a member's value (an int past the double
// range reads as unusable), and fail on a row or model that is no mapping.
TEST(PoseModelPython, RowReadingsTakeAnyValueAndRefuseWhatIsNoMapping) {
  auto r = zt::run_python(
      "import keypoint_net as k\n"
      "big = 10 ** 400\n"
      "print(k._row_center({'x': big, 'y': 1}), k._row_center({'x': 2 ** 70, 'y': 1}),\n"
      "      k._row_body_length({'w': big, 'h': 5, 'area': 100}, {}),\n"
      "      k._heading_for_row([{'head_heading_deg': big, 'x': 0, 'y': 0}, {'x': 0, 'y': 2}], 0, None),\n"
      "      k._row_body_length({'w': 3, 'h': 2}, None))\n"
      "for call in (lambda: k._row_center([1]), lambda: k._row_body_length({}, 5),\n"
      "             lambda: k._heading_for_row([[1]], 0, None), lambda: k._heading_for_row([{'x': 0, 'y': 0}, 3], 0, "
      "1.0)):\n"
      "    try:\n"
      "        call()\n"
      "        print('read')\n"
      "    except ValueError as e:\n"
      "        print(e)\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "None (1.1805916207174113e+21, 1.0) 18.0 (90.0, 'trajectory_heading') 3.0\n"
            "every track row must be a JSON object\n"
            "the pose model must be a JSON object\n"
            "every track row must be a JSON object\n"
            "every track row must be a JSON object\n");
}

// Training's reads fail as json.loads does on a registry or annotations file
// that is no JSON (a byte-order mark included), and on a missing file with its errno.
TEST(PoseModelPython, TrainingReadsFailWithTheInterpretersOwnErrors) {
  zt::TempDir dir;
  zt::write_text(dir / "cut.json", R"({"datasets": [)");
  zt::write_text(dir / "bom.json", "\xEF\xBB\xBF{\"datasets\": []}");
  zt::write_text(dir / "reg.json", R"({"datasets": [{"files": {"dataset_dir": "d", "annotations": "a.json"}}]})");
  std::filesystem::create_directories(dir / "d");
  zt::write_text(dir / "d" / "a.json", "{'annotations': {}}");
  auto r = zt::run_python(
      "import sys, json, keypoint_net as k\n"
      "d = sys.argv[1]\n"
      "for name in ('cut.json', 'bom.json'):\n"
      "    try:\n        k._resolve_dataset_entry(d + '/' + name, None)\n"
      "    except json.JSONDecodeError as e:\n        print(e.msg, e.pos)\n"
      "entry, folder = k._resolve_dataset_entry(d + '/reg.json', None)\n"
      "try:\n    k._load_annotations(entry, folder)\n"
      "except json.JSONDecodeError as e:\n    print(e.msg, e.lineno, e.colno)\n"
      "try:\n    k._load_annotations({}, folder)\n"
      "except FileNotFoundError as e:\n    print(e.errno)\n",
      {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Expecting value 14\n"
            "Unexpected UTF-8 BOM (decode using utf-8-sig) 0\n"
            "Expecting property name enclosed in double quotes 1 2\n"
            "2\n");
}

// A model file whose folder cannot be made or which cannot be written fails
// with the OSError os.makedirs and open() raise for it, naming that path.
TEST(PoseModelPython, ModelFileWriteFailuresAreTheInterpretersOSErrors) {
  zt::TempDir dir;
  zt::write_text(dir / "reg.json", R"({"datasets": [{"files": {"dataset_dir": "d", "annotations": "a.json"}}]})");
  std::filesystem::create_directories(dir / "d");
  zt::write_text(dir / "d" / "a.json",
                 R"({"annotations": {"s": {"status": "ok", "head": {"x": 0, "y": 0}, "tail_tip": {"x": 3, "y": 4}}}})");
  std::filesystem::create_directories(dir / "taken.json");
  auto r = zt::run_python(
      "import sys, keypoint_net as k\n"
      "d = sys.argv[1]\n"
      "for out in (d + '/reg.json/m.json', d + '/taken.json', d + '/new/sub/m.json'):\n"
      "    try:\n        k.train_pose_template_model(d + '/reg.json', None, out)\n        print('written')\n"
      "    except OSError as e:\n        print(type(e).__name__, e.errno, e.filename == out or e.filename)\n",
      {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "FileExistsError 17 " + (dir / "reg.json").string() + "\nIsADirectoryError 21 True\nwritten\n");
}

// A track file that is no JSON object document fails as json.loads and a
// strict UTF-8 read would, so a caller can tell a broken file from a refusal.
TEST(PoseModelPython, TrackArtifactReadsFailWithTheInterpretersOwnErrors) {
  zt::TempDir dir;
  zt::write_text(dir / "cut.track", R"({"track_data": [)");
  zt::write_text(dir / "bom.track", "\xEF\xBB\xBF{\"track_data\": []}");
  zt::write_text(dir / "rows.track", "\"{'num': 1}\", \"{'num': 2}\",\n");
  zt::write_text(dir / "bytes.track", "{\"track_data\": [\"\xFF\"]}");
  zt::write_text(dir / "list.track", "[]");
  auto r = zt::run_python(
      "import sys, json, keypoint_net as k\n"
      "d = sys.argv[1]\n"
      "for name in ('cut', 'bom', 'rows', 'bytes', 'list'):\n"
      "    for call in (lambda p: k._load_track_artifact(p),\n"
      "                 lambda p: k.apply_pose_template_to_track_file(track_path=p, model={}, output_track_path=d + "
      "'/o.json')):\n"
      "        try:\n            call(d + '/' + name + '.track')\n            print(name, 'read')\n"
      "        except json.JSONDecodeError as e:\n            print(name, e.msg, e.pos)\n"
      "        except Exception as e:\n            print(name, type(e).__name__)\n",
      {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "cut Expecting value 16\ncut Expecting value 16\n"
            "bom Unexpected UTF-8 BOM (decode using utf-8-sig) 0\nbom Unexpected UTF-8 BOM (decode using utf-8-sig) 0\n"
            "rows Extra data 12\nrows Extra data 12\n"
            "bytes ValueError\nbytes ValueError\n"
            "list RuntimeError\nlist RuntimeError\n");
}

// Whole numbers past 64 bits keep their digits, as json.load and dict copies
// keep them: in the track file read and written back, in a model file or dict,
// and in rows passed from Python; their row still sorts by its frame number.
TEST(PoseModelPython, WholeNumbersPast64BitsKeepTheirDigits) {
  zt::TempDir dir;
  const std::string big = "1000000000000000000000000000000";
  zt::write_text(dir / "t.track", R"({"track_data": [{"num": )" + big + R"(, "x": 1, "y": 2, "heading_deg": 5},
                                     {"num": 3, "x": 1, "y": 2, "heading_deg": 5}]})");
  zt::write_text(dir / "m.json", R"({"modelId": )" + big + "}");
  auto r = zt::run_python(
      "import sys, json, keypoint_net as k\n"
      "d = sys.argv[1]\n"
      "big = 10 ** 30\n"
      "print(k._load_track_artifact(d + '/t.track')['track_data'][0]['num'] == big)\n"
      "for source in ({'model_path': d + '/m.json'}, {'model': {'modelId': big}}):\n"
      "    s = k.apply_pose_template_to_track_file(track_path=d + '/t.track', output_track_path=d + '/o.track', "
      "**source)\n"
      "    rows = json.load(open(d + '/o.track'))['track_data']\n"
      "    print(s['modelId'] == big, [r['num'] for r in rows] == [3, big], rows[1]['native_pose_model_id'] == big)\n"
      "rows, s = k.apply_pose_template_to_rows([{'num': big, 'x': 1, 'y': 2}, {'num': 2, 'x': 1, 'y': 2}], "
      "{'modelId': big})\n"
      "print([r['num'] for r in rows] == [2, big], s['modelId'] == big)\n",
      {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "True\nTrue True True\nTrue True True\nTrue True\n");
}
