/*
 * Tests read_reply and the records' deserialize against JSON replies in both object form, with
 * named members, and array form, with elements in field order, and tests the JSON writers
 * append_json, append_json_string, json_size and serialize against Boost.JSON's serializer. The
 * reads helper maps a Record tag to the matching read_reply instantiation and insists that every
 * refusal carries a description. The refusal table covers field types, missing and repeated
 * fields, element counts, syntax, UTF-8 and nesting depth. A last test runs the files of a JSON
 * conformance suite through the reader, both at top level and under an unknown key of a valid
 * record.
 */
#include "json_write.hpp"
#include "records.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quelta {
namespace {

enum class Record { Auth, Status, Created, Servers, Server, Peer };

// Whether the body reads as the record; the description must name a failure.
bool reads(Record record, std::string_view body) {
  // Generic, so one lambda serves each result type; on a refusal it also requires a non-empty
  // description, then returns whether the body was read.
  auto check = [](const auto& result) {
    if (!result) {
      EXPECT_FALSE(result.error().description.empty());
    }
    return result.has_value();
  };
  switch (record) {
  case Record::Auth:
    return check(read_reply<AuthResult>(body));
  case Record::Status:
    return check(read_reply<StatusResult>(body));
  case Record::Created:
    return check(read_reply<CreatedAccount>(body));
  case Record::Servers:
    return check(read_reply<ServersResponse>(body));
  case Record::Server:
    return check(read_reply<quelta::Server>(body));
  case Record::Peer:
    return check(read_reply<PeerConfigDto>(body));
  }
  // Reached only by a value outside the six enumerators.
  return false;
}

// The smallest valid auth object; the refusal cases use it as a prefix and chop it to make
// trailing or unclosed input.
constexpr std::string_view kAuth = R"({"account_id":"a","valid_until":"v","active":true})";
// Every peer field except mtu, without a trailing comma: alone it is the missing-field case, and
// peer_with_mtu appends the mtu member.
constexpr std::string_view kPeerFields =
    R"("server_public_key":"k","endpoint":"e:1","assigned_ip":"10.0.0.2/32","dns":"10.0.0.1",)"
    R"("allowed_ips":["0.0.0.0/0","::/0"],"persistent_keepalive":25)";

// The mtu text is inserted raw, so any JSON token can be tried; peer_with_mtu("1420") ends in
// "persistent_keepalive":25,"mtu":1420}.
std::string peer_with_mtu(std::string_view mtu) {
  return "{" + std::string(kPeerFields) + ",\"mtu\":" + std::string(mtu) + "}";
}

TEST(Records, ReadsEveryRecordInObjectForm) {
  auto auth = read_reply<AuthResult>(kAuth);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->account_id, "a");
  EXPECT_EQ(auth->valid_until, "v");
  EXPECT_TRUE(auth->active);

  // An empty string is a valid value for a text field.
  auto created = read_reply<CreatedAccount>(R"({"valid_until":"","account_number":"1234"})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->account_number, "1234");
  EXPECT_EQ(created->valid_until, "");

  auto peer = read_reply<PeerConfigDto>(peer_with_mtu("1420"));
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->server_public_key, "k");
  EXPECT_EQ(peer->endpoint, "e:1");
  EXPECT_EQ(peer->assigned_ip, "10.0.0.2/32");
  EXPECT_EQ(peer->dns, "10.0.0.1");
  EXPECT_EQ(peer->allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(peer->persistent_keepalive, 25);
  EXPECT_EQ(peer->mtu, 1420);

  // The servers list mixes forms element by element: the first server is an object, the second an
  // array.
  auto servers = read_reply<ServersResponse>(
      R"({"servers":[{"id":"se-1","name":"Stockholm","country_code":"SE","city":"Sthlm"},)"
      R"(["de-1","Berlin","DE","Berlin"]]})");
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->servers.size(), 2u);
  EXPECT_EQ(servers->servers[0].id, "se-1");
  EXPECT_EQ(servers->servers[0].city, "Sthlm");
  EXPECT_EQ(servers->servers[1].id, "de-1");
  EXPECT_EQ(servers->servers[1].name, "Berlin");
  EXPECT_EQ(servers->servers[1].country_code, "DE");
}

