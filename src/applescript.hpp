#pragma once

// The one AppleScript form the program sends to osascript, and how the osascript stand-in reads
// it back: both sides take it from here, so neither can drift from the other.

#include <optional>
#include <string>
#include <string_view>

namespace quelta::applescript {

inline constexpr std::string_view kPrefix = "do shell script \"";
inline constexpr std::string_view kSuffix = "\" with administrator privileges";

// An AppleScript string body for `text`: backslash and double quote get a backslash, nothing
// else changes.
inline std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// The source that runs `script` with /bin/sh as the administrator.
inline std::string privileged_shell_script(std::string_view script) {
  return std::string(kPrefix) + escape(script) + std::string(kSuffix);
}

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

} // namespace quelta::applescript
