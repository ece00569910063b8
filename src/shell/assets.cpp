/*
 * Serves the embedded web page from a table of Brotli-compressed files. serve_asset strips the app
 * origin, query and fragment from a request URL and percent-decodes the path. It then tries the
 * path as given, with ".html", as a directory index and finally as the root index, so an unknown
 * route falls back to index.html. WebAssets sorts its entries once so lookups can binary-search
 * them, and it decodes a stream only when that file is requested. An HTML response also carries
 * the configured policy, rebuilt with the page's script and style hashes.
 */
#include "shell/assets.hpp"

#include "text.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <map>
#include <memory>

namespace quelta::shell {

namespace {

// Lets unique_ptr free the decoder state through Brotli's own destroy call.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Returns -1 for a non-digit so that the caller leaves the escape as literal text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Only a '%' followed by two hex digits becomes one byte, so "a%2Fb" gives "a/b", while "%zz"
    // or a trailing "%4" is copied as it stands.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// Returns none when neither the PNG signature nor an html or doctype tag (after leading
// whitespace) is found, so that the caller falls back to the file extension.
std::optional<std::string> sniff_content_type(std::string_view body) {
  static constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
  if (body.starts_with(kPng)) {
    return "image/png";
  }
  std::size_t start = body.find_first_not_of(" \t\r\n\f");
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = body.substr(start);
  if (starts_with_ignoring_case(rest, "<!doctype html") ||
      starts_with_ignoring_case(rest, "<html")) {
    return "text/html";
  }
  return std::nullopt;
}

// Reads the extension of the last path segment only: "app.min.js" gives text/javascript and
// "settings" gives octet-stream, while any other extension, "png" included, gets text/html.
std::string content_type_from_path(std::string_view path) {
  std::string_view name =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return "application/octet-stream";
  }
  std::string_view ext = name.substr(dot + 1);
  if (ext == "js") {
    return "text/javascript";
  }
  if (ext == "css") {
    return "text/css";
  }
  return "text/html";
}

// Splits on single spaces and drops empty pieces, so "a  b" gives {"a","b"}; tabs stay inside
// words, because trim has already stripped them from the ends.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find(' ', i);
    if (j == std::string_view::npos) {
      j = text.size();
    }
    if (j > i) {
      words.push_back(text.substr(i, j - i));
    }
    i = j + 1;
  }
  return words;
}

// An all-whitespace input gives an empty view, which split_words turns into no words.
std::string_view trim(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r\n\f");
  if (start == std::string_view::npos) {
    return {};
  }
  std::size_t end = text.find_last_not_of(" \t\r\n\f");
  return text.substr(start, end - start + 1);
}

} // namespace

// The hash map is copied into one with a transparent comparator, so that hashes() can look up a
// string_view without building a string.
WebAssets::WebAssets(std::vector<AssetEntry> files, std::vector<CspHash> global_hashes,
                     std::map<std::string, std::vector<CspHash>> html_hashes)
    : files_(std::move(files)), global_hashes_(std::move(global_hashes)),
      html_hashes_(html_hashes.begin(), html_hashes.end()) {
  // find's lower_bound depends on this order. With duplicate paths, which entry find returns is
  // not fixed, because std::sort is not stable.
  std::sort(files_.begin(), files_.end(),
            [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; });
}

const AssetEntry* WebAssets::find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // lower_bound yields the first entry not less than the path; the equality test rejects a
  // neighbour such as "/a.html" when "/a" was asked for.
  if (it == files_.end() || it->path != path) {
    return nullptr;
  }
  return &*it;
}

bool WebAssets::contains(std::string_view path) const {
  return find(path) != nullptr;
}

std::optional<std::string> WebAssets::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (!entry) {
    return std::nullopt;
  }
  // Nothing is cached, so every request decodes the stream again.
  return brotli_decode(entry->stream);
}

