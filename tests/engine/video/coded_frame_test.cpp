// Facts about a coded picture, read from the encoder's packets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "binding/av_ptr.h"
#include "engine/video/video_coded_frame.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

// The record as built here has the quality as 4 little-endian bytes (0x76 + 0x01 * 256 = 374), the
// picture type in byte 4, the count of sums in byte 5, two zero bytes, then 8-byte little-endian
// sums.
TEST(CodedFrameFacts, ReadsTheQualityRecordAndNoMoreThanItHolds) {
  // quality 374, P picture, 2 error sums (1000, 2^40 + 5)
  std::vector<uint8_t> record = {0x76, 0x01, 0, 0, AV_PICTURE_TYPE_P, 2, 0, 0};
  // Each sum is appended low byte first, 8 bytes each, so the whole record is 8 + 16 = 24 bytes.
  for (uint64_t sum : {uint64_t{1000}, (uint64_t{1} << 40) + 5})
    for (int b = 0; b < 8; ++b) record.push_back(static_cast<uint8_t>(sum >> (8 * b)));

  TCodedFrameFacts whole;
  ReadQualityStats(record.data(), record.size(), whole);
  EXPECT_EQ(whole.Quality, 374);
  EXPECT_EQ(whole.PictureType, AV_PICTURE_TYPE_P);
  EXPECT_EQ(whole.ErrorSums, (std::vector<uint64_t>{1000, (uint64_t{1} << 40) + 5}));

  // A count larger than the record: only the sums that are there.
  record[5] = 4;
  TCodedFrameFacts overclaimed;
  // 24 - 3 = 21 bytes leaves 13 after the 8-byte header: one whole sum and 5 stray bytes, so only
  // 1000 is read.
  ReadQualityStats(record.data(), record.size() - 3, overclaimed);
  EXPECT_EQ(overclaimed.ErrorSums, std::vector<uint64_t>{1000});

  TCodedFrameFacts tooShort;
  // Four bytes do not reach the picture type. The quality is left unset and the type stays
  // AV_PICTURE_TYPE_NONE.
  ReadQualityStats(record.data(), 4, tooShort);
  EXPECT_FALSE(tooShort.Quality.has_value());
  EXPECT_EQ(tooShort.PictureType, AV_PICTURE_TYPE_NONE);
}

// Packets of a small MPEG-4 encode: an I picture, then P pictures.
std::vector<PacketPtr> EncodeThreePictures(bool psnr) {
  const AVCodec *codec = LibAVCodec.avcodec_find_encoder_by_name("mpeg4");
  CodecContextPtr enc(LibAVCodec.avcodec_alloc_context3(codec));
  enc->width = 64;
  enc->height = 48;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = {1, 25};
  enc->gop_size = 12;
  enc->max_b_frames = 0;
  // With the PSNR flag the encoder attaches error sums to each packet's quality record; without it
  // the record carries none.
  if (psnr) enc->flags |= AV_CODEC_FLAG_PSNR;
  EXPECT_EQ(LibAVCodec.avcodec_open2(enc.get(), codec, nullptr), 0);
  FramePtr frame(LibAVUtil.av_frame_alloc());
  frame->format = enc->pix_fmt;
  frame->width = enc->width;
  frame->height = enc->height;
  EXPECT_EQ(LibAVUtil.av_frame_get_buffer(frame.get(), 0), 0);
  std::vector<PacketPtr> packets;
  // The drain loop takes packets until avcodec_receive_packet returns non-zero (more input needed
  // or end of stream). A fresh packet is allocated after each one is moved into the list.
  auto drain = [&] {
    for (PacketPtr packet(LibAVCodec.av_packet_alloc()); LibAVCodec.avcodec_receive_packet(enc.get(), packet.get()) == 0;
         packet.reset(LibAVCodec.av_packet_alloc()))
      packets.push_back(std::move(packet));
  };
  for (int i = 0; i < 3; ++i) {
    // The encoder may still hold a reference to the previous picture's buffer, so the frame is
    // made writable before it is painted over.
    EXPECT_EQ(LibAVUtil.av_frame_make_writable(frame.get()), 0);
    // Both chroma planes, 32x24 for 4:2:0 at 64x48, are a flat 128. The luma gradient shifts by 7
    // per picture so that each picture differs from the last.
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < (p ? 24 : 48); ++y)
        for (int x = 0; x < (p ? 32 : 64); ++x)
          frame->data[p][y * frame->linesize[p] + x] = static_cast<uint8_t>(p ? 128 : (x * 4 + y * 2 + i * 7) & 0xFF);
    frame->pts = i;
    EXPECT_EQ(LibAVCodec.avcodec_send_frame(enc.get(), frame.get()), 0);
    drain();
  }
  // A null frame starts the flush; the drain after it collects whatever the encoder still held
  // back.
  LibAVCodec.avcodec_send_frame(enc.get(), nullptr);
  drain();
  return packets;
}

TEST(CodedFrameFacts, ComeFromTheEncodersPackets) {
  testmedia::EnsureLibraries();
  const std::vector<PacketPtr> packets = EncodeThreePictures(true);
  ASSERT_EQ(packets.size(), 3u);
  const TCodedFrameFacts first = CodedFrameFactsOf(*packets[0]);
  EXPECT_TRUE(first.KeyFrame);
  EXPECT_EQ(first.PictureType, AV_PICTURE_TYPE_I);
  ASSERT_TRUE(first.Quality.has_value());
  EXPECT_GT(*first.Quality, 0);
  // One error sum per plane means at least three for Y, U and V.
  ASSERT_GE(first.ErrorSums.size(), 3u) << "PSNR on: one error sum per plane";
  EXPECT_GT(first.ErrorSums[0], 0u);
  const TCodedFrameFacts second = CodedFrameFactsOf(*packets[1]);
  EXPECT_FALSE(second.KeyFrame);
  EXPECT_EQ(second.PictureType, AV_PICTURE_TYPE_P);

  const std::vector<PacketPtr> withoutPsnr = EncodeThreePictures(false);
  ASSERT_FALSE(withoutPsnr.empty());
  EXPECT_TRUE(CodedFrameFactsOf(*withoutPsnr[0]).ErrorSums.empty()) << "no PSNR asked: no error sums";
  EXPECT_TRUE(CodedFrameFactsOf(*withoutPsnr[0]).Quality.has_value());

  // A freshly allocated packet has no key flag and no quality record, so neither fact is present.
  PacketPtr bare(LibAVCodec.av_packet_alloc());
  const TCodedFrameFacts none = CodedFrameFactsOf(*bare);
  EXPECT_FALSE(none.KeyFrame);
  EXPECT_FALSE(none.Quality.has_value());
}

}  // namespace
}  // namespace kelvaro
