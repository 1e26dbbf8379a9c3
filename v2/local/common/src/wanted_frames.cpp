#include "common/wanted_frames.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include <opencv2/core.hpp>

#include "base/cpu_count.h"
#include "common/video_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace zorvela::video {

namespace {

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Input {
  AVFormatContext* fmt = nullptr;
  int stream = -1;
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (fmt) avformat_close_input(&fmt);
  }
  bool open(const std::string& path) {
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    return stream >= 0;
  }
  AVStream* video() const { return fmt->streams[stream]; }
};

// What a packet's NAL units hold: length-prefixed (nal_size bytes of
// length), or start codes when nal_size is 0. An IDR picture is one after
// which no picture refers to one before it.
struct Nals {
  bool slice = false, idr = false;
};
Nals packet_nals(const std::uint8_t* p, int size, int nal_size) {
  Nals out;
  const auto take = [&out](std::uint8_t header) {
    const int type = header & 0x1f;
    if (type < 1 || type > 5) return;
    out.slice = true;
    out.idr = out.idr || type == 5;
  };
  if (nal_size > 0) {
    for (int at = 0; at + nal_size < size;) {
      std::uint32_t n = 0;
      for (int i = 0; i < nal_size; ++i) n = (n << 8) | p[at + i];
      at += nal_size;
      if (n == 0 || std::int64_t(at) + n > size) return {};
      take(p[at]);
      at += int(n);
    }
    return out;
  }
  for (int at = 0; at + 3 < size; ++at)
    if (p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1) take(p[at + 3]);
  return out;
}

// A file's video packets in decoding order, and their time stamps in display
// order; empty when the packets are not the frames one for one (a missing or
// repeated stamp, a packet the demuxer marks as not shown, a first packet that
// is no key frame).
struct Packets {
  struct One {
    std::int64_t pts, dts;
    bool idr;
  };
  std::vector<One> order;
  std::vector<std::int64_t> stamps;
  std::int64_t bytes = 0;  // the video packets' sizes summed
  int width = 0, height = 0;

  bool read(const std::string& path) {
    if (!regular_file(path)) return false;
    Input in;
    if (!in.open(path) || in.video()->codecpar->codec_id != AV_CODEC_ID_H264) return false;
    // A reader turns such frames for display.
    if (av_stream_get_side_data(in.video(), AV_PKT_DATA_DISPLAYMATRIX, nullptr)) return false;
    const AVCodecParameters* par = in.video()->codecpar;
    width = par->width;
    height = par->height;
    const int nal_size = par->extradata_size >= 7 && par->extradata[0] == 1 ? (par->extradata[4] & 3) + 1 : 0;
    AVPacket* packet = av_packet_alloc();
    if (!packet) return false;
    bool ok = true;
    while (ok && av_read_frame(in.fmt, packet) >= 0) {
      if (packet->stream_index == in.stream) {
        // A packet of no picture gives no frame, and shifts a plain read's
        // frames after it.
        const Nals nals = packet_nals(packet->data, packet->size, nal_size);
        ok = packet->pts != AV_NOPTS_VALUE && !(packet->flags & AV_PKT_FLAG_DISCARD) &&
             (!order.empty() || (packet->flags & AV_PKT_FLAG_KEY)) && nals.slice;
        order.push_back({packet->pts, packet->dts, (packet->flags & AV_PKT_FLAG_KEY) && nals.idr});
        stamps.push_back(packet->pts);
        bytes += packet->size;
      }
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    std::sort(stamps.begin(), stamps.end());
    return ok && std::adjacent_find(stamps.begin(), stamps.end()) == stamps.end();
  }

  // A packet's place among the frames (-1: none).
  std::int64_t place(std::int64_t pts) const {
    const auto it = std::lower_bound(stamps.begin(), stamps.end(), pts);
    return it != stamps.end() && *it == pts ? std::int64_t(it - stamps.begin()) : -1;
  }

  // The packets (their places in decoding order) a decoder may start from
  // and give every frame from that packet's on exactly: the first, and each
  // IDR picture that every packet before shows before it and every one after,
  // after it.
  std::vector<std::size_t> starts() const {
    std::vector<std::size_t> out = {0};
    const std::size_t n = order.size();
    std::vector<std::int64_t> before(n + 1, -1), from(n + 1, std::int64_t(n));
    for (std::size_t i = 0; i < n; ++i) before[i + 1] = std::max(before[i], place(order[i].pts));
    for (std::size_t i = n; i-- > 0;) from[i] = std::min(from[i + 1], place(order[i].pts));
    for (std::size_t k = 1; k < n; ++k)
      if (order[k].idr && order[k].dts != AV_NOPTS_VALUE && before[k] < from[k] && from[k] == place(order[k].pts))
        out.push_back(k);
    return out;
  }
};

// A decoded picture converted as the reader converts it: the whole decoded
// picture (its coded size), with bicubic flags, into a 32-byte aligned
// picture of that size (`bgr`, kept for the next), the shown part of it
// handed on. The decoder leaves the crop to us, so a picture cropped from
// the top or left is converted from its own first row. Empty on failure.
// The converter is made again only when the picture's size or format
// changes, as the reader's is: sws_getCachedContext would make a fresh one
// for every picture of a full-range format such as MJPG's, which the
// converter itself keeps under another name.
struct Converter {
  SwsContext* sws = nullptr;
  int width = 0, height = 0, format = -1;
  ~Converter() { sws_freeContext(sws); }
  SwsContext* for_picture(const AVFrame* frame) {
    if (!sws || frame->width != width || frame->height != height || frame->format != format) {
      sws_freeContext(sws);
      sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width, frame->height,
                           AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
      width = frame->width;
      height = frame->height;
      format = frame->format;
    }
    return sws;
  }
};

cv::Mat reader_bgr(const AVFrame* frame, Converter& converter, AVFrame* bgr) {
  const int cw = frame->width, ch = frame->height;
  // The shown size as the stream crops it (a container may give the coded one).
  const std::int64_t left = std::int64_t(frame->crop_left), top = std::int64_t(frame->crop_top);
  const std::int64_t w = cw - left - std::int64_t(frame->crop_right);
  const std::int64_t h = ch - top - std::int64_t(frame->crop_bottom);
  if (w <= 0 || h <= 0 || left >= cw || top >= ch) return {};
  SwsContext* sws = converter.for_picture(frame);
  if (!sws) return {};
  if (bgr->width != cw || bgr->height != ch || !bgr->data[0]) {
    av_frame_unref(bgr);
    bgr->format = AV_PIX_FMT_BGR24;
    bgr->width = cw;
    bgr->height = ch;
    if (av_frame_get_buffer(bgr, 32) != 0) return {};
  }
  sws_scale(sws, frame->data, frame->linesize, 0, ch, bgr->data, bgr->linesize);
  return cv::Mat(int(h), int(w), CV_8UC3, bgr->data[0] + std::ptrdiff_t(top) * bgr->linesize[0] + 3 * left,
                 std::size_t(bgr->linesize[0]));
}

// One pass of the decoder over the file's packets, from its start or from
// one of its starting packets.
class Decoder {
 public:
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    av_frame_free(&bgr_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
  }

