/*
 * Reads the tunnel's byte counters out of two tools' text. The ifconfig text gives the interface
 * that holds the tunnel's address, and the netstat text gives that interface's received and sent
 * bytes. Both public functions first make the raw bytes valid UTF-8 with utf8_lossy, then split
 * them with lines_of and fields_of.
 */
#include "tunnel_counters.hpp"

#include "json_write.hpp"
#include "text.hpp"
#include "utf8_scan.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace quelta {
namespace {

// An optional plus sign, then ASCII digits only, within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  // from_chars takes no plus sign, so one is dropped first; a minus sign, a trailing byte, an
  // empty text or a value past 64 bits all fail.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The name of the interface that carries `address` on an "inet " line of ifconfig's output.
std::optional<std::string> interface_with_address(std::string_view output,
                                                  std::string_view address) {
  std::string_view current;
  for (const auto line : lines_of(output)) {
    // A line with no leading white space opens a new interface block, named by the text before its
    // first colon, or by the whole line.
    if (white_space_at(line) == 0) {
      const auto colon = line.find(':');
      current = colon == std::string_view::npos ? line : line.substr(0, colon);
      continue;
    }
    const auto rest = trim_start(line);
    if (!rest.starts_with("inet ")) {
      continue;
    }
    for (const auto field : fields_of(rest)) {
      if (field == address) {
        // A matching address under no named block ends that line's search, and later lines are
        // still scanned.
        if (!current.empty()) {
          return std::string(current);
        }
        break;
      }
    }
  }
  return std::nullopt;
}

// The byte counts of the first row of BSD `netstat -ib -I` output that names the interface.
std::optional<TunnelStats> counters_of(std::string_view output, std::string_view interface) {
  for (const auto line : lines_of(output)) {
    const auto fields = fields_of(line);
    if (fields.size() < 7 || fields.front() != interface) {
      continue;
    }
    // Counting from the row's end keeps the picks fixed whatever leads the row: in Name Mtu
    // Network Address Ipkts Ierrs Ibytes Opkts Oerrs Obytes Coll, fifth from the end is Ibytes and
    // second from the end is Obytes.
    const auto rx = parse_count(fields[fields.size() - 5]);
    const auto tx = parse_count(fields[fields.size() - 2]);
    // A first matching row with a bad count gives no result; later rows are not tried.
    if (!rx || !tx) {
      return std::nullopt;
    }
    return TunnelStats{*rx, *tx};
  }
  return std::nullopt;
}

} // namespace

void TunnelStats::serialize(std::string& out) const {
  append_json(out, *this);
}

std::optional<std::string> interface_in_ifconfig(std::string_view output,
                                                 std::string_view address) {
  return interface_with_address(utf8_lossy(output), address);
}

std::optional<TunnelStats> counters_in_netstat(std::string_view output,
                                               std::string_view interface) {
  return counters_of(utf8_lossy(output), interface);
}

} // namespace quelta
