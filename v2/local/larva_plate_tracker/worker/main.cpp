// The decoder worker process: reviewed-decoder chunks in, their results out.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "larva_plate_tracker/decoder_pool.h"

// argv: the requests and the two reply memory files' descriptors, from the pool.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "decoder worker: started without its memory files\n";
    return 2;
  }
  // Every chunk allocates and frees the same few large buffers: keep them in
  // the heap instead of mapping and faulting them in again for each one.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  try {
    return zorvela::larva_plate_tracker::decoder_worker_main(STDIN_FILENO, STDOUT_FILENO, std::atoi(argv[1]),
                                                             std::atoi(argv[2]), std::atoi(argv[3]));
  } catch (const std::exception& e) {
    std::cerr << "decoder worker: " << e.what() << "\n";
    return 1;
  }
}
