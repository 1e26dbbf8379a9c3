/*
 * Loads Keras archives and runs them, comparing scores with a NumPy reference, with sums worked
 * out by hand, or with the same model's earlier scores. Fixtures write a zip of config.json and
 * model.weights.h5 into a temporary directory, load_model turns it into a Model, and predict takes
 * a raw pointer plus a shape with the batch first. The result comes back by reference while
 * buffers are reused between calls, so scores that must outlive a later call are copied out
 * through .data. Refusal tests damage one part of a good archive and tell configuration faults
 * (std::invalid_argument) from archive or weight faults (std::runtime_error).
 */
#include "common/keras_model.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <filesystem>
#include <random>
#include <thread>

#include "base/json.h"
#include "child_crash.h"
#include "keras_fixture.h"
#include "testing/support.h"

namespace zorvela::keras {
namespace {

using testing::ArchiveMember;
using testing::TempDir;

// Batch, rows, columns, channels. A pointer passed with this shape must lead to at least 180 * 180
// * 3 = 97200 values, since predict gets no length of its own.
const std::vector<std::int64_t> kCropShape{1, 180, 180, 3};

TEST(KerasModel, ClassifierMatchesNumpyReference) {
  const TempDir dir;
  const auto fixture = testing::make_classifier_fixture();
  const auto path = dir / "model.keras";
  fixture.write_archive(path, false);
  const auto crop = testing::make_crop();
  const auto reference = testing::numpy_reference(fixture, crop);
  ASSERT_EQ(reference.size(), 11u);

  Model model = load_model(path.string());
  EXPECT_EQ(model.name(), "sequential");
  EXPECT_EQ(model.layer_classes(), (std::vector<std::string>{"InputLayer", "Rescaling", "Conv2D", "BatchNormalization",
                                                             "MaxPooling2D", "Conv2D", "Flatten", "Dropout", "Dense"}));
  // The batch dimension is left out here: three entries, for rows, columns and channels. Each may
  // be unset, hence the dereference on the next line.
  ASSERT_EQ(model.input_shape().size(), 3u);
  EXPECT_EQ(*model.input_shape()[0], 180);

  const Tensor& out = model.predict(crop.data(), kCropShape);
  ASSERT_EQ(out.shape, (std::vector<std::int64_t>{1, 11}));
  // Two separate implementations round differently, so the reference is matched within 1e-5.
  // Comparisons of the model with itself use exact equality.
  for (std::size_t i = 0; i < 11; ++i) EXPECT_NEAR(out.data[i], reference[i], 1e-5) << i;

  // The float path and a repeated call (buffers reused) give the same scores.
  std::vector<float> as_float(crop.begin(), crop.end());
  const Tensor again = model.predict(as_float.data(), kCropShape);
  EXPECT_EQ(again.data, out.data);

  // A batch of two runs both crops.
  std::vector<float> two(as_float);
  two.insert(two.end(), as_float.begin(), as_float.end());
  const Tensor& pair = model.predict(two.data(), std::vector<std::int64_t>{2, 180, 180, 3});
  ASSERT_EQ(pair.shape, (std::vector<std::int64_t>{2, 11}));
  // Scores lie row after row, 11 to an image, so element i + 11 is the second image's score for
  // class i.
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(pair.data[i + 11], pair.data[i]);
}

// The images of a batch run side by side; each must get bit for bit the scores
// it gets alone, whatever its place in the batch and the batch's size.
TEST(KerasModel, EachImageOfABatchScoresAsItDoesAlone) {
  const TempDir dir;
  const auto fixture = testing::make_classifier_fixture();
  fixture.write_archive(dir / "model.keras", false);
  Model model = load_model((dir / "model.keras").string());
  const std::size_t per_image = 180 * 180 * 3;
  // More than one image in each case, with two odd counts among them, so the images do not always
  // divide evenly among threads.
  for (const std::int64_t count : {2, 5, 9}) {
    std::vector<std::uint8_t> batch;
    std::vector<std::vector<float>> alone;
    for (std::int64_t i = 0; i < count; ++i) {
      const auto crop = testing::make_crop(static_cast<unsigned>(11 + i));
      batch.insert(batch.end(), crop.begin(), crop.end());
      // push_back copies the scores; the tensor behind the returned reference may be overwritten
      // by the next predict.
      alone.push_back(model.predict(crop.data(), kCropShape).data);
    }
    const Tensor& out = model.predict(batch.data(), std::vector<std::int64_t>{count, 180, 180, 3});
    ASSERT_EQ(out.shape, (std::vector<std::int64_t>{count, 11})) << count;
    // Guards the raw pointer handed over above: five images, for instance, need 486000 bytes.
    ASSERT_EQ(batch.size(), per_image * static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
      // Image i owns the scores from i * 11 up to, but not including, (i + 1) * 11; image 4 has
      // elements 44 to 54.
      const std::vector<float> row(out.data.begin() + i * 11, out.data.begin() + (i + 1) * 11);
      EXPECT_EQ(row, alone[static_cast<std::size_t>(i)]) << "image " << i << " of " << count;
    }
    // A batch of one afterwards still gives the first image's scores.
    EXPECT_EQ(model.predict(batch.data(), kCropShape).data, alone[0]) << count;
  }
}

// A twin shares the layers but not the buffers: twins running on threads of
// their own, beside the original and with batches of other sizes, give each
// image bit for bit the original's scores, and the archive may be gone.
TEST(KerasModel, TwinsScoreAsTheOriginalSideBySide) {
  const TempDir dir;
  const auto fixture = testing::make_classifier_fixture();
  fixture.write_archive(dir / "model.keras", false);
  Model model = load_model((dir / "model.keras").string());
  // Removed before the first predict and before any twin is made, so neither step can go back to
  // the archive for weights.
  std::filesystem::remove(dir / "model.keras");
  std::vector<std::vector<std::uint8_t>> crops;
  std::vector<std::vector<float>> expected;
  for (unsigned i = 0; i < 4; ++i) {
    crops.push_back(testing::make_crop(31 + i));
    // Expected scores come from the original alone, before other threads exist, and are only read
    // afterwards.
    expected.push_back(model.predict(crops.back().data(), kCropShape).data);
  }
  std::vector<Model> twins;
  // All twins are in place before the threads start. The threads hold references into this vector,
  // which growing it later would invalidate.
  for (int t = 0; t < 3; ++t) twins.push_back(model.twin());
  EXPECT_EQ(twins[0].layer_classes(), model.layer_classes());
  // One result list per twin and a last one for the original. Sized up front, so each thread
  // appends to its own list and no lock is needed.
  std::vector<std::vector<std::vector<float>>> got(twins.size() + 1);
  // Scores the four crops in 20 passes, adding one row per crop to out. The round value shifts
  // which crop comes first, so that callers work on different crops at the same time.
  auto score = [&](Model& m, std::vector<std::vector<float>>& out, int round) {
    for (int r = 0; r < 20; ++r)
      for (std::size_t i = 0; i < crops.size(); ++i) {
        // With round 1, pass 2 and i = 3 this gives (3 + 3) % 4 = 2. The twins begin at crops 0, 1
        // and 2, and the original, with round 7, at 7 % 4 = 3.
        const std::size_t k = (i + static_cast<std::size_t>(r + round)) % crops.size();
        // Odd passes send the crop twice as a batch of two and keep the second row, elements 11 to
        // 21; even passes send it once. The buffers thus have to change size on every pass while
        // the other models are running.
        if (r % 2) {
          std::vector<std::uint8_t> two(crops[k]);
          two.insert(two.end(), crops[k].begin(), crops[k].end());
          const Tensor& t = m.predict(two.data(), std::vector<std::int64_t>{2, 180, 180, 3});
          out.emplace_back(t.data.begin() + 11, t.data.end());
        } else {
          out.push_back(m.predict(crops[k].data(), kCropShape).data);
        }
        // The crop's index travels as a twelfth value behind its 11 scores, because the order
        // differs from caller to caller. Such small integers are exact in a float, and the check
        // below takes the value off again.
        out.back().push_back(static_cast<float>(k));
      }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < twins.size(); ++t)
    threads.emplace_back([&, t] { score(twins[t], got[t], static_cast<int>(t)); });
  // The original scores on the test's own thread while the twins are busy, which is the
  // side-by-side case under test.
  score(model, got.back(), 7);
  // Joined before the first ASSERT below: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  for (auto& t : threads) t.join();
  for (const auto& rows : got) {
    // 20 passes over 4 crops.
    ASSERT_EQ(rows.size(), 80u);
    for (const auto& row : rows) {
      const auto k = static_cast<std::size_t>(row.back());
      EXPECT_EQ(std::vector<float>(row.begin(), row.end() - 1), expected[k]) << "crop " << k;
    }
  }
}

// A load while the weights are read ahead takes that read only for the very
// file it read: a file put in its place meanwhile is read again, and a
// damaged one gives the load's own error either way.
TEST(KerasModel, WeightsReadAheadServeOnlyTheFileTheyRead) {
  const TempDir dir;
  const auto first = testing::make_classifier_fixture(7), second = testing::make_classifier_fixture(8);
  first.write_archive(dir / "first.keras", false);
  second.write_archive(dir / "second.keras", false);
  const auto crop = testing::make_crop(5);
  // Loads anew on every call. The lambda returns a vector by value, so the scores are copied
  // before the temporary Model that owns them is destroyed.
  const auto scores = [&](const std::filesystem::path& p) {
    return load_model(p.string()).predict(crop.data(), kCropShape).data;
  };
  const auto want_first = scores(dir / "first.keras"), want_second = scores(dir / "second.keras");
  // Without this the replacement check below would prove nothing, since stale weights would give
  // the same scores as fresh ones.
  ASSERT_NE(want_first, want_second);
  const auto model = dir / "model.keras";
  std::filesystem::copy_file(dir / "first.keras", model);
  {
    // The read-ahead belongs to this object, so it has to stay alive across the loads meant to use
    // it; the braces end it before the next case.
    const WeightsReadAhead ahead(model.string());
    EXPECT_EQ(scores(model), want_first);
    EXPECT_EQ(scores(model), want_first);  // taken again by a second load
  }
  {
    const WeightsReadAhead ahead(model.string());
    // The new archive is written under another name and then renamed over the old one. The path
    // thus leads to a different file at once, and a read already going on never sees a
    // half-written mixture.
    std::filesystem::copy_file(dir / "second.keras", dir / "next.keras");
    std::filesystem::rename(dir / "next.keras", model);
    EXPECT_EQ(scores(model), want_second);
  }
  auto members = first.members(false);
  // Members stand in archive order: index 1 is config.json and index 2 the weights. The zip itself
  // stays valid, so the failure comes from the weights.
  members[2].data = "not an HDF5 file";
  testing::write_zip(dir / "damaged.keras", members);
  // Returns the load's message, or a marker if nothing was thrown, so that an unexpected success
  // cannot pass for an error.
  const auto error_of = [&] {
    try {
      load_model((dir / "damaged.keras").string());
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(loaded)");
  };
  const std::string alone = error_of();
  EXPECT_NE(alone, "(loaded)");
  // Started only after the plain load's message was taken, so the two messages compare a load
  // without the read-ahead and one with it.
  const WeightsReadAhead ahead((dir / "damaged.keras").string());
  EXPECT_EQ(error_of(), alone);
}

TEST(KerasModel, RefusesInputOfAnotherShape) {
  const TempDir dir;
  const auto fixture = testing::make_classifier_fixture();
  fixture.write_archive(dir / "model.keras", false);
  Model model = load_model((dir / "model.keras").string());
  // 30000 floats, exactly what the wrong shape describes, so the shape alone is what the model can
  // object to.
  std::vector<float> data(1 * 100 * 100 * 3);
  try {
    model.predict(data.data(), std::vector<std::int64_t>{1, 100, 100, 3});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Input shape (1, 100, 100, 3) does not match the model's input shape (None, 180, 180, 3)");
  }
  // A missing dimension is refused as well. This shape describes 32400 values while data holds
  // 30000, so the refusal has to come before any input is read.
  EXPECT_THROW(model.predict(data.data(), std::vector<std::int64_t>{1, 180, 180}), std::invalid_argument);
}

// Edits of the current configuration that the reader must refuse, and how.
TEST(KerasModel, RefusesWhatItCannotBuildOrVerify) {
  const auto fixture = testing::make_classifier_fixture();
  const json::Value good = json::loads(fixture.config_json(false));
  // One fault each: edit changes a private copy of the good configuration, value_error picks the
  // expected exception type, and text must occur somewhere in the message.
  struct Case {
    const char* what;
    std::function<void(json::Value&)> edit;
    bool value_error;  // else a runtime error
    const char* text;
  };
  // Indexes into layers follow the fixture's order: 0 input, 1 rescaling, 2 first convolution, 3
  // batch normalization, 4 pooling, 5 second convolution, 6 flatten, 7 dropout, 8 dense.
  const std::vector<Case> cases = {
      {"historical input key",
       [](json::Value& c) {
         c["config"]["layers"][0]["config"]["batch_input_shape"] = {nullptr, 180, 180, 3};
       },
       true, "batch_input_shape"},
      {"code layer", [](json::Value& c) { c["config"]["layers"][7]["class_name"] = "Lambda"; }, true,
       "Unknown layer class 'Lambda'"},
      {"custom registered class",
       [](json::Value& c) { c["config"]["layers"][7]["registered_name"] = "MyPackage>Dropout"; }, true,
       "Unknown layer class 'MyPackage>Dropout'"},
      {"unknown activation", [](json::Value& c) { c["config"]["layers"][2]["config"]["activation"] = "my_act"; }, true,
       "unknown activation 'my_act'"},
      {"unknown model class", [](json::Value& c) { c["class_name"] = "MyModel"; }, true,
       "Unknown model class 'MyModel'"},
      {"channels first", [](json::Value& c) { c["config"]["layers"][2]["config"]["data_format"] = "channels_first"; },
       true, "data_format 'channels_first'"},
      {"kernel size differs from weights",
       [](json::Value& c) {
         // A 5x5 kernel is a valid setting by itself and only the stored weights contradict it,
         // hence a runtime error and not a value error.
         c["config"]["layers"][5]["config"]["kernel_size"] = {5, 5};
       },
       false, "weights of Conv2D layer 'conv2d_1' do not match"},
      {"dense inputs differ",
       [](json::Value& c) {
         // Another pool size changes how many values reach the dense layer through Flatten, while
         // its stored kernel still takes 7396. This counts as a fault of the configuration.
         c["config"]["layers"][4]["config"]["pool_size"] = {3, 3};
       },
       true, "does not fit a kernel of 7396 inputs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    // Each case starts from a fresh copy, so that edits do not pile up from one case to the next.
    json::Value config = good;
    c.edit(config);
    auto members = fixture.members(false);
    members[1].data = json::dumps(config);
    testing::write_zip(dir / "m.keras", members);
    try {
      load_model((dir / "m.keras").string());
      // ADD_FAILURE records the failure without leaving the test, so the remaining cases still
      // run.
      ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.value_error) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.value_error) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST(KerasModel, BrokenArchivesAreRuntimeErrors) {
  const TempDir dir;
  const auto fixture = testing::make_classifier_fixture();
  testing::write_text(dir / "not-a-zip.keras", "plain text");
  EXPECT_THROW(load_model((dir / "not-a-zip.keras").string()), std::runtime_error);
  EXPECT_THROW(load_model((dir / "missing.keras").string()), std::runtime_error);

  auto members = fixture.members(false);
  members.pop_back();  // no weights
  testing::write_zip(dir / "noweights.keras", members);
  try {
    load_model((dir / "noweights.keras").string());
    FAIL();
  } catch (const std::invalid_argument&) {
    FAIL() << "a missing member is not a configuration fault";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("model.weights.h5 not found"), std::string::npos);
  }
  members = fixture.members(false);
  // The zip is sound and the member is present; only its content is wrong, which is a different
  // path from the missing member above.
  members[2].data = "not hdf5";
  testing::write_zip(dir / "badweights.keras", members);
  EXPECT_THROW(load_model((dir / "badweights.keras").string()), std::runtime_error);
}

// Damaged archives end in this reader's own error naming the file: a member
// that declares more than it stores is not allocated, a weights file that
// crashes the HDF5 library crashes only the reader program, a dataset that
// declares a terabyte is not believed, and neither is an input shape that
// would need one.
TEST(KerasModel, DamagedArchivesEndInTheReadersOwnError) {
  const TempDir dir;
  const auto fixture = testing::make_classifier_fixture();
  const std::filesystem::path hostile = ZORVELA_HOSTILE_FILES_3_DIR;

  // A weights file of one float dataset of 2^20 x 2^20, chunked and unwritten.
  const auto huge_h5 = dir / "huge.h5";
  {
    const hid_t f = H5Fcreate(huge_h5.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    // Each group level is created by hand, because HDF5 does not make missing parents with default
    // link properties. The handle is closed before g is used again.
    hid_t g = H5Gcreate2(f, "layers", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Gclose(g);
    g = H5Gcreate2(f, "layers/dense", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Gclose(g);
    g = H5Gcreate2(f, "layers/dense/vars", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Gclose(g);
    // 2^40 floats, or 4 TiB as declared. The chunked layout allocates storage as chunks are
    // written, and none are, so the file itself stays small.
    const hsize_t dims[2] = {hsize_t{1} << 20, hsize_t{1} << 20}, chunk[2] = {64, 64};
    const hid_t space = H5Screate_simple(2, dims, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 2, chunk);
    const hid_t d = H5Dcreate2(f, "layers/dense/vars/0", H5T_IEEE_F32LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    H5Dclose(d);
    H5Pclose(dcpl);
    H5Sclose(space);
    // The file is read back as bytes below, so all handles are closed first; HDF5 keeps a file
    // open while objects in it are still open.
    H5Fclose(f);
  }
  auto members = fixture.members(false);
  members[2].data = testing::read_text(huge_h5);
  testing::write_zip(dir / "huge_weights.keras", members);

  json::Value config = json::loads(fixture.config_json(false));
  // 200000 * 200000 * 3 is 120 billion values, 480 GB as floats for a single image. The weights
  // stay intact, so the declared shape is the only fault.
  config["config"]["layers"][0]["config"]["batch_shape"] = {nullptr, 200000, 200000, 3};
  members = fixture.members(false);
  members[1].data = json::dumps(config);
  testing::write_zip(dir / "huge_input.keras", members);

  const std::string member_path = (hostile / "keras_member_declares_4GiB.keras").string();
  const std::string crash_path = (hostile / "keras_weights_hdf5_crash.keras").string();
  const std::string huge_weights = (dir / "huge_weights.keras").string();
  const std::string huge_input = (dir / "huge_input.keras").string();
  // Whole messages are compared, not parts of them, so the path and the failing member or dataset
  // must both be right.
  const std::pair<std::string, std::string> cases[] = {
      {member_path, "cannot read member config.json of " + member_path +
                        ": it declares 4294967294 bytes, more than its 6903 stored bytes can hold"},
      {crash_path, "Cannot read " + crash_path + ": " + testing::child_crash_text()},
      {huge_weights, "cannot read the weights of model archive " + huge_weights +
                         ": dataset layers/dense/vars/0 declares more values than the file holds"},
      {huge_input, "cannot load model archive " + huge_input + ": it declares sizes beyond what can be held"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(testing::failure_of<std::runtime_error>([&] { load_model(path); }, "loaded"), message);
  }
}

// A tiny Functional model checked by hand: two Dense branches on one input,
// added, then concatenated with the input; in both inbound-node forms.
TEST(KerasModel, FunctionalGraphInBothNodeForms) {
  auto tensor = [](std::vector<std::int64_t> shape, std::vector<float> data) {
    return Tensor{std::move(shape), std::move(data)};
  };
  // Weight groups are named after the layer class and its count, not after the configured name:
  // "a" reads layers/dense and "b" reads layers/dense_1. The second has no bias and therefore a
  // single tensor, the identity kernel.
  const testing::WeightGroups weights = {
      {"layers/dense/vars", {tensor({2, 2}, {1, 2, 3, 4}), tensor({2}, {0.5f, -0.5f})}},
      {"layers/dense_1/vars", {tensor({2, 2}, {1, 0, 0, 1})}},
  };
  // In the current form an input is a tensor object whose keras_history names the producing layer,
  // its node and its output.
  auto current = [](const char* name) {
    return json::Value{{"class_name", "__keras_tensor__"},
                       {"config", {{"shape", {nullptr, 2}}, {"dtype", "float32"}, {"keras_history", {name, 0, 0}}}}};
  };
  // In the nested-list form the same reference is a plain list of layer, node, output and keyword
  // arguments.
  auto old = [](const char* name) { return json::Value{name, 0, 0, json::Value::object()}; };
  for (const bool keras3 : {true, false}) {
    SCOPED_TRACE(keras3 ? "current nodes" : "nested-list nodes");
    auto inbound = [&](std::vector<const char*> names) {
      json::Value node;
      if (keras3) {
        json::Value args = json::Value::array();
        for (auto* n : names) args.push_back(current(n));
        // A layer with one input gets the tensor itself as its argument; a merging layer gets one
        // argument that is a list of tensors. "a" thus has args [x], and "sum" has args [[a, b]].
        node = json::Value{{"args", names.size() == 1 ? json::Value::array({args[0]}) : json::Value::array({args})},
                           {"kwargs", json::Value::object()}};
      } else {
        node = json::Value::array();
        for (auto* n : names) node.push_back(old(n));
      }
      // The outer list holds one node per call of the layer, and each layer here is called once.
      return json::Value::array({node});
    };
    auto layer = [&](const char* cls, const char* name, json::Value config, std::vector<const char*> in) {
      config["name"] = name;
      return json::Value{{"module", "keras.layers"},
                         {"class_name", cls},
                         {"config", config},
                         {"registered_name", nullptr},
                         {"name", name},
                         {"inbound_nodes", in.empty() ? json::Value::array() : inbound(in)}};
    };
    json::Value layers = json::Value::array();
    layers.push_back(layer("InputLayer", "x", {{"batch_shape", {nullptr, 2}}}, {}));
    layers.push_back(layer("Dense", "a", {{"units", 2}, {"activation", "relu"}}, {"x"}));
    layers.push_back(layer("Dense", "b", {{"units", 2}, {"use_bias", false}}, {"x"}));
    layers.push_back(layer("Add", "sum", json::Value::object(), {"a", "b"}));
    // Axis -1 is the last one, so two inputs of width 2 become one row of four values.
    layers.push_back(layer("Concatenate", "cat", {{"axis", -1}}, {"sum", "x"}));
    // The input list is flat in the current form, ["x", 0, 0], and nested in the other; the output
    // list is nested in both runs, so the reader must take either.
    const json::Value config{{"class_name", "Functional"},
                             {"config",
                              {{"name", "graph"},
                               {"layers", layers},
                               {"input_layers", keras3 ? json::Value{"x", 0, 0} : json::Value::array({{"x", 0, 0}})},
                               {"output_layers", json::Value::array({{"cat", 0, 0}})}}}};
    const TempDir dir;
    testing::write_zip(dir / "f.keras",
                       {{"config.json", json::dumps(config)}, {"model.weights.h5", testing::hdf5_weights(weights)}});
    Model model = load_model((dir / "f.keras").string());
    const std::vector<float> x{1.0f, -1.0f};
    const Tensor& out = model.predict(x.data(), std::vector<std::int64_t>{1, 2});
    // a = relu([1*1 + -1*3 + 0.5, 1*2 + -1*4 - 0.5]) = [0, 0]; b = x; sum = [1, -1]
    EXPECT_EQ(out.data, (std::vector<float>{1.0f, -1.0f, 1.0f, -1.0f}));
  }
}

// Average pooling with "same" padding averages real pixels only, and the odd
// padding pixel goes to the bottom/right.
TEST(KerasModel, SamePaddingOfPoolsAndConvolutions) {
  const json::Value layers = json::Value::array(
      {{{"class_name", "InputLayer"}, {"config", {{"batch_shape", {nullptr, 3, 3, 1}}}}},
       {{"class_name", "AveragePooling2D"},
        {"config", {{"name", "avg"}, {"pool_size", {2, 2}}, {"strides", {2, 2}}, {"padding", "same"}}}}});
  const json::Value conv_layers =
      json::Value::array({{{"class_name", "InputLayer"}, {"config", {{"batch_shape", {nullptr, 3, 3, 1}}}}},
                          {{"class_name", "Conv2D"},
                           {"config",
                            {{"name", "c"},
                             {"filters", 1},
                             {"kernel_size", {2, 2}},
                             {"strides", {2, 2}},
                             {"padding", "same"},
                             {"use_bias", false}}}}});
  const TempDir dir;
  // Pooling has no weights, but the archive must still hold a weights member, so an empty set is
  // written.
  testing::write_zip(dir / "pool.keras",
                     {{"config.json", json::dumps({{"class_name", "Sequential"}, {"config", {{"layers", layers}}}})},
                      {"model.weights.h5", testing::hdf5_weights({})}});
  Model pool = load_model((dir / "pool.keras").string());
  const std::vector<float> image{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Tensor& pooled = pool.predict(image.data(), std::vector<std::int64_t>{1, 3, 3, 1});
  // Windows at the right and bottom edges hold fewer real pixels: (1+2+4+5)/4 = 3, (3+6)/2 = 4.5,
  // (7+8)/2 = 7.5 and 9/1 = 9. Counting padding would turn the last into 2.25.
  EXPECT_EQ(pooled.data, (std::vector<float>{3.0f, 4.5f, 7.5f, 9.0f}));

  // 3x3 under a 2x2 stride-2 kernel: one padding row and column, after the image.
  // The kernel's only tap is its bottom-right one, so each output shows where its window lies.
  testing::write_zip(
      dir / "conv.keras",
      {{"config.json", json::dumps({{"class_name", "Sequential"}, {"config", {{"layers", conv_layers}}}})},
       {"model.weights.h5", testing::hdf5_weights({{"layers/conv2d/vars", {Tensor{{2, 2, 1, 1}, {0, 0, 0, 1}}}}})}});
  Model conv = load_model((dir / "conv.keras").string());
  const std::vector<float> grid{0, 1, 2, 3, 4, 5, 6, 7, 8};
  const Tensor& out = conv.predict(grid.data(), std::vector<std::int64_t>{1, 3, 3, 1});
  // The first window's tap falls on the centre pixel, 4, and the other three on padding. Padding
  // before the image would give 0, 2, 6, 8 instead.
  EXPECT_EQ(out.data, (std::vector<float>{4, 0, 0, 0}));
}

}  // namespace
}  // namespace zorvela::keras

namespace zorvela::keras {
namespace {

// Zero padding (uneven sides), a depthwise convolution with a channel
// multiplier, global average pooling and a reshape, checked by hand.
TEST(KerasModel, SmallLayersByHand) {
  // Padding is given as top and bottom, then left and right: one row above and one column to the
  // right make the 2x2 image 3x3. The target shape leaves out the batch, and its -1 is worked out
  // as 4 / 2 = 2.
  const json::Value layers = json::Value::array(
      {{{"class_name", "InputLayer"}, {"config", {{"batch_shape", {nullptr, 2, 2, 2}}}}},
       {{"class_name", "ZeroPadding2D"}, {"config", {{"name", "pad"}, {"padding", {{1, 0}, {0, 1}}}}}},
       {{"class_name", "DepthwiseConv2D"},
        {"config", {{"name", "dw"}, {"kernel_size", {1, 1}}, {"depth_multiplier", 2}, {"use_bias", false}}}},
       {{"class_name", "GlobalAveragePooling2D"}, {"config", {{"name", "gap"}}}},
       {{"class_name", "Reshape"}, {"config", {{"name", "r"}, {"target_shape", {2, -1}}}}}});
  const testing::TempDir dir;
  testing::write_zip(
      dir / "m.keras",
      {{"config.json", json::dumps({{"class_name", "Sequential"}, {"config", {{"layers", layers}}}})},
       {"model.weights.h5",
        testing::hdf5_weights({{"layers/depthwise_conv2d/vars", {Tensor{{1, 1, 2, 2}, {1, 2, 3, 4}}}}})}});
  Model model = load_model((dir / "m.keras").string());
  const std::vector<float> image{1, 2, 3, 4, 5, 6, 7, 8};
  const Tensor& out = model.predict(image.data(), std::vector<std::int64_t>{1, 2, 2, 2});
  ASSERT_EQ(out.shape, (std::vector<std::int64_t>{1, 2, 2}));
  // The two channels sum to 1+3+5+7 = 16 and 2+4+6+8 = 20. The kernel multiplies the first by 1
  // and 2 and the second by 3 and 4, giving 16, 32, 60 and 80. The mean divides by 9 because the
  // padded zeros count as pixels.
  const std::vector<double> expected{16.0 / 9, 32.0 / 9, 60.0 / 9, 80.0 / 9};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(out.data[i], expected[i], 1e-5) << i;
}

}  // namespace
}  // namespace zorvela::keras

namespace zorvela::keras {
namespace {

// Convolutions wide enough for the row bands (channels in eights, a few
// million multiply-adds), on an odd number of rows so the bands are uneven.
Model banded_convolutions(const testing::TempDir& dir) {
  const auto conv = [](const char* name, int filters, int stride, const char* activation) {
    return json::Value{{"class_name", "Conv2D"},
                       {"config",
                        {{"name", name},
                         {"filters", filters},
                         {"kernel_size", {3, 3}},
                         {"strides", {stride, stride}},
                         {"padding", "same"},
                         {"activation", activation}}}};
  };
  // The first convolution alone needs 91 * 90 * 16 * 27, about 3.5 million multiply-adds. The last
  // layer is linear, so negative values reach the compared output as well.
  const json::Value layers = json::Value::array(
      {{{"class_name", "InputLayer"}, {"config", {{"batch_shape", {nullptr, 181, 180, 3}}}}},
       {{"class_name", "Rescaling"}, {"config", {{"name", "rescaling"}, {"scale", 1.0 / 255.0}, {"offset", -0.5}}}},
       conv("c0", 16, 2, "relu"),
       conv("c1", 24, 1, "relu"),
       conv("c2", 32, 2, "linear")});
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-0.4f, 0.4f);
  // Fills a tensor with as many random values as its shape calls for, such as 3 * 3 * 3 * 16 = 432
  // for the first kernel. The generator is shared and carries on from tensor to tensor.
  const auto random = [&](std::vector<std::int64_t> shape) {
    Tensor t{shape, {}};
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    for (std::int64_t i = 0; i < n; ++i) t.data.push_back(u(rng));
    return t;
  };
  testing::write_zip(dir / "bands.keras",
                     {{"config.json", json::dumps({{"class_name", "Sequential"}, {"config", {{"layers", layers}}}})},
                      {"model.weights.h5", testing::hdf5_weights({
                                               {"layers/conv2d/vars", {random({3, 3, 3, 16}), random({16})}},
                                               {"layers/conv2d_1/vars", {random({3, 3, 16, 24}), random({24})}},
                                               {"layers/conv2d_2/vars", {random({3, 3, 24, 32}), random({32})}},
                                           })}});
  return load_model((dir / "bands.keras").string());
}

// An image's convolutions shared out in row bands give every value of every
// layer's output bit for bit as on one thread, for any thread count, and so
// do two callers at once (one of them without the helpers).
TEST(KerasModel, RowBandsGiveTheOneThreadFloats) {
  const testing::TempDir dir;
  Model model = banded_convolutions(dir);
  const std::vector<std::int64_t> shape{1, 181, 180, 3};
  std::vector<std::vector<std::uint8_t>> images;
  std::vector<std::vector<float>> alone;
  // The expected values are taken before any ImageThreads object exists, so they come from the run
  // without bands.
  for (unsigned seed : {3u, 4u}) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> image(181 * 180 * 3);
    for (auto& v : image) v = static_cast<std::uint8_t>(rng());
    images.push_back(image);
    alone.push_back(model.predict(image.data(), shape).data);
  }
  // Same padding rounds up at each stride of 2: rows go 181, 91, 91, 46 and columns 180, 90, 90,
  // 45, with 32 channels at the end.
  ASSERT_EQ(alone[0].size(), 46u * 45 * 32);
  for (const int threads : {2, 3, 4, 7, 16}) {
    // Lives for one pass of the loop, so each thread count is set up and given back before the
    // next. 16 threads also give bands of only a few rows.
    const ImageThreads banded(threads);
    for (std::size_t i = 0; i < images.size(); ++i)
      EXPECT_EQ(model.predict(images[i].data(), shape).data, alone[i]) << threads << " threads, image " << i;
  }
  // Two callers at once need a model each, because a Model's buffers serve one predict at a time;
  // the twin shares the weights.
  Model twin = model.twin();
  // One slot per caller, made before the thread starts, so neither writes where the other does.
  std::vector<std::vector<float>> got(2);
  const auto score = [&](Model& m, std::size_t i) {
    const ImageThreads banded(4);
    // Ten rounds make it likely that both callers are inside predict together and compete for the
    // helpers.
    for (int round = 0; round < 10; ++round) got[i] = m.predict(images[i].data(), shape).data;
  };
  std::thread other([&] { score(twin, 1); });
  score(model, 0);
  // got[1] is written by the other thread and may be read only after this.
  other.join();
  EXPECT_EQ(got[0], alone[0]);
  EXPECT_EQ(got[1], alone[1]);
}

}  // namespace
}  // namespace zorvela::keras
