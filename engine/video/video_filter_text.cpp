#include "engine/video/video_filter_text.h"

#include <cctype>
#include <vector>

namespace kelvaro {

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The end of the text that starts at `begin` and runs to the first of
// `stops` outside quotes and not escaped, as the graph parser reads it.
size_t TokenEnd(std::string_view text, size_t begin, std::string_view stops) {
  bool quoted = false;
  for (size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && !quoted) {
      ++i;
    } else if (c == '\'') {
      quoted = !quoted;
    } else if (!quoted && stops.find(c) != std::string_view::npos) {
      return i;
    }
  }
  return text.size();
}

std::vector<std::string> SplitItems(std::string_view arguments) {
  std::vector<std::string> items;
  size_t begin = 0;
  while (true) {
    const size_t end = TokenEnd(arguments, begin, ":");
    std::string_view item = arguments.substr(begin, end - begin);
    while (!item.empty() && IsSpace(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsSpace(item.back())) item.remove_suffix(1);
    items.emplace_back(item);
    if (end == arguments.size()) return items;
    begin = end + 1;
  }
}

bool IsInteger(const std::string &text) {
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// Read as text: a number too long for any integer type is not zero either.
bool IsZero(const std::string &text) {
  return text.empty() || (IsInteger(text) && text.find_first_not_of("+-0") == std::string::npos);
}

// What is left of `whole` ("iw", "ih") after `offset`.
std::string Rest(const char *whole, const std::string &offset) {
  if (IsZero(offset)) return whole;
  return std::string(whole) + "-" + (IsInteger(offset) ? offset : "(" + offset + ")");
}

std::string NamedCropArguments(std::string_view positional) {
  std::vector<std::string> items = SplitItems(positional);
  items.resize(4);
  const std::string x = items[0].empty() ? "0" : items[0], y = items[1].empty() ? "0" : items[1];
  const std::string w = IsZero(items[2]) ? Rest("iw", x) : items[2];
  const std::string h = IsZero(items[3]) ? Rest("ih", y) : items[3];
  return "w=" + w + ":h=" + h + ":x=" + x + ":y=" + y;
}

}  // namespace

std::string RewriteOldFilterArguments(std::string_view graph) {
  std::string out;
  size_t i = 0;
  while (i < graph.size()) {
    const char c = graph[i];
    if (IsSpace(c) || c == ',' || c == ';') {
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      const size_t close = graph.find(']', i);
      const size_t end = close == std::string_view::npos ? graph.size() : close + 1;
      out.append(graph.substr(i, end - i));
      i = end;
      continue;
    }
    // A filter: its name (with an optional @instance), then "=" and its
    // arguments up to the next label or separator.
    size_t nameEnd = i;
    while (nameEnd < graph.size() && !IsSpace(graph[nameEnd]) && std::string_view("=,;[]").find(graph[nameEnd]) == std::string_view::npos)
      ++nameEnd;
    const std::string_view name = graph.substr(i, nameEnd - i);
    out.append(name);
    i = nameEnd;
    if (i >= graph.size() || graph[i] != '=') {
      if (name.empty()) out += graph[i++];  // a stray "]": keep it and go on
      continue;
    }
    const size_t argumentsEnd = TokenEnd(graph, i + 1, "[],;");
    std::string_view arguments = graph.substr(i + 1, argumentsEnd - i - 1);
    size_t trailing = arguments.size();
    while (trailing > 0 && IsSpace(arguments[trailing - 1])) --trailing;
    const std::string_view trimmed = arguments.substr(0, trailing);
    const std::string_view filter = name.substr(0, name.find('@'));
    out += '=';
    if (filter == "crop" && TokenEnd(trimmed, 0, "=") == trimmed.size())
      out += NamedCropArguments(trimmed) + std::string(arguments.substr(trailing));
    else
      out.append(arguments);
    i = argumentsEnd;
  }
  return out;
}

}  // namespace kelvaro
