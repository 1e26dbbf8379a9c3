#include "larva_plate_tracker/frames_in_flight.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "base/cpu_count.h"
#include "base/lanes.h"
#include "common/onnx_session.h"
#include "common/pyrepr.h"
#include "common/read_ahead.h"
#include "common/track_writer.h"
#include "common/video_file.h"
#include "larva_plate_tracker/background.h"
#include "larva_plate_tracker/block_frames.h"
#include "larva_plate_tracker/fast_decoder.h"
#include "larva_plate_tracker/preview.h"
#include "larva_plate_tracker/reviewed_decoder.h"
#include "larva_plate_tracker/track_record.h"
#include "larva_pose_runtime/decoder.h"

namespace zorvela::larva_plate_tracker {

std::runtime_error unreadable_frame(std::int64_t index) {
  return std::runtime_error("Cannot decode fry plate frame " + std::to_string(index));
}

void require_every_well(std::size_t results, std::size_t wells) {
  if (results < wells) throw std::runtime_error("the pose decoder returned fewer results than wells");
}

namespace {

// Every block's background well crops, sampled in block order on readers
// and a thread of their own, the block the run is in and the next one ahead.
// A block whose sampling failed ends the sampling: its failure is the run's
// when the run reaches that block, and no later block is needed.
class BlockBackgrounds {
 public:
  // The first `shared` blocks' crops come through put() from a pass that
  // also reads the readers; the later blocks are sampled here once it is done.
  BlockBackgrounds(std::vector<larva_plate::VideoReader*> readers, const std::vector<Well>& wells, std::int64_t total,
                   double fps, std::int64_t per_block, std::int64_t shared = 0)
      : readers_(std::move(readers)), wells_(wells), total_(total), fps_(fps), per_block_(per_block), shared_(shared) {
    thread_ = std::thread([this] { run(); });
  }
  ~BlockBackgrounds() {
    stop();
    thread_.join();
  }
  BlockBackgrounds(const BlockBackgrounds&) = delete;
  BlockBackgrounds& operator=(const BlockBackgrounds&) = delete;

  // Waiting workers get nothing from here on.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }

  // The block's crops once sampled; nullptr when its sampling or an earlier
  // one failed, or on stop (the run then never takes the frame).
  const std::vector<cv::Mat>* wait(std::int64_t block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || failed_ || blocks_.count(block); });
    const auto it = blocks_.find(block);
    return it == blocks_.end() || it->second.failure ? nullptr : &it->second.crops;
  }

  // A shared block's background (or its failure), from the shared pass.
  void put(std::int64_t block, const cv::Mat& background, std::exception_ptr failure) {
    Block b;
    b.failure = failure;
    if (!failure) try {
        well_crops(background, wells_, b.crops);
      } catch (...) {
        b.failure = std::current_exception();
      }
    {
      std::lock_guard lock(mutex_);
      failed_ = failed_ || b.failure != nullptr;
      blocks_.emplace(block, std::move(b));
    }
    changed_.notify_all();
  }
  // The shared pass has ended (its readers are free); the shared blocks it
  // did not give fail with `failure`.
  void shared_done(std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex_);
      for (std::int64_t block = 0; block < shared_; ++block)
        if (!blocks_.count(block) && block >= entered_) {
          Block b;
          b.failure = failure ? failure
                              : std::make_exception_ptr(std::runtime_error("fry_plate_background_frames_unavailable"));
          blocks_.emplace(block, std::move(b));
          failed_ = true;
        }
      shared_finished_ = true;
    }
    changed_.notify_all();
  }

  // The run's thread: enters the block, or throws its sampling's failure.
  // Earlier blocks' crops go: every frame before this block is done.
  void enter(std::int64_t block) {
    std::unique_lock lock(mutex_);
    entered_ = block;
    blocks_.erase(blocks_.begin(), blocks_.lower_bound(block));
    changed_.notify_all();
    changed_.wait(lock, [&] { return blocks_.count(block) > 0; });
    if (const auto failure = blocks_.at(block).failure) std::rethrow_exception(failure);
  }

 private:
  struct Block {
    std::vector<cv::Mat> crops;
    std::exception_ptr failure;
  };

  void run() {
    if (shared_ > 0) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || shared_finished_; });
      if (stopping_ || failed_) return;
    }
    for (std::int64_t block = shared_; block * per_block_ < total_; ++block) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || block <= entered_ + 1; });
        if (stopping_) return;
      }
      Block b;
      try {
        const std::int64_t start = block * per_block_, end = std::min(total_, start + per_block_);
        const cv::Mat background = sample_background(readers_, indices_around((start + end - 1) / 2, total_, fps_));
        well_crops(background, wells_, b.crops);
      } catch (...) {
        b.failure = std::current_exception();
      }
      const bool failed = b.failure != nullptr;
      {
        std::lock_guard lock(mutex_);
        blocks_.emplace(block, std::move(b));
        failed_ = failed;
      }
      changed_.notify_all();
      if (failed) return;
    }
  }

  const std::vector<larva_plate::VideoReader*> readers_;
  const std::vector<Well>& wells_;
  const std::int64_t total_;
  const double fps_;
  const std::int64_t per_block_;
  const std::int64_t shared_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int64_t, Block> blocks_;
  std::int64_t entered_ = 0;
  bool stopping_ = false, failed_ = false, shared_finished_ = false;
  std::thread thread_;
};

