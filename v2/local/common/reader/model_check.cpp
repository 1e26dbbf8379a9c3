// The model checker: imports one network file with OpenCV's ONNX importer,
// which does not survive every damaged file, so that the inference session
// never runs the importer on bytes it has not seen imported here first.
// Exit 0 when the import succeeds; the importer's error on stdout otherwise.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include "base/descriptor_io.h"
#include "common/isolated_read.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "onnx-import") {
    std::fputs("usage: zorvela-model-check onnx-import PATH\n", stderr);
    return 64;
  }
  cv::setNumThreads(1);
  std::string out;
  int status = 0;
  try {
    cv::dnn::readNetFromONNX(argv[2]);
  } catch (const std::length_error&) {
    // A list or tensor the graph declares past what any can hold: the
    // session's own words for a size its bytes do not hold, not the library's.
    out = "it declares sizes its bytes do not hold";
    status = zorvela::isolated_read::kExitReaderError;
  } catch (const std::bad_alloc&) {
    out = "it declares sizes its bytes do not hold";
    status = zorvela::isolated_read::kExitReaderError;
  } catch (const std::exception& e) {
    out = e.what();
    status = zorvela::isolated_read::kExitReaderError;
  }
  return zorvela::fs::write_all(STDOUT_FILENO, out) == 0 ? status : 1;
}
