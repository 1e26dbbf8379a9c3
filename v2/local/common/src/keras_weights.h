#pragma once
// The weights file of a Keras archive, read in the reader program (private
// to zorvela_common): the HDF5 library does not survive every damaged file,
// so the model loader never opens one in its own process.
#include <map>
#include <string>
#include <string_view>

#include "common/keras_model.h"

namespace zorvela::keras::detail {

// Every dataset of the archive's model.weights.h5 by its full path
// ("layers/dense/vars/0"), as floats. Sizes the file declares are believed
// only as far as its bytes can hold them. std::runtime_error naming the
// archive otherwise. This runs in the reader program.
std::string encode_weights(const std::string& archive_path);

// The datasets back from encode_weights' bytes.
std::map<std::string, Tensor> decode_weights(std::string_view bytes);

}  // namespace zorvela::keras::detail
