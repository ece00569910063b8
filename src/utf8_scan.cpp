/*
 * Scans UTF-8 text by whole characters. white_space_at decodes one character with GLib and gives
 * its length when it is Unicode white space, and trim_start, trim and fields_of step through the
 * text with it and g_utf8_next_char. lines_of splits at line feeds and needs no decoding.
 */
#include "utf8_scan.hpp"

#include <glib.h>

namespace quelta {
namespace {

bool is_white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t next_char(std::string_view text, std::size_t i) {
  // g_utf8_next_char reads only the lead byte, so callers depend on the text already being valid
  // UTF-8.
  return static_cast<std::size_t>(g_utf8_next_char(text.data() + i) - text.data());
}

} // namespace

std::size_t white_space_at(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const gunichar c = g_utf8_get_char_validated(text.data(), static_cast<gssize>(text.size()));
  // GLib's two error values, for an invalid or a cut-short sequence, both count as no white space.
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !is_white_space(c)) {
    return 0;
  }
  return next_char(text, 0);
}

std::string_view trim_start(std::string_view text) {
  while (const auto n = white_space_at(text)) {
    text.remove_prefix(n);
  }
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  // Walk forward to find where the trailing white space begins.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto n = white_space_at(text.substr(i));
    if (n == 0) {
      i = next_char(text, i);
      end = i;
    } else {
      i += n;
    }
  }
  return text.substr(0, end);
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    // A run of white space is skipped whole, so "  a   bc " yields only the fields a and bc, with
    // no empty field.
    if (const auto n = white_space_at(line.substr(i))) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && white_space_at(line.substr(i)) == 0) {
      i = next_char(line, i);
    }
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    auto line = text.substr(0, lf);
    // Only a carriage return right before a line feed is dropped; a last line with no line feed
    // keeps one.
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

} // namespace quelta