TEST(Records, ReadsArrayForms) {
  // Three elements are accepted: the last field, last_payment_at, may be left off at the end or
  // given as null; two or five elements are refused below.
  auto status = read_reply<StatusResult>(R"(["a","v",false])");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->account_id, "a");
  EXPECT_FALSE(status->active);
  EXPECT_FALSE(status->last_payment_at);

  status = read_reply<StatusResult>(R"(["a","v",true,null])");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->last_payment_at);

  status = read_reply<StatusResult>(R"(["a","v",true,"2024-01-01"])");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->last_payment_at, "2024-01-01");

  // The array form nests three deep: the reply array holds the servers list, and each server is
  // itself an array.
  auto servers = read_reply<ServersResponse>(R"([[["x","y","z","w"]]])");
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->servers.size(), 1u);
  EXPECT_EQ(servers->servers[0].city, "w");

  // Seven elements in field order, with mtu at the 32-bit minimum.
  auto peer = read_reply<PeerConfigDto>(R"(["k","e","i","d",[],0,-2147483648])");
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->allowed_ips.empty());
  EXPECT_EQ(peer->persistent_keepalive, 0);
  EXPECT_EQ(peer->mtu, -2147483648);
}

// A missing and a null payment date read the same way, and both write back as an explicit null
// after the other fields.
TEST(Records, OptionalPaymentDate) {
  for (const char* body : {R"({"account_id":"a","valid_until":"v","active":true})",
                           R"({"last_payment_at":null,"account_id":"a","valid_until":"v",)"
                           R"("active":true})"}) {
    auto status = read_reply<StatusResult>(body);
    ASSERT_TRUE(status) << body;
    EXPECT_FALSE(status->last_payment_at) << body;
    std::string out;
    status->serialize(out);
    EXPECT_EQ(out, R"({"account_id":"a","valid_until":"v","active":true,"last_payment_at":null})");
  }
  auto status = read_reply<StatusResult>(
      R"({"account_id":"a","valid_until":"v","active":true,"last_payment_at":"p"})");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->last_payment_at, "p");
}

TEST(Records, SkipsUnknownMembersAtAnyDepth) {
  // Unknown members are skipped whatever they hold: nested arrays and objects, an exponent, an
  // escape, -0, even an inner "account_id":1 that must not be taken for the field.
  auto auth = read_reply<AuthResult>(
      R"({"x":{"account_id":1,"a":[{"b":[[],{}]},null,true,1.5e3,"\u0041"]},)"
      R"("account_id":"a","Active":"no","valid_until":"v","active":false,"z":-0})");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->account_id, "a");
  EXPECT_FALSE(auth->active);

  // A key that differs only in case is an unknown key; the field itself is then missing.
  EXPECT_FALSE(reads(Record::Auth, R"({"account_id":"a","valid_until":"v","Active":true})"));

  // 200 levels of nesting inside an unknown member are accepted, 5000 are refused below;
  // kAuth.substr(1) drops kAuth's opening brace so the record's own fields follow the deep member.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(reads(Record::Auth, R"({"deep":)" + deep + "," + std::string(kAuth.substr(1))));
}

TEST(Records, DecodesEscapesInKeysAndTexts) {
  auto auth = read_reply<AuthResult>(
      R"({"account\u005fid":"a\"b\\c\/d\u00e9\ud83d\ude00\n","valid_until":"v","active":true})");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->account_id, "a\"b\\c/d\xc3\xa9\xf0\x9f\x98\x80\n");
}

TEST(Records, AcceptsIntegersAsTheyCome) {
  // Both ends of the 32-bit range are accepted exactly; one past either end is refused below.
  for (auto [text, value] : std::vector<std::pair<const char*, std::int32_t>>{
           {"0", 0}, {"-1", -1}, {"2147483647", 2147483647}, {"-2147483648", -2147483648}}) {
    auto peer = read_reply<PeerConfigDto>(peer_with_mtu(text));
    ASSERT_TRUE(peer) << text;
    EXPECT_EQ(peer->mtu, value);
  }
}

