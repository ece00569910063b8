// Serving the app origin from the asset table, for any requested address, and extending any
// policy with the table's hashes. Every request gets a file of the table with status 200; only
// an HTML file carries the policy, and that is the configured one with one script-src that
// starts with 'self'; a query, a fragment or percent-encoding never changes what is served.
#include "check.hpp"

#include "shell/assets.hpp"
#include "shell/context.hpp"

#include <brotli/encode.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <deque>
#include <string>
#include <vector>

using namespace quelta::shell;

namespace {

// The one script hash in the table; every HTML policy served must end with it after 'self'.
constexpr std::string_view kHash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";

const std::string kIndex = "<!doctype html>\n<html lang=\"pt\"><head><title>QueltaVPN</title>"
                           "</head><body><div id=\"root\"></div></body></html>\n";
const std::string kAbout = "<html><body>about</body></html>\n";
const std::string kScript = "console.log('page');\n";
const std::string kStyle = "body{margin:0}\n";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\x07');
const std::string kNotes = "plain notes";

// Builds the asset table once: each file is Brotli-compressed into its own stream, and WebAssets
// is constructed from the paths and streams. A deque never moves existing elements on push_back,
// so earlier streams stay in place while later ones are added.
struct Table {
  std::deque<std::vector<std::uint8_t>> streams;
  std::vector<std::pair<std::string, std::string>> files = {
      {"/assets/index-CKgMlm9A.js", kScript},
      {"/assets/index-D_BJn89u.css", kStyle},
      {"/assets/quelta-mark-Buu8eB9o.png", kPng},
      {"/index.html", kIndex},
      {"/about.html", kAbout},
      {"/assets/notes", kNotes}};
  std::optional<WebAssets> assets;

  Table() {
    std::vector<AssetEntry> entries;
    for (const auto& [path, content] : files) {
      // Sized to the encoder's worst case plus slack; size is in and out, the room on entry and
      // the bytes written on return.
      std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()) + 64);
      std::size_t size = out.size();
      // A small window keeps the decoder's buffers small: the serving rules are under test
      // here, not Brotli.
      if (!BrotliEncoderCompress(9, 10, BROTLI_MODE_GENERIC, content.size(),
                                 reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                                 out.data())) {
        // A failed compression leaves no table to test, so the run aborts.
        std::abort();
      }
      out.resize(size);
      streams.push_back(std::move(out));
      entries.push_back({path, streams.back()});
    }
    // The global hash list holds only kHash, as a script source.
    assets.emplace(std::move(entries),
                   std::vector<CspHash>{{CspHash::Kind::Script, std::string(kHash)}},
                   std::map<std::string, std::vector<CspHash>>{{"/index.html", {}}});
  }
};

// Built on the first call and shared by every fuzz input in the process.
const Table& table() {
  static const Table t;
  return t;
}

// Always returns at least one piece: an empty text gives one empty piece, and adjacent separators
// leave an empty piece between them; split("a; b", "; ") gives a and b.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    // When at is npos, substr takes the rest of the text.
    out.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos) {
      return out;
    }
    start = at + separator.size();
  }
}

bool same_response(const AssetResponse& a, const AssetResponse& b) {
  return a.status == b.status && a.content_type == b.content_type && a.headers == b.headers &&
         a.body == b.body;
}

// Serves the URL and checks the response, then serves it again with a query or fragment appended
// and, for a path under the app origin, with one path character percent-encoded, and requires the
// same response each time.
void check_served(const std::string& url, FuzzedDataProvider& in) {
  const auto& t = table();
  const AssetResponse response = serve_asset(*t.assets, kContentSecurityPolicy, url);
  FUZZ_CHECK(response.status == 200);
  FUZZ_CHECK(!response.headers.empty());
  FUZZ_CHECK(response.headers[0].first == "Access-Control-Allow-Origin" &&
             response.headers[0].second == kAppOrigin);
  // The served file is found by comparing bodies; all six contents differ, so at most one path
  // matches.
  std::string served;
  for (const auto& [path, content] : t.files) {
    if (content == response.body) {
      served = path;
    }
  }
  FUZZ_CHECK(!served.empty());
  const bool html = served.ends_with(".html");
  // Access-Control-Allow-Origin comes first on every response; only HTML adds the policy as a
  // second header.
  FUZZ_CHECK(response.headers.size() == (html ? 2u : 1u));
  if (html) {
    FUZZ_CHECK(response.content_type == "text/html");
    FUZZ_CHECK(response.headers[1].first == "Content-Security-Policy");
    FUZZ_CHECK(response.headers[1].second ==
               std::string(kContentSecurityPolicy) + "; script-src 'self' " + std::string(kHash));
  } else if (served.ends_with(".png")) {
    FUZZ_CHECK(response.content_type == "image/png");
  } else {
    // A path without .html or .png, such as the extension-less notes file, may get any of these
    // types.
    const auto& type = response.content_type;
    FUZZ_CHECK(type == "text/javascript" || type == "text/css" || type == "text/html" ||
               type == "application/octet-stream");
  }
  // The URL up to its first ? or #, or the whole URL when there is none.
  const std::string_view cut = std::string_view(url).substr(0, url.find_first_of("?#"));
  // A URL that does not begin with the app origin must fall back to index.html.
  if (!cut.starts_with(kAppOrigin)) {
    FUZZ_CHECK(served == "/index.html");
  }

  // A query or a fragment is never part of the path.
  const std::string tail = in.ConsumeRandomLengthString(8);
  FUZZ_CHECK(same_response(response, serve_asset(*t.assets, kContentSecurityPolicy,
                                                 url + (in.ConsumeBool() ? "?" : "#") + tail)));
  // Percent-encoding a character of the path changes nothing.
  if (cut.starts_with(kAppOrigin) && cut.find('%') == std::string_view::npos &&
      cut.size() > kAppOrigin.size()) {
    // A position after the origin, on the path; a slash there is left as it is.
    const auto at = in.ConsumeIntegralInRange<std::size_t>(kAppOrigin.size(), cut.size() - 1);
    const char c = url[at];
    if (c != '/') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // The high nibble is upper-case hex and the low one upper or lower case, so 'J' (0x4A)
      // becomes %4A or %4a.
      std::string encoded = url.substr(0, at) + '%' + kHex[static_cast<unsigned char>(c) >> 4] +
                            (in.ConsumeBool() ? kHex : "0123456789abcdef")[c & 0xF] +
                            url.substr(at + 1);
      FUZZ_CHECK(same_response(response, serve_asset(*t.assets, kContentSecurityPolicy, encoded)));
    }
  }
}

