// Source classification: which kind of source wrote a parsed syslog message,
// and which parser turns it into an event.
//
// A fixed, ordered list of tests on the message body and on three header
// fields (application, host, message id); the first test that holds decides,
// and a message that matches nothing is "unknown". No state, no errors.
//
//   classifier::Result r = classifier::Classify(msg, "192.0.2.7");
//   auto ev = parsers::Parse(r.ParserID, msg, ingested, "192.0.2.7");
//
// Thread-safe: pure functions over the message; the few expressions are
// compiled once at start-up and shared read-only.
#pragma once

#include <string>
#include <string_view>

#include "model/event.h"
#include "syslog/message.h"

namespace quillmarsh::classifier {

// The source family and the registry key of the parser for it. For every
// family but "linux_auth" (parsers "openssh" and "sudo") and "linux_audit"
// (parser "auditd") the two are the same word.
struct Result {
  model::SourceFamily Family;
  std::string ParserID;

  friend bool operator==(const Result&, const Result&) = default;
};

// Decides the source of `msg`. The peer address is accepted so that the
// call looks like a parser call; it does not influence the answer.
Result Classify(const syslog::Message& msg, std::string_view peerIP);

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
// that hold both widths against each other.
uint32_t WordsIn(std::string_view body, bool wide);
}  // namespace detail

}  // namespace quillmarsh::classifier
