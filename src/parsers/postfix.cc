// Postfix (smtpd, cleanup, qmgr, ...): every line counts as a received
// message; the client address, queue id and message id are picked out
// wherever they appear.
#include <string>

#include "base/regex.h"
#include "parsers/netservices.h"

namespace quillmarsh::parsers {

const RE2& queueIDRe() {
  static const RE2 re(R"(\b([A-F0-9]{5,}):)", base::ReOptions());
  return re;
}

namespace {

const RE2& postfixIPRe() {
  static const RE2 re(R"(\[(\d{1,3}(?:\.\d{1,3}){3})\])", base::ReOptions());
  return re;
}

const RE2& messageIDRe() {
  static const RE2 re(R"(message-id=<([^>]+)>)", base::ReOptions());
  return re;
}

[[maybe_unused]] const bool kCompiled = (queueIDRe(), postfixIPRe(), messageIDRe(), true);

}  // namespace

base::Result<EventPtr> ParsePostfix(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  ev->Observer = {"Postfix", "Postfix", "mail"};
  ev->Category = {"email"};
  ev->Action = "email-received";
  ev->Outcome = "success";
  ev->Severity = 20;
  ev->SetSourceIdentity("postfix", "postfix.message.received", msg.MsgID, "Postfix", "email",
                        "postfix.smtp", "Postfix message received");

  const std::string_view text = msg.Message;
  const re2::StringPiece in = base::SP(text);
  std::string value;
  if (text.find('[') != std::string_view::npos && RE2::PartialMatch(in, postfixIPRe(), &value)) {
    ev->Source.IP = value;
  }
  if (text.find(':') != std::string_view::npos && RE2::PartialMatch(in, queueIDRe(), &value)) {
    setLabel(*ev, "email.queue_id", value);
  }
  if (text.find("message-id=<") != std::string_view::npos &&
      RE2::PartialMatch(in, messageIDRe(), &value)) {
    setLabel(*ev, "email.message_id", value);
  }
  return ev;
}

}  // namespace quillmarsh::parsers