  // strict: a picture with an error in its stream fails the decoding instead
  // of being concealed, up to the packet `lenient` of decoding order (none:
  // to the file's end), from which on it is concealed as a plain read does.
  bool open(const std::string& path, const Packets& packets, std::size_t start = 0, bool strict = false,
            std::size_t lenient = 0) {
    packets_ = &packets;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    bgr_ = av_frame_alloc();
    if (!packet_ || !frame_ || !bgr_ || start >= packets.order.size()) return false;
    if (!in_.open(path)) return false;
    par_ = in_.video()->codecpar;
    if (strict && lenient > start && lenient < packets.order.size()) lenient_pts_ = packets.order[lenient].pts;
    if (start > 0) {
      // Packets before the start that the seek lands on are let go undecoded.
      start_pts_ = packets.order[start].pts;
      if (av_seek_frame(in_.fmt, in_.stream, packets.order[start].dts, AVSEEK_FLAG_BACKWARD) < 0) return false;
    }
    const AVCodec* decoder = avcodec_find_decoder(par_->codec_id);
    if (!decoder) return false;
    codec_ = avcodec_alloc_context3(decoder);
    if (!codec_ || avcodec_parameters_to_context(codec_, par_) < 0) return false;
    // One thread: on frame threads a damaged picture is concealed as their
    // timing falls, and both frame and slice threads decode some damaged
    // streams otherwise than one thread, with no error told; the same bytes
    // must give the same pixels on any machine.
    codec_->thread_count = 1;
    // Cropped here, from the whole picture: the decoder's own crop moves the
    // planes' pointers, past which the coded rows the reader converts run.
    codec_->apply_cropping = 0;
    if (strict) codec_->err_recognition |= AV_EF_EXPLODE;
    return avcodec_open2(codec_, decoder, nullptr) >= 0;
  }

  // The next picture into frame(): 1; 0 at the file's end; -1 where a
  // packet does not decode or the start is not found.
  int next() {
    av_frame_unref(frame_);
    for (;;) {
      const int r = avcodec_receive_frame(codec_, frame_);
      if (r == 0) return 1;
      if (r == AVERROR_EOF) return 0;
      if (r != AVERROR(EAGAIN) || draining_) return -1;
      int read = 0;
      while ((read = av_read_frame(in_.fmt, packet_)) >= 0 &&
             (packet_->stream_index != in_.stream || (start_pts_ && *start_pts_ != packet_->pts))) {
        // Past the start without meeting it.
        const bool past = packet_->stream_index == in_.stream && start_pts_ &&
                          packets_->place(packet_->pts) > packets_->place(*start_pts_);
        av_packet_unref(packet_);
        if (past) return -1;
      }
      if (read < 0) {
        if (start_pts_) return -1;
        draining_ = true;
        if (avcodec_send_packet(codec_, nullptr) < 0) return -1;
        continue;
      }
      start_pts_.reset();
      if (lenient_pts_ && *lenient_pts_ == packet_->pts) {
        codec_->err_recognition &= ~AV_EF_EXPLODE;
        lenient_pts_.reset();
      }
      const int sent = avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
      if (sent < 0) return -1;
    }
  }

  std::int64_t place(std::int64_t pts) const { return packets_->place(pts); }

  std::int64_t frame_place() const {
    return place(frame_->pts != AV_NOPTS_VALUE ? frame_->pts : frame_->best_effort_timestamp);
  }
  bool damaged() const { return frame_->decode_error_flags || (frame_->flags & AV_FRAME_FLAG_CORRUPT); }

