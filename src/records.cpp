// The strict reader is one Boost.JSON event handler whose rules (types, repeats, array forms,
// depth) act on the same few fields of state; kept whole in one file, it is longer than most.

#include "records.hpp"

#include "json_write.hpp"

#include <boost/describe/members.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quelta {

namespace {

namespace describe = boost::describe;
namespace json = boost::json;
namespace mp11 = boost::mp11;

// Where a member's value goes; the alternative is the member's type.
using Slot = std::variant<std::string*, bool*, std::int32_t*, std::optional<std::string>*,
                          std::vector<std::string>*, std::vector<Server>*>;

// Pairs a member's key with a captureless function that takes the record's address and returns
// that member's address as a Slot; the handler stores every value through such a Slot.
struct Field {
  std::string_view name;
  Slot (*slot)(void* record);
};

// One record's members in declaration order, from its description. Members from
// `optional_from` on may be left out.
struct Schema {
  // Points into the static array built by fields_of. A field's index here is also its bit in
  // Frame::seen and its position in the array form.
  std::span<const Field> fields;
  // Index of the first std::optional member, or the member count when there is none. For example,
  // StatusResult gives 3 and CreatedAccount gives 2. Every member before this index is required.
  std::size_t optional_from;
};

template <class T> using MembersOf = describe::describe_members<T, describe::mod_public>;

// Each member's lambda captures nothing, so it converts to the plain function pointer that Field
// holds. The member's address must convert to one of Slot's alternatives, or the record cannot be
// built here.
template <class T> constexpr auto fields_of() {
  std::array<Field, mp11::mp_size<MembersOf<T>>::value> fields{};
  std::size_t i = 0;
  mp11::mp_for_each<MembersOf<T>>([&](auto member) {
    using Member = decltype(member);
    fields[i++] = {Member::name, [](void* record) -> Slot {
                     return &(static_cast<T*>(record)->*Member::pointer);
                   }};
  });
  return fields;
}

template <class> constexpr bool is_optional = false;
template <class V> constexpr bool is_optional<std::optional<V>> = true;

// Keeps the first index whose member is std::optional: `i < first` holds only until first is set,
// so a later optional member cannot move it. Members after the first optional one are then not
// required either, whether they are optional or not.
template <class T> constexpr std::size_t optional_from_of() {
  std::size_t first = mp11::mp_size<MembersOf<T>>::value;
  std::size_t i = 0;
  mp11::mp_for_each<MembersOf<T>>([&](auto member) {
    using Value = std::remove_cvref_t<decltype(std::declval<T&>().*decltype(member)::pointer)>;
    if (is_optional<Value> && i < first) {
      first = i;
    }
    ++i;
  });
  return first;
}

// Both statics are built at compile time, one pair per record type, so the returned reference
// stays valid for the whole run. The 32-member limit comes from Frame::seen, which has one bit per
// field.
template <class T> const Schema& schema_of() {
  static constexpr auto fields = fields_of<T>();
  static_assert(fields.size() <= 32, "the reader keeps the members met in 32 bits");
  static constexpr Schema schema{fields, optional_from_of<T>()};
  return schema;
}

// Nesting deeper than this fails the read: the parser descends recursively, and the limit keeps
// a hostile body from exhausting a worker thread's stack.
constexpr std::size_t kMaxDepth = 1000;

// Boost.JSON hands the handler one event per token; this handler fills the record as the events
// arrive and refuses the first one that breaks the reading rules. Unknown members are only
// checked for well-formed JSON (by the parser) and otherwise ignored.
class StrictHandler {
public:
  // Boost.JSON's basic_parser requires these limits of its handler; at the size_t maximum they add
  // no bound of their own.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  // `servers_room`: what the first list of servers reserves.
  StrictHandler(const Schema& root, void* record, std::size_t servers_room)
      : root_schema_(root), root_record_(record), servers_room_(servers_room) {}