// A worker's own buffers, reused from frame to frame.
struct Scratch {
  cv::Mat gray, inputs;
  std::vector<cv::Mat> crops;
};

// What a worker leaves in its frame's slot for the run's thread.
struct Slot {
  std::vector<pyrepr::Value> records;  // the wells' records up to the first that failed
  std::exception_ptr record_failure;   // that well's failure
  // The reviewed decoder's frame: its network output through the decoder's
  // logistic, and both batches of inputs.
  cv::Mat probabilities, inputs, global_inputs;
};

// Frames in flight per worker (each holds its decoded frame until the run's
// thread is done with it): workers go on ahead while that thread waits.
constexpr int kSlotsPerWorker = 2;

// Readers of the backgrounds' samples: the first blocks' frames wait for
// them. The fast decoder's frame workers sleep meanwhile, so its samples are
// read on as many readers as there are cores.
constexpr std::size_t kSampleReaders = 8;
std::size_t sample_readers(bool reviewed) {
  return reviewed ? kSampleReaders : std::max(kSampleReaders, static_cast<std::size_t>(hardware_threads()));
}
// The samples read in one pass at most (frames and bytes of grey frames),
// and the frames each reader may read ahead of the pass.
constexpr std::size_t kSharedFrames = 256;
constexpr std::size_t kSharedBytes = std::size_t{192} << 20;
constexpr std::size_t kSharedAhead = 8;
// The frames read ahead of the block being taken, at most (bytes).
constexpr std::size_t kFramesAheadBytes = std::size_t{128} << 20;
// Threads the track files' syncs at the end wait on the disk on.
constexpr std::size_t kSyncLanes = 16;

}  // namespace

namespace {

// The decoder's logistic of a frame's network output in `parts` stretches
// side by side (the network's threads are idle meanwhile); each element is
// worked out on its own, so the values are those of one pass.
void logistic_in_parts(cv::Mat& logits, int parts) {
  const std::size_t n = logits.total();
  if (parts <= 1 || logits.type() != CV_32F || !logits.isContinuous() || n < 2 * 4096 ||
      n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    larva_pose::to_pose_probabilities(logits);
    return;
  }
  float* data = logits.ptr<float>();
  const std::size_t share = (n + static_cast<std::size_t>(parts) - 1) / static_cast<std::size_t>(parts);
  auto stretch = [data, n, share](int k) {
    const std::size_t begin = std::min(n, static_cast<std::size_t>(k) * share), end = std::min(n, begin + share);
    if (begin == end) return;
    cv::Mat part(1, static_cast<int>(end - begin), CV_32F, data + begin);
    larva_pose::to_pose_probabilities(part);
  };
  std::vector<std::thread> helpers;
  for (int k = 1; k < parts; ++k) helpers.emplace_back(stretch, k);
  stretch(0);
  for (auto& h : helpers) h.join();
}

}  // namespace