  // The picture converted as the reader converts it (see reader_bgr).
  cv::Mat whole_bgr() { return reader_bgr(frame_, converter_, bgr_); }

 private:
  Input in_;
  const AVCodecParameters* par_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* bgr_ = nullptr;
  Converter converter_;
  const Packets* packets_ = nullptr;
  std::optional<std::int64_t> start_pts_;
  std::optional<std::int64_t> lenient_pts_;
  bool draining_ = false;
};

}  // namespace

namespace {

// The packets [start, stop) of decoding order from one decoder, each of
// which must come out undamaged and in its place among the frames: the next
// of those the packets show, from `shown` on. A picture let go undecoded is
// never checked, and its damage may shift or change a plain read's frames
// after it, so none is. The wanted frames at positions [first, last) of
// `wanted`, which lie among these, are handed to take under the lock.
// The packets after `stop` are decoded too, as a plain read decodes them,
// until the last of these frames has come out: a plain read holds frames
// back for reordering, and where one of those packets fails it stops with
// them still held.
bool read_run(const std::string& path, const Packets& packets, std::size_t start, std::size_t stop, std::int64_t shown,
              const std::vector<std::int64_t>& wanted, std::size_t first, std::size_t last,
              const std::function<void(std::size_t, const cv::Mat&)>& take, std::mutex& lock) {
  Decoder decoder;
  if (!decoder.open(path, packets, start, true, stop)) return false;
  const std::int64_t end = shown + std::int64_t(stop - start);
  std::size_t w = first;
  for (int r = 0; shown < end && (r = decoder.next()) != 0; ++shown) {
    if (r < 0 || decoder.frame_place() != shown || decoder.damaged()) return false;
    if (w < last && wanted[w] == shown) {
      const cv::Mat image = decoder.whole_bgr();
      if (image.empty()) return false;
      {
        const std::lock_guard hold(lock);
        take(w, image);
      }
      ++w;
    }
  }
  return shown == end && w == last;
}

}  // namespace

bool read_wanted_frames(const std::string& path, std::int64_t frame_count, const std::vector<std::int64_t>& wanted,
                        const std::function<void(std::size_t, const cv::Mat&)>& take) {
  if (wanted.empty() || std::adjacent_find(wanted.begin(), wanted.end(), std::greater_equal<>()) != wanted.end() ||
      wanted.front() < 0 || wanted.back() >= frame_count)
    return false;
  Packets packets;
  if (!packets.read(path) || std::int64_t(packets.order.size()) != frame_count) return false;
  // Every packet up to the starting packet after the last wanted frame is
  // decoded, in runs side by side, each from a starting packet to the next
  // run's (a run needs no picture of another), the runs' packets about even.
  // The first run reads from the file's start, which shows the frames from
  // the first on: its first packet may be shown after frames that come later.
  std::vector<std::size_t> starts = packets.starts();
  const auto shown_from = [&](std::size_t s) { return s == 0 ? 0 : packets.place(packets.order[starts[s]].pts); };
  std::size_t segments = 1;
  while (segments < starts.size() && shown_from(segments) <= wanted.back()) ++segments;
  const std::size_t stop_all = segments < starts.size() ? starts[segments] : packets.order.size();
  const std::size_t n_runs = std::min<std::size_t>(segments, std::size_t(std::max(1, hardware_threads())));
  struct Run {
    std::size_t start, stop, first, last;
    std::int64_t shown;
  };
  std::vector<Run> runs;
  for (std::size_t s = 0; s < segments; ++s) {
    // A run goes on through the next segment while its share of the packets lasts.
    if (!runs.empty() && starts[s] < stop_all * runs.size() / n_runs) continue;
    if (!runs.empty()) runs.back().stop = starts[s];
    runs.push_back({starts[s], stop_all, 0, 0, shown_from(s)});
  }
  for (Run& r : runs) {
    const std::int64_t end = r.shown + std::int64_t(r.stop - r.start);
    r.first = std::size_t(std::lower_bound(wanted.begin(), wanted.end(), r.shown) - wanted.begin());
    r.last = std::size_t(std::lower_bound(wanted.begin(), wanted.end(), end) - wanted.begin());
  }
  std::mutex lock;
  std::vector<char> ok(runs.size(), 0);
  std::vector<std::thread> side;
  const auto run = [&](std::size_t r) {
    ok[r] = read_run(path, packets, runs[r].start, runs[r].stop, runs[r].shown, wanted, runs[r].first, runs[r].last,
                     take, lock);
  };
  for (std::size_t r = 1; r < runs.size(); ++r) side.emplace_back(run, r);
  run(0);
  for (auto& t : side) t.join();
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

StreamHeader stream_header(const std::string& path) {
  StreamHeader out;
  if (!regular_file(path)) return out;
  Input in;
  if (!in.open(path)) return out;
  const AVStream* video = in.video();
  if (video->nb_frames <= 0) return out;
  out.frames = video->nb_frames;
  out.width = video->codecpar->width;
  out.height = video->codecpar->height;
  return out;
}

namespace {

// A decoder with its packet and frame, freed together on every return.
struct OneDecoder {
  AVCodecContext* codec = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  OneDecoder() = default;
  OneDecoder(const OneDecoder&) = delete;
  OneDecoder& operator=(const OneDecoder&) = delete;
  ~OneDecoder() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
  }
};

}  // namespace

