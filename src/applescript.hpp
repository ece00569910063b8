#pragma once

// The one script form the osascript stand-in accepts, and how its string body is read back.

#include <optional>
#include <string>
#include <string_view>

namespace quelta::osascript {

inline constexpr std::string_view kPrefix = "do shell script \"";
inline constexpr std::string_view kSuffix = "\" with administrator privileges";

// Undoes AppleScript string escaping; none when the text is not one well-formed string body.
inline std::optional<std::string> unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') {
      return std::nullopt;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == body.size()) {
      return std::nullopt;
    }
    switch (body[i]) {
    case '\\':
      out += '\\';
      break;
    case '"':
      out += '"';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    default:
      return std::nullopt;
    }
  }
  return out;
}

} // namespace quelta::osascript