  const std::string& failure() const { return failure_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return open(false, ec); }
  bool on_array_begin(json::error_code& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return close(ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return close(ec); }

  // A key split across buffers arrives as parts followed by on_key with the last piece. Parts of
  // keys inside a skipped value are dropped.
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (skip_depth_ == 0) {
      key_.append(part.data(), part.size());
    }
    return true;
  }

  bool on_key(json::string_view part, std::size_t, json::error_code& ec) {
    if (skip_depth_ > 0) {
      return true;
    }
    std::string_view key(part.data(), part.size());
    if (!key_.empty()) {
      key_.append(key);
      key = key_;
    }
    // A key only comes inside an object. The innermost frame is then a record in object form,
    // because list frames and array-form records hold no keys.
    Frame& frame = frames_[depth_ - 1];
    member_ = kUnknown;
    // Exact, case-sensitive linear search. A known key met a second time fails the read. An
    // unknown key leaves member_ at kUnknown, so expect() skips its value, and unknown keys may
    // repeat freely.
    for (std::size_t i = 0; i < frame.schema->fields.size(); ++i) {
      if (frame.schema->fields[i].name == key) {
        if (frame.seen & (1u << i)) {
          return fail(ec, "repeated field \"" + std::string(key) + "\"");
        }
        frame.seen |= 1u << i;
        member_ = i;
        break;
      }
    }
    // Reset so that the next key, which may again arrive in parts, starts empty.
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code& ec) {
    return string_piece(part, ec);
  }

  bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
    if (!string_piece(part, ec)) {
      return false;
    }
    string_open_ = false;
    return true;
  }

  // The first part of a number decides its target through number_start. Text is kept only for an
  // int32 target, where on_int64 needs the leading sign.
  bool on_number_part(json::string_view part, json::error_code& ec) {
    if (!number_open_) {
      number_open_ = true;
      if (!number_start(ec)) {
        return false;
      }
    }
    if (number_target_ != nullptr) {
      number_text_.append(part.data(), part.size());
    }
    return true;
  }

  // Ends a number that fits int64 and has no fraction or exponent, whether or not parts came
  // before it.
  bool on_int64(std::int64_t value, json::string_view last, json::error_code& ec) {
    if (!number_open_ && !number_start(ec)) {
      return false;
    }
    number_open_ = false;
    if (number_target_ == nullptr) {
      return true;
    }
    // A zero written with a leading minus is refused. The sign is read from the first kept part,
    // or from `last` when the number came whole: `-0` gives value 0 and last "-0".
    const bool minus_zero =
        value == 0 && (number_text_.empty() ? last.starts_with('-') : number_text_[0] == '-');
    number_text_.clear();
    if (minus_zero) {
      return fail(ec, "-0 is not a 32-bit integer");
    }
    // For example, 2147483648 fits int64 but exceeds the int32 maximum of 2147483647, so it fails
    // here instead of wrapping in the cast below.
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      return fail(ec, "integer out of the 32-bit range");
    }
    *number_target_ = static_cast<std::int32_t>(value);
    number_target_ = nullptr;
    return true;
  }

  // Boost.JSON reports integers above the int64 maximum as uint64, and anything with a fraction or
  // exponent as double. Both are refused for an int32 member, 1.0 and 1e2 included, but pass
  // inside skipped values.
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) {
    return not_an_int32(ec);
  }
  bool on_double(double, json::string_view, json::error_code& ec) { return not_an_int32(ec); }

  // Only a bool member takes true or false.
  bool on_bool(bool value, json::error_code& ec) {
    return literal<bool>(
        ec, [value](bool& target) { target = value; }, "unexpected boolean");
  }

  // Only an optional<string> member takes null, which empties it. The key still counts as met, so
  // repeating it fails.
  bool on_null(json::error_code& ec) {
    return literal<std::optional<std::string>>(
        ec, [](std::optional<std::string>& target) { target.reset(); }, "unexpected null");
  }

  // Comments are refused outright, even inside skipped values, on top of allow_comments being off.
  bool on_comment_part(json::string_view, json::error_code& ec) { return fail(ec, "comment"); }
  bool on_comment(json::string_view, json::error_code& ec) { return fail(ec, "comment"); }

