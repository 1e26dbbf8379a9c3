// Damaged files: every one of the kept reproducers, through the reader that
// takes it, ends in that reader's own error naming the file, in a child whose
// address space is limited far below what the files declare. And the
// isolated HDF5 read gives the same values as the direct one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/process.h"
#include "child_crash.h"
#include "common/hdf5_data.h"
#include "common/isolated_read.h"
#include "common/pandas_hdf.h"
#include "testing/support.h"

namespace zorvela {
namespace {

namespace sfs = std::filesystem;

const sfs::path kHostile = ZORVELA_HOSTILE_FILES_DIR;
// The later round: model files and pickled arrays.
const sfs::path kHostile3 = ZORVELA_HOSTILE_FILES_3_DIR;

proc::RunResult read_in_child(const std::string& reader, const sfs::path& file, int as_case,
                              const char* limit_s = "2") {
  proc::SpawnOptions o;
  o.argv = {READER_FUZZ,  "file", "--reader", reader, "--memory-mb", "1024", "--from", std::to_string(as_case),
            file.string()};
  // The hang must end at the read limit, well inside the test's own time.
  o.env["ZORVELA_OUTSIDE_READ_LIMIT"] = limit_s;
  return proc::run(o, std::chrono::minutes(2));
}

TEST(HostileFiles, EachEndsInItsReadersOwnError) {
  std::vector<sfs::directory_entry> files;
  for (const sfs::path& dir : {kHostile, kHostile3}) {
    ASSERT_TRUE(sfs::is_directory(dir)) << dir;
    for (const auto& entry : sfs::directory_iterator(dir))
      if (entry.path().filename() != "README.md") files.push_back(entry);
  }
  std::size_t seen = 0;
  for (const auto& entry : files) {
    const std::string name = entry.path().filename().string();
    const std::string prefix = name.substr(0, name.find('_'));
    std::vector<std::pair<std::string, int>> ways;  // reader, case number
    if (prefix == "npy") ways = {{"npy", 0}};
    else if (prefix == "mat") ways = {{"mat", 0}};
    else if (prefix == "pandas") ways = {{"pandas", 0}};
    else if (prefix == "hdf5") ways = {{"hdf5", 0}};
    else if (prefix == "sleap") ways = {{"hdf5", 1}};  // a few objects by name, as the SLEAP parser reads
    else if (prefix == "keras") ways = {{"keras", 0}};
    else if (prefix == "onnx") ways = {{"onnx", 0}};
    // A DANNCE result is a MATLAB file whose dimensions outrun its data.
    else if (prefix == "dannce") ways = {{"mat", 0}};
    else FAIL() << "no reader for " << name;
    for (const auto& [reader, as_case] : ways) {
      SCOPED_TRACE(name + " through " + reader + " " + std::to_string(as_case));
      const auto r = read_in_child(reader, entry.path(), as_case);
      ASSERT_FALSE(r.timed_out);
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      const std::string kind = r.out.substr(0, r.out.find('\t'));
      // A global heap the library would loop on or copy past is checked
      // first: the texts it holds are unreadable, and their dataset is left
      // out as any unreadable one is.
      if (name == "hdf5_global_heap_hang.h5" || name == "hdf5_vlen_heap.h5") {
        EXPECT_EQ(kind, "read") << r.out;
        continue;
      }
      EXPECT_TRUE(kind == "refused" || kind == "aborted") << r.out;
      EXPECT_NE(r.out.find(name), std::string::npos) << r.out;
    }
    ++seen;
  }
  EXPECT_GE(seen, 18u);
}

// The fourth round: archives, structs and compressed arrays that inflate far
// past what their bytes pay for. Each ends in its reader's own error naming
// the file, within 1 GB of address space and in well under 30 s.
TEST(HostileFiles, FourthRoundEachEndsInItsReadersOwnError) {
  const sfs::path dir = ZORVELA_HOSTILE_FILES_4_DIR;
  ASSERT_TRUE(sfs::is_directory(dir)) << dir;
  const struct {
    const char* name;
    const char* reader;
    int as_case;
    const char* why;  // a part of the error; empty: read, the array marked unreadable
  } cases[] = {
      {"npz_unused_member_2GiB.npz", "npy", 0, "bytes pay for"},
      {"npz_uint8_trajectories_512MiB.npz", "npy", 0, "more memory than the archive's size pays for"},
      // The SLEAP parser finds its tracks unreadable and says so, naming the file.
      {"sleap_gzip_uint8_256MiB.analysis.h5", "hdf5", 1, ""},
      {"dannce_uint8_zeros_192M.mat", "mat", 0, "variable 'pred' declares more elements than the file holds"},
      {"dannce_struct_growth.mat", "mat", 0, "it has an element of 1061109567 bytes, more than the variable holds"},
      // Chunks of one axis over a scalar extent: refused before the library
      // makes its records of them.
      {"dlc_chunk_bookkeeping.h5", "pandas", 0, "the dataset's chunks do not match its extent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    // These end in their readers' checks, which inflate what the file holds:
    // on a loaded machine that can take longer than the hang files' 2 s.
    const auto r = read_in_child(c.reader, dir / c.name, c.as_case, "25");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string kind = r.out.substr(0, r.out.find('\t'));
    EXPECT_EQ(kind, *c.why ? "refused" : "read") << r.out;
    if (*c.why) {
      EXPECT_NE(r.out.find(c.name), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
    }
  }
}

// A compressed struct whose field names claim 269 MB, in a stream whose
// checksum is wrong: matio keeps what it inflated and makes room for every
// field, so the walk before it must read those bytes too.
TEST(HostileFiles, StructFieldNamesBeforeADamagedStreamEnd) {
  testing::TempDir dir;
  auto words = [](std::initializer_list<std::uint32_t> ws) {
    std::string b;
    for (std::uint32_t w : ws)
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((w >> (8 * i)) & 0xFF));
    return b;
  };
  // A 1x1 struct "session", field names 8 bytes each, their element far past the stream.
  const std::string raw = words({14, 912, 6, 8, 2, 0, 5, 8, 1, 1, 1, 7}) + std::string("session\0", 8) +
                          words({0x00040005, 8, 1, 0x10101010});
  // One stored deflate block, then a checksum that does not match.
  std::string stream = "\x78\x01\x01";
  stream += words({static_cast<std::uint32_t>(raw.size()) | (static_cast<std::uint32_t>(~raw.size() & 0xFFFF) << 16)});
  stream += raw + std::string(4, '\0');
  std::string header = "MATLAB 5.0 MAT-file, written by hand";
  header.resize(116, ' ');
  header += std::string(8, '\0') + std::string("\x00\x01IM", 4);
  const sfs::path file = dir / "struct_names_damaged_end.mat";
  testing::write_text(file, header + words({15, static_cast<std::uint32_t>(stream.size())}) + stream);
  const auto start = std::chrono::steady_clock::now();
  const auto r = read_in_child("mat", file, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\t')), "refused") << r.out;
  EXPECT_NE(r.out.find(file.string() + ": it has an element of 269488144 bytes, more than the variable holds"),
            std::string::npos)
      << r.out;
}

TEST(HostileFiles, IsolatedCrashLeavesTheCallerStanding) {
  const sfs::path file = kHostile / "sleap_hdf5_accum_read.h5";
  const std::string why =
      testing::failure_of<isolated_read::ReadAborted>([&] { hdf5_data::outside_dataset_entries(file); });
  EXPECT_EQ(why, "Cannot read " + file.string() + ": " + testing::child_crash_text());
  // A refusal of the child is the reader's own error, as read directly.
  testing::TempDir dir;
  testing::write_text(dir / "not.h5", "no HDF5 here");
  EXPECT_EQ(testing::failure_of<std::runtime_error>([&] { hdf5_data::outside_dataset_entries(dir / "not.h5"); }),
            "Unable to open file (file signature not found)");
  EXPECT_EQ(testing::failure_of<std::runtime_error>([&] { pandas_hdf::outside_read_hdf(dir / "not.h5"); }),
            "Cannot read pandas store " + (dir / "not.h5").string() + ": H5Fopen failed");
}

TEST(HostileFiles, IsolatedReadGivesTheDirectValues) {
  testing::TempDir dir;
  pandas_hdf::FrameToWrite f;
  f.columns = {{"DLC", "nose", "x"}, {"DLC", "nose", "y"}};
  f.integer = {false, true};
  f.rows = {{1.5, 2}, {NAN, 3}};
  pandas_hdf::write_fixed_frame(dir / "frame.h5", "df_with_missing", f);
  EXPECT_EQ(hdf5_data::encode_entries(hdf5_data::outside_dataset_entries(dir / "frame.h5")),
            hdf5_data::encode_entries(hdf5_data::dataset_entries(dir / "frame.h5")));
  EXPECT_EQ(pandas_hdf::encode_stored(pandas_hdf::outside_read_hdf(dir / "frame.h5")),
            pandas_hdf::encode_stored(pandas_hdf::read_hdf(dir / "frame.h5")));
  EXPECT_EQ(pandas_hdf::outside_store_keys(dir / "frame.h5"), std::vector<std::string>{"/df_with_missing"});
  const std::vector<std::string> names = {"df_with_missing/axis1", "df_with_missing", "absent"};
  isolated_read::Writer direct, outside;
  isolated_read::put(direct, hdf5_data::named_objects(dir / "frame.h5", names));
  isolated_read::put(outside, hdf5_data::outside_named_objects(dir / "frame.h5", names));
  EXPECT_EQ(outside.bytes(), direct.bytes());
  const auto objects = hdf5_data::named_objects(dir / "frame.h5", names);
  EXPECT_EQ(objects.keys, (std::vector<std::string>{"df_with_missing/axis1", "df_with_missing"}));
  EXPECT_EQ(objects.find("df_with_missing")->find("kind")->text, "other");
  const auto& rows = *objects.find("df_with_missing/axis1");
  EXPECT_EQ(rows.find("kind")->text, "dataset");
  EXPECT_EQ(rows.find("class")->text, "integer");
  EXPECT_EQ(rows.find("content")->array->numbers, (std::vector<double>{0, 1}));
}

// A classifier's load waits for the reader at every start: it must not carry
// the network and TLS stack (the shared HDF5 and our foundation library bring
// curl, gnutls and Kerberos) nor our shared libraries.
TEST(HostileFiles, ReaderProgramLoadsOnlyWhatItReads) {
  proc::SpawnOptions o;
  o.argv = {isolated_read::reader_program(), "keras-weights", "/nonexistent"};
  o.env["LD_TRACE_LOADED_OBJECTS"] = "1";  // the dynamic loader lists what it would load, and stops
  const auto r = proc::run(o, std::chrono::minutes(1));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_NE(r.out.find("libzip"), std::string::npos) << r.out;
  for (const char* heavy :
       {"libcurl", "libgnutls", "libkrb5", "libssl", "libldap", "libzorvela", "libhdf5", "libopencv"}) {
    EXPECT_EQ(r.out.find(heavy), std::string::npos) << heavy << " in\n" << r.out;
  }
}

}  // namespace
}  // namespace zorvela
