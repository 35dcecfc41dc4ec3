/*
 * Writes plan items and run results as one-line JSON objects and reads plan lines back. Writing
 * goes left to right into one string: AppendMember puts the commas and names in place, and
 * AppendString and AppendList write the values. Reading happens in two steps. TReader first
 * collects every member of the object into a name-to-value map, taking only the value shapes a
 * plan holds. ParsePlanLine then takes the members it knows, checks their types and the required
 * ones, and fills a fresh TPlanItem. The same file also parses the --shard "I/N" and --items "A-B"
 * arguments and tests whether an item falls in a shard.
 */
#include "planning/plan.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <variant>

namespace kelvaro {

namespace {

void AppendString(std::string &out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Relies on `out` starting as exactly "{". While nothing else has been written its size is 1, so
// the comma goes before every member except the first.
void AppendMember(std::string &out, std::string_view name) {
  if (out.size() > 1) out += ',';
  AppendString(out, name);
  out += ':';
}

void AppendList(std::string &out, const std::vector<std::string> &items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    AppendString(out, items[i]);
  }
  out += ']';
}

// A value of a plan line: a text, a whole number, a list of texts or of
// whole numbers, or null.
using TValue = std::variant<std::monostate, std::string, int64_t, std::vector<std::string>, std::vector<int64_t>>;

// A recursive-descent reader over a string_view that moves `position_` forward as it consumes
// text. It does not own the text, so the text must outlive the reader. Nested objects are not
// accepted; a value must be one of the shapes in TValue.
class TReader {
 public:
  explicit TReader(std::string_view text) : text_(text) {}

  // The whole text must be this one object, with only blanks after it. A member name that appears
  // twice keeps its last value. On failure, `error` holds the first problem found, and `members`
  // may already hold the members read before it.
  bool Object(std::map<std::string, TValue> &members, std::string &error) {
    Blanks();
    if (!Take('{')) return Fail("a plan line is one JSON object", error);
    Blanks();
    if (Take('}')) return End(error);
    for (;;) {
      std::string name;
      Blanks();
      if (!String(name)) return Fail("a member name must be a string", error);
      Blanks();
      if (!Take(':')) return Fail("':' must follow a member name", error);
      Blanks();
      TValue value;
      if (!Value(value)) return Fail("member \"" + name + "\" has a value a plan does not hold", error);
      members[name] = std::move(value);
      Blanks();
      if (Take('}')) return End(error);
      if (!Take(',')) return Fail("',' or '}' must follow a member", error);
    }
  }