namespace {

// Up to `count` readers of the video, as many as open; of a clip of
// frames each coded on its own, the first OpenCV's (its run from the
// start) and the others readers that seek without decoding the frames
// before (see larva_plate::IntraReader), whose first frames are checked
// against the runs before theirs.
std::vector<std::unique_ptr<larva_plate::VideoReader>> open_readers(const InFlightRun& run, std::size_t count,
                                                                    bool intra = false) {
  std::vector<std::unique_ptr<larva_plate::VideoReader>> readers;
  while (readers.size() < count)
    if (auto reader =
            intra && !readers.empty() ? larva_plate::open_intra_video(run.video_path, run.total) : run.open_reader())
      readers.push_back(std::move(reader));
    else break;
  return readers;
}

// A session for each worker. The reviewed decoder's second pass runs the
// network on the run's session from the run's thread: its workers ahead
// then have sessions of their own, so that it never waits for their runs.
std::vector<onnx::InferenceSession*> worker_sessions(const InFlightRun& run,
                                                     std::vector<std::shared_ptr<onnx::InferenceSession>>& more) {
  const bool own_first = static_cast<bool>(run.decode_reviewed);
  std::vector<onnx::InferenceSession*> sessions;
  if (!own_first) sessions.push_back(run.session);
  while (static_cast<int>(sessions.size()) < std::max(1, run.workers)) {
    more.push_back(run.make_session());
    sessions.push_back(more.back().get());
  }
  return sessions;
}

// Set once the whole video's sampling has ended, its crops made or not:
// the reviewed decoder's workers run their frames' networks meanwhile and
// wait for it only for the second-pass inputs.
struct SamplingEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;

  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ended; });
  }
};
struct SamplingEnded {
  SamplingEnd& end;
  ~SamplingEnded() {
    {
      std::lock_guard lock(end.mutex);
      end.ended = true;
    }
    end.changed.notify_all();
  }
};

// The blocks' reads each seek to the block's start: a seek there must
// give the frame read through, too, for the kept frames to be the ones
// the blocks would read. Those seeks are made on a reader of their own
// beside the pass, which is returned.
std::unique_ptr<larva_plate::VideoReader> keep_frames(const InFlightRun& run, KeptFrames& keep) {
  keep.total = run.total;
  keep.rows = static_cast<int>(std::clamp<std::int64_t>(run.height, 0, std::numeric_limits<int>::max()));
  keep.cols = static_cast<int>(std::clamp<std::int64_t>(run.width, 0, std::numeric_limits<int>::max()));
  for (std::int64_t start = run.per_block; start < run.total; start += run.per_block) keep.seeks.push_back(start);
  std::unique_ptr<larva_plate::VideoReader> seek_reader;
  if (!keep.seeks.empty()) seek_reader = run.open_reader();
  keep.seek_reader = seek_reader.get();
  return seek_reader;
}

// The whole video's samples and the first blocks' windows, which are read
// in one pass when they fit in memory together (at most `most` frames): a
// block's window and the whole video's samples lie among the same frames,
// which are then decoded once. A kept clip's blocks are all in it.
std::vector<std::vector<std::int64_t>> sample_sets(const InFlightRun& run, std::size_t most, bool keeping,
                                                   std::vector<std::int64_t> whole) {
  std::vector<std::vector<std::int64_t>> sets{std::move(whole)};
  std::set<std::int64_t> all(sets[0].begin(), sets[0].end());
  for (std::int64_t start = 0; start < run.total; start += run.per_block) {
    const std::int64_t end = std::min(run.total, start + run.per_block);
    std::vector<std::int64_t> window = indices_around((start + end - 1) / 2, run.total, run.fps);
    std::set<std::int64_t> with(all);
    with.insert(window.begin(), window.end());
    if (with.size() > most && !keeping) break;
    all = std::move(with);
    sets.push_back(std::move(window));
  }
  return sets;
}

