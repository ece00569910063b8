/*
 * Answers a page call at most once, from any thread. Both resolve and reject go through answer,
 * which first claims the channel atomically, so any later answer returns without sending. It then
 * wraps the JSON in the frame's head for that outcome and its end, and hands the text to the
 * deliverer if one was given.
 */
#include "ipc.hpp"

#include "json_write.hpp"

namespace quelta {

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

void AnswerChannel::resolve(std::string json_body) {
  answer(true, std::move(json_body));
}

void AnswerChannel::reject(std::string json_value) {
  answer(false, std::move(json_value));
}

bool AnswerChannel::claim() {
  return !answered_.exchange(true, std::memory_order_acq_rel);
}

void AnswerChannel::answer(bool ok, std::string json) {
  if (!claim()) {
    return;
  }
  const std::string_view head = ok ? frame_.resolved : frame_.rejected;
  // With an empty frame, the JSON is passed on as it is, without building a second string.
  if (head.empty() && frame_.end.empty()) {
    hand_over(ok, std::move(json));
    return;
  }
  std::string text;
  text.reserve(head.size() + json.size() + frame_.end.size());
  text.append(head);
  text.append(json);
  text.append(frame_.end);
  hand_over(ok, std::move(text));
}

void AnswerChannel::hand_over(bool ok, std::string text) {
  if (deliver_) {
    deliver_(ok, std::move(text));
  }
}

} // namespace quelta
