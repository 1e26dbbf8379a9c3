// Writes a data set's labelling page from its samples.json, so a shipped data
// set carries the page of the template it was built with, not a stale copy.
//
//   keypoint_labeler_page SAMPLES_JSON OUT_HTML
#include <exception>
#include <iostream>

#include "base/atomic_file.h"
#include "base/json.h"
#include "keypoint_corpus/corpus.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: keypoint_labeler_page SAMPLES_JSON OUT_HTML\n";
    return 2;
  }
  try {
    const auto samples = zorvela::json::loads(zorvela::fs::read_file(argv[1]));
    zorvela::keypoint_corpus::write_labeler(argv[2], samples);
  } catch (const std::exception& e) {
    std::cerr << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
