// How the web view draws. WebKit's accelerated drawing goes through the GPU's render node; a
// machine without one (a virtual machine, a headless display) gets Mesa's software GL, where
// that path costs several times WebKit's plain drawing: the shaders are compiled on the CPU the
// first time each kind of drawing appears, and every layer is rasterised and composited in
// software. There the view draws without acceleration.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace quelta::shell {

inline bool has_render_node(const std::filesystem::path& dri = "/dev/dri") {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) {
      return true;
    }
  }
  return false;
}

} // namespace quelta::shell