bool cropped_from_top_or_left(const std::string& path) {
  // Only the first picture is decoded, from the first packets: a clip of any
  // length costs the same, and any codec whose stream crops is looked at.
  if (!regular_file(path)) return false;
  Input in;
  if (!in.open(path)) return false;
  const AVCodec* decoder = avcodec_find_decoder(in.video()->codecpar->codec_id);
  if (!decoder) return false;
  OneDecoder o;
  o.codec = avcodec_alloc_context3(decoder);
  if (!o.codec || !o.packet || !o.frame || avcodec_parameters_to_context(o.codec, in.video()->codecpar) < 0)
    return false;
  o.codec->thread_count = 1;
  o.codec->apply_cropping = 0;  // the crop is read, never applied
  if (avcodec_open2(o.codec, decoder, nullptr) < 0) return false;
  constexpr int kPacketsLookedAt = 256;
  for (int sent = 0; sent < kPacketsLookedAt && av_read_frame(in.fmt, o.packet) >= 0;) {
    const bool ours = o.packet->stream_index == in.stream;
    const int r = ours ? avcodec_send_packet(o.codec, o.packet) : 0;
    av_packet_unref(o.packet);
    if (!ours) continue;
    ++sent;
    if (r < 0 && r != AVERROR(EAGAIN)) continue;
    if (avcodec_receive_frame(o.codec, o.frame) == 0) return o.frame->crop_top != 0 || o.frame->crop_left != 0;
  }
  if (avcodec_send_packet(o.codec, nullptr) >= 0 && avcodec_receive_frame(o.codec, o.frame) == 0)
    return o.frame->crop_top != 0 || o.frame->crop_left != 0;
  return false;
}

std::optional<std::string> cropped_picture_refusal(const std::string& path) {
  if (!cropped_from_top_or_left(path)) return std::nullopt;
  return "Cannot read video: " + path + ": its picture is cropped from the top or left; re-encode it without cropping";
}

