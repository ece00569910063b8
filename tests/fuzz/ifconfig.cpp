// Finding the tunnel's interface in any `ifconfig` output. A found name is a line's text before
// its colon; an address is matched only as a whole field of an "inet " line under a named
// interface; the first match decides and output after it is never read; a match that is still
// to come is found whatever came before it.
#include "check.hpp"

#include "tunnel_counters.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

namespace {

bool has_ascii_space(std::string_view text) {
  return text.find_first_of(" \t\n\v\f\r") != std::string_view::npos;
}

// A name that a real interface could have: no blank, no colon, valid UTF-8.
bool plain_name(std::string_view text) {
  return !text.empty() && !has_ascii_space(text) && text.find(':') == std::string_view::npos &&
         quelta::fuzz::is_utf8(text) && static_cast<unsigned char>(text.front()) < 0x80;
}

// An address no kind of white space splits: printable ASCII only.
bool plain_address(std::string_view text) {
  for (char c : text) {
    if (c < 0x21 || c > 0x7E) {
      return false;
    }
  }
  return !text.empty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using quelta::interface_in_ifconfig;
  FuzzedDataProvider in(data, size);
  const std::string address = in.ConsumeRandomLengthString(24);
  const std::string name = in.ConsumeRandomLengthString(16);
  const std::string output = in.ConsumeRemainingBytesAsString();

  const auto found = interface_in_ifconfig(output, address);
  if (address.empty() || has_ascii_space(address)) {
    FUZZ_CHECK(!found);
  }
  if (found) {
    FUZZ_CHECK(!found->empty());
    FUZZ_CHECK(found->find(':') == std::string::npos && found->find('\n') == std::string::npos);
    FUZZ_CHECK(quelta::fuzz::is_utf8(*found));
  }
  if (!plain_address(address) || !plain_name(name)) {
    return 0;
  }

  const std::string block = name + ": flags=8051<UP,POINTOPOINT,RUNNING>  mtu 1380\n" + "\tinet " +
                            address + " --> " + address + " netmask 0xffffffff\n";
  // Before anything else, the block decides, with LF or CRLF line ends.
  const auto first = interface_in_ifconfig(block + output, address);
  FUZZ_CHECK(first && *first == name);
  std::string crlf = block;
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
    crlf.insert(at, "\r");
  }
  const auto first_crlf = interface_in_ifconfig(crlf + output, address);
  FUZZ_CHECK(first_crlf && *first_crlf == name);

  // After the output, the block is found only when the output had no match of its own.
  const auto last = interface_in_ifconfig(output + "\n\n" + block, address);
  FUZZ_CHECK(last && *last == (found ? *found : name));

  // An "inet6" line never names the interface.
  const auto six = interface_in_ifconfig(name + ": flags=1\n\tinet6 " + address + "\n", address);
  FUZZ_CHECK(!six);
  return 0;
}