// The whole video's background sampled on a side job: alone on its half of
// the readers, or in one pass with the first blocks' windows on all of them
// (on as many as the kept clip has runs when the frames are kept). The
// reviewed decoder's second pass reads its well crops.
struct WholeVideoSampling {
  const std::vector<Well>& wells;
  const bool reviewed, keeping;
  const std::vector<std::unique_ptr<larva_plate::VideoReader>>& readers;
  const std::vector<larva_plate::VideoReader*>& global_readers;
  const std::vector<std::vector<std::int64_t>>& sets;
  const std::size_t most;
  KeptFrames& keep;
  std::optional<BlockBackgrounds>& blocks;
  std::vector<cv::Mat>& global_crops;
  SamplingEnd& end;
  const std::size_t kept_runs;  // the kept clip's runs side by side

  void start(video::SideJob& global) {
    if (sets.size() == 1) {
      global.start([this] { alone(); });
      return;
    }
    std::vector<larva_plate::VideoReader*> all_readers;
    for (const auto& r : readers) all_readers.push_back(r.get());
    if (keeping) all_readers.resize(std::clamp<std::size_t>(kept_runs, 1, all_readers.size()));
    global.start([this, all_readers, held = std::min(most, all_readers.size() * kSharedAhead)] {
      with_blocks(all_readers, held);
    });
  }

  void alone() {
    const SamplingEnded ended{end};
    const cv::Mat background = sample_background(global_readers, sets[0]);
    if (reviewed) well_crops(background, wells, global_crops);
  }

  void with_blocks(const std::vector<larva_plate::VideoReader*>& all_readers, std::size_t held) {
    const SamplingEnded ended{end};
    std::exception_ptr whole;
    cv::Mat background;
    try {
      sample_backgrounds(
          all_readers, sets, held,
          [&](std::size_t k, const cv::Mat& b, std::exception_ptr failure) {
            if (k > 0) blocks->put(static_cast<std::int64_t>(k) - 1, b, failure);
            else if (failure) whole = failure;
            else background = b;
          },
          keeping ? &keep : nullptr);
    } catch (...) {
      blocks->shared_done(std::current_exception());
      throw;
    }
    blocks->shared_done(nullptr);
    if (whole) std::rethrow_exception(whole);
    if (reviewed) well_crops(background, wells, global_crops);
  }
};

// A frame's work on its worker: its wells' crops against its block's
// background; then the reviewed decoder's network output through the
// logistic and its second-pass inputs, or the fast decoder's records.
struct FrameWorker {
  const InFlightRun& run;
  const std::vector<Well>& wells;
  const bool reviewed;
  std::vector<Slot>& slots;
  std::vector<Scratch>& scratch;
  const std::vector<onnx::InferenceSession*>& sessions;
  std::optional<BlockBackgrounds>& blocks;
  const std::vector<cv::Mat>& global_crops;
  SamplingEnd& global_end;

  void operator()(int worker, int slot, long long index, const cv::Mat& frame) const {
    Slot& s = slots[static_cast<std::size_t>(slot)];
    Scratch& own = scratch[static_cast<std::size_t>(worker)];
    s.records.clear();
    s.record_failure = nullptr;
    const std::vector<cv::Mat>* background = blocks->wait(index / run.per_block);
    if (!background) return;
    if (frame.channels() == 3) cv::cvtColor(frame, own.gray, cv::COLOR_BGR2GRAY);
    else own.gray = frame;
    well_crops(own.gray, wells, own.crops);
    if (reviewed) reviewed_inputs(worker, s, own, *background);
    else fast_records(worker, s, own, *background, index);
  }

  void reviewed_inputs(int worker, Slot& s, Scratch& own, const std::vector<cv::Mat>& background) const {
    // The slot keeps its batches until the run's thread has decoded them;
    // a batch something still shares is left to it.
    for (cv::Mat* batch : {&s.inputs, &s.global_inputs})
      if (batch->u && batch->u->refcount > 1) batch->release();
    make_inputs(own.crops, background, s.inputs);
    {
      std::optional<onnx::ThreadBudget> budget;
      if (run.worker_threads > 0) budget.emplace(run.worker_threads);
      s.probabilities = network_logits(*sessions[static_cast<std::size_t>(worker)], s.inputs);
      // The decoder's logistic of every well here, off the decoding workers.
      logistic_in_parts(s.probabilities, run.worker_threads);
    }
    global_end.wait();
    // Its sampling failed: the run fails with it before taking this frame.
    if (global_crops.size() != wells.size()) return;
    make_inputs(own.crops, global_crops, s.global_inputs);
  }