using Directive = std::pair<std::string_view, std::vector<std::string_view>>;

// Splits a policy into directives at "; " and each directive into words at spaces, name first; an
// empty name fails the check, so extend_policy's output must never hold an empty directive. An
// empty policy has no directives.
std::vector<Directive> directives_of(std::string_view policy) {
  std::vector<Directive> out;
  if (policy.empty()) {
    return out;
  }
  for (const auto piece : split(policy, "; ")) {
    auto words = split(piece, " ");
    FUZZ_CHECK(!words.empty() && !words[0].empty());
    out.emplace_back(words[0], std::vector<std::string_view>(words.begin() + 1, words.end()));
  }
  return out;
}

const Directive* find(const std::vector<Directive>& list, std::string_view name) {
  for (const auto& d : list) {
    if (d.first == name) {
      return &d;
    }
  }
  return nullptr;
}

// Builds zero to three script or style hashes from the input, takes the rest as a policy and
// compares extend_policy without and with them: the result reads back unchanged, at most two
// directives are added after the existing ones, a kind with hashes gets a directive holding
// 'self', the old sources first and the new hashes last in order, and every other directive keeps
// its sources.
void check_policy(FuzzedDataProvider& in) {
  std::vector<CspHash> hashes;
  const auto count = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < count; ++i) {
    const auto kind = in.ConsumeBool() ? CspHash::Kind::Script : CspHash::Kind::Style;
    hashes.push_back(
        {kind, "'sha256-" + std::to_string(in.ConsumeIntegral<std::uint32_t>()) + "'"});
  }
  const std::string policy = in.ConsumeRemainingBytesAsString();

  // The result with no hashes is the policy as extend_policy writes it, so before and after are
  // compared in the same form.
  const std::string plain = extend_policy(policy, {});
  const std::string extended = extend_policy(policy, hashes);
  // What is written is read again the same way.
  FUZZ_CHECK(extend_policy(plain, {}) == plain);
  FUZZ_CHECK(extend_policy(extended, {}) == extended);

  const auto before = directives_of(plain);
  const auto after = directives_of(extended);
  FUZZ_CHECK(after.size() >= before.size() && after.size() <= before.size() + 2);
  for (std::size_t i = 0; i < before.size(); ++i) {
    FUZZ_CHECK(after[i].first == before[i].first);
  }
  for (const auto& [name, kind] : {std::pair{std::string_view("script-src"), CspHash::Kind::Script},
                                   {std::string_view("style-src"), CspHash::Kind::Style}}) {
    std::vector<std::string_view> added;
    for (const auto& h : hashes) {
      if (h.kind == kind) {
        added.push_back(h.source);
      }
    }
    const Directive* was = find(before, name);
    const Directive* is = find(after, name);
    if (added.empty()) {
      FUZZ_CHECK((was == nullptr) == (is == nullptr));
      FUZZ_CHECK(was == nullptr || was->second == is->second);
      continue;
    }
    FUZZ_CHECK(is != nullptr);
    const auto& sources = is->second;
    FUZZ_CHECK(std::find(sources.begin(), sources.end(), "'self'") != sources.end());
    FUZZ_CHECK(sources.size() >= added.size() &&
               std::equal(added.begin(), added.end(), sources.end() - added.size()));
    if (was != nullptr) {
      FUZZ_CHECK(std::equal(was->second.begin(), was->second.end(), sources.begin()));
    }
  }
  // Other directives keep their sources.
  for (const auto& d : before) {
    if (d.first != "script-src" && d.first != "style-src") {
      // Each original directive must still be present after extension, with the same sources.
      FUZZ_CHECK(find(after, d.first)->second == find(before, d.first)->second);
    }
  }
}

} // namespace

// The first byte chooses between the policy check and the serving check; a URL is up to 96
// characters, sometimes prefixed with the app origin.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    check_policy(in);
    return 0;
  }
  std::string url = in.ConsumeRandomLengthString(96);
  if (in.ConsumeBool()) {
    url.insert(0, kAppOrigin);
  }
  check_served(url, in);
  return 0;
}
