// The classifier against its plain form: on any message, with the input
// split into application, host, message id and body at its first three
// line feeds, both must decide the same; so must the predicates and the
// lower-casing. A difference stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "classifier/classifier.h"
#include "syslog/message.h"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto field = [&rest]() {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::string_view();
    const std::string_view f = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return f;
  };
  syslog::Message m;
  m.AppName = field();
  m.Hostname = field();
  m.MsgID = field();
  m.Message = rest;
  if (!(classifier::Classify(m, "") == classifier::plain::Classify(m, ""))) std::abort();
  const std::string_view b = rest;
  if (classifier::lowerForMatch(b) != classifier::plain::lowerForMatch(b) ||
      classifier::looksLikeAmavisScan(b) != classifier::plain::looksLikeAmavisScan(b) ||
      classifier::looksLikeFortigateTraffic(b) != classifier::plain::looksLikeFortigateTraffic(b) ||
      classifier::looksLikeOPNsenseFilterlog(b) !=
          classifier::plain::looksLikeOPNsenseFilterlog(b) ||
      classifier::looksLikeWindowsSecurityXML(b) !=
          classifier::plain::looksLikeWindowsSecurityXML(b) ||
      classifier::looksLikeWindowsSecurityJSON(b) !=
          classifier::plain::looksLikeWindowsSecurityJSON(b) ||
      classifier::looksLikeWindowsSysmonXML(b) != classifier::plain::looksLikeWindowsSysmonXML(b) ||
      classifier::looksLikeWindowsSysmonFlat(b) !=
          classifier::plain::looksLikeWindowsSysmonFlat(b)) {
    std::abort();
  }
  if (classifier::detail::WordsIn(b, false) != classifier::detail::WordsInScalar(b) ||
      classifier::detail::FilterlogFields(b) != classifier::detail::FilterlogFieldsScalar(b)) {
    std::abort();
  }
  return 0;
}
