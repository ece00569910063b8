// Reading the byte counts from any `netstat -ib -I` output. The first row whose first field is
// the interface and that has at least seven fields decides alone; the counts are its fifth-last
// and second-last fields as unsigned 64-bit decimals.
#include "check.hpp"

#include "tunnel_counters.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

namespace {

bool has_ascii_space(std::string_view text) {
  return text.find_first_of(" \t\n\v\f\r") != std::string_view::npos;
}

// Printable ASCII only: a name that no kind of white space splits.
bool plain_word(std::string_view text) {
  for (char c : text) {
    if (c < 0x21 || c > 0x7E) {
      return false;
    }
  }
  return !text.empty();
}

// A count as netstat might print it: with a plus sign or leading zeros now and then.
std::string count_text(FuzzedDataProvider& in, std::uint64_t value) {
  std::string text = std::to_string(value);
  const auto zeros = in.ConsumeIntegralInRange<std::size_t>(0, 2);
  text.insert(0, zeros, '0');
  if (in.ConsumeBool()) {
    text.insert(0, "+");
  }
  return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using quelta::counters_in_netstat;
  FuzzedDataProvider in(data, size);
  const std::string name = in.ConsumeRandomLengthString(16);
  const auto rx = in.ConsumeIntegral<std::uint64_t>();
  const auto tx = in.ConsumeIntegral<std::uint64_t>();
  const auto extra = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  const bool crlf = in.ConsumeBool();
  const std::string rx_text = count_text(in, rx);
  const std::string tx_text = count_text(in, tx);
  const std::string output = in.ConsumeRemainingBytesAsString();

  const auto counts = counters_in_netstat(output, name);
  if (name.empty() || has_ascii_space(name)) {
    FUZZ_CHECK(!counts);
  }
  if (counts) {
    // The counts stand in the output as digits.
    FUZZ_CHECK(output.find(std::to_string(counts->rx_bytes)) != std::string::npos);
    FUZZ_CHECK(output.find(std::to_string(counts->tx_bytes)) != std::string::npos);
  }
  if (!plain_word(name)) {
    return 0;
  }

  // Name Mtu Network Address Ipkts Ierrs Ibytes Opkts Oerrs Obytes Coll, with some leading
  // columns more or less: only the positions from the end count.
  std::string row = name;
  for (std::size_t i = 0; i < extra; ++i) {
    row += " x";
  }
  row += " 1380 <Link#12> 100 0 " + rx_text + " 90 0 " + tx_text + " 0";
  row += crlf ? "\r\n" : "\n";
  const auto first = counters_in_netstat(row + output, name);
  FUZZ_CHECK(first && first->rx_bytes == rx && first->tx_bytes == tx);

  // A header line and rows of other interfaces before it change nothing (unless the interface
  // is called like the header's first column, which then decides).
  if (name == "Name") {
    return 0;
  }
  const auto after_others =
      counters_in_netstat("Name Mtu Network Address Ipkts Ierrs Ibytes Opkts Oerrs Obytes Coll\n" +
                              name + "0 1 2 3 4 5 6 7 8\n" + name + " 1 2 3 4 5\n" + row + output,
                          name);
  FUZZ_CHECK(after_others && after_others->rx_bytes == rx && after_others->tx_bytes == tx);

  // A first row that cannot be read decides as well: none, whatever follows.
  const auto dash = counters_in_netstat(name + " 1380 <Link#12> 100 0 - 90 0 7 0\n" + row, name);
  FUZZ_CHECK(!dash);
  return 0;
}
