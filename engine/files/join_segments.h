// Joins a video cut into pieces and encoded piece by piece back into one
// file, without encoding again: the pieces' packets in order, each moved to
// where its piece starts in the source, beside the sound converted once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaro {

struct TJoinRequest {
  std::vector<std::string> Pieces;   // video only, in order
  std::vector<int64_t> PieceStartsUs;  // where each piece starts, from the first
  std::string Sound;                 // empty: none
  std::string Output;                // written under a temporary name, published complete
};

// False with a message when a piece cannot be read, the pieces' streams
// differ (they could not play as one), or the output cannot be written.
// Needs the libraries loaded.
bool JoinSegments(const TJoinRequest &request, std::string &error);

}  // namespace kelvaro
