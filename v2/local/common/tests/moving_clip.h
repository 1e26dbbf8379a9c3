#pragma once

// Test clips for the video readers: a moving square on a shade that changes
// every frame, so every frame differs, and the frames a plain capture reads.

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "common/video_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace zorvela::video::test_clips {

inline std::string write_moving_clip(const std::string& path, int frames,
                                     int fourcc = cv::VideoWriter::fourcc('M', 'J', 'P', 'G')) {
  cv::VideoWriter writer(path, fourcc, 25.0, cv::Size(160, 120));
  cv::Mat frame(120, 160, CV_8UC3);
  for (int i = 0; i < frames; ++i) {
    frame.setTo(cv::Scalar(40 + 7 * i, 100, 200 - 5 * i));
    cv::rectangle(frame, cv::Rect(4 * i, 2 * i, 20, 20), cv::Scalar(255, 255, 255), cv::FILLED);
    writer.write(frame);
  }
  return path;
}

inline std::vector<cv::Mat> plain_read(const std::string& path) {
  std::vector<cv::Mat> out;
  cv::VideoCapture capture;
  if (!open_video_file(capture, path)) return out;
  cv::Mat frame;
  while (capture.read(frame)) out.push_back(frame.clone());
  return out;
}

// A plain read on one decoder thread, whose concealment of a damaged
// picture is the same run after run (OpenCV's reader decodes on frame
// threads): every packet in the file's order, the pictures converted as
// OpenCV's reader converts them (the coded picture, bicubic flags, the shown
// part kept); it ends at the first packet or picture that fails.
inline std::vector<cv::Mat> one_thread_read(const std::string& path) {
  std::vector<cv::Mat> out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
  const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec = stream >= 0 ? avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id) : nullptr;
  AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  bool ok = c && packet && frame && avcodec_parameters_to_context(c, fmt->streams[stream]->codecpar) >= 0;
  if (ok) {
    c->thread_count = 1;
    c->apply_cropping = 0;
    ok = avcodec_open2(c, codec, nullptr) >= 0;
  }
  const auto take = [&]() {
    for (;;) {
      const int r = avcodec_receive_frame(c, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      const int w = frame->width - int(frame->crop_left + frame->crop_right);
      const int h = frame->height - int(frame->crop_top + frame->crop_bottom);
      sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                 frame->height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
      if (!sws || w <= 0 || h <= 0) return false;
      // Into rows aligned as OpenCV's own picture's are: the converter's
      // quick paths want them.
      AVFrame* bgr = av_frame_alloc();
      bgr->format = AV_PIX_FMT_BGR24;
      bgr->width = frame->width;
      bgr->height = frame->height;
      if (av_frame_get_buffer(bgr, 32) < 0) {
        av_frame_free(&bgr);
        return false;
      }
      sws_scale(sws, frame->data, frame->linesize, 0, frame->height, bgr->data, bgr->linesize);
      const cv::Mat whole(frame->height, frame->width, CV_8UC3, bgr->data[0], std::size_t(bgr->linesize[0]));
      out.push_back(whole(cv::Rect(int(frame->crop_left), int(frame->crop_top), w, h)).clone());
      av_frame_free(&bgr);
      av_frame_unref(frame);
    }
  };
  while (ok && av_read_frame(fmt, packet) >= 0) {
    if (packet->stream_index == stream) ok = avcodec_send_packet(c, packet) >= 0 && take();
    av_packet_unref(packet);
  }
  if (ok && avcodec_send_packet(c, nullptr) >= 0) take();
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&c);
  avformat_close_input(&fmt);
  return out;
}

inline bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The clip's packets again, its pictures' crop set to `crop` (the stream's
// own cropping, "crop_top=96" and the like, the shown size `shown`); empty
// when it cannot be made.
inline std::string recropped(const std::string& from, const std::string& to, const char* crop, cv::Size shown) {
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, from.c_str(), nullptr, nullptr) < 0) return "";
  std::string made;
  AVFormatContext* out = nullptr;
  AVBSFContext* bsf = nullptr;
  AVPacket* packet = av_packet_alloc();
  const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_metadata");
  if (avformat_find_stream_info(in, nullptr) >= 0 && in->nb_streams == 1 && filter && av_bsf_alloc(filter, &bsf) >= 0 &&
      avcodec_parameters_copy(bsf->par_in, in->streams[0]->codecpar) >= 0 &&
      av_opt_set_from_string(bsf->priv_data, crop, nullptr, "=", ":") >= 0 && av_bsf_init(bsf) >= 0 &&
      avformat_alloc_output_context2(&out, nullptr, "mp4", to.c_str()) >= 0) {
    AVStream* s = avformat_new_stream(out, nullptr);
    avcodec_parameters_copy(s->codecpar, bsf->par_out);
    s->codecpar->width = shown.width;
    s->codecpar->height = shown.height;
    s->time_base = in->streams[0]->time_base;
    bool ok = avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, nullptr) >= 0;
    while (ok && av_read_frame(in, packet) >= 0) {
      ok = av_bsf_send_packet(bsf, packet) >= 0;
      while (ok && av_bsf_receive_packet(bsf, packet) == 0) {
        av_packet_rescale_ts(packet, in->streams[0]->time_base, s->time_base);
        packet->stream_index = 0;
        ok = av_interleaved_write_frame(out, packet) >= 0;
      }
    }
    if (ok && av_write_trailer(out) >= 0) made = to;
    avio_closep(&out->pb);
  }
  avformat_free_context(out);
  av_bsf_free(&bsf);
  av_packet_free(&packet);
  avformat_close_input(&in);
  return made;
}

}  // namespace zorvela::video::test_clips
