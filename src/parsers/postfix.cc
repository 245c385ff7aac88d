// Postfix (smtpd, cleanup, qmgr, ...): every line counts as a received
// message; the client address, queue id and message id are picked out
// wherever they appear.
#include <string>

#include "parsers/mail.h"
#include "parsers/netservices.h"
#include "parsers/re_match.h"

namespace quillmarsh::parsers {
namespace {

using scan::At;
using scan::RunEnd;

// \d{1,3} at i: the end of the digits, or npos. A longer digit run cannot
// match at all, since the byte after three digits must not be a digit.
size_t octet(std::string_view s, size_t i) {
  const size_t e = RunEnd(s, i, scan::IsDigit);
  return e > i && e - i <= 3 ? e : std::string_view::npos;
}

// \[(\d{1,3}(?:\.\d{1,3}){3})\] at p; the index after ']' or npos.
size_t bracketIPv4At(std::string_view s, size_t p, std::string_view& ip) {
  constexpr size_t npos = std::string_view::npos;
  size_t i = p + 1;
  for (int k = 0; k < 4; ++k) {
    const size_t e = octet(s, i);
    if (e == npos) return npos;
    if (k < 3) {
      if (!At(s, e, ".")) return npos;
      i = e + 1;
    } else {
      if (!At(s, e, "]")) return npos;
      ip = s.substr(p + 1, e - p - 1);
      return e + 1;
    }
  }
  return npos;
}

}  // namespace

// The expressions the hand matchers below stand for, and the plain
// matchers that run them.
const RE2& postfixIPRe() {
  static const RE2 re(R"re(\[(\d{1,3}(?:\.\d{1,3}){3})\])re", base::ReOptions());
  return re;
}

const RE2& queueIDRe() {
  static const RE2 re(R"re(\b([A-F0-9]{5,}):)re", base::ReOptions());
  return re;
}

const RE2& messageIDRe() {
  static const RE2 re(R"re(message-id=<([^>]+)>)re", base::ReOptions());
  return re;
}

bool RegexBracketIPv4(std::string_view text, std::string_view& group) {
  return ReMatch(postfixIPRe(), text, group);
}

bool RegexQueueID(std::string_view text, std::string_view& group) {
  return ReMatch(queueIDRe(), text, group);
}

bool RegexMessageID(std::string_view text, std::string_view& group) {
  return ReMatch(messageIDRe(), text, group);
}

bool MatchQueueID(std::string_view text, std::string_view& id) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  // Every match ends at its own ':' and the hex runs before two colons never
  // overlap, so the first ':' whose run qualifies holds the leftmost match.
  for (size_t c = text.find(':'); c != std::string_view::npos; c = text.find(':', c + 1)) {
    size_t s = c;
    while (s > 0 && hex(text[s - 1])) --s;
    // \b: a shorter run would start after a hex digit, never on a boundary.
    if (c - s >= 5 && (s == 0 || !scan::IsWord(text[s - 1]))) {
      id = text.substr(s, c - s);
      return true;
    }
  }
  return false;
}

bool MatchBracketIPv4(std::string_view text, std::string_view& ip) {
  return scan::EachOccurrence(text, "[", [&](size_t p) {
    return bracketIPv4At(text, p, ip) != std::string_view::npos;
  });
}

bool MatchAmavisClient(std::string_view text, std::array<std::string_view, 2>& groups) {
  return scan::EachOccurrence(text, "[", [&](size_t p) {
    const size_t i = bracketIPv4At(text, p, groups[0]);
    if (i == std::string_view::npos || !At(text, i, ":")) return false;
    const size_t e = RunEnd(text, i + 1, scan::IsDigit);
    if (e == i + 1) return false;
    groups[1] = text.substr(i + 1, e - i - 1);
    return true;
  });
}

bool MatchMessageID(std::string_view text, std::string_view& id) {
  for (size_t p = text.find("message-id=<"); p != std::string_view::npos;
       p = text.find("message-id=<", p + 1)) {
    const size_t i = p + 12;
    const size_t close = text.find('>', i);
    // Without a '>' further on, no later start can match either.
    if (close == std::string_view::npos) return false;
    if (close > i) {
      id = text.substr(i, close - i);
      return true;
    }
  }
  return false;
}

base::Result<EventPtr> ParsePostfix(const syslog::Message& msg, base::Time ingested,
                                    std::string_view peerIP) {
  EventPtr ev = baseEvent(msg, ingested, peerIP);
  setObserver(*ev, "Postfix", "Postfix", "mail");
  setCategory(*ev, {"email"});
  ev->Action = "email-received";
  ev->Outcome = "success";
  ev->Severity = 20;
  ev->SetSourceIdentity("postfix", "postfix.message.received", msg.MsgID, "Postfix", "email",
                        "postfix.smtp", "Postfix message received");

  const std::string_view text = msg.Message;
  std::string_view value;
  if (MatchBracketIPv4(text, value)) ev->Source.IP = value;
  if (MatchQueueID(text, value)) setLabel(*ev, "email.queue_id", value);
  if (MatchMessageID(text, value)) setLabel(*ev, "email.message_id", value);
  return ev;
}

}  // namespace quillmarsh::parsers
