#pragma once
// The Keras runner's 2-D convolution over one channels-last image, as the
// product of its image patches with the HWIO kernel. Two ways give the same
// floats: the reference gathers the patches and leaves the product to Eigen;
// the direct one reads the taps in place with 8-wide vectors, and is taken
// only where it adds up every output exactly as Eigen's product would.
#include <cstdint>
#include <vector>

namespace zorvela::keras {

struct ConvGeometry {
  std::int64_t h = 0, w = 0, cin = 0;  // input
  std::int64_t kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1;
  std::int64_t ph = 0, pw = 0;  // padding before, rows and columns
  std::int64_t oh = 0, ow = 0, cout = 0;
};

// out (oh x ow x cout) = patches x kernel + bias (bias may be empty); no activation.
void conv2d_reference(const ConvGeometry& g, const float* image, const float* kernel, const std::vector<float>& bias,
                      float* out);

// True when conv2d_direct gives conv2d_reference's floats bit for bit on
// this machine (the vector unit is there, and Eigen would add each output's
// products in one pass, in patch order, for this shape).
bool conv2d_direct_fits(const ConvGeometry& g);
void conv2d_direct(const ConvGeometry& g, const float* image, const float* kernel, const std::vector<float>& bias,
                   float* out);
// Output rows [row_begin, row_end) of conv2d_direct alone, each output the
// same floats as the whole call gives: row bands may run on threads of their own.
void conv2d_direct_rows(const ConvGeometry& g, const float* image, const float* kernel, const std::vector<float>& bias,
                        float* out, std::int64_t row_begin, std::int64_t row_end);

}  // namespace zorvela::keras
