#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelta::shell {

// A hash source that the served content-security policy adds to script-src or style-src.
struct CspHash {
  enum class Kind { Script, Style };
  Kind kind;
  std::string source;
};

struct AssetEntry {
  std::string path;
  std::span<const std::uint8_t> stream; // Brotli, referenced in constant data
};

// The page's files, Brotli-compressed, looked up by exact path, with the policy hashes.
class WebAssets {
public:
  WebAssets(std::vector<AssetEntry> files, std::vector<CspHash> global_hashes,
            std::map<std::string, std::vector<CspHash>> html_hashes);

  // The decoded file stored under exactly `path`; none when absent or not decodable.
  std::optional<std::string> get(std::string_view path) const;
  bool contains(std::string_view path) const;
  // The global hashes followed by the path's own.
  std::vector<CspHash> hashes(std::string_view path) const;

private:
  const AssetEntry* find(std::string_view path) const;

  std::vector<AssetEntry> files_; // ordered by path
  std::vector<CspHash> global_hashes_;
  std::map<std::string, std::vector<CspHash>, std::less<>> html_hashes_;
};

// The table compiled into the program (embedded_web.cpp, beside the generated data).
WebAssets embedded_web_assets();

inline constexpr std::string_view kAppScheme = "quelta";
inline constexpr std::string_view kAppOrigin = "quelta://localhost";

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one request of the web view for the app origin from `assets`.
AssetResponse serve_asset(const WebAssets& assets, std::string_view policy, std::string_view url);

// The policy with the hashes added to script-src and style-src.
std::string extend_policy(std::string_view policy, const std::vector<CspHash>& hashes);

// Brotli-decodes one stream; none when it is not a complete valid stream.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream);

} // namespace quelta::shell