namespace {

struct Chunk {
  std::int64_t at, size;
};
std::vector<Chunk> avi_frame_chunks(const std::string& path, int stream);

// The time stamps of a clip's frames from its container's index, when every
// frame is a key frame of a codec of single pictures, in ascending order, one
// an entry, frame_count of them; empty otherwise. In an AVI file each entry
// must be the frame chunk a walk of the file finds in its place (their data's
// places, where a packet read after a seek must begin, into `places`).
std::vector<std::int64_t> intra_stamps(Input& in, const std::string& path, std::int64_t frame_count,
                                       std::vector<std::int64_t>* places = nullptr) {
  AVStream* video = in.video();
  const AVCodecDescriptor* codec = avcodec_descriptor_get(video->codecpar->codec_id);
  if (!codec || !(codec->props & AV_CODEC_PROP_INTRA_ONLY)) return {};
  // A reader turns such frames for display.
  if (av_stream_get_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) return {};
  const int entries = avformat_index_get_entries_count(video);
  if (frame_count <= 0 || entries != frame_count) return {};
  std::vector<Chunk> chunks;
  const bool avi = std::strcmp(in.fmt->iformat->name, "avi") == 0;
  if (avi && std::int64_t((chunks = avi_frame_chunks(path, in.stream)).size()) != frame_count) return {};
  std::vector<std::int64_t> stamps;
  stamps.reserve(std::size_t(entries));
  for (int i = 0; i < entries; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(video, i);
    if (!e || !(e->flags & AVINDEX_KEYFRAME) || (!stamps.empty() && e->timestamp <= stamps.back())) return {};
    if (avi && (e->pos != chunks[std::size_t(i)].at || e->size != chunks[std::size_t(i)].size)) return {};
    stamps.push_back(e->timestamp);
  }
  if (places) {
    places->clear();
    for (const Chunk& c : chunks) places->push_back(c.at + 8);
  }
  return stamps;
}

std::int64_t packet_stamp(const AVPacket* p) { return p->dts != AV_NOPTS_VALUE ? p->dts : p->pts; }

// The video stream's frame chunks of an AVI file as a walk of its `movi`
// list finds them, each chunk's header place and size, in the file's order;
// empty when the walk meets a chunk that runs past the list, or when the
// file's `idx1` index (where there is one) does not name exactly these
// chunks in this order, each entry at a chunk of its own FourCC and size. A
// damaged index sends the demuxer's seeks to other chunks than their frames,
// and a damaged chunk header makes its plain read skip or merge chunks.
std::vector<Chunk> avi_frame_chunks(const std::string& path, int stream) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  struct Close {
    std::FILE* f;
    ~Close() { std::fclose(f); }
  } close{f};
  const auto header = [f](std::int64_t at, char fourcc[4], std::uint32_t& size) {
    unsigned char b[8];
    if (fseeko(f, off_t(at), SEEK_SET) != 0 || std::fread(b, 1, 8, f) != 8) return false;
    std::memcpy(fourcc, b, 4);
    size = std::uint32_t(b[4]) | std::uint32_t(b[5]) << 8 | std::uint32_t(b[6]) << 16 | std::uint32_t(b[7]) << 24;
    return true;
  };
  char id[4];
  std::uint32_t size = 0;
  if (!header(0, id, size) || std::memcmp(id, "RIFF", 4) != 0) return {};
  const std::int64_t riff_end = 8 + std::int64_t(size);
  std::int64_t movi = -1, movi_end = -1, idx1 = -1;
  std::uint32_t idx1_size = 0;
  for (std::int64_t at = 12; at + 8 <= riff_end && header(at, id, size);) {
    char type[4] = {};
    if (std::memcmp(id, "LIST", 4) == 0 && std::fread(type, 1, 4, f) == 4 && std::memcmp(type, "movi", 4) == 0 &&
        movi < 0) {
      movi = at + 8;
      movi_end = at + 8 + std::int64_t(size);
    } else if (std::memcmp(id, "idx1", 4) == 0 && idx1 < 0) {
      idx1 = at + 8;
      idx1_size = size;
    }
    at += 8 + std::int64_t(size) + (size & 1);
  }
  if (movi < 0) return {};
  const char digits[2] = {char('0' + stream / 10 % 10), char('0' + stream % 10)};
  const auto video = [&](const char* c) {
    return stream < 100 && c[0] == digits[0] && c[1] == digits[1] && c[2] == 'd' && (c[3] == 'c' || c[3] == 'b');
  };
  std::vector<Chunk> chunks;
  for (std::int64_t at = movi + 4; at + 8 <= movi_end;) {
    if (!header(at, id, size)) return {};
    if (std::memcmp(id, "LIST", 4) == 0) {  // a `rec ` list: its chunks are walked in turn
      at += 12;
      continue;
    }
    if (at + 8 + std::int64_t(size) > movi_end) return {};
    if (video(id)) chunks.push_back({at, std::int64_t(size)});
    at += 8 + std::int64_t(size) + (size & 1);
  }
  if (idx1 < 0) return chunks;
  // Entry offsets count from the `movi` FourCC, or (some writers) from the file's start.
  // A damaged size would have the index claim gigabytes the file does not hold.
  if (fseeko(f, 0, SEEK_END) != 0 || std::int64_t(ftello(f)) < idx1 + std::int64_t(idx1_size)) return {};
  std::vector<unsigned char> index(idx1_size);
  if (fseeko(f, off_t(idx1), SEEK_SET) != 0 || std::fread(index.data(), 1, index.size(), f) != index.size()) return {};
  const auto word = [&](std::size_t at) {
    return std::uint32_t(index[at]) | std::uint32_t(index[at + 1]) << 8 | std::uint32_t(index[at + 2]) << 16 |
           std::uint32_t(index[at + 3]) << 24;
  };
  std::size_t k = 0;
  std::int64_t base = -1;
  for (std::size_t e = 0; e + 16 <= index.size(); e += 16) {
    const char* ckid = reinterpret_cast<const char*>(&index[e]);
    if (!video(ckid)) continue;
    if (k >= chunks.size()) return {};
    const std::int64_t offset = word(e + 8), length = word(e + 12);
    if (base < 0) base = offset + movi == chunks[0].at ? movi : 0;
    char there[4];
    std::uint32_t there_size = 0;
    if (base + offset != chunks[k].at || length != chunks[k].size || !header(chunks[k].at, there, there_size) ||
        std::memcmp(there, ckid, 4) != 0)
      return {};
    ++k;
  }
  return k == chunks.size() ? chunks : std::vector<Chunk>{};
}

}  // namespace