  void fast_records(int worker, Slot& s, Scratch& own, const std::vector<cv::Mat>& background, long long index) const {
    std::vector<larva_pose::Record> decoded;
    {
      std::optional<onnx::ThreadBudget> budget;
      if (run.worker_threads > 0) budget.emplace(run.worker_threads);
      decoded = fast_decode_crops(*sessions[static_cast<std::size_t>(worker)], own.crops, background, own.inputs);
    }
    require_every_well(decoded.size(), wells.size());
    try {
      for (std::size_t i = 0; i < wells.size(); ++i)
        s.records.push_back(track_record({index, run.fps, run.width, run.height, &wells[i], &decoded[i],
                                          run.model_sha256, run.provider, run.decoder_id}));
    } catch (...) {
      s.record_failure = std::current_exception();
    }
  }
};

// The frames' source: the kept frames in order; else each block is read
// from its start, as the run's loop always did (the fast decoder's from
// two readers a block apart when it has them).
void start_reading(std::optional<video::FrameReadAhead>& ahead, const InFlightRun& run, std::vector<cv::Mat>& kept,
                   std::size_t& next_kept, std::optional<BlockFrames>& block_frames) {
  if (!kept.empty())
    ahead.emplace(
        [&](cv::Mat& frame) {
          if (next_kept >= kept.size()) return false;
          frame = std::move(kept[next_kept++]);  // held by its slot alone from here
          return true;
        },
        3);
  else if (block_frames) ahead.emplace([&](cv::Mat& frame) { return block_frames->read(frame); }, 3);
  else
    ahead.emplace(
        [&run, next = std::int64_t{0}](cv::Mat& frame) mutable {
          if (next % run.per_block == 0) run.capture->seek(next);
          ++next;
          return run.capture->read(frame);
        },
        3);
}

// The run's thread's loop: each block entered once its background is
// sampled, its frames taken in order from the workers and their records
// written, previews shown and progress told.
struct FrameLoop {
  const InFlightRun& run;
  const std::vector<Well>& wells;
  const bool reviewed;
  std::vector<Slot>& slots;
  video::FramesInFlight& in_flight;
  BlockBackgrounds& blocks;

  cv::Mat frame, following;  // following: the reviewed decoder's next frame, taken ahead
  // The reviewed decoder's frame's batches while it is decoded (its slot may
  // meanwhile be taken for a frame ahead).
  struct {
    cv::Mat probabilities, inputs, global_inputs;
  } held;
  // The next frame of the block as taking it ahead left it: its slot, or the
  // end of the video or what next() threw, for that frame to meet.
  struct Taken {
    bool ahead = false, ended = false;
    int slot = -1;
    std::exception_ptr failure, error;
  } taken;
  // The reviewed decoder's records are made and written on a thread of
  // their own while the next frame is decoded; the frame's preview and
  // progress follow once they are written, before the next frame's records,
  // a cancellation check or a failure.
  struct Written {
    std::int64_t index = -1;  // -1: none is being written
    cv::Mat frame;            // the preview's (the frame's buffer is read into again)
    std::vector<pyrepr::Value> records;
  };
  std::optional<video::SideJob> writing;
  Written pending;
  // What the track files hold goes to the disk every few frames, so that
  // their syncs at the end wait on the last rows alone.
  track_file::WriteOutAhead write_out;

  FrameLoop(const InFlightRun& r, const std::vector<Well>& w, bool rev, std::vector<Slot>& s, video::FramesInFlight& f,
            BlockBackgrounds& b)
      : run(r),
        wells(w),
        reviewed(rev),
        slots(s),
        in_flight(f),
        blocks(b),
        write_out(track_file::partial_paths(*r.writers)) {
    if (reviewed) writing.emplace();
  }

