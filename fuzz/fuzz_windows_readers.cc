// The three Windows event readers (event XML, flat JSON, key=value text) and
// the helpers that read their values. All of them see raw network bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "parsers/windows_xml.h"

using namespace quillmarsh;

// Hands the same bytes to each reader in turn without choosing a format first, so each one also
// meets input shaped for the others. Results are dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto bodies = parsers::ExtractWindowsEventXMLBodies(text);
  (void)parsers::IsWindowsEventXMLExportOnly(text, bodies);
  (void)parsers::IsWindowsEventXMLExportOnly(text, {});
  std::string body = parsers::NormalizeWindowsEventXMLBody(text);
  // Field values are read only from a body that decoded; the raw text is decoded again afterwards,
  // so the decoder also meets input that was not normalized.
  if (auto x = parsers::decodeWinEventXML(body)) {
    auto fields = parsers::winEventDataMap(x->EventData);
    (void)parsers::parseWinEventTime(x->System.TimeCreated.SystemTime);
    (void)parsers::winAccount(parsers::winDataValue(fields, "TargetDomainName"),
                              parsers::winDataValue(fields, "TargetUserName"));
    (void)parsers::parseWinPID(parsers::winDataValue(fields, "ProcessId"));
  }
  (void)parsers::decodeWinEventXML(text);

  if (auto obj = parsers::decodeJSONObject(text)) {
    // Every key is read as a string whatever JSON type its value has, and "EventID" is asked for
    // even when the object lacks it.
    for (auto it = obj->begin(); it != obj->end(); ++it) {
      (void)parsers::stringValue(*obj, it.key());
    }
    (void)parsers::stringValue(*obj, "EventID");
  }

  auto kv = parsers::parseWindowsKeyValues(text);
  // Each value goes through both readers regardless of its key, so they also see text that is
  // neither a process id nor a time.
  for (const auto& [k, v] : kv) {
    (void)parsers::parseWinPID(v);
    (void)parsers::parseWinEventTime(v);
  }
  return 0;
}
