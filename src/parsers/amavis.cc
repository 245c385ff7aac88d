// Amavis (amavisd-new) scan results: the client address and port, the
// envelope sender and first recipient, the queue id and the subject.
#include <string>

#include "base/regex.h"
#include "parsers/netservices.h"

namespace quillmarsh::parsers {
namespace {

const RE2& amavisRe() {
  static const RE2 re(R"(\[(\d{1,3}(?:\.\d{1,3}){3})\]:(\d+))", base::ReOptions());
  return re;
}

const RE2& mailPathRe() {
  static const RE2 re(R"(<([^>]+)>\s*->\s*<([^>]+)>)", base::ReOptions());
  return re;
}

// Case-sensitive like every pattern here: only a lower-case "subject:" item
// is read.
const RE2& subjectRe() {
  static const RE2 re(R"re(subject:\s*"([^"]+)")re", base::ReOptions());
  return re;
}

[[maybe_unused]] const bool kCompiled = (amavisRe(), mailPathRe(), subjectRe(), true);

}  // namespace

base::Result<EventPtr> ParseAmavis(const syslog::Message& msg, base::Time ingested,
                                   std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  ev->Observer = {"Amavis", "Amavis", "mail"};
  ev->Category = {"email"};
  ev->Action = "email-received";
  ev->Outcome = "success";
  ev->Severity = 25;
  ev->SetSourceIdentity("amavis", "amavis.message.received", msg.MsgID, "Amavis", "email",
                        "amavis.scan", "Amavis message received");

  const std::string_view text = msg.Message;
  const re2::StringPiece in = base::SP(text);
  std::string a, b;
  if (text.find("]:") != std::string_view::npos && RE2::PartialMatch(in, amavisRe(), &a, &b)) {
    ev->Source.IP = a;
    ev->Source.Port = atoi(b);
  }
  if (text.find(':') != std::string_view::npos && RE2::PartialMatch(in, queueIDRe(), &a)) {
    setLabel(*ev, "email.queue_id", a);
  }
  if (text.find("->") != std::string_view::npos && RE2::PartialMatch(in, mailPathRe(), &a, &b)) {
    setLabel(*ev, "email.from", a);
    setLabel(*ev, "email.to", b);
  }
  if (text.find("subject:") != std::string_view::npos &&
      RE2::PartialMatch(in, subjectRe(), &a)) {
    setLabel(*ev, "email.subject", a);
  }
  return ev;
}

}  // namespace quillmarsh::parsers
