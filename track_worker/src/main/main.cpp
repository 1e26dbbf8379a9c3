/*
 * Passes run_wnet_server and cloud_worker_loop to worker_process_main, whose return value becomes
 * the exit status.
 */
#include "worker/startup.h"
#include "worker/wcloud.h"
#include "worker/wnet.h"

int main(int argc, char** argv) {
  zorvela::worker::WorkerServices services;
  services.wnet = zorvela::worker::run_wnet_server;
  services.wcloud = zorvela::worker::cloud_worker_loop;
  return zorvela::worker::worker_process_main(argc, argv, services);
}
