#pragma once

// The compact JSON text of what reaches the page, written straight into the text that carries
// it: a record described to Boost.Describe as an object of its members in declaration order, an
// absent optional value as null, a list as an array, a text as a string. The bytes are Boost.JSON
// serializer's: quote, backslash and the characters below U+0020 are escaped (\b \t \n \f \r by
// name, the others as \u00 and two lowercase hexadecimal digits); every other byte, the slash,
// DEL and non-ASCII ones included, is copied as it is. No value tree is built on the way: the
// exact length is counted first, and the text is then written once into room of that length.

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quelta {

namespace json_write_detail {

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

template <class> constexpr bool is_optional = false;
template <class T> constexpr bool is_optional<std::optional<T>> = true;
template <class> constexpr bool is_vector = false;
template <class T> constexpr bool is_vector<std::vector<T>> = true;

// Per byte: 0 when it is copied, otherwise the letter after the backslash ('u' for \u00XX).
inline constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[c] = 'u';
  }
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// Per byte: how many bytes its escape adds.
inline constexpr std::array<unsigned char, 256> kGrowth = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = kEscapes[c] == 0 ? 0 : kEscapes[c] == 'u' ? 5 : 1;
  }
  return table;
}();

inline char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// `"name":` of a member, made once at compile time.
template <class Member> struct Key {
  static constexpr std::size_t size = std::string_view(Member::name).size() + 3;
  static constexpr std::array<char, size> text = [] {
    std::array<char, size> key{};
    key[0] = '"';
    std::string_view(Member::name).copy(key.data() + 1, size - 3);
    key[size - 2] = '"';
    key[size - 1] = ':';
    return key;
  }();
};

inline std::size_t string_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  for (const char c : text) {
    size += kGrowth[static_cast<unsigned char>(c)];
  }
  return size;
}

inline char* put_string(char* p, std::string_view text) {
  *p++ = '"';
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* c = run; c != end; ++c) {
    const char letter = kEscapes[static_cast<unsigned char>(*c)];
    if (letter == 0) {
      continue;
    }
    p = put(p, std::string_view(run, c - run));
    *p++ = '\\';
    *p++ = letter;
    if (letter == 'u') {
      constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(*c);
      *p++ = '0';
      *p++ = '0';
      *p++ = kHex[byte >> 4];
      *p++ = kHex[byte & 0xf];
    }
    run = c + 1;
  }
  p = put(p, std::string_view(run, end - run));
  *p++ = '"';
  return p;
}

} // namespace json_write_detail

// The exact length of the JSON text of `value`.
template <class T> std::size_t json_size(const T& value) {
  using namespace json_write_detail;
  if constexpr (std::is_same_v<T, bool>) {
    return value ? 4 : 5;
  } else if constexpr (std::is_integral_v<T>) {
    std::array<char, 24> digits;
    return std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr - digits.data();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return string_size(value);
  } else if constexpr (is_optional<T>) {
    return value ? json_size(*value) : 4;
  } else if constexpr (is_vector<T>) {
    std::size_t size = value.empty() ? 2 : value.size() + 1;
    for (const auto& element : value) {
      size += json_size(element);
    }
    return size;
  } else {
    static_assert(Described<T>, "a record is written by its description");
    std::size_t size = 1;
    boost::mp11::mp_for_each<Members<T>>([&](auto member) {
      size += Key<decltype(member)>::size + 1 + json_size(value.*member.pointer);
    });
    return size;
  }
}

// Writes the JSON text of `value` at `p`, exactly json_size(value) bytes; the end of it.
template <class T> char* write_json(char* p, const T& value) {
  using namespace json_write_detail;
  if constexpr (std::is_same_v<T, bool>) {
    return put(p, value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_chars(p, p + 24, value).ptr;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return put_string(p, value);
  } else if constexpr (is_optional<T>) {
    return value ? write_json(p, *value) : put(p, "null");
  } else if constexpr (is_vector<T>) {
    *p++ = '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) {
        *p++ = ',';
      }
      p = write_json(p, value[i]);
    }
    *p++ = ']';
    return p;
  } else {
    static_assert(Described<T>, "a record is written by its description");
    *p++ = '{';
    bool first = true;
    boost::mp11::mp_for_each<Members<T>>([&](auto member) {
      if (!first) {
        *p++ = ',';
      }
      first = false;
      using K = Key<decltype(member)>;
      p = put(p, std::string_view(K::text.data(), K::size));
      p = write_json(p, value.*member.pointer);
    });
    *p++ = '}';
    return p;
  }
}

// Appends the JSON text of `value` to `out`.
template <class T> void append_json(std::string& out, const T& value) {
  const std::size_t start = out.size();
  const std::size_t size = json_size(value);
  out.resize_and_overwrite(start + size, [&](char* data, std::size_t) {
    write_json(data + start, value);
    return start + size;
  });
}

// Appends `text` as a JSON string to `out`.
inline void append_json_string(std::string& out, std::string_view text) {
  append_json(out, text);
}

} // namespace quelta