private:
  static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
  // A ServersResponse holds Servers: at most three levels of record frames.
  static constexpr std::size_t kMaxFrames = 4;

  // One open container being filled: a record in object or array form, a list of texts, or a list
  // of servers. Only the pointer that matches kind is set.
  struct Frame {
    enum Kind { Record, TextList, ServerList } kind = Record;
    // Array form gives a record's members as a JSON array in declaration order; a Server, for
    // example, as an array of four strings.
    bool array_form = false;
    const Schema* schema = nullptr;
    void* record = nullptr;
    std::size_t next = 0;   // array form: index of the next element
    std::uint32_t seen = 0; // object form: fields met so far
    std::vector<std::string>* texts = nullptr;
    std::vector<Server>* servers = nullptr;

    static Frame of_record(bool array, const Schema& schema, void* record) {
      Frame f;
      f.array_form = array;
      f.schema = &schema;
      f.record = record;
      return f;
    }
    static Frame of_texts(std::vector<std::string>* texts) {
      Frame f;
      f.kind = TextList;
      f.texts = texts;
      return f;
    }
    static Frame of_servers(std::vector<Server>* servers) {
      Frame f;
      f.kind = ServerList;
      f.servers = servers;
      return f;
    }
  };

  // What the value that starts now must be.
  struct Expect {
    // Fail means expect() has already set the error. Skip means the value is parsed and discarded.
    // Root is the top-level value, Field is the current member's slot, and TextElement and
    // ServerElement are the next item of a list.
    enum Kind { Fail, Skip, Root, Field, TextElement, ServerElement } kind = Fail;
    Slot slot{};

    Expect() = default;
    Expect(Kind k) : kind(k) {}
    Expect(Kind k, Slot s) : kind(k), slot(s) {}
  };

  // Keeps only the first description. Setting ec and returning false is what makes the parser
  // stop.
  bool fail(json::error_code& ec, std::string what) {
    if (failure_.empty()) {
      failure_ = std::move(what);
    }
    ec = json::error::syntax;
    return false;
  }

  // Decides from the innermost frame where the value that starts now goes. In array form it also
  // advances next, so it must run once per value; strings and numbers therefore call it only on
  // their first piece.
  Expect expect(json::error_code& ec) {
    if (skip_depth_ > 0) {
      return {Expect::Skip};
    }
    // Only one top-level value is taken; a second one after the root has closed fails.
    if (depth_ == 0) {
      if (root_done_) {
        fail(ec, "second value");
        return {};
      }
      return {Expect::Root};
    }
    Frame& frame = frames_[depth_ - 1];
    switch (frame.kind) {
    case Frame::TextList:
      return {Expect::TextElement};
    case Frame::ServerList:
      return {Expect::ServerElement};
    case Frame::Record:
      break;
    }
    if (!frame.array_form) {
      if (member_ == kUnknown) {
        return {Expect::Skip};
      }
      return {Expect::Field, frame.schema->fields[member_].slot(frame.record)};
    }
    // Array form: a Server, which has four members, fails at a fifth element.
    if (frame.next >= frame.schema->fields.size()) {
      fail(ec, "too many elements");
      return {};
    }
    return {Expect::Field, frame.schema->fields[frame.next++].slot(frame.record)};
  }

  // true, false or null: taken only by a member whose type is Target.
  template <class Target, class Store>
  bool literal(json::error_code& ec, Store store, const char* unexpected) {
    // A literal at the top level, inside a list, or aimed at a member of another type fails with
    // `unexpected`.
    Expect e = expect(ec);
    if (e.kind == Expect::Fail) {
      return false;
    }
    if (e.kind == Expect::Skip) {
      return true;
    }
    if (e.kind == Expect::Field) {
      if (Target** target = std::get_if<Target*>(&e.slot)) {
        store(**target);
        return true;
      }
    }
    return fail(ec, unexpected);
  }

  // kMaxFrames bounds the frame array. Containers inside skipped values use no frames; only
  // skip_depth_ counts them, under the parser's max_depth.
  bool push(Frame frame, json::error_code& ec) {
    if (depth_ == kMaxFrames) {
      return fail(ec, "nested too deeply");
    }
    frames_[depth_++] = frame;
    return true;
  }

  // Objects and arrays open the same way; `array` only decides which form a new record frame
  // takes.
  bool open(bool array, json::error_code& ec) {
    Expect e = expect(ec);
    switch (e.kind) {
    case Expect::Fail:
      return false;
    case Expect::Skip:
      ++skip_depth_;
      return true;
    case Expect::Root:
      return push(Frame::of_record(array, root_schema_, root_record_), ec);
    // Each element of a server list is first appended as a default Server and then filled in place
    // through its own frame, in object or array form.
    case Expect::ServerElement: {
      Frame& list = frames_[depth_ - 1];
      Server& server = list.servers->emplace_back();
      return push(Frame::of_record(array, schema_of<Server>(), &server), ec);
    }
    case Expect::TextElement:
      return fail(ec, "expected a string");
    case Expect::Field:
      break;
    }
    // A member holds a container only as one of the two list types, and only as an array. No
    // member takes an object, so a JSON object is read only as the root or as a server.
    if (array) {
      if (auto** texts = std::get_if<std::vector<std::string>*>(&e.slot)) {
        return push(Frame::of_texts(*texts), ec);
      }
      if (auto** servers = std::get_if<std::vector<Server>*>(&e.slot)) {
        reserve(**servers);
        return push(Frame::of_servers(*servers), ec);
      }
      return fail(ec, "unexpected array");
    }
    return fail(ec, "unexpected object");
  }

  // A long list then lands in one buffer instead of being moved each time it doubles. Room that
  // is never used is never touched, and a hint that cannot be had is no failure.
  void reserve(std::vector<Server>& servers) {
    try {
      // exchange zeroes the hint, so only the first server list met gets the reservation.
      servers.reserve(std::exchange(servers_room_, 0));
    } catch (const std::bad_alloc&) {
    }
  }

  // Pops the innermost frame and checks the record's required members; a list may close empty.
  bool close(json::error_code& ec) {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Frame& frame = frames_[--depth_];
    if (frame.kind == Frame::Record) {
      const std::size_t required = frame.schema->optional_from;
      if (frame.array_form && frame.next < required) {
        return fail(ec, "too few elements");
      }
      // Example: required 3 gives the mask 0b111. An object-form StatusResult without `active`
      // (bit 2) fails, while last_payment_at (bit 3) may be absent.
      const std::uint32_t all_required = (1u << required) - 1;
      if (!frame.array_form && (frame.seen & all_required) != all_required) {
        return fail(ec, "missing field");
      }
    }
    // root_done_ makes any further top-level value fail in expect().
    if (depth_ == 0) {
      root_done_ = true;
    }
    member_ = kUnknown;
    return true;
  }

  // Runs for every piece of a string; only the first piece asks expect(). string_open_ stays set
  // until on_string ends the string.
  bool string_piece(json::string_view part, json::error_code& ec) {
    if (!string_open_) {
      string_open_ = true;
      string_target_ = nullptr;
      Expect e = expect(ec);
      switch (e.kind) {
      case Expect::Fail:
        return false;
      case Expect::Skip:
        break;
      case Expect::TextElement:
        // A new element is appended to the list and then filled piece by piece.
        string_target_ = &frames_[depth_ - 1].texts->emplace_back();
        break;
      case Expect::Field:
        if (auto** text = std::get_if<std::string*>(&e.slot)) {
          string_target_ = *text;
        } else if (auto** optional = std::get_if<std::optional<std::string>*>(&e.slot)) {
          // emplace replaces any earlier value with an empty string, which the pieces then fill.
          string_target_ = &(*optional)->emplace();
        } else {
          return fail(ec, "unexpected string");
        }
        break;
      // A string at the top level, or as an element of a server list, fails.
      default:
        return fail(ec, "unexpected string");
      }
    }
    if (string_target_ != nullptr) {
      string_target_->append(part.data(), part.size());
    }
    return true;
  }

  // Clears the state left by the previous number. A null target means this number is parsed but
  // skipped.
  bool number_start(json::error_code& ec) {
    number_target_ = nullptr;
    number_text_.clear();
    Expect e = expect(ec);
    switch (e.kind) {
    case Expect::Fail:
      return false;
    case Expect::Skip:
      return true;
    case Expect::Field:
      if (auto** target = std::get_if<std::int32_t*>(&e.slot)) {
        number_target_ = *target;
        return true;
      }
      [[fallthrough]];
    default:
      return fail(ec, "unexpected number");
    }
  }

  bool not_an_int32(json::error_code& ec) {
    if (!number_open_ && !number_start(ec)) {
      return false;
    }
    number_open_ = false;
    if (number_target_ == nullptr) {
      return true;
    }
    return fail(ec, "not a 32-bit integer without fraction or exponent");
  }

  const Schema& root_schema_;
  // Address of the record being filled, with its type erased; the record must outlive the parser.
  void* root_record_;
  // Reservation hint for the first server list, set to zero once used.
  std::size_t servers_room_;
  bool root_done_ = false;

  std::array<Frame, kMaxFrames> frames_{};
  std::size_t depth_ = 0;
  // Open containers inside a value that is being skipped.
  std::size_t skip_depth_ = 0;
  // The field named by the last key of the innermost object, or kUnknown.
  std::size_t member_ = kUnknown;

  std::string key_; // a key that arrives in pieces
  // An open flag means a string or number has started but its last piece has not arrived. Its
  // target is where the pieces go, or null to discard them.
  bool string_open_ = false;
  std::string* string_target_ = nullptr;
  bool number_open_ = false;
  std::int32_t* number_target_ = nullptr;
  std::string number_text_; // a number that arrives in pieces

  // Stays empty until the first fail(); read_record prefers it to the parser's generic message.
  std::string failure_;
};

