// Entry-point lists of the run-time bound libraries. Each name is resolved
// by dlsym and stored in a pointer typed from the library's own declaration,
// so a prototype that changes under us is a compile error, not a crash.
// Every name listed is mandatory: a library build lacking one is refused.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "binding/myutil/myutil.h"

// Each list is an X-macro: the user defines a one-argument macro X and passes it in, and every
// X(name) expands once in the order written, so one list can yield declarations, slots and name
// tables that cannot drift apart. A new entry is one more X(name); every line but the last must
// end in a backslash or the list stops there. These names come from the myutil header included
// above, and the list has no version entry, matching the null version symbol LibMyUtil is built
// with.
#define KELVARO_MYUTIL_ENTRY_POINTS(X)                                                             \
  X(my_vsprintf) X(my_fprintf) X(my_snprintf) X(my_fopen) X(my_ftell) X(my_fread) X(my_fwrite)    \
  X(my_fseek) X(my_fclose) X(my_strtok) X(my_strtol) X(my_strtod)

// avutil_version is listed because the version check resolves the version symbol from the same
// module and relies on it being bound. The log bridge needs av_log_set_callback,
// av_log_default_callback, av_log_get_level and av_log_set_level from here, and the owners in
// av_ptr.h need av_free, av_frame_free, av_fifo_freep2 and av_dict_free. Removing one of these
// breaks its users at compile time, while listing a name the installed build lacks makes loading
// fail with a "Load function" message.
#define KELVARO_AVUTIL_ENTRY_POINTS(X)                                                             \
  X(avutil_version)                                                                                \
  X(av_log_set_callback) X(av_log_default_callback) X(av_log_get_level) X(av_log_set_level)        \
  X(av_log_format_line2) X(av_default_item_name) X(av_log) X(av_strerror)                          \
  X(av_strlcpy) X(av_strstart) X(av_reduce) X(av_rescale_q) X(av_rescale_q_rnd) X(av_rescale)     \
  X(av_rescale_rnd) X(av_gcd) X(av_d2q) X(av_mul_q) X(av_compare_ts) X(av_find_nearest_q_idx)      \
  X(av_strdup) X(av_malloc) X(av_mallocz) X(av_realloc) X(av_free) X(av_freep) X(av_memdup)       \
  X(av_fast_realloc) X(av_gettime) X(av_gettime_relative) X(av_usleep)                             \
  X(av_fifo_alloc2) X(av_fifo_freep2) X(av_fifo_can_read) X(av_fifo_can_write) X(av_fifo_grow2)   \
  X(av_fifo_read) X(av_fifo_write) X(av_fifo_reset2)                                               \
  X(av_opt_find) X(av_opt_find2) X(av_opt_set) X(av_opt_set_int) X(av_opt_set_bin) X(av_opt_get)  \
  X(av_opt_get_int) X(av_opt_next)                                                                 \
  X(av_parse_time) X(av_parse_video_rate) X(av_parse_video_size)                                   \
  X(av_get_pix_fmt) X(av_get_pix_fmt_name) X(av_get_pix_fmt_string) X(av_pix_fmt_desc_get)        \
  X(av_pix_fmt_desc_next) X(av_get_sample_fmt) X(av_get_sample_fmt_name)                           \
  X(av_get_sample_fmt_string) X(av_get_bytes_per_sample) X(av_sample_fmt_is_planar)                \
  X(av_get_packed_sample_fmt) X(av_samples_get_buffer_size) X(av_samples_alloc)                    \
  X(av_samples_set_silence) X(av_get_picture_type_char) X(av_get_media_type_string)                \
  X(av_image_alloc) X(av_image_copy) X(av_image_fill_arrays) X(av_image_fill_black)                \
  X(av_image_get_buffer_size)                                                                      \
  X(av_frame_alloc) X(av_frame_free) X(av_frame_ref) X(av_frame_unref) X(av_frame_clone)           \
  X(av_frame_copy) X(av_frame_copy_props) X(av_frame_get_buffer) X(av_frame_make_writable)         \
  X(av_frame_apply_cropping)                                                                       \
  X(av_dict_set) X(av_dict_get) X(av_dict_copy) X(av_dict_free) X(av_dict_count)                   \
  X(av_channel_layout_default) X(av_channel_layout_uninit) X(av_channel_layout_copy)               \
  X(av_channel_layout_compare) X(av_channel_layout_describe)                                     \
  X(av_display_rotation_get) X(av_display_rotation_set) X(av_display_matrix_flip)

// swscale_version serves the major check and sws_freeContext backs SwsContextPtr.
// LoadProbeLibraries loads this library too, so a name added here also decides whether probing can
// load.
#define KELVARO_SWSCALE_ENTRY_POINTS(X)                                                            \
  X(swscale_version) X(sws_scale) X(sws_getContext) X(sws_freeContext) X(sws_getCachedContext)

// swresample_version serves the major check and swr_free backs SwrContextPtr. This library is
// loaded by LoadMediaLibraries only, not by the probe set.
#define KELVARO_SWRESAMPLE_ENTRY_POINTS(X)                                                         \
  X(swresample_version) X(swr_alloc_set_opts2) X(swr_init) X(swr_free) X(swr_convert)              \
  X(swr_get_delay) X(swr_get_out_samples) X(swr_set_compensation)

