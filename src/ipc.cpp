#include "ipc.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

namespace quelta {

std::string json_string(std::string_view text) {
  return boost::json::serialize(boost::json::string_view(text.data(), text.size()));
}

void AnswerChannel::resolve(std::string json_body) {
  answer(true, std::move(json_body));
}

void AnswerChannel::reject(std::string json_value) {
  answer(false, std::move(json_value));
}

void AnswerChannel::answer(bool ok, std::string json) {
  if (answered_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  if (deliver_) {
    deliver_(ok, std::move(json));
  }
}

} // namespace quelta
