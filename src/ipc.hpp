#pragma once

// What the shell and the commands share: one page call and its one-shot answer.

#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelta {

// What a page call carries: the argument object the page sent, or a raw byte payload.
using Payload = std::variant<boost::json::value, std::vector<std::uint8_t>>;

// `text` as a JSON string, the form of every plain-string rejection on either side.
std::string json_string(std::string_view text);

// Answers one page call exactly once, from any thread. `deliver` gets ok=true with the JSON
// result body, or ok=false with the JSON rejection value; later answers are dropped.
class AnswerChannel {
public:
  using Deliver = std::function<void(bool ok, std::string json)>;
  explicit AnswerChannel(Deliver deliver) : deliver_(std::move(deliver)) {}

  void resolve(std::string json_body);
  void reject(std::string json_value);

private:
  void answer(bool ok, std::string json);

  std::atomic<bool> answered_{false};
  Deliver deliver_;
};

// One page call as the shell hands it over.
struct Call {
  std::string cmd;
  Payload args;
  std::shared_ptr<AnswerChannel> answer;
};

} // namespace quelta
