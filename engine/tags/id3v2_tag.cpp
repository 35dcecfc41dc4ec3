/*
 * Builds an ID3v2.3 tag in memory from the engine's music tags and cover pictures. TFrames
 * collects frames into one byte buffer. Text, Described and Picture each build a frame body that
 * starts with an encoding byte. Frame then puts the four-character ID, a plain big-endian 32-bit
 * size and two zero flag bytes in front of it. BuildId3v23Tag adds the fixed fields in order, then
 * the other tags, then the pictures, and only at the end puts the ten-byte header with its
 * syncsafe size in front. DecodeUtf8 turns the UTF-8 values into code points so each frame can
 * choose between Latin-1 and UTF-16.
 */
#include "engine/tags/id3v2_tag.h"

#include <algorithm>
#include <cctype>

namespace kelvaro {

namespace {

// The ID3v2.3 text encoding bytes: 0 is ISO-8859-1, 1 is UTF-16 with a byte-order mark.
constexpr uint8_t kLatin1 = 0;
constexpr uint8_t kUtf16 = 1;

// An empty text counts as Latin-1, so an empty description never forces UTF-16 by itself.
bool IsLatin1(const std::u32string &text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x100; });
}

// Text in the frame's encoding, with the terminator when `terminated`.
void AppendText(std::vector<uint8_t> &out, const std::u32string &text, uint8_t encoding, bool terminated) {
  if (encoding == kLatin1) {
    for (char32_t c : text) out.push_back(static_cast<uint8_t>(c));
    if (terminated) out.push_back(0);
    return;
  }
  out.push_back(0xFF);  // little-endian byte-order mark
  out.push_back(0xFE);
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  // Code points above U+FFFF become a surrogate pair. For U+1F600, v is 0xF600, the high unit is
  // 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00; each unit is written low
  // byte first.
  for (char32_t c : text) {
    if (c >= 0x10000) {
      const uint32_t v = static_cast<uint32_t>(c) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(static_cast<uint32_t>(c));
    }
  }
  // The UTF-16 terminator is one 16-bit unit, two zero bytes.
  if (terminated) unit(0);
}

