// The video path of a run: the scaler and filter-graph set-up of a
// re-encoded stream, the frame hooks and the deinterlacer on each decoded
// picture, and per output stream the clock decision, crop, scale, pad,
// encoding and the statistics file.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "engine/engine.h"
#include "engine/run/run_internal.h"
#include "engine/run/timestamp_jumps.h"
#include "engine/video/video_coded_frame.h"
#include "engine/video/video_filter_text.h"
#include "engine/video/video_hook_gate.h"
#include "engine/video/video_repeat_bound.h"
#include "engine/video/video_stats.h"
#include "engine/video/video_sync.h"

namespace kelvaro {

using namespace transcode;

namespace {

// Makes `buffer` hold at least `size` bytes; false when it cannot.
bool GrowBuffer(AvMemoryPtr<uint8_t> &buffer, int32_t &bufferSize, int size) {
  if (size <= 0) return false;
  if (buffer && bufferSize >= size) return true;
  buffer.reset(static_cast<uint8_t *>(LibAVUtil.av_malloc(static_cast<size_t>(size))));
  bufferSize = buffer ? size : 0;
  return buffer != nullptr;
}

TPicture PlanesOf(const AVFrame &frame) {
  TPicture picture{};
  for (int i = 0; i < 4; ++i) {
    picture.data[i] = frame.data[i];
    picture.linesize[i] = frame.linesize[i];
  }
  return picture;
}

// A frame of the encoder's format and size whose buffer nobody else holds,
// so that it can be written; a buffer the encoder still keeps is replaced.
// `fresh`: a new buffer every time, never one the encode+mux stage may
// still read or has just let go of (the picture is drawn over whole, so
// nothing of the last one is needed); the buffer then changes hands only
// through the stage's queue.
bool WritablePicture(FramePtr &picture, int width, int height, AVPixelFormat format, bool fresh = false) {
  if (!picture) {
    picture.reset(LibAVUtil.av_frame_alloc());
    if (!picture) return false;
  }
  AVFrame *frame = picture.get();
  if (frame->buf[0] && frame->width == width && frame->height == height && frame->format == format && !fresh)
    return LibAVUtil.av_frame_make_writable(frame) >= 0;
  LibAVUtil.av_frame_unref(frame);
  frame->width = width;
  frame->height = height;
  frame->format = format;
  return LibAVUtil.av_frame_get_buffer(frame, 0) >= 0;
}

bool WritablePicture(FramePtr &picture, const AVCodecContext *enc) {
  return WritablePicture(picture, enc->width, enc->height, enc->pix_fmt);
}

TVideoRepeatLimits RepeatLimits(const TTranscodeRun &run, const TInputStreamState &source, double timeBase) {
  const int64_t plausibleEndUs = PlausibleEndUs(run, source);
  // Negative: not known.
  const double plausibleEnd =
      plausibleEndUs == AV_NOPTS_VALUE
          ? -1
          : std::max(0.0, static_cast<double>(plausibleEndUs - run.Timing.StartTime) / AV_TIME_BASE);
  return {timeBase, run.Timing.DtsDeltaThreshold, plausibleEnd, run.Timing.RecordingTime};
}

}  // namespace

void TTranscodeRun::SetUpVideoEncoding(TOutputStreamState &ost, TInputStreamState &ist) {
  AVCodecContext *enc = ost.Encoder.get();
  const AVCodecParameters *ipar = ist.Stream->codecpar;
  const TPictureSettings &s = Picture;
  // Pictures arrive upright: a sideways stream's width is its height.
  const bool sideways = ist.Upright.Orientation.Sideways();
  const int uprightWidth = sideways ? ipar->height : ipar->width;
  const int uprightHeight = sideways ? ipar->width : ipar->height;
  ost.VideoCrop = s.CropTop || s.CropBottom || s.CropLeft || s.CropRight;
  ost.VideoPad = s.PadTop || s.PadBottom || s.PadLeft || s.PadRight;
  ost.VideoResample = enc->width + s.CropLeft + s.CropRight != uprightWidth + s.PadLeft + s.PadRight ||
                      enc->height + s.CropTop + s.CropBottom != uprightHeight + s.PadTop + s.PadBottom ||
                      enc->pix_fmt != ipar->format;
  if (ost.VideoCrop) {
    ost.CropTop = s.CropTop;
    ost.CropLeft = s.CropLeft;
    ost.CropBottom = s.CropBottom;
    ost.CropRight = s.CropRight;
  }
  if (ost.VideoPad) {
    ost.PadTop = s.PadTop;
    ost.PadBottom = s.PadBottom;
    ost.PadLeft = s.PadLeft;
    ost.PadRight = s.PadRight;
    if (!ost.VideoResample && !WritablePicture(ost.TempPicture, enc)) throw FFMpegException("avpicture_alloc fail");
  }
  // Also for pictures that change size mid-stream, so read here once.
  int64_t flags = LibraryOptions.SwsFlags;
  if (LibraryOptions.ScalerOptions) LibAVUtil.av_opt_get_int(LibraryOptions.ScalerOptions.get(), "sws_flags", 0, &flags);
  ost.ScalerFlags = static_cast<int>(flags);
  if (ost.VideoResample) {
    if (!WritablePicture(ost.TempPicture, enc)) throw FFMpegException("Cannot allocate temp picture, check pix fmt");
    const int sourceWidth = uprightWidth - s.CropLeft - s.CropRight;
    const int sourceHeight = uprightHeight - s.CropTop - s.CropBottom;
    const int targetWidth = enc->width - s.PadLeft - s.PadRight;
    const int targetHeight = enc->height - s.PadTop - s.PadBottom;
    if (!s.FiltersEnabled) {
      if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0 || ipar->format < 0)
        throw FFMpegException("Cannot get resampling context");
      ost.ScalerContext.reset(LibSwScale.sws_getContext(sourceWidth, sourceHeight,
                                                        static_cast<AVPixelFormat>(ipar->format), targetWidth,
                                                        targetHeight, enc->pix_fmt, ost.ScalerFlags, nullptr,
                                                        nullptr, nullptr));
      if (!ost.ScalerContext) throw FFMpegException("Cannot get resampling context");
    }
  }
  ost.EncodingNeeded = ist.DecodingNeeded = 1;
  Engine.SetupErrorText.clear();
  if (s.FiltersEnabled && ConfigureFilters(ist, ost) < 0) {
    const std::string message = "Error opening filters: " + (Engine.SetupErrorText.empty()
                                                                  ? std::string("Error opening filters!")
                                                                  : Engine.SetupErrorText);
    Engine.SetupErrorText = message;
    throw FFMpegException(message);
  }
}