// Built once, on first use. Comments, trailing commas and invalid UTF-8 are all refused, and
// nesting is capped at kMaxDepth.
const json::parse_options& strict_options() {
  static const json::parse_options options = [] {
    json::parse_options o;
    o.max_depth = kMaxDepth;
    o.allow_comments = false;
    o.allow_trailing_commas = false;
    o.allow_invalid_utf8 = false;
    return o;
  }();
  return options;
}

// The most servers that a list in `text` can hold: each is an object or an array, of at least
// 13 bytes and a comma. Brackets inside texts only make the bound larger.
std::size_t servers_bound(std::string_view text) {
  // Example: a 140-byte text with 20 brackets gives min(20, 140 / 14) = 10. The 14 is the 13 bytes
  // plus the comma that each server takes.
  const char* const end = text.data() + text.size();
  std::size_t brackets = 0;
  for (const char bracket : {'{', '['}) {
    // memchr skips the long runs between them far faster than a test of every byte.
    const char* p = text.data();
    while (p != end) {
      const void* hit = std::memchr(p, bracket, static_cast<std::size_t>(end - p));
      if (hit == nullptr) {
        break;
      }
      ++brackets;
      p = static_cast<const char*>(hit) + 1;
    }
  }
  return std::min(brackets, text.size() / 14);
}

