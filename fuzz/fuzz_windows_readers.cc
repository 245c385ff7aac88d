// The three Windows event readers (event XML, flat JSON, key=value text) and
// the helpers that read their values. All of them see raw network bytes.
// The hand-written event XML reader, element extraction and byte scans must
// give what their plain forms give; any difference stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "parsers/windows_xml.h"
#include "parsers/windows_xml_fast.h"

using namespace quillmarsh;

namespace {

// Two empty optionals count as equal and one empty beside one filled as different. The data pairs
// are compared by position, so the same pairs in another order are a mismatch.
bool sameXML(const std::optional<parsers::WinEventXML>& a,
             const std::optional<parsers::WinEventXML>& b) {
  // Past this check both sides are filled or both are empty, so testing a alone on the next line
  // is enough before b is dereferenced.
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  const auto& x = a->System;
  const auto& y = b->System;
  // The size comparison must stay ahead of the loop, which indexes both vectors with one counter
  // bounded by a's size.
  if (x.Provider.Name != y.Provider.Name || x.EventID != y.EventID ||
      x.TimeCreated.SystemTime != y.TimeCreated.SystemTime || x.Computer != y.Computer ||
      x.Channel != y.Channel || a->EventData.Data.size() != b->EventData.Data.size()) {
    return false;
  }
  for (size_t i = 0; i < a->EventData.Data.size(); ++i) {
    if (a->EventData.Data[i].Name != b->EventData.Data[i].Name ||
        a->EventData.Data[i].Value != b->EventData.Data[i].Value) {
      return false;
    }
  }
  return true;
}

// Each fast form and its plain twin get the same input, and abort() turns a difference into a
// crash the fuzzer records.
void checkFastForms(std::string_view text) {
  if (parsers::ExtractWindowsEventXMLBodies(text) !=
      parsers::ExtractWindowsEventXMLBodiesPlain(text)) {
    std::abort();
  }
  if (!sameXML(parsers::decodeWinEventXML(text), parsers::decodeWinEventXMLPlain(text))) {
    std::abort();
  }
  if (parsers::ClassifyXMLText(text) != parsers::ClassifyXMLTextScalar(text)) std::abort();
  // The offset one past the end is included, so a 3-byte text is scanned from 0 to 3 and an empty
  // text once at 0. Longer texts stop after offset 63, which bounds the number of scans per input.
  for (size_t i = 0; i <= text.size() && i < 64; ++i) {
    if (parsers::XMLNameEnd(text, i) != parsers::XMLNameEndScalar(text, i) ||
        parsers::QuoteOrTagEnd(text, i, '"') != parsers::QuoteOrTagEndScalar(text, i, '"') ||
        parsers::QuoteOrTagEnd(text, i, '\'') != parsers::QuoteOrTagEndScalar(text, i, '\'') ||
        parsers::FindEventClose(text, i) != parsers::FindEventCloseScalar(text, i)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The view borrows the fuzzer's buffer, which is valid only during this call.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkFastForms(text);

  auto bodies = parsers::ExtractWindowsEventXMLBodies(text);
  if (parsers::IsWindowsEventXMLExportOnly(text, bodies) !=
      parsers::IsWindowsEventXMLExportOnlyPlain(text, bodies)) {
    std::abort();
  }
  // An empty body list is compared as well, so both forms also meet a text whose events were not
  // extracted.
  if (parsers::IsWindowsEventXMLExportOnly(text, {}) !=
      parsers::IsWindowsEventXMLExportOnlyPlain(text, {})) {
    std::abort();
  }
  // Normalizing gives the decoders a second text to agree on, besides the raw one compared in
  // checkFastForms.
  std::string body = parsers::NormalizeWindowsEventXMLBody(text);
  if (!sameXML(parsers::decodeWinEventXML(body), parsers::decodeWinEventXMLPlain(body))) {
    std::abort();
  }
  // The value helpers run only on a decoded event; their results are dropped because here only a
  // crash matters.
  if (auto x = parsers::decodeWinEventXML(body)) {
    auto fields = parsers::winEventDataMap(x->EventData);
    (void)parsers::parseWinEventTime(x->System.TimeCreated.SystemTime);
    (void)parsers::winAccount(parsers::winDataValue(fields, "TargetDomainName"),
                              parsers::winDataValue(fields, "TargetUserName"));
    (void)parsers::parseWinPID(parsers::winDataValue(fields, "ProcessId"));
  }
  (void)parsers::decodeWinEventXML(text);

  if (auto obj = parsers::decodeJSONObject(text)) {
    // Walking the object's own keys hands stringValue whatever value types the input held; the
    // fixed "EventID" lookup afterwards may miss.
    for (auto it = obj->begin(); it != obj->end(); ++it) {
      (void)parsers::stringValue(*obj, it.key());
    }
    (void)parsers::stringValue(*obj, "EventID");
  }

  auto kv = parsers::parseWindowsKeyValues(text);
  // Each value goes through both parsers whatever its key, so malformed numbers and times reach
  // them often.
  for (const auto& [k, v] : kv) {
    (void)parsers::parseWinPID(v);
    (void)parsers::parseWinEventTime(v);
  }
  return 0;
}