  void all_blocks() {
    try {
      for (std::int64_t block_start = 0; block_start < run.total; block_start += run.per_block) {
        written();
        run.check_cancelled();
        const std::int64_t block_end = std::min(run.total, block_start + run.per_block);
        blocks.enter(block_start / run.per_block);
        for (std::int64_t frame_index = block_start; frame_index < block_end; ++frame_index) {
          if (frame_index % 10 == 0) {
            written();
            run.check_cancelled();
            if (frame_index % 20 == 0) write_out.start();
          }
          Slot& s = take(frame_index);
          if (reviewed) reviewed_frame(frame_index, block_end, s);
          else fast_frame(frame_index, s);
        }
      }
      written();
    } catch (...) {
      // The frames decoded before the failure are shown and told as they were written.
      try {
        written();
      } catch (...) {
      }
      throw;
    }
  }

  // The frame's slot, as the workers or taking it ahead left it; its failure thrown.
  Slot& take(std::int64_t frame_index) {
    int slot = -1;
    std::exception_ptr failure;
    if (taken.ahead) {
      const Taken t = std::exchange(taken, {});
      if (t.error) std::rethrow_exception(t.error);
      if (t.ended) throw unreadable_frame(frame_index);
      std::swap(frame, following);
      slot = t.slot;
      failure = t.failure;
    } else if (!in_flight.next(frame, slot, failure)) {
      throw unreadable_frame(frame_index);
    }
    if (failure) std::rethrow_exception(failure);
    return slots[static_cast<std::size_t>(slot)];
  }

  // The frame written before, once its records are: its preview and progress.
  void written() {
    if (pending.index < 0) return;
    const struct Done {
      Written& w;
      ~Done() {
        w.index = -1;
        w.frame.release();
        w.records.clear();
      }
    } done{pending};
    writing->wait();
    const larva_plate::RunRequest& rq = *run.request;
    if (rq.preview_frame)
      rq.preview_frame([&] { return render_track_preview(pending.frame, wells, pending.records, pending.index); });
    run.report_progress(pending.index + 1);
  }

  void reviewed_frame(std::int64_t frame_index, std::int64_t block_end, Slot& s) {
    // The block's next frame is taken before this one is decoded (its
    // slot then takes this one's place) and its decode started behind
    // this one's, so that it runs while this one's second pass and
    // records are made.
    bool next_taken = false;
    const auto take_next = [&] {
      if (std::exchange(next_taken, true) || !run.start_reviewed || frame_index + 1 >= block_end) return;
      take_ahead();
    };
    // The slot gets the last frame's batches back for its next frame.
    cv::swap(held.inputs, s.inputs);
    cv::swap(held.global_inputs, s.global_inputs);
    held.probabilities = std::move(s.probabilities);
    take_next();
    std::vector<larva_pose::Record> decoded =
        run.decode_reviewed(held.probabilities, held.inputs, held.global_inputs, take_next);
    require_every_well(decoded.size(), wells.size());
    take_next();
    written();
    pending.index = frame_index;
    if (run.request->preview_frame) pending.frame = frame.clone();
    writing->start([this, frame_index, decoded = std::move(decoded)] { write_records(frame_index, decoded); });
  }

  // The block's next frame taken now, and its decode started.
  void take_ahead() {
    taken.ahead = true;
    try {
      taken.ended = !in_flight.next(following, taken.slot, taken.failure);
    } catch (...) {
      taken.error = std::current_exception();
    }
    if (!taken.ended && !taken.error && !taken.failure) {
      const Slot& n = slots[static_cast<std::size_t>(taken.slot)];
      run.start_reviewed(n.probabilities, n.inputs);
    }
  }