template <class T> ReadResult<T> read_record(JsonInput& input) {
  // A position equal to the size passes this check and leaves an empty rest for the parser.
  if (input.position > input.text.size()) {
    return std::unexpected(ReadFailure{"position behind the end of the input"});
  }
  T record{};
  const std::string_view rest = input.text.substr(input.position);
  std::size_t servers_room = 0;
  // Only ServersResponse has a server list to reserve for; for every other record the hint stays
  // 0.
  if constexpr (std::is_same_v<T, ServersResponse>) {
    servers_room = servers_bound(rest);
  }
  json::basic_parser<StrictHandler> parser(strict_options(), schema_of<T>(), &record, servers_room);
  json::error_code ec;
  // more=false tells the parser that the text ends here. It stops after one complete value and
  // returns the number of bytes it used.
  const std::size_t used = parser.write_some(false, rest.data(), rest.size(), ec);
  if (ec) {
    // The handler's description is preferred, then the parser's own message. The offset is
    // absolute in input.text: position 10 and used 5 give byte 15.
    const std::string& what = parser.handler().failure();
    return std::unexpected(ReadFailure{(what.empty() ? ec.message() : what) + " at byte " +
                                       std::to_string(input.position + used)});
  }
  // Only a successful read moves the position. On failure the input is left as it was and the
  // partly filled record is dropped.
  input.position += used;
  return record;
}

