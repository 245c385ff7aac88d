// Source classification: which kind of source wrote a parsed syslog message,
// and which parser turns it into an event.
//
// A fixed, ordered list of tests on the message body and on three header
// fields (application, host, message id); the first test that holds decides,
// and a message that matches nothing is "unknown". No state, no errors.
//
//   classifier::Result r = classifier::Classify(msg, "192.0.2.7");
//   auto ev = parsers::Parse(r.Parser, msg, ingested, "192.0.2.7");
//
// Classify is the fast form: its searches look for several words in one
// pass and fold letter case in place. ClassifyPlain (classifier_plain.cc)
// is the same table written plainly, lower-cased copies and one search per
// word; the tests and a fuzz target hold the two against each other.
//
// Thread-safe: pure functions over the message; the few expressions are
// compiled once at start-up and shared read-only.
#pragma once

#include <string>
#include <string_view>

#include <re2/re2.h>

#include "model/event.h"
#include "parsers/parser_id.h"
#include "syslog/message.h"

namespace quillmarsh::classifier {

// The source family and the parser for it. For every family but
// "linux_auth" (parsers "openssh" and "sudo") and "linux_audit" (parser
// "auditd") the family and the parser's id are the same word.
struct Result {
  model::SourceFamily Family;
  parsers::ParserId Parser = parsers::ParserId::kUnknown;

  // The parser's id as text ("openssh"), as events and lab results carry it.
  std::string_view ParserID() const { return parsers::ParserName(Parser); }

  friend bool operator==(const Result&, const Result&) = default;
};

// Decides the source of `msg`. The peer address is accepted so that the
// call looks like a parser call; it does not influence the answer.
[[nodiscard]] Result Classify(const syslog::Message& msg, std::string_view peerIP);

// The same decision table written plainly; Classify must agree with it on
// every message. The plain predicates and lower-casing stand beside it for
// the same comparison.
namespace plain {
[[nodiscard]] Result Classify(const syslog::Message& msg, std::string_view peerIP);
std::string lowerForMatch(std::string_view s);
bool looksLikeAmavisScan(std::string_view body);
bool looksLikeFortigateTraffic(std::string_view body);
bool looksLikeOPNsenseFilterlog(std::string_view body);
bool looksLikeWindowsSecurityXML(std::string_view body);
bool looksLikeWindowsSecurityJSON(std::string_view body);
bool looksLikeWindowsSysmonXML(std::string_view body);
bool looksLikeWindowsSysmonFlat(std::string_view body);
}  // namespace plain

// The expressions of the Amavis scan test, compiled once at start-up.
const RE2& amavisDispositionRe();
const RE2& amavisClientRe();
const RE2& amavisMailPathRe();

// The content detectors behind the decision table, each on the message body.
bool looksLikeAmavisScan(std::string_view body);
bool looksLikeFortigateTraffic(std::string_view body);
bool looksLikeFortigateTrafficFields(std::string_view body);
bool looksLikeOPNsenseFilterlog(std::string_view body);
// True when s starts with "<Events", "<Event " / "<Event>" or "<Event"
// followed by a line feed, carriage return or tab (an XML declaration in
// front does not count).
bool looksLikeWindowsEventXMLStart(std::string_view s);
bool looksLikeWindowsSecurityXML(std::string_view body);
bool looksLikeWindowsSecurityJSON(std::string_view body);
bool looksLikeWindowsSysmonXML(std::string_view body);
bool looksLikeWindowsSysmonFlat(std::string_view body);

// Lower-cases text the way the classifier compares it: every character by
// its Unicode lower-case mapping, as far as the result can matter for the
// ASCII words the tests look for (see classifier.cc).
std::string lowerForMatch(std::string_view s);

namespace detail {
// The set of the words the OPNsense, VPN and login rules look for that body
// holds with ASCII letters folded, one bit each, scanned in 32-byte blocks when
// `wide` (only where the processor has AVX2) or in 16-byte ones: for tests
// that hold both widths, and the byte loop, against each other.
uint32_t WordsIn(std::string_view body, bool wide);
uint32_t WordsInScalar(std::string_view body);
// Whether a CSV text holds ",pass," or ",block,", ",in," or ",out," and
// ",4," or ",6,", found from its commas sixteen bytes at a time, and the
// byte loop that does the same.
bool FilterlogFields(std::string_view csv);
bool FilterlogFieldsScalar(std::string_view csv);
// lowerForMatch by its byte loop alone, without the 16-byte steps.
std::string LowerForMatchScalar(std::string_view s);
}  // namespace detail

}  // namespace quillmarsh::classifier
