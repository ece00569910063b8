// The table compiled into the program, kept apart from the serving rules so that their tests
// and fuzz target run on fixture tables without the generated data.
#include "shell/assets.hpp"
#include "shell/embedded.hpp"

#include <map>

namespace quelta::shell {

WebAssets embedded_web_assets() {
  std::vector<AssetEntry> files;
  files.reserve(embedded::kWebFileCount);
  for (std::size_t i = 0; i < embedded::kWebFileCount; ++i) {
    files.push_back({std::string(embedded::kWebFiles[i].path), embedded::kWebFiles[i].stream});
  }
  std::vector<CspHash> global{{CspHash::Kind::Script, std::string(embedded::kScriptHashSource)}};
  std::map<std::string, std::vector<CspHash>> per_html;
  for (const AssetEntry& file : files) {
    if (file.path.ends_with(".html")) {
      per_html[file.path] = {};
    }
  }
  return WebAssets(std::move(files), std::move(global), std::move(per_html));
}

} // namespace quelta::shell
