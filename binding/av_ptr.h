// Owners for objects of the media libraries: one unique_ptr per object kind,
// its deleter calling the bound release function.
#pragma once

#include <cstdio>
#include <memory>

#include "binding/media_libraries.h"

namespace kelvaro {

// Each deleter calls through the bound entry point, so an owner has to be released while its
// library is still loaded. The frees that take a double pointer receive the address of the
// deleter's own copy, so only that copy is nulled; the unique_ptr has already let go of the
// pointer.
struct InputFormatContextDeleter {
  void operator()(AVFormatContext *context) const { LibAVFormat.avformat_close_input(&context); }
};
// An output context also owns its byte stream when the format writes a file.
struct OutputFormatContextDeleter {
  // unique_ptr calls a deleter only for a non-null pointer, so context is used unchecked. The byte
  // stream is closed when pb is set and the muxer does not declare AVFMT_NOFILE; with no oformat
  // at all the test still closes pb.
  void operator()(AVFormatContext *context) const {
    if (context->pb && !(context->oformat && (context->oformat->flags & AVFMT_NOFILE)))
      LibAVFormat.avio_closep(&context->pb);
    LibAVFormat.avformat_free_context(context);
  }
};
// A bare context that was never opened (option holders).
struct FormatContextDeleter {
  // Frees the context without any close step, unlike the input owner.
  void operator()(AVFormatContext *context) const { LibAVFormat.avformat_free_context(context); }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext *context) const { LibAVCodec.avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame *frame) const { LibAVUtil.av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket *packet) const { LibAVCodec.av_packet_free(&packet); }
};
struct SwsContextDeleter {
  // sws_freeContext takes the pointer itself, not its address.
  void operator()(SwsContext *context) const { LibSwScale.sws_freeContext(context); }
};
struct SwrContextDeleter {
  void operator()(SwrContext *context) const { LibSwResample.swr_free(&context); }
};
struct FifoDeleter {
  void operator()(AVFifo *fifo) const { LibAVUtil.av_fifo_freep2(&fifo); }
};
struct BsfContextDeleter {
  void operator()(AVBSFContext *context) const { LibAVCodec.av_bsf_free(&context); }
};
struct FilterGraphDeleter {
  void operator()(AVFilterGraph *graph) const { LibAVFilter.avfilter_graph_free(&graph); }
};
struct DictionaryDeleter {
  void operator()(AVDictionary *dictionary) const { LibAVUtil.av_dict_free(&dictionary); }
};
// Releases memory from the library's allocators such as av_malloc or av_strdup; AvMemoryPtr below
// gives it a typed pointer.
struct AvFreeDeleter {
  void operator()(void *memory) const { LibAVUtil.av_free(memory); }
};
// Closes through the bound libmyutil's my_fclose rather than the C library's fclose.
struct MyFileDeleter {
  void operator()(FILE *file) const { LibMyUtil.my_fclose(file); }
};

using InputFormatContextPtr = std::unique_ptr<AVFormatContext, InputFormatContextDeleter>;
using OutputFormatContextPtr = std::unique_ptr<AVFormatContext, OutputFormatContextDeleter>;
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextDeleter>;
using FifoPtr = std::unique_ptr<AVFifo, FifoDeleter>;
using BsfContextPtr = std::unique_ptr<AVBSFContext, BsfContextDeleter>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;
using DictionaryPtr = std::unique_ptr<AVDictionary, DictionaryDeleter>;
template <class T>
using AvMemoryPtr = std::unique_ptr<T, AvFreeDeleter>;
using MyFilePtr = std::unique_ptr<FILE, MyFileDeleter>;

}  // namespace kelvaro