int TTranscodeRun::ConfigureFilters(TInputStreamState &ist, TOutputStreamState &ost) {
  const TPictureSettings &s = Picture;
  if (s.CropTop || s.CropBottom || s.CropLeft || s.CropRight) {
    Engine.SetupErrorText = "Cannot enable crop options and filters at the same time.";
    return -1;
  }
  AVCodecContext *enc = ost.Encoder.get();
  const AVCodecParameters *ipar = ist.Stream->codecpar;
  // One graph per input stream: a second output of the same stream uses it.
  if (ist.FilterGraph) return 0;
  FilterGraphPtr graph(LibAVFilter.avfilter_graph_alloc());
  if (!graph || ipar->format < 0) return -1;
  AVRational sar = ist.Stream->sample_aspect_ratio.num > 0 ? ist.Stream->sample_aspect_ratio
                                                           : ipar->sample_aspect_ratio;
  // The graph gets upright pictures.
  const bool sideways = ist.Upright.Orientation.Sideways();
  const int uprightWidth = sideways ? ipar->height : ipar->width;
  const int uprightHeight = sideways ? ipar->width : ipar->height;
  if (sideways && sar.num > 0) sar = AVRational{sar.den, sar.num};
  // Times in microseconds, so that the stream clock passes unchanged.
  const std::string sourceArguments =
      StringFormat("video_size=%dx%d:pix_fmt=%d:time_base=1/%d:pixel_aspect=%d/%d", uprightWidth, uprightHeight,
                   ist.Upright.TurnedFormat(ist.ToneMap.Active ? TToneMapping::kOutputFormat
                                                               : static_cast<AVPixelFormat>(ipar->format)),
                   AV_TIME_BASE,
                   sar.num > 0 ? sar.num : 0, sar.num > 0 ? sar.den : 1);
  AVFilterContext *source = nullptr;
  AVFilterContext *sink = nullptr;
  if (LibAVFilter.avfilter_graph_create_filter(&source, LibAVFilter.avfilter_get_by_name("buffer"), "src",
                                               sourceArguments.c_str(), nullptr, graph.get()) < 0)
    return -1;
  if (LibAVFilter.avfilter_graph_create_filter(&sink, LibAVFilter.avfilter_get_by_name("buffersink"), "out", nullptr,
                                               nullptr, graph.get()) < 0)
    return -1;
  // The sink takes only the encoder's pixel format.
  AVFilterContext *format = nullptr;
  const char *formatName = LibAVUtil.av_get_pix_fmt_name(enc->pix_fmt);
  if (!formatName ||
      LibAVFilter.avfilter_graph_create_filter(&format, LibAVFilter.avfilter_get_by_name("format"), "out_format",
                                               StringFormat("pix_fmts=%s", formatName).c_str(), nullptr,
                                               graph.get()) < 0 ||
      LibAVFilter.avfilter_link(format, 0, sink, 0) < 0)
    return -1;

  AVFilterContext *end = source;
  if (uprightWidth - s.CropLeft - s.CropRight + s.PadLeft + s.PadRight != enc->width ||
      uprightHeight - s.CropTop - s.CropBottom + s.PadTop + s.PadBottom != enc->height) {
    AVFilterContext *scale = nullptr;
    const std::string size =
        StringFormat("%d:%d", enc->width - s.PadLeft - s.PadRight, enc->height - s.PadTop - s.PadBottom);
    if (LibAVFilter.avfilter_graph_create_filter(&scale, LibAVFilter.avfilter_get_by_name("scale"), "scale",
                                                 size.c_str(), nullptr, graph.get()) < 0 ||
        LibAVFilter.avfilter_link(end, 0, scale, 0) < 0)
      return -1;
    end = scale;
  }
  if (!s.FilterChain.empty()) {
    AVFilterInOut *outputs = LibAVFilter.avfilter_inout_alloc();
    AVFilterInOut *inputs = LibAVFilter.avfilter_inout_alloc();
    if (!outputs || !inputs) {
      LibAVFilter.avfilter_inout_free(&outputs);
      LibAVFilter.avfilter_inout_free(&inputs);
      return -1;
    }
    outputs->name = LibAVUtil.av_strdup("in");
    outputs->filter_ctx = end;
    outputs->pad_idx = 0;
    inputs->name = LibAVUtil.av_strdup("out");
    inputs->filter_ctx = format;
    inputs->pad_idx = 0;
    const std::string chain = RewriteOldFilterArguments(s.FilterChain);
    const int result = LibAVFilter.avfilter_graph_parse_ptr(graph.get(), chain.c_str(), &inputs, &outputs, nullptr);
    LibAVFilter.avfilter_inout_free(&outputs);
    LibAVFilter.avfilter_inout_free(&inputs);
    if (result < 0) return -1;
  } else if (LibAVFilter.avfilter_link(end, 0, format, 0) < 0) {
    return -1;
  }
  if (LibAVFilter.avfilter_graph_config(graph.get(), nullptr) < 0) return -1;

  const int w = LibAVFilter.av_buffersink_get_w(sink);
  const int h = LibAVFilter.av_buffersink_get_h(sink);
  if ((s.PadTop == 0 && s.PadBottom == 0 && s.PadLeft == 0 && s.PadRight == 0) ||
      (w == s.FrameWidth && h == s.FrameHeight)) {
    enc->width = w + s.PadLeft + s.PadRight;
    enc->height = h + s.PadTop + s.PadBottom;
  } else {
    Engine.SetupErrorText =
        "Cannot enable pad options and the filters which resize frame at the same time. (crop, rotate, scale, "
        "transpose, etc.)";
    return -1;
  }
  ist.FilterSource = source;
  ist.FilterSink = sink;
  ist.FilterGraph = std::move(graph);
  return 0;
}

