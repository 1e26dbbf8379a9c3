#pragma once
// Where the reviewed decoder's chunks run: worker processes started fresh
// (never forks of the threaded run) or threads of this process, and the
// recovery that rebuilds a pool after a worker died and, after two rebuilds,
// moves the run to threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "larva_plate_tracker/reviewed_decoder.h"

namespace zorvela::larva_plate_tracker {

// A worker process died while the pool's work was running or pending.
struct BrokenPool : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class DecoderPool : public DecoderExecutor {
 public:
  virtual bool is_thread_pool() const = 0;
  // Stops without waiting for running work and drops what has not started.
  virtual void shutdown() = 0;
};

// Processes running the module's decoder worker, each single-threaded in OpenCV.
std::unique_ptr<DecoderPool> make_process_pool(int workers);
// The fallback: threads of this process with the same map.
std::unique_ptr<DecoderPool> make_thread_pool(int workers);
// The worker program beside the module's libraries.
std::string decoder_worker_path();

// The worker's side, until its input ends: a chunk's offset and size in the
// requests memory file and which of the two reply memory files to use on
// in_fd; its results into that reply file (grown as they need), their size
// on out_fd.
int decoder_worker_main(int in_fd, int out_fd, int requests_fd, int first_reply_fd, int second_reply_fd);

// The values that pass between the pool and its workers.
std::string encode_chunk(const Chunk& chunk);
Chunk decode_chunk(const std::string& bytes);
std::string encode_records(const std::vector<larva_pose::Record>& records);
std::vector<larva_pose::Record> decode_records(const std::string& bytes);

struct Recovered {
  std::vector<larva_pose::Record> results;
  std::unique_ptr<DecoderPool> executor;
  std::string mode;
  std::int64_t restarts = 0;
  std::optional<std::string> reason;
};

struct PoolMakers {
  std::function<std::unique_ptr<DecoderPool>(int)> process = make_process_pool;
  std::function<std::unique_ptr<DecoderPool>(int)> thread = make_thread_pool;
};

// One frame through the run's executor; `decode` is the frame's decoding with
// the executor it is given (it must leave the history alone when it fails).
Recovered decode_with_pool_recovery(const std::function<std::vector<larva_pose::Record>(DecoderExecutor*)>& decode,
                                    std::unique_ptr<DecoderPool> executor, int worker_count,
                                    std::int64_t process_restart_count, std::int64_t max_process_restarts = 2,
                                    const PoolMakers& makers = {});

}  // namespace zorvela::larva_plate_tracker
