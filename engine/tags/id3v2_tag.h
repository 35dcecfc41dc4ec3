// The ID3v2.3 tag of an MP3 output, built by the engine: the libraries'
// writer has no COMM or USLT frame (comments and lyrics would land in TXXX
// frames no player shows), and version 2.3 is what older players read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tags/cover_pictures.h"
#include "engine/tags/music_tags.h"

namespace kelvaro {

// The whole tag (header and frames): TIT2, TPE1, TALB, TPE2, TRCK "3/12",
// TPOS "1/2", TYER (and TDAT for a full date), TCON, TCOM, COMM and USLT
// (language "eng", no description), the other tags as their text frame
// (TCOP, TPUB, TENC, TPE3, TLAN, or a T-frame named by its own ID) or as
// TXXX, then one APIC per picture. Latin-1 text stays ISO-8859-1, any other
// is UTF-16 with a byte-order mark. Empty when there is nothing to write.
std::vector<uint8_t> BuildId3v23Tag(const TMusicTags &tags, const std::vector<TCoverPicture> &pictures);

// UTF-8 to code points; a byte that starts no valid sequence reads as U+FFFD.
std::u32string DecodeUtf8(std::string_view text);

}  // namespace kelvaro
