#include "shell/reply.hpp"

#include "glib_ptr.hpp"
#include "owner.hpp"
#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"

#include <webkit2/webkit2.h>

namespace quelta::shell {

namespace {

using ReplyRef = Owner<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// A reply to one page call; handed back to WebKit on the main thread, exactly once.
class PendingReply {
public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (reply_) {
      webkit_script_message_reply_return_error_message(reply_.get(), "the call was not answered");
    }
  }

  // The envelope goes over as text, the bytes as written: the page parses it, which keeps the
  // members in their order and costs far less than building the value here. Handed over as
  // bytes with their length, text that is all ASCII becomes the script's string as it stands; as
  // a C string it would first be widened to UTF-16 only to learn that. Both read a text that is
  // not UTF-8 as the empty string, and the envelope holds no NUL: JSON escapes it.
  void send(std::string envelope) {
    if (!reply_) {
      return;
    }
    auto* text = new std::string(std::move(envelope));
    glib::Bytes bytes(g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer t) { delete static_cast<std::string*>(t); }, text));
    glib::Object<JSCValue> value(jsc_value_new_string_from_bytes(context_.get(), bytes.get()));
    webkit_script_message_reply_return_value(reply_.get(), value.get());
    reply_.reset();
    context_.reset();
  }

  // Once answered it holds no WebKit object, and may be freed on any thread.
  bool answered() const { return !reply_; }

private:
  ReplyRef reply_;
  glib::Object<JSCContext> context_;
};

} // namespace

std::shared_ptr<AnswerChannel> reply_channel(WebKitScriptMessageReply* reply, JSCContext* context) {
  // The reply may only be touched on the main thread: an unanswered holder is released there.
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, context), [](PendingReply* p) {
    if (p->answered()) {
      delete p;
    } else {
      post_to_main([p] { delete p; });
    }
  });
  auto deliver = [pending](bool, std::string envelope) {
    post_to_main([pending, envelope = std::move(envelope)]() mutable {
      pending->send(std::move(envelope));
    });
  };
  return std::make_shared<AnswerChannel>(std::move(deliver), kReplyEnvelope);
}

} // namespace quelta::shell
