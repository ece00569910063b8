#pragma once

// Constant data that tools/pack_assets generates at build time from web/dist, icons/ and the
// page-side bridge script.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quelta::embedded {

struct File {
  std::string_view path;                // "/index.html", "/assets/…"
  std::span<const std::uint8_t> stream; // a complete Brotli stream
  std::size_t decoded_size;
};

// Ordered by path.
extern const File kWebFiles[];
extern const std::size_t kWebFileCount;

// The CSP hash source ('sha256-…') of the bridge script.
extern const std::string_view kScriptHashSource;
extern const std::string_view kBridgeScript;

// PNG files, decoded each time they are set.
extern const std::span<const std::uint8_t> kTrayIconIdle;
extern const std::span<const std::uint8_t> kTrayIconPulseDim;
extern const std::span<const std::uint8_t> kTrayIconPulseBright;

// 32 x 32 straight RGBA, rows top to bottom.
extern const std::span<const std::uint8_t> kWindowIconRgba;

} // namespace quelta::embedded
