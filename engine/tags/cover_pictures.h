// Cover pictures as containers store them: the picture record shared by
// ID3v2 APIC, FLAC PICTURE and ASF WM/Picture, the FLAC picture block that
// Ogg and Opus carry base64-coded in METADATA_BLOCK_PICTURE, the ASF
// header edit that adds WM/Picture attributes (the libraries' ASF muxer
// writes none) and the Ogg header edit that adds the pictures after the
// first. Plain byte work, no library calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro {

struct TCoverPicture {
  std::vector<uint8_t> Data;  // the image file's bytes
  std::string MimeType;       // "image/jpeg", "image/png", ...
  int PictureType = 3;        // APIC/FLAC picture type; 3 is the front cover
  std::string Description;    // UTF-8
  int Width = 0, Height = 0;  // 0 when unknown
};

inline constexpr int kFrontCoverType = 3;

// The libraries' name of an APIC/FLAC picture type ("Cover (front)"), which
// their demuxers give as the picture stream's "comment" and their muxers
// read back; "Other" for unknown types.
const char *PictureTypeName(int type);
// The type of such a name (letter case ignored), or -1.
int PictureTypeOfName(std::string_view name);

// The pixel size a PNG, JPEG, GIF or BMP file's header gives; false for
// other data or a damaged header.
bool ReadImageSize(const std::vector<uint8_t> &image, int &width, int &height);

// The pictures with front covers first, each group in its order.
std::vector<TCoverPicture> FrontCoversFirst(std::vector<TCoverPicture> pictures);

// A FLAC PICTURE metadata block's body (without the block header).
std::vector<uint8_t> FlacPictureBlock(const TCoverPicture &picture);
// Standard base64 with padding.
std::string Base64(const std::vector<uint8_t> &bytes);

// Adds each picture as a WM/Picture attribute to the ASF file held in
// `file`: in the Extended Content Description object when it fits its
// 16-bit length, in the Metadata Library object (inside the Header
// Extension) otherwise, as Windows Media Player stores large ones. Header
// and file sizes are updated; packets and index do not move relative to the
// data object. False, with the reason, when the bytes are not an ASF file
// this can edit; `file` is then unchanged.
bool AddAsfPictures(std::vector<uint8_t> &file, const std::vector<TCoverPicture> &pictures, std::string &error);
// Adds each picture as a METADATA_BLOCK_PICTURE comment after the last
// comment of the Vorbis or Opus stream that opens the Ogg file in `file`
// (the libraries' Ogg muxer keeps one comment of a name). The stream's
// header pages are laid out anew; its later pages are renumbered and their
// checksums recomputed, their packets and granule positions unchanged.
// False, with the reason, when the bytes are not an Ogg file this can edit;
// `file` is then unchanged.
bool AddOggPictures(std::vector<uint8_t> &file, const std::vector<TCoverPicture> &pictures, std::string &error);

// Where a finished file gets the pictures its muxer could not write.
enum class TPictureFileEdit { Asf, OggComments };
// AddAsfPictures or AddOggPictures on a file on disk, rewritten in place.
bool AddPicturesToFile(const std::string &path, TPictureFileEdit edit, const std::vector<TCoverPicture> &pictures,
                       std::string &error);

}  // namespace kelvaro
