// The osascript stand-in reading the script back from its one accepted form. Whatever the
// program escapes reads back unchanged; a body with a bare double quote, a lone backslash at
// its end or an unknown escape is refused; an accepted body is re-escaped to itself.
#include "check.hpp"

#include "unescape.hpp"

#include <string>

namespace {

// The program's escaping: backslash and double quote get a backslash, nothing else changes.
std::string escaped(std::string_view script) {
  std::string out;
  for (char c : script) {
    if (c == '\\' || c == '"') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// Every escape the stand-in knows, used wherever it applies.
std::string fully_escaped(std::string_view script) {
  std::string out;
  for (char c : script) {
    switch (c) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\\':
    case '"':
      out += '\\';
      [[fallthrough]];
    default:
      out += c;
    }
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using quelta::osascript::kPrefix;
  using quelta::osascript::kSuffix;
  using quelta::osascript::unescape;
  const std::string_view text = quelta::fuzz::bytes_of(data, size);

  // As a script: what the program sends reads back to exactly that script.
  const std::string source = std::string(kPrefix) + escaped(text) + std::string(kSuffix);
  FUZZ_CHECK(source.starts_with(kPrefix) && source.ends_with(kSuffix));
  const auto body = std::string_view(source).substr(kPrefix.size(), source.size() - kPrefix.size() -
                                                                        kSuffix.size());
  const auto script = unescape(body);
  FUZZ_CHECK(script && *script == text);
  const auto full = unescape(fully_escaped(text));
  FUZZ_CHECK(full && *full == text);

  // As a body: accepted exactly when every double quote is escaped and every backslash starts
  // one of the five escapes.
  bool well_formed = true;
  for (std::size_t i = 0; i < text.size() && well_formed; ++i) {
    if (text[i] == '"') {
      well_formed = false;
    } else if (text[i] == '\\') {
      well_formed = i + 1 < text.size() &&
                    std::string_view("\\\"nrt").find(text[i + 1]) != std::string_view::npos;
      ++i;
    }
  }
  const auto read = unescape(text);
  FUZZ_CHECK(read.has_value() == well_formed);
  if (read) {
    FUZZ_CHECK(read->size() <= text.size());
    FUZZ_CHECK(unescape(escaped(*read)) == read);
  }
  return 0;
}