void TTranscodeRun::PreprocessVideoFrame(TInputStreamState &ist, TVideoPicture &picture) {
  TVideoHookState &h = Hooks;
  const AVFrame &frame = *picture.Frame;
  const auto format = static_cast<AVPixelFormat>(frame.format);
  const int width = frame.width, height = frame.height;
  const int64_t pts = ist.FramePts;
  const bool hookSet = Engine.OnCustomHook && !h.CustomHookStopped;
  bool customHook = hookSet;
  if (customHook && Picture.CustomHookIntervalUs > 0) {
    // A watcher's hook: only when its interval has passed, so the pictures
    // in between are neither copied nor converted.
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    customHook = h.LastCustomHookUs < 0 || now - h.LastCustomHookUs >= Picture.CustomHookIntervalUs;
    if (customHook) h.LastCustomHookUs = now;
  }
  ++h.HookFrameNumber;

  if (!hookSet && Picture.UsingVHook) {
    if (Engine.OnBeforeHook) {
      try {
        Engine.OnBeforeHook(&Engine, pts, h.HookAction);
      } catch (const std::exception &error) {
        if (Engine.OnLog) Engine.DoLog(0, std::string("Error occurs OnBeforeHook: ") + error.what());
        h.HookAction = haStop;
      }
      if (h.HookAction == haStop) Picture.UsingVHook = 0;
    } else if (!Picture.HookTimeRanges.empty()) {
      h.HookAction = GateHookRanges(Picture.HookTimeRanges, h.HookRangeIndex, pts);
      if (h.HookAction == haStop) Picture.UsingVHook = 0;
    }
  }

  TPicture working = picture.Planes;
  bool copied = false;
  if (Picture.Deinterlace || customHook || (Picture.UsingVHook && h.HookAction == haContinue)) {
    const int size = LibAVUtil.av_image_get_buffer_size(format, width, height, 1);
    if (!GrowBuffer(h.HookBuffer, h.HookBufferSize, size)) {
      if (Engine.OnLog) Engine.DoLog(0, "hook buf malloc error.");
      return;
    }
    TPicture copy{};
    LibAVUtil.av_image_fill_arrays(copy.data, copy.linesize, h.HookBuffer.get(), format, width, height, 1);
    bool done = false;
    if (Picture.Deinterlace) {
      if (DeinterlacePicture(copy, picture.Planes, format, width, height) < 0) {
        if (Engine.OnLog) Engine.DoLog(0, "Deinterlacing failed.");
      } else {
        done = true;
      }
    } else {
      LibAVUtil.av_image_copy(copy.data, copy.linesize, const_cast<const uint8_t **>(picture.Planes.data),
                              picture.Planes.linesize, format, width, height);
      done = true;
    }
    if (done) {
      working = copy;
      copied = true;
    }
  }

  if (customHook) {
    bool failed = false;
    bool stopHook = false;
    if (!h.HookBitmap) h.HookBitmap = CreateHookBitmap(width, height, TBitmapPixelFormat::pf24bit);
    THookBitmap *bitmap = h.HookBitmap.get();
    TPicture rgb = working;
    constexpr AVPixelFormat rgbFormat = AV_PIX_FMT_BGR24;
    if (!bitmap) {
      failed = true;
    } else if (format != rgbFormat) {
      const int size = LibAVUtil.av_image_get_buffer_size(rgbFormat, width, height, 1);
      if (!GrowBuffer(h.RgbBuffer, h.RgbBufferSize, size)) {
        if (Engine.OnLog) Engine.DoLog(0, "hook buf malloc error.");
        failed = true;
      } else {
        LibAVUtil.av_image_fill_arrays(rgb.data, rgb.linesize, h.RgbBuffer.get(), rgbFormat, width, height, 1);
        h.ToRgbContext.reset(LibSwScale.sws_getCachedContext(h.ToRgbContext.release(), width, height, format, width,
                                                             height, rgbFormat, SWS_BICUBIC, nullptr, nullptr,
                                                             nullptr));
        if (!h.ToRgbContext) {
          if (Engine.OnLog) Engine.DoLog(0, "Cannot initialize the toRGB conversion context");
          failed = true;
        } else {
          LibSwScale.sws_scale(h.ToRgbContext.get(), working.data, working.linesize, 0, height, rgb.data,
                               rgb.linesize);
        }
      }
    }
    if (!failed) {
      // Rows of another size than the bitmap's (a size change mid-stream)
      // copy only what both hold.
      bitmap->CopyFromPicture(rgb.data[0], rgb.linesize[0]);
      bool update = true;
      {
        std::lock_guard<THookBitmap> canvas(*bitmap);
        try {
          Engine.OnCustomHook(&Engine, bitmap, h.HookFrameNumber, pts, update, stopHook);
        } catch (const std::exception &error) {
          if (Engine.OnLog) Engine.DoLog(0, std::string("Error occurs OnCustomHook: ") + error.what());
          update = false;
        }
      }
      if (update) {
        // The hook's changes go into the working copy, never into the
        // decoder's own picture.
        if (!copied) {
          const int size = LibAVUtil.av_image_get_buffer_size(format, width, height, 1);
          if (GrowBuffer(h.HookBuffer, h.HookBufferSize, size)) {
            TPicture copy{};
            LibAVUtil.av_image_fill_arrays(copy.data, copy.linesize, h.HookBuffer.get(), format, width, height, 1);
            if (format == rgbFormat) {
              rgb = copy;
            }
            working = copy;
            copied = true;
          }
        }
        if (copied) {
          bitmap->CopyToPicture(rgb.data[0], rgb.linesize[0]);
          if (format != rgbFormat) {
            h.FromRgbContext.reset(LibSwScale.sws_getCachedContext(h.FromRgbContext.release(), width, height,
                                                                   rgbFormat, width, height, format, SWS_BICUBIC,
                                                                   nullptr, nullptr, nullptr));
            if (!h.FromRgbContext) {
              if (Engine.OnLog) Engine.DoLog(0, "Cannot initialize the fromRGB conversion context");
              failed = true;
            } else {
              LibSwScale.sws_scale(h.FromRgbContext.get(), rgb.data, rgb.linesize, 0, height, working.data,
                                   working.linesize);
            }
          }
        }
      }
    }
    if (failed || stopHook) {
      h.CustomHookStopped = true;
      h.HookAction = haStop;
      Picture.UsingVHook = 0;
    }
  } else if (Picture.UsingVHook && h.HookAction == haContinue) {
    Picture.HookList.Run(&working, format, width, height, pts);
  }

  if (copied) {
    picture.Planes = working;
    picture.PlanesAreFrames = false;
  }
}

