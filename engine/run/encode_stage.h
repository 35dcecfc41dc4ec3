// The encode+mux stage of a run: a thread of its own that takes, through
// one small ordered queue, every call the run would make on its encoders
// and muxers (a frame to encode or drain, a packet to write) and makes it
// in the same order. The run thread keeps every decision (clocks, drop and
// repeat, limits, hooks); the stage only does the work that follows them,
// so the output is the same with or without it.
//
// Thread: the run thread pushes and reads what the stage publishes; the
// stage thread alone touches the encoders, bitstream filters and muxers
// between Start and Finish.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "binding/av_ptr.h"

namespace kelvaro {

class TTranscodeRun;
struct TOutputStreamState;

class TEncodeStage {
 public:
  // `depth`: pictures the queue holds before the run thread waits; they
  // are large, so a few keep memory flat.
  TEncodeStage(TTranscodeRun &run, size_t depth);
  // Abandons what is queued and joins: a run that failed elsewhere.
  ~TEncodeStage();
  TEncodeStage(const TEncodeStage &) = delete;
  TEncodeStage &operator=(const TEncodeStage &) = delete;

  // A frame for the stream's encoder (referenced; null drains it).
  void PushFrame(AVFormatContext *oc, TOutputStreamState &ost, const AVFrame *frame);
  // A packet for the stream's bitstream filters and muxer; its reference is
  // taken over.
  void PushPacket(AVFormatContext *oc, TOutputStreamState &ost, AVPacket *packet);
  // Waits until everything pushed is written and joins the thread; the
  // stage's error, if it had one, is raised here (or by the next push).
  void Finish();

  // What the muxers stand at, as of the last item written: the stream's
  // end (av_stream_get_end_pts) and the output file's bytes.
  int64_t EndPts(const TOutputStreamState &ost) const;
  int64_t FileBytes(int fileIndex) const;

  // Seconds the stage spent working, and the run thread waiting for room.
  double BusySeconds() const { return busyUs_.load() / 1e6; }
  double PushWaitSeconds() const { return pushWaitUs_ / 1e6; }

 // Queued work: a frame (null with no packet: drain) or a packet.
  struct Item {
    AVFormatContext *oc = nullptr;
    TOutputStreamState *ost = nullptr;
    FramePtr frame;    // null with no packet: drain
    PacketPtr packet;
  };

 private:
  void Push(Item item);
  bool Full() const;  // under mutex_
  void RethrowIfFailed();
  void Work();

  TTranscodeRun &run_;
  const size_t depth_;
  std::unordered_map<const TOutputStreamState *, size_t> index_;  // fixed before the thread starts
  std::unique_ptr<std::atomic<int64_t>[]> endPts_;
  std::unique_ptr<std::atomic<int64_t>[]> fileBytes_;
  int fileCount_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  size_t pictures_ = 0;  // video frames in queue_
  bool closing_ = false;  // no more items: finish what is queued
  bool abandon_ = false;  // stop at once
  bool failed_ = false;
  std::exception_ptr error_;

  std::atomic<int64_t> busyUs_{0};
  int64_t pushWaitUs_ = 0;  // run thread only
  std::thread thread_;
};

}  // namespace kelvaro
