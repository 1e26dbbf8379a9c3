// The model checker: imports one network file with OpenCV's ONNX importer,
// which does not survive every damaged file, so that the inference session
// never runs the importer on bytes it has not seen imported here first.
// Exit 0 when the import succeeds; the importer's error on stdout otherwise.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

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
  } catch (const std::exception& e) {
    out = e.what();
    status = zorvela::isolated_read::kExitReaderError;
  }
  std::size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, out.data() + off, out.size() - off);
    if (n <= 0) return 1;
    off += static_cast<std::size_t>(n);
  }
  return status;
}
