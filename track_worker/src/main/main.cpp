#include "worker/startup.h"

int main(int argc, char** argv) { return zorvela::worker::worker_process_main(argc, argv); }
