/*
 * Checks the embedded web-asset table and the answers built from it. Fixture Brotli-compresses
 * each file into a deque it owns and builds a WebAssets table over those streams, with one global
 * script hash and an empty per-path hash list for /index.html. The tests then call serve_asset,
 * extend_policy, WebAssets::get, WebAssets::hashes and brotli_decode on it. The page itself is
 * expected for the root, for unknown paths and for foreign origins, each time with the extended
 * Content-Security-Policy. Real assets come without a policy, and a missing or undecodable page
 * gives status 500.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>

namespace quelta::shell {
namespace {

// Base policy handed to serve_asset. It has no script-src directive, so the served policy gets one
// appended (see kServedPolicy).
constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src "
    "'self'";
// The single script hash source that Fixture::table attaches globally; the tests only compare it
// as opaque text.
constexpr std::string_view kHash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";

const std::string kIndex =
    "<!doctype html>\n<html lang=\"pt\"><head><title>QueltaVPN</title></head>"
    "<body><div id=\"root\"></div></body></html>\n";
const std::string kScript = "console.log('page');\n";
const std::string kStyle = "body{margin:0}\n";
// Seventy-two bytes in all: an eight-byte signature plus 64 bytes of 0x07. It checks that a binary
// body comes back byte for byte.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\x07');
const std::string kNotes = "plain notes";

std::vector<std::uint8_t> compress(const std::string& text) {
  // The buffer is Brotli's worst-case bound plus 64 bytes of slack. size starts at the buffer's
  // capacity and the encoder overwrites it with the bytes written, so the resize below trims the
  // unused tail.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  std::size_t size = out.size();
  // Quality 11 and a window of 2^22 bytes are Brotli's strongest settings. EXPECT rather than
  // ASSERT, because an ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// Owns the streams that the table references, as the program's constant data would.
struct Fixture {
  // A deque leaves earlier elements in place on push_back, unlike a vector. Each stream handed to
  // an earlier entry therefore keeps its address while later files are added.
  std::deque<std::vector<std::uint8_t>> streams;

  // Compresses the files in the order given and pairs each path with its stream. This Fixture must
  // outlive the returned table.
  WebAssets table(std::vector<std::pair<std::string, std::string>> files) {
    std::vector<AssetEntry> entries;
    for (auto& [path, content] : files) {
      streams.push_back(compress(content));
      entries.push_back({path, streams.back()});
    }
    // TableLookupIsExact expects one hash both for /index.html and for /assets/notes, so the empty
    // per-path list for /index.html adds nothing to the global one.
    return WebAssets(std::move(entries), {{CspHash::Kind::Script, std::string(kHash)}},
                     {{"/index.html", {}}});
  }

  WebAssets page() {
    return table({{"/assets/index-CKgMlm9A.js", kScript},
                  {"/assets/index-D_BJn89u.css", kStyle},
                  {"/assets/quelta-mark-Buu8eB9o.png", kPng},
                  {"/index.html", kIndex},
                  {"/assets/notes", kNotes},
                  {"/assets/data.json", "[1]"}});
  }
};

// Returns the first header whose name matches exactly, case included, or nullopt when none does.
std::optional<std::string> header(const AssetResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

// kPolicy has no script-src, so the expected policy is kPolicy followed by "; script-src 'self' "
// and the one global hash.
const std::string kServedPolicy =
    std::string(kPolicy) + "; script-src 'self' " + std::string(kHash);

TEST(ShellAssets, ServesEachRequestByTheLookupRules) {
  Fixture fixture;
  WebAssets assets = fixture.page();
  struct Case {
    std::string url;
    std::string body;
    std::string type;
    bool policy;
  };
  // Each case lists the URL, the expected body, the content type, and whether a policy header is
  // expected. The root with or without a slash, "/index", "/assets/", a missing file, a foreign
  // scheme or host, and the undecodable "%FF%FE" all fall back to the page. A query or fragment is
  // cut off, and in "#a?b" the fragment starts first. "%61ssets" decodes to "assets". A name
  // without an extension is typed application/octet-stream.
  const std::vector<Case> cases = {
      {"quelta://localhost/", kIndex, "text/html", true},
      {"quelta://localhost", kIndex, "text/html", true},
      {"quelta://localhost/index.html", kIndex, "text/html", true},
      {"quelta://localhost/index", kIndex, "text/html", true},
      {"quelta://localhost/assets/", kIndex, "text/html", true},
      {"quelta://localhost/no/such/file.js", kIndex, "text/html", true},
      {"quelta://localhost/assets/index-CKgMlm9A.js?v=1#top", kScript, "text/javascript", false},
      {"quelta://localhost/assets/index-CKgMlm9A.js#a?b", kScript, "text/javascript", false},
      {"quelta://localhost/%61ssets/index-D_BJn89u.css", kStyle, "text/css", false},
      {"quelta://localhost/assets/quelta-mark-Buu8eB9o.png", kPng, "image/png", false},
      {"quelta://localhost/assets/notes", kNotes, "application/octet-stream", false},
      {"quelta://localhost/assets/data.json", "[1]", "text/html", false},
      {"https://example.com/assets/index-CKgMlm9A.js", kIndex, "text/html", true},
      {"quelta://localhost.example/assets/index-CKgMlm9A.js", kIndex, "text/html", true},
      {"quelta://localhost/%FF%FE", kIndex, "text/html", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    AssetResponse response = serve_asset(assets, kPolicy, c.url);
    // Every answer here, page fallbacks included, is 200 and carries the same
    // Access-Control-Allow-Origin.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.content_type, c.type);
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "quelta://localhost");
    // Only answers that deliver the page carry the policy header.
    if (c.policy) {
      EXPECT_EQ(header(response, "Content-Security-Policy"), kServedPolicy);
    } else {
      EXPECT_EQ(header(response, "Content-Security-Policy"), std::nullopt);
    }
  }
}

TEST(ShellAssets, ServedPolicyHasOneScriptSrcStartingWithSelf) {
  Fixture fixture;
  WebAssets assets = fixture.page();
  std::string policy =
      *header(serve_asset(assets, kPolicy, "quelta://localhost/"), "Content-Security-Policy");
  std::size_t first = policy.find("script-src");
  ASSERT_NE(first, std::string::npos);
  // Searching again from first + 1 would find a second script-src directive if extend_policy had
  // added one beside an existing one.
  EXPECT_EQ(policy.find("script-src", first + 1), std::string::npos);
  // 18 is the length of "script-src 'self' ": 10 for the directive, one space, 6 for 'self', one
  // more space.
  EXPECT_EQ(policy.substr(first, 18), "script-src 'self' ");
  // The style directive is expected unchanged because the page's table has only a script hash.
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
}

TEST(ShellAssets, ExtendsPolicyDirectives) {
  const std::vector<CspHash> script{{CspHash::Kind::Script, "'sha256-A'"}};
  const std::vector<CspHash> both{{CspHash::Kind::Script, "'sha256-A'"},
                                  {CspHash::Kind::Style, "'sha256-B'"}};
  struct Case {
    std::string policy;
    std::vector<CspHash> hashes;
    std::string expected;
  };
  // Worked cases. An empty hash list returns the policy as it is. A missing directive is appended
  // after the others. An existing directive keeps its sources, with spaces collapsed and ends
  // trimmed, then gets 'self' and the hash. An existing 'self' is not added twice. A style hash
  // extends style-src while the script hash gets a new script-src at the end.
  const std::vector<Case> cases = {
      {"default-src 'self'", {}, "default-src 'self'"},
      {"default-src 'self'", script, "default-src 'self'; script-src 'self' 'sha256-A'"},
      {" script-src  https://cdn ; img-src data: ", script,
       "script-src https://cdn 'self' 'sha256-A'; img-src data:"},
      {"script-src 'self'", script, "script-src 'self' 'sha256-A'"},
      {"style-src 'unsafe-inline'", both,
       "style-src 'unsafe-inline' 'self' 'sha256-B'; script-src 'self' 'sha256-A'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    EXPECT_EQ(extend_policy(c.policy, c.hashes), c.expected);
  }
}

TEST(ShellAssets, AnswersFiveHundredWhenNoPageCanBeProduced) {
  Fixture fixture;
  // The only file is a script, so a missing path has no page to fall back to.
  WebAssets empty = fixture.table({{"/assets/only.js", kScript}});
  AssetResponse response = serve_asset(empty, kPolicy, "quelta://localhost/missing");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.content_type, "text/plain");
  EXPECT_FALSE(response.body.empty());
  // Even the error answer carries the origin header.
  EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "quelta://localhost");

  // A corrupt page stream is an error too, never an empty page.
  std::vector<std::uint8_t> garbage(32, 0xAB);
  // Thirty-two bytes of one repeated value are not expected to decode as Brotli. This table has no
  // hashes at all.
  WebAssets corrupt({{"/index.html", garbage}}, {}, {});
  response = serve_asset(corrupt, kPolicy, "quelta://localhost/");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.content_type, "text/plain");
}

TEST(ShellAssets, TableLookupIsExact) {
  Fixture fixture;
  WebAssets assets = fixture.page();
  // get returns the decompressed text. The key must match exactly, with its leading slash and its
  // case.
  EXPECT_EQ(assets.get("/index.html"), kIndex);
  EXPECT_EQ(assets.get("/INDEX.html"), std::nullopt);
  EXPECT_EQ(assets.get("index.html"), std::nullopt);
  ASSERT_EQ(assets.hashes("/index.html").size(), 1u);
  EXPECT_EQ(assets.hashes("/assets/notes").size(), 1u); // the global list only
}

TEST(ShellAssets, DecodesLargeStreamsPastTheirStoredSize) {
  // Every seventh byte cycles through the alphabet, for example 'a' at 0, 'h' at 7 and 'o' at 14.
  // The text still compresses well, but its 300000 bytes are far larger than the stream.
  std::string big(300000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) {
    big[i] = static_cast<char>('a' + i % 26);
  }
  auto stream = compress(big);
  // Makes sure the stream really is smaller, so the decoder has to grow its output beyond the
  // input's size.
  ASSERT_LT(stream.size(), big.size());
  EXPECT_EQ(brotli_decode(stream), big);
  // Cutting the stream in half must make the decoder report nothing rather than return a partial
  // text.
  stream.resize(stream.size() / 2);
  EXPECT_EQ(brotli_decode(stream), std::nullopt); // truncated
}

} // namespace
} // namespace quelta::shell
