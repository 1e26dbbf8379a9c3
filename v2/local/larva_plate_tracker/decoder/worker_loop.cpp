#include <opencv2/core.hpp>

#include "decoder_wire.h"
#include "larva_plate_tracker/decoder_pool.h"
#include "shared_memory.h"

namespace zorvela::larva_plate_tracker {

using namespace decoder_memory;
using larva_pose::Record;
using wire::Reader;
using wire::Writer;

int decoder_worker_main(int in_fd, int out_fd, int requests_fd, int first_reply_fd, int second_reply_fd) {
  cv::setNumThreads(1);
  SharedBuffer requests(requests_fd), first_reply(first_reply_fd), second_reply(second_reply_fd);
  std::uint64_t job[3];  // offset and size of the chunk in the requests, and the reply file
  while (read_all(in_fd, reinterpret_cast<char*>(job), sizeof job)) {
    if (job[0] > job[1] + job[0] || !requests.follow(job[0] + job[1]) || job[2] > 1) return 1;
    SharedBuffer& reply = job[2] ? second_reply : first_reply;
    // The chunk's arrays are read where the pool wrote them.
    const Chunk chunk = Reader(requests.data() + job[0], job[1], true).chunk();
    const std::vector<Record> records = decode_candidate_chunk(chunk);
    const cv::Mat own = own_probabilities(chunk);
    Writer count(nullptr, &own);
    count.records(records);
    if (!reply.reserve(count.size)) return 1;
    Writer to(reply.data(), &own);
    to.records(records);
    if (!send_size(out_fd, to.size)) return 1;
  }
  return 0;
}

}  // namespace zorvela::larva_plate_tracker
