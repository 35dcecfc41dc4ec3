/*
 * Builds cover-picture data and writes it into finished ASF and Ogg files in place.
 * AddPicturesToFile reads the whole file into memory, hands it to the ASF or the Ogg editor, and
 * rewrites the file only when the edit succeeded. The ASF path adds WM/Picture values to the
 * header, either as extended content descriptors or as metadata library records inside the header
 * extension, then rewrites object sizes and the file size. The Ogg path base64-encodes FLAC
 * picture blocks as METADATA_BLOCK_PICTURE comments, repaginates the header packets and renumbers
 * the stream's later pages. Picture-type naming, image-size reading and front-cover ordering serve
 * the callers.
 */
#include "engine/tags/cover_pictures.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "engine/tags/id3v2_tag.h"

namespace kelvaro {

namespace {

// Names indexed by picture type 0 to 20, the number FlacPictureBlock writes and WmPictureValue
// clamps to; index 0 is the fallback for any type out of range.
constexpr std::array<const char *, 21> kPictureTypeNames = {
    "Other",
    "32x32 pixels 'file icon'",
    "Other file icon",
    "Cover (front)",
    "Cover (back)",
    "Leaflet page",
    "Media (e.g. label side of CD)",
    "Lead artist/lead performer/soloist",
    "Artist/performer",
    "Conductor",
    "Band/Orchestra",
    "Composer",
    "Lyricist/text writer",
    "Recording Location",
    "During recording",
    "During performance",
    "Movie/video screen capture",
    "A bright coloured fish",
    "Illustration",
    "Band/artist logotype",
    "Publisher/Studio logotype"};

void AppendBigEndian32(std::vector<uint8_t> &out, uint32_t value) {
  // Most significant byte first, as every FLAC picture block field is written.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// ---- ASF --------------------------------------------------------------------

using TGuid = std::array<uint8_t, 16>;

// A GUID as the ASF specification writes it; stored with its first three
// fields little-endian.
constexpr TGuid Guid(uint32_t a, uint16_t b, uint16_t c, uint64_t d) {
  // Example: a = 0x11223344 is stored as 44 33 22 11, while the eight bytes of d keep the order in
  // which they are written.
  TGuid g{};
  for (int i = 0; i < 4; ++i) g[i] = static_cast<uint8_t>(a >> (8 * i));
  for (int i = 0; i < 2; ++i) g[4 + i] = static_cast<uint8_t>(b >> (8 * i));
  for (int i = 0; i < 2; ++i) g[6 + i] = static_cast<uint8_t>(c >> (8 * i));
  for (int i = 0; i < 8; ++i) g[8 + i] = static_cast<uint8_t>(d >> (8 * (7 - i)));
  return g;
}

// Matched by GuidAt to find or write the header objects this editor touches.
constexpr TGuid kHeaderObject = Guid(0x75B22630, 0x668E, 0x11CF, 0xA6D900AA0062CE6CULL);
constexpr TGuid kFileProperties = Guid(0x8CABDCA1, 0xA947, 0x11CF, 0x8EE400C00C205365ULL);
constexpr TGuid kExtendedContentDescription = Guid(0xD2D0A440, 0xE307, 0x11D2, 0x97F000A0C95EA850ULL);
constexpr TGuid kHeaderExtension = Guid(0x5FBF03B5, 0xA92E, 0x11CF, 0x8EE300C00C205365ULL);
constexpr TGuid kMetadataLibrary = Guid(0x44231C94, 0x9498, 0x49D1, 0xA1411D134E457054ULL);

constexpr size_t kObjectHeaderBytes = 24;        // GUID and 64-bit size
constexpr size_t kHeaderObjectBytes = 30;        // + object count and two reserved bytes
constexpr size_t kHeaderExtensionDataAt = 46;    // + reserved GUID, reserved word, data size
// Type marker written for WM/Picture in both the descriptor and the library record: the value is a
// byte array.
constexpr uint16_t kByteArrayType = 1;

uint64_t ReadLittle(const std::vector<uint8_t> &bytes, size_t at, int count) {
  uint64_t value = 0;
  // Reads count bytes, least significant first; it checks no bounds, so the caller must make sure
  // at + count fits in bytes.
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<size_t>(i)];
  return value;
}

void WriteLittle(std::vector<uint8_t> &bytes, size_t at, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

void AppendLittle(std::vector<uint8_t> &out, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool GuidAt(const std::vector<uint8_t> &bytes, size_t at, const TGuid &guid) {
  // Returns false rather than reading past the end when fewer than 16 bytes remain at `at`.
  return at + 16 <= bytes.size() && std::equal(guid.begin(), guid.end(), bytes.begin() + static_cast<long>(at));
}

// UTF-16LE with its terminator.
std::vector<uint8_t> WideText(const std::string &utf8) {
  std::vector<uint8_t> out;
  for (char32_t c : DecodeUtf8(utf8)) {
    // Code points from 0x10000 up become surrogate pairs: U+1F600 gives v = 0xF600, then 0xD83D
    // and 0xDE00. "WM/Picture" thus becomes 10 units plus the terminator, 22 bytes.
    if (c >= 0x10000) {
      const uint32_t v = static_cast<uint32_t>(c) - 0x10000;
      AppendLittle(out, 0xD800 + (v >> 10), 2);
      AppendLittle(out, 0xDC00 + (v & 0x3FF), 2);
    } else {
      AppendLittle(out, static_cast<uint32_t>(c), 2);
    }
  }
  AppendLittle(out, 0, 2);
  return out;
}

// The WM/Picture value: type, data size, MIME type, description, data.
std::vector<uint8_t> WmPictureValue(const TCoverPicture &picture) {
  std::vector<uint8_t> value;
  // A type outside 0 to 20 is written as 0; the data length is 4 bytes, and both texts end with
  // their UTF-16 terminator.
  value.push_back(static_cast<uint8_t>(picture.PictureType >= 0 && picture.PictureType <= 20 ? picture.PictureType : 0));
  AppendLittle(value, picture.Data.size(), 4);
  const std::vector<uint8_t> mime = WideText(picture.MimeType), description = WideText(picture.Description);
  value.insert(value.end(), mime.begin(), mime.end());
  value.insert(value.end(), description.begin(), description.end());
  value.insert(value.end(), picture.Data.begin(), picture.Data.end());
  return value;
}

// Where the header's object with `guid` starts within [begin, end), or 0.
size_t FindObject(const std::vector<uint8_t> &bytes, size_t begin, size_t end, const TGuid &guid) {
  // Walks objects by their declared sizes; a size under 24 bytes or past `end` stops the walk.
  // Returning 0 for "not found" works because both callers start at the header object's 30 bytes.
  for (size_t at = begin; at + kObjectHeaderBytes <= end;) {
    const uint64_t size = ReadLittle(bytes, at + 16, 8);
    if (size < kObjectHeaderBytes || size > end - at) return 0;
    if (GuidAt(bytes, at, guid)) return at;
    at += static_cast<size_t>(size);
  }
  return 0;
}

// ---- Ogg --------------------------------------------------------------------

constexpr size_t kOggPageHeaderBytes = 27;  // before the lacing values
constexpr uint8_t kOggContinued = 0x01, kOggFirstPage = 0x02;
constexpr std::string_view kVorbisIdentification("\x01vorbis", 7), kVorbisComments("\x03vorbis", 7);
constexpr std::string_view kOpusIdentification = "OpusHead", kOpusComments = "OpusTags";

struct TOggPage {
  size_t At = 0, Size = 0, DataAt = 0;
  uint8_t Flags = 0;
  uint32_t Serial = 0, Sequence = 0;
  std::vector<uint8_t> Lacing;
};

bool StartsWith(const std::vector<uint8_t> &bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                                                     [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

// The whole file as pages; false unless it is pages from end to end.
bool ReadOggPages(const std::vector<uint8_t> &file, std::vector<TOggPage> &pages) {
  for (size_t at = 0; at < file.size();) {
    // Needs the 27 header bytes and compares 5 bytes: the four-letter capture pattern and the
    // literal's terminating zero, which sits where the version byte is.
    if (file.size() - at < kOggPageHeaderBytes || std::memcmp(&file[at], "OggS", 5) != 0) return false;
    TOggPage page;
    page.At = at;
    // Page layout: flags at byte 5, granule position at 6, serial at 14, sequence at 18, checksum
    // at 22 and the segment count at 26.
    page.Flags = file[at + 5];
    page.Serial = static_cast<uint32_t>(ReadLittle(file, at + 14, 4));
    page.Sequence = static_cast<uint32_t>(ReadLittle(file, at + 18, 4));
    const size_t segments = file[at + 26];
    page.DataAt = at + kOggPageHeaderBytes + segments;
    if (page.DataAt > file.size()) return false;
    page.Lacing.assign(file.begin() + static_cast<long>(at + kOggPageHeaderBytes),
                       file.begin() + static_cast<long>(page.DataAt));
    size_t data = 0;
    // The page's data size is the sum of its lacing values, so up to 255 × 255 bytes.
    for (uint8_t value : page.Lacing) data += value;
    if (data > file.size() - page.DataAt) return false;
    page.Size = page.DataAt + data - at;
    at += page.Size;
    pages.push_back(std::move(page));
  }
  // An empty file counts as not Ogg.
  return !pages.empty();
}

// The page's checksum (CRC-32, polynomial 0x04C11DB7, unreflected, over the
// page with its checksum field zero), written into it.
void SealOggPage(std::vector<uint8_t> &bytes, size_t at, size_t size) {
  // The table is built once, on the first call; each entry is the byte shifted through the
  // polynomial eight times, most significant bit first.
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      table[i] = r;
    }
    return table;
  }();
  // The checksum field is zeroed first because it is part of the bytes summed; starting from 0,
  // the result has no final inversion.
  WriteLittle(bytes, at + 22, 0, 4);
  uint32_t crc = 0;
  for (size_t i = at; i < at + size; ++i) crc = (crc << 8) ^ kTable[((crc >> 24) ^ bytes[i]) & 0xFF];
  WriteLittle(bytes, at + 22, crc, 4);
}

// Lays `packets` out on full pages of stream `serial` numbered from
// `sequence`, the last page ending with the last packet; header pages, so
// a page where a packet ends has granule position 0, others none (-1).
uint32_t AppendOggPackets(std::vector<uint8_t> &out, uint32_t serial, uint32_t sequence,
                          const std::vector<std::vector<uint8_t>> &packets) {
  std::vector<uint8_t> lacing, data;
  bool continued = false, packetEnds = false;
  uint32_t count = 0;
  const auto flush = [&] {
    const size_t at = out.size();
    // Version 0, then the continued flag when the previous page ended inside a packet; the
    // first-page flag is never set because these pages always follow the stream's first page.
    out.insert(out.end(), {'O', 'g', 'g', 'S', 0, static_cast<uint8_t>(continued ? kOggContinued : 0)});
    // All one bits means no packet ends on this page.
    AppendLittle(out, packetEnds ? 0 : ~uint64_t{0}, 8);
    AppendLittle(out, serial, 4);
    AppendLittle(out, sequence + count, 4);
    AppendLittle(out, 0, 4);  // checksum
    out.push_back(static_cast<uint8_t>(lacing.size()));
    out.insert(out.end(), lacing.begin(), lacing.end());
    out.insert(out.end(), data.begin(), data.end());
    SealOggPage(out, at, out.size() - at);
    ++count;
    // A final lacing value of 255 means the packet carries on, so the next page is marked as
    // continued.
    continued = lacing.back() == 255;
    packetEnds = false;
    lacing.clear();
    data.clear();
  };
  for (const std::vector<uint8_t> &packet : packets) {
    // A packet of a multiple of 255 bytes ends with a zero lacing value.
    for (size_t offset = 0;;) {
      // A page holds at most 255 lacing values, so a full page is flushed before the next segment
      // is added.
      if (lacing.size() == 255) flush();
      // A 600-byte packet gets lacing 255, 255, 90; a 510-byte one gets 255, 255, 0, and the zero
      // segment is what ends it.
      const size_t segment = std::min<size_t>(255, packet.size() - offset);
      lacing.push_back(static_cast<uint8_t>(segment));
      data.insert(data.end(), packet.begin() + static_cast<long>(offset),
                  packet.begin() + static_cast<long>(offset + segment));
      offset += segment;
      if (segment < 255) {
        packetEnds = true;
        break;
      }
    }
  }
  if (!lacing.empty()) flush();
  // The number of pages written, which the caller uses to work out how far later pages must be
  // renumbered.
  return count;
}

}  // namespace

const char *PictureTypeName(int type) {
  // Any type outside the table is named "Other".
  return type >= 0 && type < static_cast<int>(kPictureTypeNames.size()) ? kPictureTypeNames[static_cast<size_t>(type)]
                                                                        : kPictureTypeNames[0];
}

int PictureTypeOfName(std::string_view name) {
  for (size_t i = 0; i < kPictureTypeNames.size(); ++i) {
    const std::string_view candidate = kPictureTypeNames[i];
    // Whole-name, case-insensitive match: "cover (front)" gives 3; a partial name or one not in
    // the table gives -1.
    if (candidate.size() == name.size() &&
        std::equal(name.begin(), name.end(), candidate.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return static_cast<int>(i);
  }
  return -1;
}

bool ReadImageSize(const std::vector<uint8_t> &image, int &width, int &height) {
  const size_t n = image.size();
  const auto big16 = [&image](size_t at) { return (image[at] << 8) | image[at + 1]; };
  const auto big32 = [&image](size_t at) {
    return static_cast<int64_t>((uint32_t{image[at]} << 24) | (uint32_t{image[at + 1]} << 16) |
                                (uint32_t{image[at + 2]} << 8) | image[at + 3]);
  };
  // Both sides must be from 1 to 65535; otherwise width and height stay untouched and the result
  // is false.
  const auto accept = [&](int64_t w, int64_t h) {
    if (w <= 0 || h <= 0 || w > 65535 || h > 65535) return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
  };
  static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // After the 8-byte signature come the IHDR length and type, then its big-endian width at 16 and
  // height at 20.
  if (n >= 24 && std::equal(std::begin(kPng), std::end(kPng), image.begin()))
    return accept(big32(16), big32(20));  // IHDR, the first chunk
  if (n >= 10 && image[0] == 'G' && image[1] == 'I' && image[2] == 'F')
    return accept(image[6] | (image[7] << 8), image[8] | (image[9] << 8));
  if (n >= 26 && image[0] == 'B' && image[1] == 'M') {
    const int32_t h = static_cast<int32_t>(ReadLittle(image, 22, 4));
    // The BMP width is at 18; a negative height marks a top-down image, so its absolute value is
    // taken.
    return accept(static_cast<int64_t>(ReadLittle(image, 18, 4)), h < 0 ? -static_cast<int64_t>(h) : h);
  }
  if (n >= 4 && image[0] == 0xFF && image[1] == 0xD8) {
    // Markers up to a start of frame, which gives height then width.
    size_t at = 2;
    while (at + 4 <= n) {
      if (image[at] != 0xFF) return false;
      const uint8_t marker = image[at + 1];
      // Extra 0xFF fill bytes before a marker are skipped one at a time.
      if (marker == 0xFF) {
        ++at;
        continue;
      }
      const size_t length = static_cast<size_t>(big16(at + 2));
      // Start-of-frame markers are 0xC0 to 0xCF, except 0xC4, 0xC8 and 0xCC, which share the range
      // but carry no frame size.
      const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      // A frame header gives length, precision, then height at +5 and width at +7.
      if (frame) return at + 9 <= n && accept(big16(at + 7), big16(at + 5));
      // A length under 2 could not move past its own length field, so the walk would stall; it is
      // rejected.
      if (length < 2) return false;
      // The 2 marker bytes plus the segment length, which counts its own two length bytes.
      at += 2 + length;
    }
  }
  return false;
}

std::vector<TCoverPicture> FrontCoversFirst(std::vector<TCoverPicture> pictures) {
  // Stable, so front covers keep their given order and so do all other pictures behind them; the
  // caller's vector is taken by value and returned reordered.
  std::stable_partition(pictures.begin(), pictures.end(),
                        [](const TCoverPicture &p) { return p.PictureType == kFrontCoverType; });
  return pictures;
}

std::vector<uint8_t> FlacPictureBlock(const TCoverPicture &picture) {
  std::vector<uint8_t> block;
  // Only the block body, with no metadata block header. Text lengths are byte counts, negative
  // sizes are written as 0, and colour depth and palette are left at 0.
  AppendBigEndian32(block, static_cast<uint32_t>(picture.PictureType));
  AppendBigEndian32(block, static_cast<uint32_t>(picture.MimeType.size()));
  block.insert(block.end(), picture.MimeType.begin(), picture.MimeType.end());
  AppendBigEndian32(block, static_cast<uint32_t>(picture.Description.size()));
  block.insert(block.end(), picture.Description.begin(), picture.Description.end());
  AppendBigEndian32(block, static_cast<uint32_t>(std::max(picture.Width, 0)));
  AppendBigEndian32(block, static_cast<uint32_t>(std::max(picture.Height, 0)));
  AppendBigEndian32(block, 0);  // colour depth: unknown
  AppendBigEndian32(block, 0);  // palette colours: none
  AppendBigEndian32(block, static_cast<uint32_t>(picture.Data.size()));
  block.insert(block.end(), picture.Data.begin(), picture.Data.end());
  return block;
}

std::string Base64(const std::vector<uint8_t> &bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each 3 bytes become 4 characters; a single trailing "M" (0x4D) gives "TQ==", and two trailing
  // bytes give three characters and one "=".
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (two ? uint32_t{bytes[i + 1]} << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(two ? kAlphabet[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

bool AddAsfPictures(std::vector<uint8_t> &file, const std::vector<TCoverPicture> &pictures, std::string &error) {
  // An empty list leaves the file untouched and counts as success.
  if (pictures.empty()) return true;
  if (file.size() < kHeaderObjectBytes || !GuidAt(file, 0, kHeaderObject)) {
    error = "not an ASF file";
    return false;
  }
  // The header object's own size covers all header objects; the data object and the rest of the
  // file follow it.
  const uint64_t headerSize = ReadLittle(file, 16, 8);
  if (headerSize < kHeaderObjectBytes || headerSize > file.size()) {
    error = "the ASF header's size is damaged";
    return false;
  }
  const size_t headerEnd = static_cast<size_t>(headerSize);
  const size_t properties = FindObject(file, kHeaderObjectBytes, headerEnd, kFileProperties);
  // The file size sits 16 bytes into the file properties object's data, so at least 24 data bytes
  // must be inside the header.
  if (properties == 0 || properties + kObjectHeaderBytes + 24 > headerEnd) {
    error = "the ASF header has no file properties";
    return false;
  }

  const std::vector<uint8_t> name = WideText("WM/Picture");
  std::vector<uint8_t> small, large;  // new descriptors and library records
  uint16_t smallCount = 0, largeCount = 0;
  for (const TCoverPicture &picture : pictures) {
    // Pictures without data are skipped.
    if (picture.Data.empty()) continue;
    const std::vector<uint8_t> value = WmPictureValue(picture);
    // The descriptor's value length is a 16-bit field, so values up to 0xFFFF become descriptors:
    // name length, name, type, value length, value. Larger ones go into library records with a
    // 32-bit length, and a value past 32 bits is left out.
    if (value.size() <= 0xFFFF) {
      AppendLittle(small, name.size(), 2);
      small.insert(small.end(), name.begin(), name.end());
      AppendLittle(small, kByteArrayType, 2);
      AppendLittle(small, value.size(), 2);
      small.insert(small.end(), value.begin(), value.end());
      ++smallCount;
    } else if (value.size() <= 0xFFFFFFFFu) {
      AppendLittle(large, 0, 2);  // language list index
      AppendLittle(large, 0, 2);  // stream 0: the whole file
      AppendLittle(large, name.size(), 2);
      AppendLittle(large, kByteArrayType, 2);
      AppendLittle(large, value.size(), 4);
      large.insert(large.end(), name.begin(), name.end());
      large.insert(large.end(), value.begin(), value.end());
      ++largeCount;
    }
  }

  // The header's objects, rebuilt with the additions; the data object and
  // everything after it follow unchanged.
  std::vector<uint8_t> header(file.begin(), file.begin() + kHeaderObjectBytes);
  uint32_t objectCount = static_cast<uint32_t>(ReadLittle(file, 24, 4));
  bool descriptionDone = smallCount == 0, libraryDone = largeCount == 0;
  size_t at = kHeaderObjectBytes;
  while (at + kObjectHeaderBytes <= headerEnd) {
    const uint64_t size = ReadLittle(file, at + 16, 8);
    if (size < kObjectHeaderBytes || size > headerEnd - at) {
      error = "an ASF header object's size is damaged";
      return false;
    }
    std::vector<uint8_t> object(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + size));
    // Only the first extended content description object takes the new descriptors. If its 16-bit
    // count would overflow, it stays as it was and a new object is added after the loop.
    if (!descriptionDone && GuidAt(file, at, kExtendedContentDescription) && object.size() >= kObjectHeaderBytes + 2) {
      const uint64_t count = ReadLittle(object, kObjectHeaderBytes, 2) + smallCount;
      if (count <= 0xFFFF) {
        WriteLittle(object, kObjectHeaderBytes, count, 2);
        object.insert(object.end(), small.begin(), small.end());
        descriptionDone = true;
      }
    } else if (!libraryDone && GuidAt(file, at, kHeaderExtension) && object.size() >= kHeaderExtensionDataAt) {
      // The header extension's data size is at byte 42; the new metadata library object is placed
      // at the end of that data, and the size grows by the object's length.
      const size_t dataEnd = kHeaderExtensionDataAt + static_cast<size_t>(ReadLittle(object, 42, 4));
      if (dataEnd <= object.size()) {
        std::vector<uint8_t> library;
        library.insert(library.end(), kMetadataLibrary.begin(), kMetadataLibrary.end());
        AppendLittle(library, kObjectHeaderBytes + 2 + large.size(), 8);
        AppendLittle(library, largeCount, 2);
        library.insert(library.end(), large.begin(), large.end());
        object.insert(object.begin() + static_cast<long>(dataEnd), library.begin(), library.end());
        WriteLittle(object, 42, ReadLittle(object, 42, 4) + library.size(), 4);
        libraryDone = true;
      }
    }
    // Every object's size field is rewritten to its current length; for an untouched object this
    // is its old size.
    WriteLittle(object, 16, object.size(), 8);
    header.insert(header.end(), object.begin(), object.end());
    at += static_cast<size_t>(size);
  }
  if (!descriptionDone) {
    header.insert(header.end(), kExtendedContentDescription.begin(), kExtendedContentDescription.end());
    AppendLittle(header, kObjectHeaderBytes + 2 + small.size(), 8);
    AppendLittle(header, smallCount, 2);
    header.insert(header.end(), small.begin(), small.end());
    ++objectCount;
  }
  // A large picture needs a header extension to hold its library object; without one the edit
  // fails and the file stays as it was.
  if (!libraryDone) {
    error = "the ASF header has no header extension for a large picture";
    return false;
  }
  WriteLittle(header, 16, header.size(), 8);
  WriteLittle(header, 24, objectCount, 4);
  // The header's growth is added to the old total: old size minus old header plus new header.
  const uint64_t fileSize = file.size() - headerEnd + header.size();
  // Searched again because objects before the file properties may have grown and moved it.
  const size_t movedProperties = FindObject(header, kHeaderObjectBytes, header.size(), kFileProperties);
  WriteLittle(header, movedProperties + kObjectHeaderBytes + 16, fileSize, 8);
  header.insert(header.end(), file.begin() + static_cast<long>(headerEnd), file.end());
  file = std::move(header);
  return true;
}

bool AddOggPictures(std::vector<uint8_t> &file, const std::vector<TCoverPicture> &pictures, std::string &error) {
  std::vector<std::vector<uint8_t>> comments;
  for (const TCoverPicture &picture : pictures) {
    if (picture.Data.empty()) continue;
    // Each comment is a 4-byte little-endian length followed by the text, as the comment header
    // stores it.
    const std::string text = "METADATA_BLOCK_PICTURE=" + Base64(FlacPictureBlock(picture));
    comments.emplace_back();
    AppendLittle(comments.back(), text.size(), 4);
    comments.back().insert(comments.back().end(), text.begin(), text.end());
  }
  // Nothing to add: the file is not even parsed.
  if (comments.empty()) return true;
  std::vector<TOggPage> pages;
  if (!ReadOggPages(file, pages)) {
    error = "not an Ogg file, or a damaged one";
    return false;
  }
  // Only the stream that begins on the first page is edited; pages of other streams are copied
  // through unchanged.
  if (!(pages[0].Flags & kOggFirstPage)) {
    error = "the Ogg file does not start a stream";
    return false;
  }
  const uint32_t serial = pages[0].Serial;

  // The stream's header packets, and the pages that hold them.
  std::vector<std::vector<uint8_t>> packets(1);
  std::vector<size_t> headerPages;
  size_t headerCount = 0;
  // Gathers that stream's packets page by page until the codec's header count is known and all
  // header packets are complete. The last entry of packets is always the packet still being
  // gathered.
  for (size_t p = 0; p < pages.size() && (headerCount == 0 || packets.size() <= headerCount); ++p) {
    const TOggPage &page = pages[p];
    if (page.Serial != serial) continue;
    headerPages.push_back(p);
    size_t at = page.DataAt;
    for (size_t s = 0; s < page.Lacing.size(); ++s) {
      // Another segment after the last header packet means audio shares the page; the edit
      // replaces header pages whole, so this is refused.
      if (headerCount != 0 && packets.size() > headerCount) {
        error = "the Ogg stream's last header page holds sound too";
        return false;
      }
      packets.back().insert(packets.back().end(), file.begin() + static_cast<long>(at),
                            file.begin() + static_cast<long>(at + page.Lacing[s]));
      at += page.Lacing[s];
      // A lacing value of 255 continues the packet into the next segment or page.
      if (page.Lacing[s] == 255) continue;
      if (packets.size() == 1) {
        // The first packet, alone on the first page, names the codec.
        const std::vector<uint8_t> &first = packets[0];
        if (StartsWith(first, kVorbisIdentification))
          headerCount = 3;
        else if (StartsWith(first, kOpusIdentification))
          headerCount = 2;
        // Vorbis has three header packets (identification, comments, setup) and Opus two; the
        // identification packet must fill page 0 alone, since page 0 is kept byte for byte.
        if (headerCount == 0 || p != 0 || s + 1 != page.Lacing.size()) {
          error = "the Ogg stream is neither Vorbis nor Opus as this can edit";
          return false;
        }
      }
      packets.emplace_back();
    }
  }
  packets.pop_back();  // the one being gathered
  // The stream ended before all header packets were complete.
  if (headerCount == 0 || packets.size() != headerCount) {
    error = "the Ogg stream's headers are cut short";
    return false;
  }

  // The comment header: codec name, vendor, count, comments, then what the
  // codec keeps after them (Vorbis' framing bit), which stays last.
  std::vector<uint8_t> &header = packets[1];
  const std::string_view tagsName = headerCount == 3 ? kVorbisComments : kOpusComments;
  if (!StartsWith(header, tagsName)) {
    error = "the Ogg stream has no comment header";
    return false;
  }
  // Walks past the codec's name, the vendor string and every existing comment, so `at` ends just
  // before anything the codec keeps after them.
  size_t at = tagsName.size();
  const auto field = [&header, &at](uint64_t &value) {
    if (at + 4 > header.size()) return false;
    value = ReadLittle(header, at, 4);
    at += 4;
    return true;
  };
  // Skips a length and the bytes it counts.
  const auto skip = [&header, &at, &field] {
    uint64_t length = 0;
    if (!field(length) || length > header.size() - at) return false;
    at += static_cast<size_t>(length);
    return true;
  };
  uint64_t count = 0;
  bool intact = skip() && field(count);
  // The count's position is kept so it can be rewritten after the new comments are inserted.
  const size_t countAt = at - 4;
  for (uint64_t i = 0; intact && i < count; ++i) intact = skip();
  if (!intact) {
    error = "the Ogg comment header is damaged";
    return false;
  }
  // The comment count is a 32-bit field.
  if (count + comments.size() > 0xFFFFFFFFu) {
    error = "too many Ogg comments";
    return false;
  }
  std::vector<uint8_t> added;
  for (const std::vector<uint8_t> &comment : comments) added.insert(added.end(), comment.begin(), comment.end());
  header.insert(header.begin() + static_cast<long>(at), added.begin(), added.end());
  WriteLittle(header, countAt, count + comments.size(), 4);

  // The header packets after the first on pages of their own, numbered on
  // from the first page; the stream's later pages follow that numbering.
  std::vector<uint8_t> headerBytes;
  const uint32_t pageCount =
      AppendOggPackets(headerBytes, serial, pages[0].Sequence + 1, {packets.begin() + 1, packets.end()});
  // Example: headers on pages 0, 1 and 2 that need three new pages after page 0 give a shift of 1,
  // so the page with sequence 3 becomes 4.
  const uint32_t shift = pageCount - static_cast<uint32_t>(headerPages.size() - 1);
  std::vector<uint8_t> edited;
  edited.reserve(file.size() + headerBytes.size());
  for (size_t p = 0; p < pages.size(); ++p) {
    const TOggPage &page = pages[p];
    // Old header pages after the first are dropped; the new header pages take the place of the
    // first dropped one.
    const bool isHeader = std::find(headerPages.begin() + 1, headerPages.end(), p) != headerPages.end();
    if (isHeader) {
      if (p == headerPages[1]) edited.insert(edited.end(), headerBytes.begin(), headerBytes.end());
      continue;
    }
    const size_t start = edited.size();
    edited.insert(edited.end(), file.begin() + static_cast<long>(page.At),
                  file.begin() + static_cast<long>(page.At + page.Size));
    // Only this stream's pages after its headers are renumbered and resealed; other streams keep
    // their numbering.
    if (page.Serial == serial && p > headerPages.back() && shift != 0) {
      WriteLittle(edited, start + 18, page.Sequence + shift, 4);
      SealOggPage(edited, start, page.Size);
    }
  }
  file = std::move(edited);
  return true;
}

bool AddPicturesToFile(const std::string &path, TPictureFileEdit edit, const std::vector<TCoverPicture> &pictures,
                       std::string &error) {
  // No pictures: the file is neither read nor written.
  if (pictures.empty()) return true;
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      error = "cannot read " + path;
      return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Any edit kind other than Asf goes to the Ogg editor.
  const bool added = edit == TPictureFileEdit::Asf ? AddAsfPictures(bytes, pictures, error)
                                                   : AddOggPictures(bytes, pictures, error);
  // A failed edit returns before the file is opened for writing, so the file on disk stays as it
  // was.
  if (!added) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace kelvaro
