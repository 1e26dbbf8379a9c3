#pragma once
// The network places of a plate run: how many frames' networks run at once.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

namespace zorvela::larva_plate {

// At most `count` holders at once: a frame worker holds a place while its
// network runs, while further workers prepare and decode their frames
// meanwhile. Each place is numbered, so what belongs to a place serves
// whichever worker holds it. A freed place goes to the earliest frame
// waiting: the run takes frames in order, and a frame left behind later ones
// would hold its slot (and, once the slots are all taken, the places) up.
class NetworkPlaces {
 public:
  explicit NetworkPlaces(int count) {
    for (int k = count - 1; k >= 0; --k) free_.push_back(k);
  }

  class Held {
   public:
    Held(NetworkPlaces& places, long long frame) : places_(places) {
      std::unique_lock lock(places_.mutex_);
      const auto waiting = places_.waiting_.insert(frame);
      places_.changed_.wait(lock, [&] { return !places_.free_.empty() && places_.waiting_.begin() == waiting; });
      places_.waiting_.erase(waiting);
      index_ = places_.free_.back();
      places_.free_.pop_back();
      // A further free place is the next frame's.
      if (!places_.free_.empty() && !places_.waiting_.empty()) places_.changed_.notify_all();
    }
    ~Held() {
      {
        std::lock_guard lock(places_.mutex_);
        places_.free_.push_back(index_);
      }
      places_.changed_.notify_all();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    int index() const { return index_; }

   private:
    NetworkPlaces& places_;
    int index_ = 0;
  };

  // Frames waiting for a place now.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  std::vector<int> free_;             // the lowest last, taken first
  std::multiset<long long> waiting_;  // the frames waiting for a place
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace zorvela::larva_plate
