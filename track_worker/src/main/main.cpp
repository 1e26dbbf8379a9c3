#include "worker/startup.h"
#include "worker/wnet.h"

int main(int argc, char** argv) {
  zorvela::worker::WorkerServices services;
  services.wnet = zorvela::worker::run_wnet_server;
  return zorvela::worker::worker_process_main(argc, argv, services);
}