void TTranscodeRun::DispatchVideoFrame(TInputStreamState &ist, int istIndex, AVFrame *decoded) {
  // Turned before anything else, so that hooks, crop, scale and pad all see
  // the picture as it is shown.
  AVFrame *mapped = ist.ToneMap.Map(decoded);
  if (!mapped) {
    RefusePicture("error tone-mapping picture");
    return;
  }
  AVFrame *frame = ist.Upright.Turn(mapped);
  if (!frame) {
    RefusePicture("error turning picture");
    return;
  }
  TVideoPicture picture{frame, PlanesOf(*frame), true};
  PreprocessVideoFrame(ist, picture);
  auto encodeAll = [&](const TVideoPicture &shown) {
    if (Timing.StartTime != 0 && ist.FramePts < Timing.StartTime) return;
    for (auto &ostPointer : OutputStreamStates) {
      TOutputStreamState &ost = *ostPointer;
      if (ost.SourceIndex != istIndex || !ost.EncodingNeeded || OutputMediaType(ost) != AVMEDIA_TYPE_VIDEO) continue;
      int frameSize = 0;
      EncodeVideo(Files.OutputFiles[ost.FileIndex].Context.get(), ost, frameSize, shown, ist);
      // One line per picture, once its counters have moved on; none while
      // the encoder is drained.
      if (!Diagnostics.VStatsFileName.empty() && frameSize != 0) WriteVideoStats(ost, frameSize);
    }
  };
  if (!ist.FilterGraph) {
    encodeAll(picture);
    return;
  }
  // The graph may keep the picture: a working copy goes in as a frame of
  // its own, since the next picture reuses the copy's buffer.
  FramePtr input(LibAVUtil.av_frame_alloc());
  if (!input) throw FFMpegException("av_frame_alloc failed");
  if (picture.PlanesAreFrames) {
    if (LibAVUtil.av_frame_ref(input.get(), frame) < 0) throw FFMpegException("av_frame_ref failed");
  } else {
    input->format = frame->format;
    input->width = frame->width;
    input->height = frame->height;
    if (LibAVUtil.av_frame_get_buffer(input.get(), 0) < 0) throw FFMpegException("av_frame_get_buffer failed");
    LibAVUtil.av_image_copy(input->data, input->linesize, const_cast<const uint8_t **>(picture.Planes.data),
                            picture.Planes.linesize, static_cast<AVPixelFormat>(frame->format), frame->width,
                            frame->height);
    LibAVUtil.av_frame_copy_props(input.get(), frame);
  }
  input->pts = ist.FramePts;
  if (LibAVFilter.av_buffersrc_add_frame_flags(ist.FilterSource, input.get(), 0) < 0)
    throw FFMpegException("Error while feeding the filter graph");
  if (!ist.FilterPicture) {
    ist.FilterPicture.reset(LibAVUtil.av_frame_alloc());
    if (!ist.FilterPicture) throw FFMpegException("av_frame_alloc failed");
  }
  AVFrame *filtered = ist.FilterPicture.get();
  while (LibAVFilter.av_buffersink_get_frame(ist.FilterSink, filtered) >= 0) {
    if (filtered->pts != AV_NOPTS_VALUE) ist.FramePts = filtered->pts;
    encodeAll(TVideoPicture{filtered, PlanesOf(*filtered), true});
    LibAVUtil.av_frame_unref(filtered);
  }
}

