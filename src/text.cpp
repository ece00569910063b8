/*
 * Makes valid UTF-8 out of any bytes and compares ASCII prefixes without case. utf8_lossy reads
 * the input once: it copies ASCII and complete well-formed sequences, and writes one U+FFFD for
 * each bad lead byte and for each broken or cut-off sequence.
 */
#include "text.hpp"

#include <glib.h>

namespace quelta {

std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // Narrowing the second byte rules out overlong forms (E0, F0), surrogates (ED) and code
      // points above U+10FFFF (F4).
      if (c == 0xE0) {
        lo = 0xA0;
      } else if (c == 0xED) {
        hi = 0x9F;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) {
        lo = 0x90;
      } else if (c == 0xF4) {
        hi = 0x8F;
      }
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= need && i + k < in.size(); ++k) {
      unsigned char b = byte(i + k);
      unsigned char min = k == 1 ? lo : 0x80;
      unsigned char max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) {
        break;
      }
    }
    if (k == need + 1) {
      out.append(in.substr(i, need + 1));
    } else {
      out += kReplacement;
    }
    // The byte that failed is not consumed, so it is read again as a possible lead. For example,
    // E2 82 41 gives U+FFFD and then 'A'.
    i += k;
  }
  return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  // GLib refuses a null pointer, which an empty view may hold.
  return prefix.empty() || (text.size() >= prefix.size() &&
                            g_ascii_strncasecmp(text.data(), prefix.data(), prefix.size()) == 0);
}

} // namespace quelta
