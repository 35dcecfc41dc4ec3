// Where a file's pictures and key frames are, read from its packets alone
// (nothing is decoded), so that a long video can be cut into pieces that
// each start on a key frame and hold a known number of pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaro {

struct TVideoPacketIndex {
  int64_t StartTimeUs = 0;  // the file's start time; 0 when it has none
  // The first video stream's packets in presentation order: their times in
  // microseconds and whether each starts a key frame.
  std::vector<int64_t> PtsUs;
  std::vector<bool> KeyFrame;
};

// False with the library's reason when the file cannot be read or has no
// video stream with timestamps. Needs the libraries loaded.
bool IndexVideoPackets(const std::string &fileName, TVideoPacketIndex &index, std::string &error);

// Cut points for pieces of about `pieceUs`: the key frames nearest to each
// multiple of it (never the first picture), as positions in the index.
// Empty when the video is too short to cut.
std::vector<size_t> ChooseCutPoints(const TVideoPacketIndex &index, int64_t pieceUs);

}  // namespace kelvaro