// The four whitespace characters of the JSON grammar.
constexpr bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

// Each record's deserialize is the same strict reader, instantiated for that record's schema.
ReadResult<AuthResult> AuthResult::deserialize(JsonInput& input) {
  return read_record<AuthResult>(input);
}
ReadResult<StatusResult> StatusResult::deserialize(JsonInput& input) {
  return read_record<StatusResult>(input);
}
ReadResult<CreatedAccount> CreatedAccount::deserialize(JsonInput& input) {
  return read_record<CreatedAccount>(input);
}
ReadResult<ServersResponse> ServersResponse::deserialize(JsonInput& input) {
  return read_record<ServersResponse>(input);
}
ReadResult<Server> Server::deserialize(JsonInput& input) {
  return read_record<Server>(input);
}
ReadResult<PeerConfigDto> PeerConfigDto::deserialize(JsonInput& input) {
  return read_record<PeerConfigDto>(input);
}

// Whitespace left after the value is skipped here; anything else before the end of the body fails
// the whole read, even though the record itself was valid.
template <class T> ReadResult<T> read_reply(std::string_view body) {
  JsonInput input{body};
  ReadResult<T> record = T::deserialize(input);
  if (!record) {
    return record;
  }
  while (input.position < body.size() && is_json_space(body[input.position])) {
    ++input.position;
  }
  if (input.position != body.size()) {
    return std::unexpected(ReadFailure{"unexpected content behind the value at byte " +
                                       std::to_string(input.position)});
  }
  return record;
}

// The header declares read_reply only as a template, so these six instantiations are the types
// other files can use.
template ReadResult<AuthResult> read_reply<AuthResult>(std::string_view);
template ReadResult<StatusResult> read_reply<StatusResult>(std::string_view);
template ReadResult<CreatedAccount> read_reply<CreatedAccount>(std::string_view);
template ReadResult<ServersResponse> read_reply<ServersResponse>(std::string_view);
template ReadResult<Server> read_reply<Server>(std::string_view);
template ReadResult<PeerConfigDto> read_reply<PeerConfigDto>(std::string_view);

std::string
string_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // After the opening brace the size is 1, so a comma goes before every member except the first;
    // an empty list gives {}.
    if (out.size() > 1) {
      out.push_back(',');
    }
    append_json_string(out, key);
    out.push_back(':');
    append_json_string(out, value);
  }
  out.push_back('}');
  return out;
}

// Keys come out in the order BOOST_DESCRIBE_STRUCT lists the members.
void StatusResult::serialize(std::string& out) const {
  append_json(out, *this);
}

void Server::serialize(std::string& out) const {
  append_json(out, *this);
}

} // namespace quelta