TEST(Records, RefusesBodiesThatBreakTheRules) {
  struct Case {
    Record record;
    std::string body;
  };
  const std::string auth_tail = R"("valid_until":"v","active":true})";
  const Case cases[] = {
      // Not an object or array, or nothing at all.
      {Record::Auth, ""},
      {Record::Auth, " \t\r\n"},
      {Record::Auth, R"("text")"},
      {Record::Auth, "null"},
      {Record::Auth, "1"},
      {Record::Auth, "true"},
      // Field types.
      {Record::Auth, R"({"account_id":"a","valid_until":"v","active":"true"})"},
      {Record::Auth, R"({"account_id":"a","valid_until":"v","active":1})"},
      {Record::Auth, R"({"account_id":"a","valid_until":"v","active":null})"},
      {Record::Auth, R"({"account_id":null,"valid_until":"v","active":true})"},
      {Record::Auth, R"({"account_id":1,"valid_until":"v","active":true})"},
      {Record::Auth, R"({"account_id":["a"],"valid_until":"v","active":true})"},
      {Record::Auth, R"({"account_id":{},"valid_until":"v","active":true})"},
      {Record::Status, R"({"account_id":"a","valid_until":"v","active":true,"last_payment_at":1})"},
      {Record::Status,
       R"({"account_id":"a","valid_until":"v","active":true,"last_payment_at":false})"},
      {Record::Peer, peer_with_mtu("1420.0")},
      {Record::Peer, peer_with_mtu("25.5")},
      {Record::Peer, peer_with_mtu("2e1")},
      {Record::Peer, peer_with_mtu("2E1")},
      {Record::Peer, peer_with_mtu("-0")},
      {Record::Peer, peer_with_mtu("2147483648")},
      {Record::Peer, peer_with_mtu("-2147483649")},
      {Record::Peer, peer_with_mtu("18446744073709551616")},
      {Record::Peer, peer_with_mtu(R"("1420")")},
      {Record::Peer, peer_with_mtu("null")},
      {Record::Peer, peer_with_mtu("true")},
      {Record::Peer, R"({"server_public_key":"k","endpoint":"e","assigned_ip":"i","dns":"d",)"
                     R"("allowed_ips":"0.0.0.0/0","persistent_keepalive":1,"mtu":1})"},
      {Record::Peer, R"({"server_public_key":"k","endpoint":"e","assigned_ip":"i","dns":"d",)"
                     R"("allowed_ips":null,"persistent_keepalive":1,"mtu":1})"},
      {Record::Peer, R"({"server_public_key":"k","endpoint":"e","assigned_ip":"i","dns":"d",)"
                     R"("allowed_ips":["a",1],"persistent_keepalive":1,"mtu":1})"},
      {Record::Peer, R"({"server_public_key":"k","endpoint":"e","assigned_ip":"i","dns":["d"],)"
                     R"("allowed_ips":[],"persistent_keepalive":1,"mtu":1})"},
      // Missing and repeated fields.
      {Record::Peer, "{" + std::string(kPeerFields) + "}"},
      {Record::Auth, R"({"account_id":"a","valid_until":"v"})"},
      {Record::Auth, R"({})"},
      {Record::Auth, R"({"account_id":"a","account_id":"a",)" + auth_tail},
      {Record::Auth, R"({"account_id":"a","account\u005Fid":"b",)" + auth_tail},
      {Record::Status, R"({"account_id":"a","valid_until":"v","active":true,)"
                       R"("last_payment_at":null,"last_payment_at":null})"},
      {Record::Servers, R"({"servers":[],"servers":[]})"},
      {Record::Servers, R"({"servers":[{"id":"i","name":"n","country_code":"c"}]})"},
      {Record::Servers, R"({"servers":[["i","n","c"]]})"},
      {Record::Servers, R"({"servers":null})"},
      {Record::Servers, R"({"servers":{}})"},
      {Record::Servers, R"({"servers":["i"]})"},
      {Record::Servers, R"({})"},
      // Array forms with the wrong number of elements.
      {Record::Status, R"(["a","v"])"},
      {Record::Status, R"(["a","v",true,null,null])"},
      {Record::Auth, R"(["a","v",true,null])"},
      {Record::Auth, R"([])"},
      {Record::Servers, R"([[],[]])"},
      {Record::Servers, R"([])"},
      {Record::Server, R"(["i","n","c","t","x"])"},
      // Syntax, trailing content and unclosed structures.
      {Record::Auth, std::string(kAuth) + " x"},
      {Record::Auth, std::string(kAuth) + ","},
      {Record::Auth, std::string(kAuth) + std::string(kAuth)},
      {Record::Auth, std::string(kAuth) + "\f"},
      {Record::Auth, std::string(kAuth.substr(0, kAuth.size() - 1))},
      {Record::Auth, R"({"account_id":"a,"valid_until":"v","active":true})"},
      {Record::Auth, R"({"account_id":"a","valid_until":"v","active":true,})"},
      {Record::Auth, R"({"account_id":"a","valid_until":"v","active":true /* c */})"},
      {Record::Auth, R"({"account_id":"a" "valid_until":"v","active":true})"},
      {Record::Auth, R"({'account_id':"a","valid_until":"v","active":true})"},
      {Record::Auth, R"({"x":[1,],"account_id":"a",)" + auth_tail},
      {Record::Auth, R"({"x":[1,{"y":}],"account_id":"a",)" + auth_tail},
      {Record::Auth, R"({"x":01,"account_id":"a",)" + auth_tail},
      {Record::Auth, R"({"x":NaN,"account_id":"a",)" + auth_tail},
      {Record::Auth, R"({"x":"\x","account_id":"a",)" + auth_tail},
      {Record::Auth, "{\"x\":\"a\tb\",\"account_id\":\"a\"," + auth_tail},
      // Text that is not valid UTF-8, raw or through escapes.
      {Record::Auth, "{\"account_id\":\"\xff\"," + auth_tail},
      {Record::Auth, "{\"account_id\":\"\xc3\"," + auth_tail},
      {Record::Auth, "{\"account_id\":\"\xed\xa0\x80\"," + auth_tail},
      {Record::Auth, R"({"account_id":"\ud800",)" + auth_tail},
      {Record::Auth, R"({"account_id":"\udc00x",)" + auth_tail},
      {Record::Auth, "{\"x\":\"\xc0\xaf\",\"account_id\":\"a\"," + auth_tail},
      // Nesting beyond any reasonable reply, also inside a skipped member.
      {Record::Auth, std::string(100000, '[')},
      {Record::Auth, R"({"x":)" + std::string(5000, '[') + std::string(5000, ']') + "," +
                         R"("account_id":"a",)" + auth_tail},
  };
  // Every case must be refused, and through reads every refusal must name its failure.
  for (const auto& c : cases) {
    EXPECT_FALSE(reads(c.record, c.body)) << c.body.substr(0, 200);
  }
}