// avfilter_version serves the major check and avfilter_graph_free backs FilterGraphPtr; the buffer
// source and sink calls are declared by the buffersrc and buffersink headers included above.
#define KELVARO_AVFILTER_ENTRY_POINTS(X)                                                           \
  X(avfilter_version) X(avfilter_get_by_name) X(avfilter_link) X(avfilter_graph_alloc)             \
  X(avfilter_graph_free) X(avfilter_graph_alloc_filter) X(avfilter_graph_create_filter)           \
  X(avfilter_graph_config) X(avfilter_graph_parse_ptr) X(avfilter_inout_alloc)                     \
  X(avfilter_inout_free) X(avfilter_init_str) X(avfilter_init_dict)                                \
  X(av_buffersrc_add_frame_flags) X(av_buffersink_get_frame) X(av_buffersink_get_frame_flags)      \
  X(av_buffersink_get_w) X(av_buffersink_get_h) X(av_buffersink_get_format)                        \
  X(av_buffersink_get_time_base)

// avformat_version serves the major check. avformat_close_input, avio_closep and
// avformat_free_context back the three format-context owners; avio_open, av_probe_input_buffer2,
// avio_closep and avio_seek are what ClassifyOpenError and AvioTell use. This library is part of
// the probe set, so a name missing from the installed build stops probing as well as conversion.
#define KELVARO_AVFORMAT_ENTRY_POINTS(X)                                                           \
  X(avformat_version) X(av_seek_frame) X(av_guess_format) X(avformat_alloc_context)                \
  X(avformat_alloc_output_context2) X(avformat_free_context) X(avformat_new_stream)                \
  X(av_guess_codec) X(av_filename_number_test) X(avio_open) X(avio_closep) X(avio_size)            \
  X(avio_seek) X(avio_feof) X(avio_flush) X(avio_write) X(av_codec_get_id) X(av_codec_get_tag)                   \
  X(av_codec_get_tag2) X(avformat_write_header) X(av_sdp_create) X(av_pkt_dump_log2)               \
  X(av_write_trailer) X(av_interleaved_write_frame) X(av_find_input_format)                        \
  X(avformat_open_input) X(avformat_close_input) X(avformat_find_stream_info) X(av_dump_format)    \
  X(av_read_frame) X(av_read_pause) X(av_read_play) X(avio_enum_protocols)                         \
  X(av_stream_get_end_pts) X(av_stream_get_codec_timebase) X(av_stream_get_parser)                 \
  X(av_probe_input_buffer2) X(avformat_query_codec) X(av_muxer_iterate) X(av_demuxer_iterate)      \
  X(avio_open_dir) X(avio_close_dir) X(avio_alloc_context) X(avio_context_free)                   \
  X(av_stream_new_side_data) X(av_stream_get_side_data) X(avformat_get_riff_audio_tags)

// avcodec_version serves the major check; avcodec_free_context, av_packet_free and av_bsf_free
// back CodecContextPtr, PacketPtr and BsfContextPtr. The bitstream-filter calls are declared by
// the bsf header included above. LibAVCodec is loaded first by both LoadMediaLibraries and
// LoadProbeLibraries, so a missing name here is the first failure reported.
#define KELVARO_AVCODEC_ENTRY_POINTS(X)                                                            \
  X(avcodec_version) X(avcodec_alloc_context3) X(avcodec_free_context)                             \
  X(avcodec_find_encoder_by_name) X(avcodec_find_decoder_by_name) X(avcodec_find_encoder)          \
  X(avcodec_find_decoder) X(avcodec_open2) X(avcodec_flush_buffers) X(avcodec_send_packet)         \
  X(avcodec_receive_frame) X(avcodec_send_frame) X(avcodec_receive_packet)                         \
  X(avcodec_decode_subtitle2) X(avcodec_encode_subtitle) X(avsubtitle_free)                        \
  X(avcodec_parameters_copy) X(avcodec_parameters_from_context) X(avcodec_parameters_to_context)   \
  X(avcodec_get_name) X(avcodec_get_type) X(avcodec_string) X(avcodec_get_class)                   \
  X(av_get_bits_per_sample) X(av_get_exact_bits_per_sample) X(avcodec_find_best_pix_fmt_of_list)    \
  X(av_codec_iterate) X(av_codec_is_encoder) X(av_codec_is_decoder)                                \
  X(av_packet_alloc) X(av_packet_free) X(av_packet_ref) X(av_packet_unref)                         \
  X(av_packet_make_refcounted) X(av_packet_rescale_ts) X(av_packet_get_side_data) X(av_new_packet) \
  X(av_bsf_get_by_name) X(av_bsf_alloc) X(av_bsf_init) X(av_bsf_send_packet)                       \
  X(av_bsf_receive_packet) X(av_bsf_free) X(av_bsf_list_parse_str)                                \
  X(avcodec_descriptor_get) X(avcodec_descriptor_get_by_name)
