/*
 * Runs a run's encoding and muxing on a worker thread fed through a bounded queue. The run thread
 * calls PushFrame or PushPacket, which take their own reference to the frame or packet and then
 * wait in Push while the queue is full. Work pops items in order, encodes or muxes each one, and
 * then publishes stream end times and file byte counts in atomics the run thread reads. A worker
 * failure is stored, empties the queue and is rethrown by the next Push or by Finish. Finish
 * drains and joins, while the destructor drops what is queued and joins.
 */
#include "engine/run/encode_stage.h"

#include <chrono>

#include "engine/engine.h"
#include "engine/run/run_internal.h"

namespace kelvaro {

namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Audio frames and packets are small: the queue takes this many of them per
// picture, so that a picture's encoding does not stop the run thread behind
// a row of sound blocks.
constexpr size_t kSmallItemsPerPicture = 16;

bool IsPicture(const TEncodeStage::Item &item) { return item.frame && item.frame->width > 0; }

}  // namespace

// A depth of 0 becomes 1; otherwise Full would always be true and the first Push would wait
// forever.
TEncodeStage::TEncodeStage(TTranscodeRun &run, size_t depth) : run_(run), depth_(depth == 0 ? 1 : depth) {
  const size_t streams = run.OutputStreamStates.size();
  // index_ and both atomic arrays are filled before the thread starts, so Work reads them without
  // the lock; the initial values answer EndPts and FileBytes before any item is written.
  endPts_ = std::make_unique<std::atomic<int64_t>[]>(streams);
  for (size_t i = 0; i < streams; ++i) {
    const TOutputStreamState &ost = *run.OutputStreamStates[i];
    index_[&ost] = i;
    endPts_[i].store(ost.Stream ? LibAVFormat.av_stream_get_end_pts(ost.Stream) : AV_NOPTS_VALUE);
  }
  fileCount_ = run.Files.OutputFileCount;
  fileBytes_ = std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(fileCount_));
  for (int i = 0; i < fileCount_; ++i) {
    AVFormatContext *oc = run.Files.OutputFiles[i].Context.get();
    fileBytes_[i].store(oc && oc->pb ? AvioTell(oc->pb) : 0);
  }
  thread_ = std::thread([this] { Work(); });
}

TEncodeStage::~TEncodeStage() {
  // After Finish has joined, there is nothing left to stop.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    abandon_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void TEncodeStage::PushFrame(AVFormatContext *oc, TOutputStreamState &ost, const AVFrame *frame) {
  Item item{oc, &ost, nullptr, nullptr};
  if (frame) {
    // The clone lets the caller unref or reuse its frame right after the push; a null frame stays
    // null and means drain.
    item.frame.reset(LibAVUtil.av_frame_clone(frame));
    if (!item.frame) throw FFMpegException("av_frame_clone failed");
  }
  Push(std::move(item));
}

void TEncodeStage::PushPacket(AVFormatContext *oc, TOutputStreamState &ost, AVPacket *packet) {
  Item item{oc, &ost, nullptr, PacketPtr(LibAVCodec.av_packet_alloc())};
  if (!item.packet) throw FFMpegException("av_packet_alloc failed");
  // The writer would have taken the packet's reference: it moves here.
  if (LibAVCodec.av_packet_ref(item.packet.get(), packet) < 0) throw FFMpegException("av_packet_ref failed");
  LibAVCodec.av_packet_unref(packet);
  Push(std::move(item));
}

bool TEncodeStage::Full() const {
  // With depth 4, the queue is full at 4 queued pictures or at 64 items of any kind.
  return pictures_ >= depth_ || queue_.size() >= depth_ * kSmallItemsPerPicture;
}

void TEncodeStage::Push(Item item) {
  {
    std::unique_lock lock(mutex_);
    // The wait time is added to pushWaitUs_, which only the run thread touches.
    if (Full() && !failed_) {
      const int64_t start = NowUs();
      changed_.wait(lock, [this] { return !Full() || failed_; });
      pushWaitUs_ += NowUs() - start;
    }
    // Once the stage has failed, every later push rethrows the same stored error.
    if (failed_) std::rethrow_exception(error_);
    if (IsPicture(item)) ++pictures_;
    queue_.push_back(std::move(item));
  }
  changed_.notify_all();
}

void TEncodeStage::Finish() {
  if (!thread_.joinable()) return;
  const int64_t start = NowUs();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
  // Time spent joining counts as time the run thread waited.
  pushWaitUs_ += NowUs() - start;
  // Joined: the stage's writes are all visible here.
  if (failed_) std::rethrow_exception(error_);
}

int64_t TEncodeStage::EndPts(const TOutputStreamState &ost) const {
  const auto at = index_.find(&ost);
  return at == index_.end() ? AV_NOPTS_VALUE : endPts_[at->second].load();
}

int64_t TEncodeStage::FileBytes(int fileIndex) const {
  return fileIndex >= 0 && fileIndex < fileCount_ ? fileBytes_[fileIndex].load() : 0;
}

void TEncodeStage::Work() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !queue_.empty() || closing_ || abandon_; });
      // abandon_ returns even with items queued; under closing_ the loop keeps draining until the
      // queue is empty.
      if (abandon_ || queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      if (IsPicture(item)) --pictures_;
    }
    // Wakes a Push that is waiting for room, now that one item has left.
    changed_.notify_all();  // room for the run thread
    const int64_t start = NowUs();
    try {
      TOutputStreamState &ost = *item.ost;
      if (item.packet)
        run_.MuxPacket(item.oc, item.packet.get(), ost);
      else
        transcode::EncodeAndWriteNow(run_, item.oc, ost, item.frame.get(), nullptr);
      if (const auto at = index_.find(&ost); at != index_.end() && ost.Stream)
        endPts_[at->second].store(LibAVFormat.av_stream_get_end_pts(ost.Stream));
      if (ost.FileIndex >= 0 && ost.FileIndex < fileCount_ && item.oc && item.oc->pb)
        fileBytes_[ost.FileIndex].store(AvioTell(item.oc->pb));
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        failed_ = true;
        error_ = std::current_exception();
        // Emptying the queue frees the queued frames and packets, and failed_ releases any Push
        // that is waiting.
        queue_.clear();
        pictures_ = 0;
      }
      changed_.notify_all();
      busyUs_ += NowUs() - start;
      return;
    }
    busyUs_ += NowUs() - start;
  }
}

}  // namespace kelvaro
