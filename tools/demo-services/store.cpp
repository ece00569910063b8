/*
 * Reads and writes the demo's account store, a JSON object whose "accounts" member is an array of
 * account objects. load_accounts reads the whole file, parses it and validates each entry with
 * read_account, stopping at the first fault with a message built by corrupt; save_accounts
 * serializes the list and swaps it in through a temporary file.
 */
#include "store.hpp"

#include "domain.hpp"

#include <boost/json.hpp>

#include <cerrno>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace demo {

namespace json = boost::json;

namespace {

std::string corrupt(const std::string& path, const std::string& why) {
  return path + " is not a store of demo accounts (" + why +
         "); remove it, or the whole session folder, to start afresh";
}

const json::string* string_field(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

std::expected<Account, std::string> read_account(const json::value& v) {
  if (!v.is_object()) {
    return std::unexpected("an account is not an object");
  }
  const json::object& o = v.as_object();
  const json::string* id = string_field(o, "id");
  const json::string* number = string_field(o, "number");
  const json::string* valid_until = string_field(o, "valid_until");
  const json::value* active = o.if_contains("active");
  const json::value* last_payment = o.if_contains("last_payment_at");
  // id must be non-empty and last_payment_at present as null or a string; valid_until is only
  // checked to be a string.
  if (!id || id->empty() || !number || !valid_until || !active || !active->is_bool() ||
      !last_payment || !(last_payment->is_null() || last_payment->is_string())) {
    return std::unexpected("an account lacks a field or has one of another type");
  }
  // The service hands out only numbers that the program accepts.
  if (quelta::normalize_account_number(*number) != std::string_view(*number)) {
    return std::unexpected("an account number fails the account-number rule");
  }
  Account a{std::string(*id), std::string(*number), std::string(*valid_until), active->as_bool(),
            std::nullopt};
  if (last_payment->is_string()) {
    a.last_payment_at = std::string(last_payment->as_string());
  }
  return a;
}

// Reads errno when called, so callers build the message before close or unlink, which may change
// errno.
std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

} // namespace

std::expected<std::vector<Account>, std::string> load_accounts(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the first run's case and gives an empty list, not an error.
    if (errno == ENOENT) {
      return std::vector<Account>{};
    }
    return std::unexpected(system_error("cannot read", path));
  }
  std::string text;
  char buffer[8192];
  ssize_t n = 0;
  // read returns 0 only at end of file; interrupted reads are retried.
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const std::string message = system_error("cannot read", path);
      ::close(fd);
      return std::unexpected(message);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  boost::system::error_code ec;
  const json::value root = json::parse(text, ec);
  if (ec) {
    return std::unexpected(corrupt(path, "not JSON: " + ec.message()));
  }
  // Members of the root other than "accounts" are ignored.
  const json::value* list = root.is_object() ? root.as_object().if_contains("accounts") : nullptr;
  if (!list || !list->is_array()) {
    return std::unexpected(corrupt(path, "no list of accounts"));
  }
  std::vector<Account> accounts;
  std::set<std::string> ids;
  std::set<std::string> numbers;
  for (const json::value& v : list->as_array()) {
    auto account = read_account(v);
    if (!account) {
      return std::unexpected(corrupt(path, account.error()));
    }
    // Ids and numbers are each unique within the file, so add_account never overwrites one loaded
    // account with another.
    if (!ids.insert(account->id).second || !numbers.insert(account->number).second) {
      return std::unexpected(corrupt(path, "an account id or number appears twice"));
    }
    accounts.push_back(std::move(*account));
  }
  return accounts;
}

std::expected<void, std::string> save_accounts(const std::string& path,
                                               const std::vector<Account>& accounts) {
  json::array list;
  for (const Account& a : accounts) {
    list.push_back(json::object{
        {"id", a.id},
        {"number", a.number},
        {"valid_until", a.valid_until},
        {"active", a.active},
        {"last_payment_at", a.last_payment_at ? json::value(*a.last_payment_at) : nullptr}});
  }
  const std::string text = json::serialize(json::object{{"accounts", list}}) + "\n";

  std::string temp = path + ".XXXXXX";
  // mkstemp replaces the XXXXXX in place and creates the file with mode 0600; lying beside path
  // keeps it on the same file system, so rename replaces path in one step.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    return std::unexpected(system_error("cannot create a file beside", path));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write of zero bytes ends the loop with done short, which counts as failure.
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync comes before rename so the new contents are on disk before they take the store's name.
  bool written = done == text.size() && ::fsync(fd) == 0;
  std::string message = written ? "" : system_error("cannot write", temp);
  // A close failure matters only when every earlier step succeeded, so the first failure's message
  // is kept.
  if (::close(fd) != 0 && written) {
    written = false;
    message = system_error("cannot write", temp);
  }
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(message);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string message = system_error("cannot replace", path);
    ::unlink(temp.c_str());
    return std::unexpected(message);
  }
  return {};
}

} // namespace demo
