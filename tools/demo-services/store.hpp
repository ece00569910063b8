#pragma once

// The accounts that the demo accounts service has created, kept in one JSON file from one run of
// the demo to the next, so that an account made in the page still signs in after a restart.

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace demo {

struct Account {
  std::string id;
  std::string number;
  std::string valid_until;
  bool active = false;
  std::optional<std::string> last_payment_at;
};

// The accounts in the file at PATH, in their order; a missing file holds none. A file that is not
// such a store (unreadable, not JSON, a field missing or of another type, a number that fails the
// account-number rule, an id or number twice) gives a message naming the file, and is left as is.
std::expected<std::vector<Account>, std::string> load_accounts(const std::string& path);

// Replaces the file at PATH with ACCOUNTS: written in full to a new file beside it, flushed to
// the disk, then renamed over it, so a crash leaves the old store or the new one, never part of
// one. The message says what failed; the old file then stays.
std::expected<void, std::string> save_accounts(const std::string& path,
                                               const std::vector<Account>& accounts);

} // namespace demo