TEST(Records, AcceptsWhitespaceAroundTheValue) {
  // Space, tab, carriage return and line feed are accepted on both sides of the value.
  EXPECT_TRUE(reads(Record::Auth, " \t\r\n" + std::string(kAuth) + "\n\r\t "));
  EXPECT_TRUE(reads(Record::Servers, "{ \"servers\" : [ ] }"));
}

TEST(Records, ReaderStopsJustBehindTheValue) {
  const std::string text = std::string(kAuth) + "  [\"i\",\"n\",\"c\",\"t\"] tail";
  JsonInput input{text};
  // deserialize reads one value and the whitespace after it and stops there, unlike read_reply,
  // which refuses anything that follows.
  auto auth = AuthResult::deserialize(input);
  ASSERT_TRUE(auth);
  EXPECT_EQ(text.substr(input.position, 1), "[");
  auto server = quelta::Server::deserialize(input);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->city, "t");
  // The server read also skipped the space after it, leaving position at the word, which cannot be
  // read as a server.
  EXPECT_EQ(text.substr(input.position), "tail");
  EXPECT_FALSE(quelta::Server::deserialize(input));
}

// Holds one member of each kind the writer handles: bool, the smallest int32, the largest uint64,
// an empty and a filled optional, an empty vector, a vector of records and a nested record.
struct Mixed {
  bool flag;
  std::int32_t low;
  std::uint64_t high;
  std::optional<std::string> none;
  std::optional<std::string> some;
  std::vector<std::string> empty;
  std::vector<Server> servers;
  StatusResult status;
};
// The description lets boost::json::value_from convert Mixed, which gives the expected output to
// compare against.
BOOST_DESCRIBE_STRUCT(Mixed, (), (flag, low, high, none, some, empty, servers, status))
// The page's bytes were Boost.JSON serializer's before the writer was ours: every byte value, and
// every kind of member, still comes out the same.
TEST(Records, WriterMatchesBoostJsonByteForByte) {
  // Besides invalid UTF-8 and DEL, the loop adds each of the 256 byte values on both sides of an
  // "x".
  std::vector<std::string> texts = {"", "plain", "Z\xc3\xbcrich", "\xff\xfe bad UTF-8", "a/b\x7f"};
  for (int c = 0; c < 256; ++c) {
    texts.push_back(std::string(1, static_cast<char>(c)) + "x" +
                    std::string(1, static_cast<char>(c)));
  }
  for (const std::string& text : texts) {
    // out starts with "[" to show that append_json_string appends rather than overwrites;
    // json_size must then equal the appended length, out.size() - 1.
    std::string out = "[";
    append_json_string(out, text);
    EXPECT_EQ(out, "[" + boost::json::serialize(boost::json::value_from(text))) << text;
    EXPECT_EQ(json_size(text), out.size() - 1) << text;
  }
  // The smallest int32 is written as -2147483647 - 1 because 2147483648 on its own does not fit an
  // int.
  const Mixed mixed{true,
                    -2147483647 - 1,
                    18446744073709551615ull,
                    std::nullopt,
                    "\"q\"",
                    {},
                    {{"a", "b\n", "c", "d"}, {"e", "f", "g", "\x01"}},
                    {"x", "y", false, std::nullopt}};
  std::string out;
  append_json(out, mixed);
  EXPECT_EQ(out, boost::json::serialize(boost::json::value_from(mixed)));
  // json_size must predict the written length exactly.
  EXPECT_EQ(json_size(mixed), out.size());
}