void TTranscodeRun::RefusePicture(const char *message) {
  if (Diagnostics.ExitOnError) throw FFMpegException(message);
  Engine.Log(0, message);
  ++PicturesRefused;
}

void TTranscodeRun::EncodeVideo(AVFormatContext *oc, TOutputStreamState &ost, int &frameSize,
                                const TVideoPicture &picture, TInputStreamState &ist) {
  frameSize = 0;
  AVCodecContext *enc = ost.Encoder.get();
  const AVFrame &frame = *picture.Frame;

  TVideoSyncInput clocks;
  clocks.VideoSyncMethod = Timing.VideoSyncMethod;
  // The picture's own time when it is its own sync stream, else where the
  // sync stream stands.
  const int64_t inputPts = ost.SyncInput == &ist ? ist.FramePts : ost.SyncInput->Pts;
  clocks.InputSeconds = static_cast<double>(inputPts - Timing.StartTime) / AV_TIME_BASE;
  clocks.TimeBase = Q2D(enc->time_base);
  clocks.SyncOpts = ost.SyncOpts;
  clocks.MaxFrames = Picture.MaxFrames[AVMEDIA_TYPE_VIDEO];
  clocks.FrameNumber = ost.FrameNumber;
  clocks.Verbose = Diagnostics.Verbose;
  TVideoSyncDecision decision =
      BoundVideoRepeats(DecideVideoSync(clocks), RepeatLimits(*this, ist, clocks.TimeBase));
  if (ost.WaitingSlot >= 0) {
    // This picture would be dropped as its nearest slot is taken: it shows
    // there instead of the picture waiting for it, the newer picture of the
    // two, so that a change shows in its nearest slot.
    if (decision.Dropped == 1 && decision.RepeatLast == 0) {
      decision.SyncOpts = ost.WaitingSlot;
      decision.Count = 1;
      --ost.FrameNumber;
      ost.WaitingSlot = -1;
    } else {
      WriteWaitingPicture(oc, ost, frameSize);
    }
  }
  ost.SyncOpts = decision.SyncOpts;
  FramesDropped += decision.Dropped;
  FramesDuplicated += decision.Duplicated;
  if (!decision.LogLine.empty() && Engine.OnLog) Engine.DoLog(1, decision.LogLine);
  // A gap in the source's times shows the picture before on until this
  // one's slot; before the first picture, this one fills it.
  int repeatsLeft = decision.RepeatLast;
  if (AVFrame *last = ost.EncoderFrame.get(); last && last->data[0]) {
    for (; repeatsLeft > 0 && !Engine.StopRequested; --repeatsLeft) {
      last->pts = ost.SyncOpts;
      EncodeAndWrite(*this, oc, ost, last, &frameSize);
      ++ost.SyncOpts;
      ++ost.FrameNumber;
    }
  }
  const int writes = decision.Count + repeatsLeft;
  if (writes <= 0 || Engine.StopRequested) return;
  // Where a refused picture would have ended counts towards the recording
  // time, which then ends the run even when every picture is refused.
  auto refuse = [&](const char *message) {
    RefusePicture(message);
    ost.RefusedUntil = std::max(ost.RefusedUntil, ost.SyncOpts + writes);
  };

  const auto format = static_cast<AVPixelFormat>(frame.format);
  // Crop bands apply to the decoded picture; with filters the graph did it.
  const bool filtered = Picture.FiltersEnabled != 0;
  TPicture formatted = picture.Planes;
  int sourceWidth = frame.width, sourceHeight = frame.height;
  if (!filtered && ost.VideoCrop) {
    if (CropPicture(formatted, picture.Planes, format, ost.CropTop, ost.CropLeft) < 0) {
      refuse("error cropping picture");
      return;
    }
    sourceWidth -= ost.CropLeft + ost.CropRight;
    sourceHeight -= ost.CropTop + ost.CropBottom;
  }
  const int innerWidth = enc->width - ost.PadLeft - ost.PadRight;
  const int innerHeight = enc->height - ost.PadTop - ost.PadBottom;
  // Decided per picture: a decoder may change size or format mid-stream.
  const bool scale = sourceWidth != innerWidth || sourceHeight != innerHeight || format != enc->pix_fmt;

  if (!ost.EncoderFrame) {
    ost.EncoderFrame.reset(LibAVUtil.av_frame_alloc());
    if (!ost.EncoderFrame) throw FFMpegException("av_frame_alloc failed");
  }
  AVFrame *out = ost.EncoderFrame.get();
  LibAVUtil.av_frame_unref(out);
  if (scale || ost.VideoPad) {
    const AVPixelFormat padFormat = ost.VideoPad ? PaddingFormat(enc->pix_fmt) : enc->pix_fmt;
    if (padFormat == AV_PIX_FMT_NONE) {
      refuse("error padding picture");
      return;
    }
    // The encoder may still hold the last picture: a fresh buffer then.
    if (!WritablePicture(ost.TempPicture, enc->width, enc->height, padFormat, Stages != nullptr))
      throw FFMpegException("Cannot allocate temp picture, check pix fmt");
    AVFrame *temp = ost.TempPicture.get();
    TPicture target = PlanesOf(*temp);
    if (ost.VideoPad && CropPicture(target, PlanesOf(*temp), padFormat, ost.PadTop, ost.PadLeft) < 0) {
      refuse("error padding picture");
      return;
    }
    const TPicture *padSource = &formatted;
    if (sourceWidth != innerWidth || sourceHeight != innerHeight || format != padFormat) {
      if (sourceWidth <= 0 || sourceHeight <= 0 || innerWidth <= 0 || innerHeight <= 0)
        throw FFMpegException("Cannot get resampling context");
      ost.ScalerContext.reset(LibSwScale.sws_getCachedContext(ost.ScalerContext.release(), sourceWidth, sourceHeight,
                                                              format, innerWidth, innerHeight, padFormat,
                                                              ost.ScalerFlags, nullptr, nullptr, nullptr));
      if (!ost.ScalerContext) throw FFMpegException("Cannot get resampling context");
      LibSwScale.sws_scale(ost.ScalerContext.get(), formatted.data, formatted.linesize, 0, sourceHeight, target.data,
                           target.linesize);
      padSource = nullptr;
    }
    if (ost.VideoPad) {
      TPicture whole = PlanesOf(*temp);
      const TPadColor color{Picture.PadColor[0], Picture.PadColor[1], Picture.PadColor[2]};
      if (PadPicture(whole, padSource, enc->height, enc->width, padFormat, ost.PadTop, ost.PadBottom, ost.PadLeft,
                     ost.PadRight, color) < 0) {
        refuse("error padding picture");
        return;
      }
    }
    if (padFormat != enc->pix_fmt) {
      // Bands and picture convert together, so the bands' edges stay where
      // they were drawn.
      if (!WritablePicture(ost.PaddedPicture, enc->width, enc->height, enc->pix_fmt, Stages != nullptr))
        throw FFMpegException("Cannot allocate temp picture, check pix fmt");
      ost.PadConverter.reset(LibSwScale.sws_getCachedContext(ost.PadConverter.release(), enc->width, enc->height,
                                                             padFormat, enc->width, enc->height, enc->pix_fmt,
                                                             ost.ScalerFlags, nullptr, nullptr, nullptr));
      if (!ost.PadConverter) {
        refuse("error padding picture");
        return;
      }
      AVFrame *converted = ost.PaddedPicture.get();
      LibSwScale.sws_scale(ost.PadConverter.get(), temp->data, temp->linesize, 0, enc->height, converted->data,
                           converted->linesize);
      temp = converted;
    }
    if (LibAVUtil.av_frame_ref(out, temp) < 0) throw FFMpegException("av_frame_ref failed");
  } else if (picture.PlanesAreFrames) {
    // The decoder's own buffers, referenced; a crop only moves the pointers.
    if (LibAVUtil.av_frame_ref(out, &frame) < 0) throw FFMpegException("av_frame_ref failed");
    for (int i = 0; i < 4; ++i) {
      out->data[i] = formatted.data[i];
      out->linesize[i] = formatted.linesize[i];
    }
  } else {
    // A working copy the next picture reuses: copied into a buffer of its
    // own, which the encoder and the end of the stream may keep.
    // (Without scaling and padding the cropped picture has the encoder's
    // size and format.)
    out->width = enc->width;
    out->height = enc->height;
    out->format = enc->pix_fmt;
    if (LibAVUtil.av_frame_get_buffer(out, 0) < 0) throw FFMpegException("av_frame_get_buffer failed");
    LibAVUtil.av_image_copy(out->data, out->linesize, const_cast<const uint8_t **>(formatted.data),
                            formatted.linesize, enc->pix_fmt, enc->width, enc->height);
  }
  out->width = enc->width;
  out->height = enc->height;
  out->format = enc->pix_fmt;
  out->sample_aspect_ratio = enc->sample_aspect_ratio;
  out->interlaced_frame = frame.interlaced_frame;
  out->top_field_first = frame.top_field_first;
  const AVCodecContext *holder = LibraryOptions.CodecOptions[AVMEDIA_TYPE_VIDEO].get();
  if (holder && (holder->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)))
    out->top_field_first = Picture.TopFieldFirst == -1 ? frame.top_field_first : Picture.TopFieldFirst;
  out->quality = (enc->flags & AV_CODEC_FLAG_QSCALE) ? enc->global_quality : 0;
  out->pict_type = AV_PICTURE_TYPE_NONE;
  out->key_frame = 0;

  // Shown once: the next picture may share its slot (pictures closer
  // together than the output's frames) and then takes it.
  const double tb = Q2D(enc->time_base);
  const bool sync = Timing.VideoSyncMethod == 1 || (Timing.VideoSyncMethod == -1 && tb > 0.001);
  if (writes == 1 && sync && ost.SyncInput == &ist && !Engine.StopRequested) {
    out->pts = ost.SyncOpts;
    ost.WaitingSlot = ost.SyncOpts;
    ++ost.SyncOpts;
    ++ost.FrameNumber;
    return;
  }
  for (int i = 0; i < writes && !Engine.StopRequested; ++i) {
    out->pts = ost.SyncOpts;
    EncodeAndWrite(*this, oc, ost, out, &frameSize);
    ++ost.SyncOpts;
    ++ost.FrameNumber;
  }
  // Kept (referenced, or copied when the planes were a working copy) for
  // the end of the stream.
}

