// The decoder worker process: reviewed-decoder chunks on stdin, their results on stdout.
#include <unistd.h>

#include <exception>
#include <iostream>

#include "larva_plate_tracker/decoder_pool.h"

int main() {
  try {
    return zorvela::larva_plate_tracker::decoder_worker_main(STDIN_FILENO, STDOUT_FILENO);
  } catch (const std::exception& e) {
    std::cerr << "decoder worker: " << e.what() << "\n";
    return 1;
  }
}