TEST(Records, WritersEscapeAndKeepFieldOrder) {
  const quelta::Server server{"id/1", "Z\xc3\xbcrich \"Old\"\n\\", "CH", "\x01\x1f\b\t\f\r\x7f"};
  std::string out = "[";
  server.serialize(out);
  EXPECT_EQ(out, "[{\"id\":\"id/1\",\"name\":\"Z\xc3\xbcrich \\\"Old\\\"\\n\\\\\","
                 "\"country_code\":\"CH\",\"city\":\"\\u0001\\u001f\\b\\t\\f\\r\x7f\"}");

  // A filled payment date is written as a string in the last position.
  const StatusResult status{"a", "2030-01-01T00:00:00Z", false, "2024-05-06"};
  out.clear();
  status.serialize(out);
  EXPECT_EQ(out, R"({"account_id":"a","valid_until":"2030-01-01T00:00:00Z","active":false,)"
                 R"("last_payment_at":"2024-05-06"})");

  // What the writer produces reads back unchanged.
  out.clear();
  server.serialize(out);
  // The escaped name and city must read back to the original bytes.
  auto again = read_reply<quelta::Server>(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, server.name);
  EXPECT_EQ(again->city, server.city);
}

// The public JSON conformance cases, checked against the JSON layer of the reader.
std::filesystem::path suite_dir() {
  // QUELTA_JSON_TEST_SUITE is defined at build time; the parsing cases are in its test_parsing
  // directory.
  return std::filesystem::path(QUELTA_JSON_TEST_SUITE) / "test_parsing";
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode keeps every byte of the case file as it is.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RecordsConformance, SuiteCases) {
  ASSERT_TRUE(std::filesystem::is_directory(suite_dir()))
      << "the JSON test suite is expected at " << suite_dir();
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(suite_dir())) {
    const std::string name = entry.path().filename().string();
    // Files are sorted by prefix: y_ bodies must be accepted, n_ bodies refused, and any other
    // prefix may go either way.
    const std::string body = slurp(entry.path());
    // The value under an unknown key of an otherwise valid record, the record's own fields
    // both before and after it.
    const std::string embedded =
        R"({"account_id":"a","zz":)" + body + R"(,"valid_until":"v","active":true})";
    if (name.starts_with("y_")) {
      EXPECT_TRUE(reads(Record::Auth, embedded)) << name;
      ++accepted;
    } else if (name.starts_with("n_")) {
      // An n_ body must be refused as a whole reply under two record types and also under an
      // unknown key.
      EXPECT_FALSE(reads(Record::Auth, body)) << name;
      EXPECT_FALSE(reads(Record::Status, body)) << name;
      EXPECT_FALSE(reads(Record::Auth, embedded)) << name;
      ++refused;
    } else {
      // Left to the implementation: either outcome, but it must come back.
      (void)reads(Record::Auth, body);
      (void)reads(Record::Auth, embedded);
    }
  }
  // Both counts must be positive, so a directory with no y_ or no n_ files cannot pass unnoticed.
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

} // namespace
} // namespace quelta
