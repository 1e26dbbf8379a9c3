// The decoder worker process: reviewed-decoder chunks on stdin, their results on stdout.
#include <malloc.h>
#include <unistd.h>

#include <exception>
#include <iostream>

#include "larva_plate_tracker/decoder_pool.h"

int main() {
  // Every chunk allocates and frees the same few large buffers: keep them in
  // the heap instead of mapping and faulting them in again for each one.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  try {
    return zorvela::larva_plate_tracker::decoder_worker_main(STDIN_FILENO, STDOUT_FILENO);
  } catch (const std::exception& e) {
    std::cerr << "decoder worker: " << e.what() << "\n";
    return 1;
  }
}
