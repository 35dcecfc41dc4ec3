/*
 * Joins video pieces and a sound file into one output by passing them, with their start times, to
 * the segment joiner.
 */
#include "converter/join_pieces.h"

#include "engine/files/join_segments.h"

namespace kelvaro {

bool JoinVideoPieces(const std::vector<std::string> &pieces, const std::vector<int64_t> &pieceStartsUs,
                     const std::string &sound, const std::string &output, std::string &error) {
  // The joiner's result and `error` are passed back unchanged.
  return JoinSegments(TJoinRequest{pieces, pieceStartsUs, sound, output}, error);
}

}  // namespace kelvaro