 private:
  bool End(std::string &error) {
    Blanks();
    return position_ == text_.size() ? true : Fail("text follows the object", error);
  }
  static bool Fail(const std::string &message, std::string &error) {
    error = message;
    return false;
  }
  void Blanks() {
    while (position_ < text_.size() &&
           (text_[position_] == ' ' || text_[position_] == '\t' || text_[position_] == '\r' || text_[position_] == '\n'))
      ++position_;
  }
  bool Take(char c) {
    if (position_ < text_.size() && text_[position_] == c) {
      ++position_;
      return true;
    }
    return false;
  }
  // substr clamps at the end of the text, so a word cut short by the end of the line simply fails
  // to match.
  bool Literal(std::string_view word) {
    if (text_.substr(position_, word.size()) != word) return false;
    position_ += word.size();
    return true;
  }
  // Encodes a code point as one to four UTF-8 bytes. For example, 0xe9 gives 0xc0|(0xe9>>6) =
  // 0xc3, then 0x80|(0xe9&0x3f) = 0xa9.
  static void AppendUtf8(std::string &out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }
  // Needs exactly four hex digits, in either case. Fewer digits left before the end of the text,
  // or a non-hex character among the four, fails without moving the position.
  bool Hex4(uint32_t &code) {
    if (position_ + 4 > text_.size()) return false;
    const auto [end, error] = std::from_chars(text_.data() + position_, text_.data() + position_ + 4, code, 16);
    if (error != std::errc() || end != text_.data() + position_ + 4) return false;
    position_ += 4;
    return true;
  }
  // Appends to `out` rather than replacing it; callers pass an empty string. Unescaped bytes,
  // control characters included, are copied as they are. A line that ends before the closing quote
  // fails.
  bool String(std::string &out) {
    if (!Take('"')) return false;
    while (position_ < text_.size()) {
      const char c = text_[position_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (position_ >= text_.size()) return false;
      const char escape = text_[position_++];
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t code = 0;
          if (!Hex4(code)) return false;
          if (code >= 0xd800 && code < 0xdc00) {
            uint32_t low = 0;
            if (!Literal("\\u") || !Hex4(low) || low < 0xdc00 || low >= 0xe000) return false;
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
          }
          AppendUtf8(out, code);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // Scans an optional '-' and then digits, and converts exactly that span. It fails on an empty
  // span, a lone '-', or a value outside int64. A fraction or exponent is not consumed: "1.5"
  // reads 1, and the caller then fails because '.' is neither ',' nor '}' nor ']'.
  bool Number(int64_t &value) {
    const size_t start = position_;
    if (position_ < text_.size() && text_[position_] == '-') ++position_;
    while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') ++position_;
    const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + position_, value);
    return error == std::errc() && end == text_.data() + position_;
  }
  // Chooses the kind of value from its first character. true and false are not accepted.
  bool Value(TValue &value) {
    if (position_ >= text_.size()) return false;
    const char c = text_[position_];
    if (c == '"') {
      std::string text;
      if (!String(text)) return false;
      value = std::move(text);
      return true;
    }
    if (c == '[') {
      ++position_;
      std::vector<std::string> items;
      Blanks();
      // "[]" always becomes an empty list of strings. That is why ParsePlanLine accepts an empty
      // string list where it expects numbers.
      if (Take(']')) {
        value = std::move(items);
        return true;
      }
      // The first item decides the list's type: a quote means strings, anything else means
      // numbers. A list that mixes the two then fails on the first item of the other kind.
      if (position_ < text_.size() && text_[position_] != '"') {
        std::vector<int64_t> numbers;
        for (;;) {
          Blanks();
          int64_t number = 0;
          if (!Number(number)) return false;
          numbers.push_back(number);
          Blanks();
          if (Take(']')) break;
          if (!Take(',')) return false;
        }
        value = std::move(numbers);
        return true;
      }
      for (;;) {
        Blanks();
        std::string item;
        if (!String(item)) return false;
        items.push_back(std::move(item));
        Blanks();
        if (Take(']')) break;
        if (!Take(',')) return false;
      }
      value = std::move(items);
      return true;
    }
    if (Literal("null")) {
      value = std::monostate{};
      return true;
    }
    int64_t number = 0;
    if (!Number(number)) return false;
    value = number;
    return true;
  }

  std::string_view text_;
  size_t position_ = 0;
};

// The whole text must be a base-10 integer; empty text fails, and so does a leading '+'. A leading
// '-' is accepted, so callers must reject negative values themselves.
bool ParseWhole(std::string_view text, int64_t &value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// The item number, kind, source, output, profile, both option lists, size and duration_ms are
// always written. The other choices are written only when set. Width and height are written only
// as a pair, as are max_width and max_height, matching ParsePlanLine, which ignores one without
// the other.
std::string FormatPlanLine(const TPlanItem &item) {
  std::string out = "{";
  const auto number = [&](std::string_view name, int64_t value) {
    AppendMember(out, name);
    out += std::to_string(value);
  };
  const auto text = [&](std::string_view name, std::string_view value) {
    AppendMember(out, name);
    AppendString(out, value);
  };
  number("item", item.Item);
  text("kind", item.Kind);
  text("source", item.Source);
  text("output", item.Output);
  text("profile", item.Profile);
  const TOptionChoices &c = item.Choices;
  if (c.AudioChannels > 0) number("channels", c.AudioChannels);
  if (c.AudioSampleRateHz > 0) number("sample_rate", c.AudioSampleRateHz);
  if (c.AudioBitrateBps) number("audio_bitrate", *c.AudioBitrateBps);
  if (c.VideoBitrateBps) number("video_bitrate", *c.VideoBitrateBps);
  if (c.FrameWidth && c.FrameHeight) {
    number("width", *c.FrameWidth);
    number("height", *c.FrameHeight);
  }
  if (!c.FrameAspectRatio.empty()) text("aspect", c.FrameAspectRatio);
  if (!c.FrameRate.empty()) text("rate", c.FrameRate);
  if (c.Quality) text("quality", QualityName(*c.Quality));
  if (c.MaxFrameWidth && c.MaxFrameHeight) {
    number("max_width", *c.MaxFrameWidth);
    number("max_height", *c.MaxFrameHeight);
  }
  // Thousandths keep the line's numbers whole.
  if (c.MaxFrameRate > 0) number("max_rate_millis", std::llround(c.MaxFrameRate * 1000));
  AppendMember(out, "options");
  AppendList(out, item.OutputOptions);
  AppendMember(out, "input_options");
  AppendList(out, item.InputOptions);
  number("size", item.SourceBytes);
  number("duration_ms", item.DurationMs);
  if (!item.Result.empty()) text("result", item.Result);
  // Pieces and their starts are written only when there are pieces. If PieceStartsUs is empty at
  // that point, "[]" is written, which reads back as an empty string list.
  if (!item.Pieces.empty()) {
    AppendMember(out, "pieces");
    AppendList(out, item.Pieces);
    AppendMember(out, "piece_starts_us");
    out += '[';
    for (size_t i = 0; i < item.PieceStartsUs.size(); ++i) out += (i ? "," : "") + std::to_string(item.PieceStartsUs[i]);
    out += ']';
  }
  if (!item.Sound.empty()) text("sound", item.Sound);
  out += '}';
  return out;
}

// The message member is left out when it is empty.
std::string FormatPlanResultLine(const TPlanResult &result) {
  std::string out = "{";
  AppendMember(out, "item");
  out += std::to_string(result.Item);
  AppendMember(out, "status");
  AppendString(out, result.Status);
  AppendMember(out, "source");
  AppendString(out, result.Source);
  AppendMember(out, "output");
  AppendString(out, result.Output);
  if (!result.Message.empty()) {
    AppendMember(out, "message");
    AppendString(out, result.Message);
  }
  out += '}';
  return out;
}

// The item is reset only after the object has been read successfully. A syntax error therefore
// leaves `item` untouched, while a failed member check leaves it partly filled. A number member
// that is missing or of another type is silently skipped and keeps its default; a text or list
// member of the wrong type is an error.
bool ParsePlanLine(std::string_view line, TPlanItem &item, std::string &error) {
  std::map<std::string, TValue> members;
  if (!TReader(line).Object(members, error)) return false;
  item = TPlanItem{};
  const auto text = [&](const char *name, std::string &into, bool required) {
    const auto found = members.find(name);
    if (found == members.end() || std::holds_alternative<std::monostate>(found->second)) {
      if (required) error = std::string("the line has no \"") + name + "\"";
      return !required;
    }
    if (!std::holds_alternative<std::string>(found->second)) {
      error = std::string("\"") + name + "\" must be a string";
      return false;
    }
    into = std::get<std::string>(found->second);
    return true;
  };
  const auto number = [&](const char *name) -> std::optional<int64_t> {
    const auto found = members.find(name);
    if (found == members.end() || !std::holds_alternative<int64_t>(found->second)) return std::nullopt;
    return std::get<int64_t>(found->second);
  };
  const auto list = [&](const char *name, std::vector<std::string> &into) {
    const auto found = members.find(name);
    if (found == members.end() || std::holds_alternative<std::monostate>(found->second)) return true;
    if (!std::holds_alternative<std::vector<std::string>>(found->second)) {
      error = std::string("\"") + name + "\" must be a list of strings";
      return false;
    }
    into = std::get<std::vector<std::string>>(found->second);
    return true;
  };
  // The item number must be present, a whole number and not negative. InShard relies on this to
  // get a remainder from 0 to Count - 1.
  const auto itemNumber = number("item");
  if (!itemNumber || *itemNumber < 0) {
    error = "the line has no item number";
    return false;
  }
  item.Item = *itemNumber;
  if (!text("kind", item.Kind, false) || !text("source", item.Source, true) || !text("output", item.Output, true) ||
      !text("profile", item.Profile, true) || !text("aspect", item.Choices.FrameAspectRatio, false) ||
      !text("rate", item.Choices.FrameRate, false) || !list("options", item.OutputOptions) ||
      !list("input_options", item.InputOptions))
    return false;
  // Catches an explicit "kind":"", which text() copies in over the default.
  if (item.Kind.empty()) item.Kind = kPlanConvert;
  if (!text("result", item.Result, false) || !text("sound", item.Sound, false) || !list("pieces", item.Pieces))
    return false;
  // An empty list arrives as an empty string list (see Value), so that case is accepted and leaves
  // PieceStartsUs empty. Any other non-number value fails.
  if (const auto found = members.find("piece_starts_us"); found != members.end()) {
    if (const auto *numbers = std::get_if<std::vector<int64_t>>(&found->second))
      item.PieceStartsUs = *numbers;
    else if (!std::holds_alternative<std::vector<std::string>>(found->second) ||
             !std::get<std::vector<std::string>>(found->second).empty()) {
      error = "\"piece_starts_us\" must be a list of whole numbers";
      return false;
    }
  }
  // Only join lines have their pieces and starts matched one to one; other kinds are not checked.
  if (item.Kind == kPlanJoin && item.Pieces.size() != item.PieceStartsUs.size()) {
    error = "a join line needs a start for each piece";
    return false;
  }
  // Clamps to 0..INT32_MAX before narrowing. For example, -1 becomes 0 and 3000000000 becomes
  // 2147483647.
  const auto int32 = [](int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, 0, INT32_MAX)); };
  if (const auto v = number("channels")) item.Choices.AudioChannels = int32(*v);
  if (const auto v = number("sample_rate")) item.Choices.AudioSampleRateHz = int32(*v);
  if (const auto v = number("audio_bitrate")) item.Choices.AudioBitrateBps = int32(*v);
  if (const auto v = number("video_bitrate")) item.Choices.VideoBitrateBps = int32(*v);
  const auto width = number("width"), height = number("height");
  // Both values must be present and positive; otherwise neither is set.
  if (width && height && *width > 0 && *height > 0) {
    item.Choices.FrameWidth = int32(*width);
    item.Choices.FrameHeight = int32(*height);
  }
  std::string quality;
  if (!text("quality", quality, false)) return false;
  if (!quality.empty()) {
    // An unknown quality name fails the whole line rather than being ignored.
    item.Choices.Quality = QualityFromName(quality);
    if (!item.Choices.Quality) {
      error = "\"quality\" must be high, standard or small";
      return false;
    }
  }
  const auto maxWidth = number("max_width"), maxHeight = number("max_height");
  if (maxWidth && maxHeight && *maxWidth > 0 && *maxHeight > 0) {
    item.Choices.MaxFrameWidth = int32(*maxWidth);
    item.Choices.MaxFrameHeight = int32(*maxHeight);
  }
  // Undoes the thousandths written by FormatPlanLine: 29970 becomes 29.97. Zero or a negative
  // value leaves the rate unset.
  if (const auto v = number("max_rate_millis"); v && *v > 0) item.Choices.MaxFrameRate = static_cast<double>(*v) / 1000;
  // Size and duration are not clamped, so -1 (unknown) reads back as -1.
  if (const auto v = number("size")) item.SourceBytes = *v;
  if (const auto v = number("duration_ms")) item.DurationMs = *v;
  return true;
}

// For example, "2/4" gives Index 2 and Count 4. "4/4", "-1/4", "2/0" and text without a slash all
// fail.
bool ParseShard(std::string_view text, TShard &shard, std::string &error) {
  const size_t slash = text.find('/');
  int64_t index = 0, count = 0;
  if (slash == std::string_view::npos || !ParseWhole(text.substr(0, slash), index) ||
      !ParseWhole(text.substr(slash + 1), count) || count < 1 || index < 0 || index >= count) {
    error = "--shard takes I/N with 0 <= I < N (for example 0/4)";
    return false;
  }
  shard = TShard{index, count};
  return true;
}

// Relies on ParseShard keeping Count at 1 or more, so there is no division by zero. For example,
// item 6 with shard 2/4 gives 6 % 4 = 2, which is in the shard.
bool InShard(int64_t item, const TShard &shard) { return item % shard.Count == shard.Index; }

// "3" gives first = last = 3, and "3-7" gives 3 and 7. "7-3" fails, and so does "-3", because the
// empty text before the dash does not parse. `first` and `last` may already have been written when
// it fails.
bool ParseItemRange(std::string_view text, int64_t &first, int64_t &last, std::string &error) {
  const size_t dash = text.find('-');
  const bool ok = dash == std::string_view::npos
                      ? ParseWhole(text, first) && (last = first, true)
                      : ParseWhole(text.substr(0, dash), first) && ParseWhole(text.substr(dash + 1), last);
  if (!ok || first < 0 || last < first) {
    error = "--items takes A-B or A, whole numbers from 0 with A <= B";
    return false;
  }
  return true;
}

}  // namespace kelvaro
