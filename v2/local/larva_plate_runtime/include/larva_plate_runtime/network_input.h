#pragma once
// The pose network's four-plane input for one frame, and the largest dark
// region of a well against a background.
#include <array>
#include <cstdint>
#include <stdexcept>

#include <opencv2/core/mat.hpp>

namespace zorvela::larva_plate {

// "Nonfinite fry plate input" (the binding makes it FloatingPointError).
struct NonFiniteInput : std::runtime_error {
  NonFiniteInput() : std::runtime_error("Nonfinite fry plate input") {}
};

// (1, 4, rows, columns) float32: frame, signed contrast, unsigned contrast, arena.
// Inputs of any depth; scaled by the float32 nearest to 1/255. 8-bit inputs'
// planes are the thread's buffer again once the last one is let go, so they
// are read, never written, by those they are handed to.
cv::Mat make_input(const cv::Mat& current, const cv::Mat& background, const cv::Mat& arena);

// make_input's four planes as their 2 x 2 window means (4 x rows / 2 x
// columns / 2 floats into `out`), from 8-bit frames of one size with even
// rows and columns: each window's plane values as make_input makes them,
// summed from 0 along its top row, then its bottom one, times 1/4. Throws
// std::invalid_argument for other frames.
void write_input_means(const cv::Mat& current, const cv::Mat& background, const cv::Mat& arena, float* out);

// Area of the largest 8-connected region inside the box where the frame is
// at least 8 grey levels darker than the background; 0 when there is none.
std::int64_t dark_component_area(const cv::Mat& current, const cv::Mat& background, const std::array<double, 4>& box);

}  // namespace zorvela::larva_plate
