// The program's AppleScript escaping against the osascript stand-in's reading of it, both from
// the one header they share. Whatever the program sends reads back unchanged; a body with a bare
// double quote, a lone backslash at its end or an unknown escape is refused; an accepted body is
// re-escaped to itself.
#include "check.hpp"

#include "applescript.hpp"

#include <algorithm>
#include <string>

namespace {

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
  using quelta::applescript::escape;
  using quelta::applescript::kPrefix;
  using quelta::applescript::kSuffix;
  using quelta::applescript::unescape;
  const std::string_view text = quelta::fuzz::bytes_of(data, size);

  // As a script: what the program sends reads back to exactly that script.
  const std::string source = quelta::applescript::privileged_shell_script(text);
  FUZZ_CHECK(source.starts_with(kPrefix) && source.ends_with(kSuffix));
  const auto body = std::string_view(source).substr(kPrefix.size(), source.size() - kPrefix.size() -
                                                                        kSuffix.size());
  const auto script = unescape(body);
  FUZZ_CHECK(script && *script == text);
  // Only backslash and double quote gain a backslash; everything else goes over as it is.
  const auto marks =
      std::count(text.begin(), text.end(), '\\') + std::count(text.begin(), text.end(), '"');
  FUZZ_CHECK(escape(text).size() == text.size() + static_cast<std::size_t>(marks));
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
    FUZZ_CHECK(unescape(escape(*read)) == read);
  }
  return 0;
}
