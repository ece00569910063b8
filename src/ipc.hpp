#pragma once

// What the shell and the commands share: one page call and its one-shot answer.

#include <boost/json/value.hpp>

#include <atomic>
#include <cstddef>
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
// result body, or ok=false with the JSON rejection value, inside the channel's frame; later
// answers are dropped.
class AnswerChannel {
public:
  // The text that a deliverer puts around the value: before it, by outcome, and after it. The
  // value is written straight into the framed text, so that a long answer is written once.
  struct Frame {
    std::string_view resolved;
    std::string_view rejected;
    std::string_view end;
  };

  using Deliver = std::function<void(bool ok, std::string text)>;
  explicit AnswerChannel(Deliver deliver, Frame frame = {})
      : deliver_(std::move(deliver)), frame_(frame) {}

  void resolve(std::string json_body);
  void reject(std::string json_value);

  // Resolves with the JSON value of `size` bytes that `write(p)` writes at `p`. Nothing is
  // written once the call is answered.
  template <class Write> void resolve_with(std::size_t size, Write&& write) {
    if (!claim()) {
      return;
    }
    const std::size_t head = frame_.resolved.size();
    const std::size_t total = head + size + frame_.end.size();
    std::string text;
    // The length is returned as asked: the one handed to the callback can be the grown capacity.
    text.resize_and_overwrite(total, [&](char* p, std::size_t) {
      frame_.resolved.copy(p, head);
      write(p + head);
      frame_.end.copy(p + head + size, frame_.end.size());
      return total;
    });
    hand_over(true, std::move(text));
  }

private:
  bool claim();
  void answer(bool ok, std::string json);
  void hand_over(bool ok, std::string text);

  std::atomic<bool> answered_{false};
  Deliver deliver_;
  Frame frame_;
};

// One page call as the shell hands it over.
struct Call {
  std::string cmd;
  Payload args;
  std::shared_ptr<AnswerChannel> answer;
};

} // namespace quelta