  // The reviewed decoder's frame's records, made and written on the writing thread.
  void write_records(std::int64_t frame_index, const std::vector<larva_pose::Record>& decoded) {
    for (std::size_t i = 0; i < wells.size(); ++i) {
      pending.records.push_back(track_record({frame_index, run.fps, run.width, run.height, &wells[i], &decoded[i],
                                              run.model_sha256, run.provider, run.decoder_id}));
      (*run.writers)[i]->write(pending.records.back());
      const pyrepr::Value* valid = pending.records.back().find("kinematics_valid");
      if (valid && pyrepr::truthy(*valid)) ++(*run.valid_counts)[i];
    }
  }

  void fast_frame(std::int64_t frame_index, Slot& s) {
    for (std::size_t i = 0; i < s.records.size(); ++i) {
      (*run.writers)[i]->write(s.records[i]);
      const pyrepr::Value* valid = s.records[i].find("kinematics_valid");
      if (valid && pyrepr::truthy(*valid)) ++(*run.valid_counts)[i];
    }
    if (s.record_failure) std::rethrow_exception(s.record_failure);
    const larva_plate::RunRequest& rq = *run.request;
    if (rq.preview_frame) rq.preview_frame([&] { return render_track_preview(frame, wells, s.records, frame_index); });
    run.report_progress(frame_index + 1);
  }
};

}  // namespace