void TTranscodeRun::WriteWaitingPicture(AVFormatContext *oc, TOutputStreamState &ost, int &frameSize) {
  AVFrame *waiting = ost.EncoderFrame.get();
  if (ost.WaitingSlot < 0 || !waiting || !waiting->data[0]) return;
  waiting->pts = ost.WaitingSlot;
  ost.WaitingSlot = -1;
  EncodeAndWrite(*this, oc, ost, waiting, &frameSize);
  // Its statistics line now, while the counters still stand just past it.
  if (!Diagnostics.VStatsFileName.empty() && frameSize != 0) WriteVideoStats(ost, frameSize);
  frameSize = 0;
}

void TTranscodeRun::FlushVideoOutput(AVFormatContext *oc, TOutputStreamState &ost) {
  int frameSize = 0;
  WriteWaitingPicture(oc, ost, frameSize);
  AVCodecContext *enc = ost.Encoder.get();
  AVFrame *last = ost.EncoderFrame.get();
  // Drop and repeat keep the output within 1.1 frames of the input clock,
  // which can leave the last input picture short of its time: it is shown
  // on until the input's end, so the output lasts as long as the source.
  const double tb = Q2D(enc->time_base);
  const bool sync = Timing.VideoSyncMethod == 1 || (Timing.VideoSyncMethod == -1 && tb > 0.001);
  const TInputStreamState &source = *InputStreamStates[ost.SourceIndex];
  if (sync && last && last->data[0] && ost.SyncInput == &source && source.FrameEndPts != AV_NOPTS_VALUE &&
      MayShowLastPictureUntil(static_cast<double>(source.FrameEndPts - Timing.StartTime) / AV_TIME_BASE / tb,
                              ost.SyncOpts, RepeatLimits(*this, source, tb))) {
    double end = static_cast<double>(source.FrameEndPts - Timing.StartTime) / AV_TIME_BASE;
    end = std::min(end, static_cast<double>(Timing.RecordingTime) / AV_TIME_BASE);
    const double endTicks = end / tb;
    while (static_cast<double>(ost.SyncOpts) < endTicks - 0.5 &&
           ost.FrameNumber < Picture.MaxFrames[AVMEDIA_TYPE_VIDEO] && !Engine.StopRequested) {
      last->pts = ost.SyncOpts;
      EncodeAndWrite(*this, oc, ost, last, &frameSize);
      ++ost.SyncOpts;
      ++ost.FrameNumber;
      ++FramesDuplicated;
    }
  }
  if (last) LibAVUtil.av_frame_unref(last);
  EncodeAndWrite(*this, oc, ost, nullptr, &frameSize);
}

