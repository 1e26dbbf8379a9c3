// The thinning against the NumPy reference script on random blobs.
#include <fstream>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "base/process.h"
#include "larva_pose_runtime/skeleton.h"
#include "testing/support.h"

namespace zorvela::larva_pose {
namespace {

// Writes rows and columns as two 32-bit integers in native byte order, then all pixels in one
// block. The single write needs one byte per pixel and no gaps between rows, which the freshly
// allocated masks from random_blob satisfy.
void write_mask(const std::filesystem::path& path, const cv::Mat& m) {
  std::ofstream out(path, std::ios::binary);
  const std::int32_t shape[2] = {m.rows, m.cols};
  out.write(reinterpret_cast<const char*>(shape), sizeof shape);
  out.write(reinterpret_cast<const char*>(m.data), static_cast<std::streamsize>(m.total()));
}

// Reads the same layout as write_mask. The shape starts at 0 x 0, so a file that cannot be opened
// gives an empty matrix, and the size check in the test then fails.
cv::Mat read_mask(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::int32_t shape[2] = {0, 0};
  in.read(reinterpret_cast<char*>(shape), sizeof shape);
  cv::Mat m(shape[0], shape[1], CV_8U);
  in.read(reinterpret_cast<char*>(m.data), static_cast<std::streamsize>(m.total()));
  return m;
}

cv::Mat random_blob(cv::RNG& rng, int rows, int cols) {
  cv::Mat m = cv::Mat::zeros(rows, cols, CV_8U);
  const int parts = rng.uniform(1, 5);
  for (int i = 0; i < parts; ++i) {
    const cv::Point c(rng.uniform(0, cols), rng.uniform(0, rows));
    // The upper bound of uniform is exclusive, so max(2, ...) keeps the range from being empty: 5
    // rows give 5 / 4 = 1, raised to 2, and the half axis can only be 1.
    const cv::Size axes(rng.uniform(1, std::max(2, cols / 3)), rng.uniform(1, std::max(2, rows / 4)));
    cv::ellipse(m, c, axes, rng.uniform(0.0, 180.0), 0, 360, cv::Scalar(rng.uniform(1, 256)), cv::FILLED);
  }
  // About half the masks get a hole punched in the middle, which can turn a blob into a loop.
  if (rng.uniform(0, 2)) cv::circle(m, {cols / 2, rows / 2}, std::max(1, rows / 8), cv::Scalar(0), cv::FILLED);
  return m;
}

TEST(LarvaPoseThinningReference, MatchesTheNumPyTableThinning) {
  const testing::TempDir dir;
  cv::RNG rng(20261219);
  std::vector<cv::Mat> masks;
  for (const cv::Size size : {cv::Size(7, 5), cv::Size(24, 24), cv::Size(60, 40), cv::Size(96, 96), cv::Size(192, 192)})
    for (int i = 0; i < 6; ++i) masks.push_back(random_blob(rng, size.height, size.width));
  for (std::size_t i = 0; i < masks.size(); ++i) write_mask(dir / ("mask_" + std::to_string(i) + ".bin"), masks[i]);
  proc::SpawnOptions o;
  o.argv = {testing::python_executable(), ZORVELA_TEST_CURRENT_SOURCE_DIR "/tests/thinning_reference.py",
            dir.path().string(), std::to_string(masks.size())};
  const auto run = proc::run(o, std::chrono::minutes(2));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  for (std::size_t i = 0; i < masks.size(); ++i) {
    const cv::Mat reference = read_mask(dir / ("skeleton_" + std::to_string(i) + ".bin"));
    const cv::Mat ours = thin_binary_mask(masks[i]);
    // The sizes must agree first, because OpenCV throws when matrices of different sizes are
    // compared.
    ASSERT_EQ(reference.size(), ours.size()) << i;
    EXPECT_EQ(cv::countNonZero(reference != ours), 0) << "mask " << i << " of " << masks[i].size();
  }
}

}  // namespace
}  // namespace zorvela::larva_pose