bool track_frames_in_flight(const InFlightRun& run) {
  const larva_plate::RunRequest& rq = *run.request;
  const std::vector<Well>& wells = *run.wells;
  // The fast decoder's track files are synced here once the last frame is
  // written, while the run's threads, sessions and buffers are let go (it
  // is waited for last); the caller then publishes them. A sync that failed
  // is left for the caller's publishing to meet again.
  std::optional<video::SideJob> syncs;
  // A short clip is read whole in one pass, every block's window with it,
  // and its frames kept there for the frame loop (grey: a run that shows
  // previews, which draw on the frame as read, reads its frames as before).
  // That pass reads in runs side by side when the clip's frames are all key
  // frames, else straight through on one reader. The blocks' readers are
  // unused then (every block's window is the pass's).
  const std::size_t frame_bytes = static_cast<std::size_t>(std::max<std::int64_t>(1, run.width * run.height));
  const bool keeping = !rq.preview_frame && static_cast<std::size_t>(run.total) <= rq.kept_frame_bytes / frame_bytes;
  const bool reviewed = static_cast<bool>(run.decode_reviewed);
  // A kept clip of frames each coded on its own is read in more runs, each
  // shorter: their seeks decode nothing before their frames.
  const bool intra = keeping && !rq.open_video && video::intra_frames_clip(run.video_path, run.total);
  const std::size_t kept_runs = intra ? static_cast<std::size_t>(video::intra_clip_runs(run.total, hardware_threads()))
                                : keeping ? static_cast<std::size_t>(video::whole_clip_runs(run.video_path, run.total))
                                          : 0;
  // Readers for the whole-video background's samples and for the blocks',
  // half each; at least one each.
  std::vector<std::unique_ptr<larva_plate::VideoReader>> readers =
      open_readers(run, keeping ? std::max<std::size_t>(2, kept_runs) : sample_readers(reviewed), intra);
  if (intra && readers.size() < 2) readers = open_readers(run, std::max<std::size_t>(2, kept_runs));
  if (readers.size() < 2) return false;
  // The frames go side by side on the workers: OpenCV's loops inside each
  // (the fast decoder's labelling, the crops' resizes) stay on its thread.
  // Made before any thread of the run starts and ended after they stop.
  const video::SerialOpenCv serial;
  std::vector<larva_plate::VideoReader*> global_readers, block_readers;
  for (std::size_t r = 0; r < readers.size(); ++r)
    (r < readers.size() / 2 ? global_readers : block_readers).push_back(readers[r].get());
  std::vector<std::shared_ptr<onnx::InferenceSession>> more_sessions;
  const std::vector<onnx::InferenceSession*> sessions = worker_sessions(run, more_sessions);

  // The fast decoder does not read the whole-video background: what counts
  // of it is that it fails first when too few of its frames read.
  std::vector<cv::Mat> global_crops;
  SamplingEnd global_end;
  std::vector<std::int64_t> whole = global_indices(run.total);
  const std::size_t most = std::max<std::size_t>(whole.size(), std::min(kSharedFrames, kSharedBytes / frame_bytes));
  KeptFrames keep;
  std::unique_ptr<larva_plate::VideoReader> seek_reader;
  if (keeping) seek_reader = keep_frames(run, keep);
  const std::vector<std::vector<std::int64_t>> sets = sample_sets(run, most, keeping, std::move(whole));
  const std::int64_t shared = static_cast<std::int64_t>(sets.size()) - 1;
  std::optional<BlockBackgrounds> blocks;
  blocks.emplace(block_readers, wells, run.total, run.fps, run.per_block, shared);
  // Outlives the side job it runs on.
  WholeVideoSampling sampling{wells, reviewed, keeping, readers,      global_readers, sets,
                              most,  keep,     blocks,  global_crops, global_end,     kept_runs};
  video::SideJob global;
  sampling.start(global);

  const int workers = std::max(1, run.workers);
  std::vector<Scratch> scratch(static_cast<std::size_t>(workers));
  // The reviewed decoder's run holds two frames (the one it decodes and the
  // next, started behind it); its frames are large, so its workers get one
  // spare slot between them instead of one each.
  std::vector<Slot> slots(static_cast<std::size_t>(reviewed ? workers + 3 : workers * kSlotsPerWorker + 1));
  const FrameWorker work{run, wells, reviewed, slots, scratch, sessions, blocks, global_crops, global_end};

  // The fast decoder's frames come from two readers a block apart when the
  // video has more than one block (the run's reader and one more).
  std::unique_ptr<larva_plate::VideoReader> second_reader;
  std::optional<BlockFrames> block_frames;
  // Whether the frames were kept is known once the pass has ended (its
  // failure, the whole video's background's, is the run's first either way).
  if (keeping) {
    global.wait();
    seek_reader.reset();
  }
  std::vector<cv::Mat> kept = std::move(keep.frames);
  std::size_t next_kept = 0;
  if (!reviewed && run.total > run.per_block && kept.empty()) second_reader = run.open_reader();
  // Their decoding starts once the first block's background is sampled (or
  // failed): until then no frame can be worked on, and the samplers have
  // every core.
  if (second_reader) {
    blocks->wait(0);
    block_frames.emplace(std::vector<larva_plate::VideoReader*>{run.capture, second_reader.get()}, run.total,
                         run.per_block, kFramesAheadBytes);
  }
  // Destroyed in reverse: the workers are released from their waits, then
  // stopped, then the reader, before the samplers are waited for.
  std::optional<video::FrameReadAhead> ahead;
  std::optional<video::FramesInFlight> in_flight;
  struct Release {
    std::optional<BlockBackgrounds>& blocks;
    std::optional<video::FramesInFlight>& in_flight;
    std::optional<video::FrameReadAhead>& ahead;
    ~Release() {
      blocks->stop();
      in_flight.reset();
      ahead.reset();
    }
  } release{blocks, in_flight, ahead};
  start_reading(ahead, run, kept, next_kept, block_frames);
  in_flight.emplace(*ahead, workers, work, nullptr, static_cast<int>(slots.size()));
  global.wait();
  for (std::size_t r = 0; r < readers.size() / 2; ++r) readers[r].reset();  // the whole video's samples are read
  FrameLoop loop(run, wells, reviewed, slots, *in_flight, *blocks);
  loop.all_blocks();
  loop.write_out.stop();
  if (!reviewed) {
    syncs.emplace();
    // Each file's sync waits on the disk alone, so they wait side by side.
    syncs->start([&run] {
      std::vector<std::unique_ptr<track_file::TrackWriter>>& writers = *run.writers;
      const std::size_t lanes = std::min<std::size_t>(writers.size(), kSyncLanes);
      auto lane = [&](std::size_t l) {
        for (std::size_t i = l; i < writers.size(); i += lanes) try {
            writers[i]->sync();
          } catch (const std::exception&) {
            // Left for the publishing, which syncs it again and meets it.
          }
      };
      if (lanes > 0) side_by_side_lanes(lanes, lane);
    });
  }
  return true;
}

}  // namespace zorvela::larva_plate_tracker