namespace {

// What a plain reader's decoder makes of a JPEG picture, from its segments
// walked as the decoder finds them (up to each scan, then past its coded
// data to the next marker; an end before any frame header passed over).
enum class Jpeg {
  sound,
  // Its scans leave a component of its frame out (no scan at all, or one
  // naming another component): the decoder hands on planes of whatever its
  // buffer held, which differs from one reader to the next.
  unscanned,
  // A Huffman table no decoder builds (its class or place out of range,
  // more than 256 codes, more than its lengths' code space): refused.
  refused,
};
// tables: set to the tables the picture defines (bit 4 * class + place of
// each Huffman table, bit 8 + place of each quantization table).
Jpeg jpeg_picture(const std::uint8_t* p, std::int64_t size, unsigned& tables) {
  tables = 0;
  bool framed = false;
  std::set<int> components, scanned;
  std::int64_t at = 0;
  while (at + 1 < size) {
    if (p[at] != 0xFF || p[at + 1] < 0xC0 || p[at + 1] == 0xFF) {
      ++at;
      continue;
    }
    const int marker = p[at + 1];
    at += 2;
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9) {
      if (framed) break;
      continue;
    }
    // A restart interval of any length but 4 fails the picture (the
    // headers-only pass skips it), one cut off by the data's end too.
    if (marker == 0xDD && (at + 2 > size || (int(p[at]) << 8 | p[at + 1]) != 4)) return Jpeg::refused;
    if (at + 2 > size) break;  // a decoder ends there too
    if (marker == 0xF8) {
      // A JPEG-LS extension is read in a baseline picture too (the
      // headers-only pass skips it): one whose kind or length the decoder
      // cannot take fails the picture, a start marker damaged into one too.
      const auto byte = [&](std::int64_t i) { return at + i < size ? int(p[at + i]) : 0; };
      const int length = byte(0) << 8 | byte(1), kind = byte(2), weight = byte(4);
      const bool taken =
          (kind == 1 && length >= 13) || ((kind == 2 || kind == 3) && length >= 5 && weight >= 1 && weight <= 4);
      if (!taken) return Jpeg::refused;
    }
    const std::int64_t end = at + (std::int64_t(p[at]) << 8 | p[at + 1]);
    if (marker == 0xC4 && (end > size || end < at + 2)) return Jpeg::refused;
    if (end > size || end < at + 2) {
      // A length the data cannot hold is read and passed over alone: the
      // decoder looks for the next marker right after it.
      at += 2;
      continue;
    }
    if (marker == 0xC4) {
      for (std::int64_t q = at + 2; q < end;) {
        if (end - q < 17 || (p[q] >> 4) >= 2 || (p[q] & 15) >= 4) return Jpeg::refused;
        std::int64_t codes = 0, space = 0;
        for (int l = 1; l <= 16; ++l) {
          codes += p[q + l];
          space += std::int64_t(p[q + l]) << (16 - l);
        }
        if (codes > 256 || space > (1 << 16) || end - (q + 17) < codes) return Jpeg::refused;
        tables |= 1u << (4 * (p[q] >> 4) + (p[q] & 3));
        q += 17 + codes;
      }
    }
    if (marker == 0xDB)
      for (std::int64_t q = at + 2; q < std::min(end, size); q += 1 + ((p[q] >> 4) ? 128 : 64))
        tables |= 1u << (8 + (p[q] & 3));
    if (marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      framed = true;
      components.clear();
      for (std::int64_t c = 0; at + 6 < end && at + 6 < size && c < p[at + 7]; ++c)
        if (at + 8 + 3 * c < std::min(end, size)) components.insert(p[at + 8 + 3 * c]);
    }
    if (marker == 0xDA && framed)
      for (std::int64_t c = 0; at + 2 < std::min(end, size) && c < p[at + 2]; ++c)
        if (at + 3 + 2 * c < std::min(end, size)) scanned.insert(p[at + 3 + 2 * c]);
    at = std::max(at, end);
    if (marker == 0xDA) {
      // The coded data: a marker there is an 0xFF not stuffed and no restart.
      while (at + 1 < size && !(p[at] == 0xFF && p[at + 1] != 0 && (p[at + 1] < 0xD0 || p[at + 1] > 0xD7))) ++at;
    }
  }
  return framed && scanned != components ? Jpeg::unscanned : Jpeg::sound;
}

// How a plain read takes a clip's pictures (each coded on its own, in the
// file's order), judged from their headers parsed as its decoder parses
// them, the pictures themselves left undecoded.
struct PictureCheck {
  // The first picture whose headers end in an error or (Motion JPEG) hold
  // a table no decoder builds: a plain read drops it or stops there, so
  // every frame it gives from there on is another picture's. The count of
  // pictures when none is.
  std::int64_t sure = 0;
  // Before it, the pictures whose pixels are not their own (a frame with
  // no scan) or are converted as another pixel format's: a plain read gives
  // them in their places, other pixels than this reader's.
  std::vector<std::int64_t> unshown;
  // A picture anywhere after the first whose headers parse is narrower or
  // shorter than it: the plain reader converts every picture as the first,
  // past that one's planes' ends.
  bool smaller_later = false;
};
PictureCheck check_pictures(const std::string& path) {
  PictureCheck out;
  Input in;
  if (!in.open(path)) return out;
  const AVCodecParameters* par = in.video()->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder) return out;
  OneDecoder o;
  o.codec = avcodec_alloc_context3(decoder);
  if (!o.codec || !o.packet || !o.frame || avcodec_parameters_to_context(o.codec, par) < 0) return out;
  o.codec->thread_count = 1;
  o.codec->skip_frame = AVDISCARD_ALL;
  if (avcodec_open2(o.codec, decoder, nullptr) < 0) return out;
  const bool jpeg = par->codec_id == AV_CODEC_ID_MJPEG;
  int width = -1, height = -1, format = AV_PIX_FMT_NONE;
  std::vector<unsigned> defined;  // each picture's tables
  unsigned all_tables = 0;
  int first_width = -1, first_height = -1;
  bool stopped = false;  // past the first picture a plain read refuses: sizes only
  while (av_read_frame(in.fmt, o.packet) >= 0) {
    if (o.packet->stream_index != in.stream) {
      av_packet_unref(o.packet);
      continue;
    }
    unsigned tables = 0;
    const Jpeg kind = jpeg ? jpeg_picture(o.packet->data, o.packet->size, tables) : Jpeg::sound;
    bool taken = kind != Jpeg::refused;
    if (taken) {
      int r = avcodec_send_packet(o.codec, o.packet);
      while (r >= 0) {
        r = avcodec_receive_frame(o.codec, o.frame);
        av_frame_unref(o.frame);
      }
      taken = r == AVERROR(EAGAIN);
    }
    av_packet_unref(o.packet);
    if (taken && first_width < 0) {
      first_width = o.codec->width;
      first_height = o.codec->height;
    } else if (taken && (o.codec->width < first_width || o.codec->height < first_height)) {
      out.smaller_later = true;
    }
    if (stopped) continue;
    // A first picture of another size than the stream's: the plain reader
    // gives every later picture at that size.
    if (out.sure == 0 && (o.codec->width != par->width || o.codec->height != par->height)) taken = false;
    if (!taken) {
      stopped = true;
      continue;
    }
    // The plain reader makes its converter again only for a picture of
    // another size than the last: one of another pixel format is converted
    // as the converter's.
    if (o.codec->width != width || o.codec->height != height) format = o.codec->pix_fmt;
    width = o.codec->width;
    height = o.codec->height;
    // One of another size than the stream's is converted by the plain
    // reader at its own size.
    if (kind == Jpeg::unscanned || o.codec->pix_fmt != format || o.codec->width != par->width ||
        o.codec->height != par->height)
      out.unshown.push_back(out.sure);
    defined.push_back(tables);
    all_tables |= tables;
    ++out.sure;
  }
  // A picture that lacks a table others define decodes with the one its
  // decoder last read, which a seek makes another than a plain read's.
  for (std::size_t k = 0; k < defined.size(); ++k)
    if (all_tables & ~defined[k]) out.unshown.push_back(std::int64_t(k));
  std::sort(out.unshown.begin(), out.unshown.end());
  out.unshown.erase(std::unique(out.unshown.begin(), out.unshown.end()), out.unshown.end());
  return out;
}

}  // namespace