void TTranscodeRun::WriteVideoStats(TOutputStreamState &ost, int frameSize) {
  if (!Files.VStatsFile) {
    Files.VStatsFile.reset(LibMyUtil.my_fopen(Diagnostics.VStatsFileName.c_str(), "w"));
    if (!Files.VStatsFile) throw FFMpegException("fopen fail: " + Diagnostics.VStatsFileName);
  }
  const AVCodecContext *enc = ost.Encoder.get();
  if (!enc || enc->codec_type != AVMEDIA_TYPE_VIDEO) return;
  TVideoStatsFacts facts;
  facts.FrameNumber = ost.FrameNumber;
  facts.QualityLambda = ost.CodedQuality;
  if (enc->flags & AV_CODEC_FLAG_PSNR) facts.ErrorSum = ost.CodedError[0];
  facts.Width = enc->width;
  facts.Height = enc->height;
  facts.FrameSize = frameSize;
  facts.VideoSize = VideoSize;
  facts.SyncOpts = ost.SyncOpts;
  facts.TimeBase = Q2D(enc->time_base);
  facts.PictureType = LibAVUtil.av_get_picture_type_char(ost.CodedPictureType);
  LibMyUtil.my_fprintf(Files.VStatsFile.get(), "%s", FormatVideoStatsLine(facts).c_str());
}

}  // namespace kelvaro
