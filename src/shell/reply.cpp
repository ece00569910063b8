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
  // members in their order and costs far less than building the value here.
  void send(const std::string& envelope) {
    if (!reply_) {
      return;
    }
    glib::Object<JSCValue> value(jsc_value_new_string(context_.get(), envelope.c_str()));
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

AnswerChannel::Deliver reply_deliver(WebKitScriptMessageReply* reply, JSCContext* context) {
  // The reply may only be touched on the main thread: an unanswered holder is released there.
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, context), [](PendingReply* p) {
    if (p->answered()) {
      delete p;
    } else {
      post_to_main([p] { delete p; });
    }
  });
  return [pending](bool ok, std::string json) {
    std::string envelope = reply_envelope(ok, json);
    post_to_main([pending, envelope = std::move(envelope)] { pending->send(envelope); });
  };
}

} // namespace quelta::shell