namespace {

// index_seeks_land itself, once a file is known.
bool avi_index_names_its_chunks(const std::string& path, std::int64_t file_size) {
  Input in;
  if (!in.open(path) || std::strcmp(in.fmt->iformat->name, "avi") != 0) return true;
  // An OpenDML file's later RIFF lists, which the walk does not reach, are
  // indexed by their own index: left to the demuxer.
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    unsigned char b[8] = {};
    const bool read = std::fread(b, 1, 8, f) == 8;
    std::fclose(f);
    const std::int64_t riff_end = 8 + std::int64_t(std::uint32_t(b[4]) | std::uint32_t(b[5]) << 8 |
                                                   std::uint32_t(b[6]) << 16 | std::uint32_t(b[7]) << 24);
    if (read && riff_end + 8 < file_size) return true;
  }
  const std::vector<Chunk> chunks = avi_frame_chunks(path, in.stream);
  AVStream* video = in.video();
  if (chunks.empty() || avformat_index_get_entries_count(video) != int(chunks.size())) return false;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(video, int(i));
    // A reader's seek counts frames from the stream's time stamps: one a
    // frame from 0 (a damaged start in the stream header moves them).
    if (!e || e->pos != chunks[i].at || e->size != chunks[i].size || e->timestamp != std::int64_t(i)) return false;
  }
  return true;
}

// What look(file size) finds of a file, found once a process for each file
// (its identity, size and change times): every reader of a clip asks, and
// a plate run opens a dozen. `none` for what is no regular file.
template <class T>
T once_a_file(const std::string& path, int what, const std::function<T(std::int64_t)>& look, const T& none) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return none;
  using Key = std::tuple<int, std::string, dev_t, ino_t, off_t, std::int64_t, std::int64_t>;
  const Key key{what,
                path,
                st.st_dev,
                st.st_ino,
                st.st_size,
                std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  static std::mutex lock;
  static std::map<Key, T> known;
  {
    const std::lock_guard hold(lock);
    if (const auto it = known.find(key); it != known.end()) return it->second;
  }
  T found = look(std::int64_t(st.st_size));
  const std::lock_guard hold(lock);
  return known.emplace(key, std::move(found)).first->second;
}

PictureCheck checked_pictures(const std::string& path) {
  return once_a_file<PictureCheck>(path, 1, [&](std::int64_t) { return check_pictures(path); }, {});
}

}  // namespace

bool index_seeks_land(const std::string& path) {
  if (!once_a_file<bool>(
          path, 0, [&](std::int64_t size) { return avi_index_names_its_chunks(path, size); }, true))
    return false;
  Input in;
  if (!in.open(path)) return true;
  // A stream with no index (a bare one, or a container read as one when its
  // header is damaged): a seek lands where a guess at its bytes or times
  // puts it.
  const std::int64_t packets = avformat_index_get_entries_count(in.video());
  if (packets <= 0) return false;
  // Pictures each coded on their own: a seek lands past a picture a plain
  // read drops or stops at, on the frame its timestamp names.
  const AVCodecDescriptor* codec = avcodec_descriptor_get(in.video()->codecpar->codec_id);
  if (!codec || !(codec->props & AV_CODEC_PROP_INTRA_ONLY)) return true;
  const PictureCheck pictures = checked_pictures(path);
  return pictures.sure >= packets && pictures.unshown.empty();
}

bool later_picture_smaller(const std::string& path) {
  Input in;
  if (!regular_file(path) || !in.open(path)) return false;
  // Only pictures each coded on their own carry their size in every packet.
  const AVCodecDescriptor* codec = avcodec_descriptor_get(in.video()->codecpar->codec_id);
  if (!codec || !(codec->props & AV_CODEC_PROP_INTRA_ONLY)) return false;
  return checked_pictures(path).smaller_later;
}

bool index_stamps_count_frames(const std::string& path, double fps, double frames) {
  Input in;
  if (!in.open(path) || std::strcmp(in.fmt->iformat->name, "avi") != 0) return true;
  const AVStream* video = in.video();
  return std::isfinite(fps) && fps > 0 && std::abs(fps * av_q2d(video->time_base) - 1.0) < 1e-9 &&
         video->start_time == 0 && frames == double(avformat_index_get_entries_count(in.video()));
}