std::vector<CspHash> WebAssets::hashes(std::string_view path) const {
  std::vector<CspHash> out = global_hashes_;
  if (auto it = html_hashes_.find(path); it != html_hashes_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) {
    return std::nullopt;
  }
  std::string out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t written = 0;
  // Output starts at the compressed size (at least 64 bytes) and doubles whenever the decoder asks
  // for room. For example, a 100-byte stream that decodes to 500 bytes grows through 100, 200, 400
  // and 800, and is then trimmed to 500.
  std::size_t capacity = std::max<std::size_t>(stream.size(), 64);
  for (;;) {
    // Grown without filling: the decoder writes every byte that is kept, and the pages of a
    // large buffer are not touched before it does.
    out.resize_and_overwrite(capacity, [](char*, std::size_t n) { return n; });
    std::size_t available_out = out.size() - written;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    // The decoder resumes from its own state, so the bytes it has kept end at out.size() minus the
    // room left, and the next round writes after them.
    written = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) {
        return std::nullopt; // bytes after the end of the stream
      }
      out.resize(written);
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      capacity *= 2;
      continue;
    }
    return std::nullopt; // corrupt, or the stream ends early
  }
}

std::string extend_policy(std::string_view policy, const std::vector<CspHash>& hashes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::size_t i = 0;
  // The "<=" reads a final piece that has no trailing ';'; a trailing ';' yields an empty piece,
  // which is skipped.
  while (i <= policy.size()) {
    std::size_t j = policy.find(';', i);
    if (j == std::string_view::npos) {
      j = policy.size();
    }
    std::string_view piece = trim(policy.substr(i, j - i));
    std::vector<std::string_view> words = split_words(piece);
    if (!words.empty()) {
      directives.emplace_back(std::string(words[0]),
                              std::vector<std::string>(words.begin() + 1, words.end()));
    }
    i = j + 1;
  }
  // Changes nothing when no hash has this kind. Otherwise it appends to the first directive with
  // the name, creating one at the end if there is none. 'self' is added because a directive that
  // lists only hashes would shut out the app's own files.
  const auto add = [&](std::string_view name, CspHash::Kind kind) {
    std::vector<std::string> sources;
    for (const CspHash& hash : hashes) {
      if (hash.kind == kind) {
        sources.push_back(hash.source);
      }
    }
    if (sources.empty()) {
      return;
    }
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const auto& d) { return d.first == name; });
    if (it == directives.end()) {
      directives.emplace_back(std::string(name), std::vector<std::string>{});
      it = directives.end() - 1;
    }
    auto& list = it->second;
    if (std::find(list.begin(), list.end(), "'self'") == list.end()) {
      list.push_back("'self'");
    }
    list.insert(list.end(), sources.begin(), sources.end());
  };
  add("script-src", CspHash::Kind::Script);
  add("style-src", CspHash::Kind::Style);

  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) {
      out += "; ";
    }
    out += name;
    for (const std::string& source : sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

AssetResponse serve_asset(const WebAssets& assets, std::string_view policy, std::string_view url) {
  // Cuts at the first '?' or '#'; when neither occurs, the min is npos and substr keeps the whole
  // URL.
  std::string_view cut = url.substr(0, std::min(url.find('?'), url.find('#')));
  std::string_view raw;
  // A URL outside the app origin leaves raw empty and is therefore served as index.html.
  if (cut.starts_with(kAppOrigin)) {
    raw = cut.substr(kAppOrigin.size());
  }
  if (raw.ends_with('/')) {
    raw.remove_suffix(1);
  }
  std::string path = utf8_lossy(percent_decode(raw));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  const std::string base = "/" + path;
  std::string key;
  for (std::string candidate :
       {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (assets.contains(candidate)) {
      key = std::move(candidate);
      break;
    }
  }

  AssetResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  std::optional<std::string> body;
  if (!key.empty()) {
    body = assets.get(key);
  }
  // A missing or undecodable file falls back to index.html once; if index.html was the chosen
  // file, it is not tried again.
  if (!body && key != "/index.html") {
    key = "/index.html";
    body = assets.get(key);
  }
  if (!body) {
    // The message tells the two failures apart: the key exists but will not decode, or no file
    // exists at all.
    response.status = 500;
    response.content_type = "text/plain";
    response.body =
        assets.contains(key) ? "asset cannot be decoded: " + key : "asset not found: " + key;
    return response;
  }
  // The extension is taken from the requested path, not the served key, so "settings" served from
  // "/settings.html" is labelled octet-stream unless its body is recognised as html.
  response.content_type = sniff_content_type(*body).value_or(content_type_from_path(path));
  // Only HTML files get the policy header, built with the hashes of the file actually served.
  if (key.ends_with(".html")) {
    response.headers.emplace_back("Content-Security-Policy",
                                  extend_policy(policy, assets.hashes(key)));
  }
  response.body = std::move(*body);
  return response;
}

} // namespace quelta::shell
