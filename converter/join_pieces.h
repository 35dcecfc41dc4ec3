// Joining a video that was converted piece by piece (a plan's split video)
// into its one result, for front ends that cannot see the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaro {

// Joins the video pieces (each moved to its start in the source) with the
// sound into `output`, without encoding again; published complete or not at
// all. False with a message. Needs the libraries loaded.
bool JoinVideoPieces(const std::vector<std::string> &pieces, const std::vector<int64_t> &pieceStartsUs,
                     const std::string &sound, const std::string &output, std::string &error);

}  // namespace kelvaro
