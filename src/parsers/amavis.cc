// Amavis (amavisd-new) scan results: the client address and port, the
// envelope sender and first recipient, the queue id and the subject.
#include <string>

#include "parsers/mail.h"
#include "parsers/netservices.h"
#include "parsers/re_match.h"

namespace quillmarsh::parsers {

// The expressions the hand matchers below stand for, and the plain
// matchers that run them.
const RE2& amavisRe() {
  static const RE2 re(R"re(\[(\d{1,3}(?:\.\d{1,3}){3})\]:(\d+))re", base::ReOptions());
  return re;
}

const RE2& mailPathRe() {
  static const RE2 re(R"re(<([^>]+)>\s*->\s*<([^>]+)>)re", base::ReOptions());
  return re;
}

const RE2& subjectRe() {
  static const RE2 re(R"re(subject:\s*"([^"]+)")re", base::ReOptions());
  return re;
}

bool RegexAmavisClient(std::string_view text, std::array<std::string_view, 2>& groups) {
  return ReMatch(amavisRe(), text, groups);
}

bool RegexMailPath(std::string_view text, std::array<std::string_view, 2>& groups) {
  return ReMatch(mailPathRe(), text, groups);
}

bool RegexSubject(std::string_view text, std::string_view& group) {
  return ReMatch(subjectRe(), text, group);
}

bool MatchMailPath(std::string_view text, std::array<std::string_view, 2>& groups) {
  constexpr size_t npos = std::string_view::npos;
  for (size_t p = text.find('<'); p != npos;) {
    // [^>]+ runs to the first '>'; without one no later start matches either.
    const size_t close = text.find('>', p + 1);
    if (close == npos) return false;
    if (close > p + 1) {
      size_t i = scan::RunEnd(text, close + 1, scan::IsSpace);
      if (scan::At(text, i, "->")) {
        i = scan::RunEnd(text, i + 2, scan::IsSpace);
        const size_t close2 = scan::At(text, i, "<") ? text.find('>', i + 1) : npos;
        if (close2 != npos && close2 > i + 1) {
          groups[0] = text.substr(p + 1, close - p - 1);
          groups[1] = text.substr(i + 1, close2 - i - 1);
          return true;
        }
      }
    }
    // A later '<' before this '>' ends at the same '>' (or holds nothing),
    // so it would fail the same way.
    p = text.find('<', close + 1);
  }
  return false;
}

bool MatchSubject(std::string_view text, std::string_view& subject) {
  for (size_t p = text.find("subject:"); p != std::string_view::npos;
       p = text.find("subject:", p + 1)) {
    const size_t i = scan::RunEnd(text, p + 8, scan::IsSpace);
    if (!scan::At(text, i, "\"")) continue;
    const size_t close = text.find('"', i + 1);
    // Without a closing quote further on, no later start can match either.
    if (close == std::string_view::npos) return false;
    if (close > i + 1) {
      subject = text.substr(i + 1, close - i - 1);
      return true;
    }
  }
  return false;
}

base::Result<EventPtr> ParseAmavis(const syslog::Message& msg, base::Time ingested,
                                   std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  setObserver(*ev, "Amavis", "Amavis", "mail");
  setCategory(*ev, {"email"});
  ev->Action = "email-received";
  ev->Outcome = "success";
  ev->Severity = 25;
  ev->SetSourceIdentity("amavis", "amavis.message.received", msg.MsgID, "Amavis", "email",
                        "amavis.scan", "Amavis message received");

  const std::string_view text = msg.Message;
  std::array<std::string_view, 2> g;
  std::string_view one;
  if (MatchAmavisClient(text, g)) {
    ev->Source.IP = g[0];
    ev->Source.Port = atoi(g[1]);
  }
  if (MatchQueueID(text, one)) setLabel(*ev, "email.queue_id", one);
  if (MatchMailPath(text, g)) {
    setLabel(*ev, "email.from", g[0]);
    setLabel(*ev, "email.to", g[1]);
  }
  if (MatchSubject(text, one)) setLabel(*ev, "email.subject", one);
  return ev;
}

}  // namespace quillmarsh::parsers