struct IntraFrames::State {
  Input in;
  std::vector<std::int64_t> stamps;
  std::vector<std::int64_t> places;  // each frame's data in the file (AVI); empty when not known
  AVCodecContext* codec = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  AVFrame* bgr = av_frame_alloc();
  Converter converter;
  std::int64_t next = 0;  // the frame the next read gives; -1 when lost
  bool pending = false;   // `packet` holds that frame's, met by the seek
  PictureCheck pictures;  // which frames a plain read gives as this reader does
  ~State() {
    av_frame_free(&bgr);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
  }
  // The video stream's next packet into `packet`.
  bool next_packet() {
    for (;;) {
      av_packet_unref(packet);
      if (av_read_frame(in.fmt, packet) < 0) return false;
      if (packet->stream_index == in.stream) return true;
    }
  }
};

IntraFrames::IntraFrames() = default;
IntraFrames::~IntraFrames() = default;

bool IntraFrames::open(const std::string& path, std::int64_t frame_count) {
  state_.reset();
  if (!regular_file(path)) return false;
  auto s = std::make_unique<State>();
  if (!s->packet || !s->frame || !s->bgr || !s->in.open(path)) return false;
  s->stamps = intra_stamps(s->in, path, frame_count, &s->places);
  if (s->stamps.empty()) return false;
  s->pictures = checked_pictures(path);
  const AVCodecParameters* par = s->in.video()->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder) return false;
  s->codec = avcodec_alloc_context3(decoder);
  if (!s->codec || avcodec_parameters_to_context(s->codec, par) < 0) return false;
  // Each picture stands alone: one thread, and side by side readers for more.
  s->codec->thread_count = 1;
  s->codec->apply_cropping = 0;  // cropped from the whole picture, as the reader does
  s->codec->err_recognition |= AV_EF_EXPLODE;
  if (avcodec_open2(s->codec, decoder, nullptr) < 0) return false;
  state_ = std::move(s);
  return true;
}

bool IntraFrames::seek(std::int64_t frame) {
  if (!state_) return false;
  State& s = *state_;
  s.next = -1;
  s.pending = false;
  if (frame < 0 || frame >= std::min(std::int64_t(s.stamps.size()), s.pictures.sure)) return false;
  const std::int64_t stamp = s.stamps[std::size_t(frame)];
  if (av_seek_frame(s.in.fmt, s.in.stream, stamp, AVSEEK_FLAG_BACKWARD) < 0) return false;
  avcodec_flush_buffers(s.codec);
  // Packets before the frame's, where the seek lands early, are let go undecoded.
  while (s.next_packet()) {
    const std::int64_t at = packet_stamp(s.packet);
    if (at == AV_NOPTS_VALUE || at > stamp) return false;
    if (at == stamp) {
      s.pending = true;
      s.next = frame;
      return true;
    }
  }
  return false;
}

bool IntraFrames::read(cv::Mat& out) {
  cv::Mat view;
  if (!read_view(view)) return false;
  view.copyTo(out);
  return true;
}

bool IntraFrames::read_view(cv::Mat& out) {
  if (!state_) return false;
  State& s = *state_;
  if (s.next < 0 || s.next >= std::min(std::int64_t(s.stamps.size()), s.pictures.sure)) return false;
  const std::int64_t frame = s.next;
  s.next = -1;
  if (std::binary_search(s.pictures.unshown.begin(), s.pictures.unshown.end(), frame)) return false;
  if (!s.pending && !s.next_packet()) return false;
  s.pending = false;
  // Each packet is its frame: one in, one out, at the place the index gives,
  // read from that frame's own chunk.
  if (packet_stamp(s.packet) != s.stamps[std::size_t(frame)] ||
      (!s.places.empty() && s.packet->pos != s.places[std::size_t(frame)]))
    return false;
  const int sent = avcodec_send_packet(s.codec, s.packet);
  av_packet_unref(s.packet);
  av_frame_unref(s.frame);
  if (sent < 0 || avcodec_receive_frame(s.codec, s.frame) != 0) return false;
  if (s.frame->decode_error_flags || (s.frame->flags & AV_FRAME_FLAG_CORRUPT)) return false;
  out = reader_bgr(s.frame, s.converter, s.bgr);
  if (out.empty()) return false;
  s.next = frame + 1;
  return true;
}

std::int64_t IntraFrames::frames() const { return state_ ? std::int64_t(state_->stamps.size()) : 0; }

double IntraFrames::fps() const {
  if (!state_) return 0.0;
  const AVRational r = state_->in.video()->avg_frame_rate.num > 0 ? state_->in.video()->avg_frame_rate
                                                                  : state_->in.video()->r_frame_rate;
  return r.den > 0 ? av_q2d(r) : 0.0;
}

int IntraFrames::width() const { return state_ ? state_->in.video()->codecpar->width : 0; }
int IntraFrames::height() const { return state_ ? state_->in.video()->codecpar->height : 0; }

bool intra_frames_clip(const std::string& path, std::int64_t frame_count) {
  if (!regular_file(path)) return false;
  Input in;
  return in.open(path) && !intra_stamps(in, path, frame_count).empty();
}

}  // namespace zorvela::video