void AppendBigEndian32(std::vector<uint8_t> &out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Collects encoded frames in call order; Bytes is the tag body without its header.
class TFrames {
 public:
  void Frame(const char *id, const std::vector<uint8_t> &body) {
    if (body.empty()) return;
    bytes_.insert(bytes_.end(), id, id + 4);
    AppendBigEndian32(bytes_, static_cast<uint32_t>(body.size()));  // not syncsafe in 2.3
    // The two flag bytes, all clear.
    bytes_.push_back(0);
    bytes_.push_back(0);
    bytes_.insert(bytes_.end(), body.begin(), body.end());
  }

  void Text(const char *id, const std::string &value) {
    if (value.empty()) return;
    const std::u32string text = DecodeUtf8(value);
    // A frame has one encoding, so a single character above U+00FF makes the whole value UTF-16.
    const uint8_t encoding = IsLatin1(text) ? kLatin1 : kUtf16;
    std::vector<uint8_t> body{encoding};
    // Text frames get no terminator, because the frame size bounds the value.
    AppendText(body, text, encoding, false);
    Frame(id, body);
  }

  // TXXX, and COMM/USLT with their language: a described text.
  void Described(const char *id, const std::string &description, const std::string &value, bool language) {
    if (value.empty()) return;
    const std::u32string desc = DecodeUtf8(description), text = DecodeUtf8(value);
    // Description and value share the frame's one encoding byte, so encoding 0 is used only when
    // both are Latin-1.
    const uint8_t encoding = IsLatin1(desc) && IsLatin1(text) ? kLatin1 : kUtf16;
    std::vector<uint8_t> body{encoding};
    // COMM and USLT carry a three-byte language code after the encoding byte; TXXX has none.
    if (language) body.insert(body.end(), {'e', 'n', 'g'});
    // The description is terminated so a reader can find where the value starts.
    AppendText(body, desc, encoding, true);
    AppendText(body, text, encoding, false);
    Frame(id, body);
  }

  void Picture(const TCoverPicture &picture) {
    if (picture.Data.empty()) return;
    const std::u32string desc = DecodeUtf8(picture.Description);
    const uint8_t encoding = IsLatin1(desc) ? kLatin1 : kUtf16;
    std::vector<uint8_t> body{encoding};
    // The MIME type is written as raw bytes with a single zero terminator, whatever encoding the
    // description uses.
    body.insert(body.end(), picture.MimeType.begin(), picture.MimeType.end());
    body.push_back(0);
    // A type outside 0 to 20 is written as 0: 25 becomes 0, while 3 stays the front cover.
    body.push_back(static_cast<uint8_t>(picture.PictureType >= 0 && picture.PictureType <= 20 ? picture.PictureType : 0));
    AppendText(body, desc, encoding, true);
    // The image bytes run to the end of the frame and have no length of their own.
    body.insert(body.end(), picture.Data.begin(), picture.Data.end());
    Frame("APIC", body);
  }

  const std::vector<uint8_t> &Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// A four-character ID of capitals and digits that starts with T (TBPM, for example) is written as
// its own text frame rather than as TXXX.
bool IsTextFrameId(std::string_view key) {
  return key.size() == 4 && key[0] == 'T' && key != "TXXX" &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// The text frame of a tag the libraries name, or null for TXXX.
const char *FrameOfOtherTag(std::string_view key) {
  static const std::pair<const char *, const char *> kFrames[] = {
      {"copyright", "TCOP"}, {"publisher", "TPUB"}, {"encoded_by", "TENC"},
      {"performer", "TPE3"}, {"language", "TLAN"},  {"grouping", "TIT1"}};
  for (const auto &[name, frame] : kFrames) {
    if (key.size() != std::string_view(name).size()) continue;
    if (std::equal(key.begin(), key.end(), name, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      return frame;
  }
  return nullptr;
}

// "2004-05-06": TYER 2004 and TDAT 0605 (day, month).
void AppendDate(TFrames &frames, const std::string &date) {
  if (date.empty()) return;
  // YearOfDate returns a date that does not start with four digits unchanged, and TYER then gets
  // it as it is.
  const std::string year = YearOfDate(date);
  frames.Text("TYER", year);
  // Only a date of the form YYYY-MM-DD with digit month and day also gets TDAT; "2004" or
  // "2004-05" gives TYER alone.
  if (year.size() == 4 && date.size() >= 10 && date[4] == '-' && date[7] == '-') {
    const std::string month = date.substr(5, 2), day = date.substr(8, 2);
    const auto digits = [](const std::string &s) {
      return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (digits(month) && digits(day)) frames.Text("TDAT", day + month);
  }
}

}  // namespace

std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The sequence length comes from the lead byte, and is 0 for a continuation byte or an invalid
    // lead; c starts with the lead's payload bits.
    int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    char32_t c = length == 1 ? byte : length == 2 ? (byte & 0x1F) : length == 3 ? (byte & 0x0F) : (byte & 0x07);
    // A sequence cut short by the end of the text is invalid.
    bool valid = length > 0 && i + length <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms (C0 80 for U+0000), values past U+10FFFF and surrogate code points are all
    // rejected.
    if (valid && ((length == 2 && c < 0x80) || (length == 3 && c < 0x800) || (length == 4 && c < 0x10000) ||
                  c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
      valid = false;
    // An invalid sequence yields one U+FFFD and moves on by one byte only, so E2 82 'A' gives
    // U+FFFD, U+FFFD, 'A'.
    if (!valid) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(c);
    i += static_cast<size_t>(length);
  }
  return out;
}

std::vector<uint8_t> BuildId3v23Tag(const TMusicTags &tags, const std::vector<TCoverPicture> &pictures) {
  TFrames frames;
  frames.Text("TIT2", tags.Field("title"));
  frames.Text("TPE1", tags.Field("artist"));
  frames.Text("TALB", tags.Field("album"));
  frames.Text("TPE2", tags.Field("album_artist"));
  // NumberWithTotal gives "3/12", "0/12" when only the total is known, or the number alone.
  frames.Text("TRCK", NumberWithTotal(tags, "track", "tracktotal"));
  frames.Text("TPOS", NumberWithTotal(tags, "disc", "disctotal"));
  AppendDate(frames, tags.Field("date"));
  frames.Text("TCON", tags.Field("genre"));
  frames.Text("TCOM", tags.Field("composer"));
  frames.Described("COMM", "", tags.Field("comment"), true);
  frames.Described("USLT", "", tags.Field("lyrics"), true);
  // A known name maps to its frame, a key shaped like a text-frame ID becomes that frame, and any
  // other key goes into TXXX as the description.
  for (const auto &[key, value] : tags.Others) {
    if (const char *frame = FrameOfOtherTag(key))
      frames.Text(frame, value);
    else if (IsTextFrameId(key))
      frames.Text(key.c_str(), value);
    else
      frames.Described("TXXX", key, value, false);
  }
  for (const TCoverPicture &picture : pictures) frames.Picture(picture);

  const std::vector<uint8_t> &body = frames.Bytes();
  // When there is nothing to write the result is an empty vector, not a bare header.
  if (body.empty()) return {};
  // "ID3", version 3.0, all flags clear.
  std::vector<uint8_t> tag{'I', 'D', '3', 3, 0, 0};
  const auto size = static_cast<uint32_t>(body.size());
  // The size excludes the header and is syncsafe, seven bits per byte: a 200-byte body gives 00 00
  // 01 48.
  for (int shift = 21; shift >= 0; shift -= 7) tag.push_back(static_cast<uint8_t>((size >> shift) & 0x7F));
  tag.insert(tag.end(), body.begin(), body.end());
  return tag;
}

}  // namespace kelvaro
