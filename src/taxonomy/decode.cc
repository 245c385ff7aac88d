// Decoding of catalog YAML documents into entries.
//
// The decoder is lenient about what it does not know (unknown keys are
// ignored, a null value leaves a field empty) and strict about what it does:
// a list where a string is expected, or a word where an integer is expected,
// fails the attempt, so that the caller can try the next document form.
#include <yaml-cpp/yaml.h>

#include <exception>
#include <string>

#include "taxonomy/catalog.h"
#include "taxonomy/yaml_decode.h"

namespace quillmarsh::taxonomy {

using base::Result;
using base::Status;
using yamldecode::decode;
using yamldecode::DecodeStruct;

// The record decoders live directly in this namespace (with internal
// linkage), not in an unnamed one, so that the list and map decoders of
// yamldecode find them by argument-dependent lookup.

static Status decode(const YAML::Node& n, SourceAlias& out) {
  return DecodeStruct(n, "source alias", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "source_key") return decode(v, out.SourceKey);
    if (k == "alias") return decode(v, out.Alias);
    if (k == "native_id") return decode(v, out.NativeID);
    if (k == "provider") return decode(v, out.Provider);
    if (k == "module") return decode(v, out.Module);
    if (k == "dataset") return decode(v, out.Dataset);
    if (k == "name") return decode(v, out.Name);
    return base::Ok();
  });
}

static Status decode(const YAML::Node& n, LEEF& out) {
  return DecodeStruct(n, "leef block", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "vendor") return decode(v, out.Vendor);
    if (k == "product") return decode(v, out.Product);
    if (k == "version") return decode(v, out.Version);
    if (k == "event_id") return decode(v, out.EventID);
    if (k == "category") return decode(v, out.Category);
    if (k == "name") return decode(v, out.Name);
    if (k == "severity_map") return decode(v, out.Severity);
    return base::Ok();
  });
}

static Status decode(const YAML::Node& n, CEF& out) {
  return DecodeStruct(n, "cef block", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "device_vendor") return decode(v, out.DeviceVendor);
    if (k == "device_product") return decode(v, out.DeviceProduct);
    if (k == "device_version") return decode(v, out.DeviceVersion);
    if (k == "signature_id") return decode(v, out.SignatureID);
    if (k == "name") return decode(v, out.Name);
    if (k == "severity") return decode(v, out.Severity);
    return base::Ok();
  });
}

static Status decode(const YAML::Node& n, SIEMHints& out) {
  return DecodeStruct(n, "siem hints", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "splunk_sourcetype") return decode(v, out.SplunkSourcetype);
    if (k == "qradar_category") return decode(v, out.QRadarCategory);
    return base::Ok();
  });
}

static Status decode(const YAML::Node& n, Entry& out) {
  return DecodeStruct(n, "entry", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "id") return decode(v, out.ID);
    if (k == "name") return decode(v, out.Name);
    if (k == "category") return decode(v, out.Category);
    if (k == "action") return decode(v, out.Action);
    if (k == "outcome") return decode(v, out.Outcome);
    if (k == "source_aliases") return decode(v, out.SourceAliases);
    if (k == "leef") return decode(v, out.LEEF);
    if (k == "cef") return decode(v, out.CEF);
    if (k == "fields") return decode(v, out.Fields);
    if (k == "siem_hints") return decode(v, out.SIEM);
    if (k == "mitre") return decode(v, out.MITRE);
    return base::Ok();
  });
}

namespace {

// Form 1: a mapping whose "events" key holds the entry list.
Result<std::vector<Entry>> decodeCurrent(const YAML::Node& doc) {
  std::vector<Entry> entries;
  auto st = DecodeStruct(doc, "catalog", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "events") return decode(v, entries);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return entries;
}

// Form 2: a bare list of entries.
Result<std::vector<Entry>> decodeLegacy(const YAML::Node& doc) {
  std::vector<Entry> entries;
  if (auto st = decode(doc, entries); !st) return base::Fail(st.error());
  return entries;
}

// Form 3: one entry on its own.
Result<std::vector<Entry>> decodeSingle(const YAML::Node& doc) {
  std::vector<Entry> entries(1);
  if (auto st = decode(doc, entries[0]); !st) return base::Fail(st.error());
  return entries;
}

}  // namespace

Result<std::vector<Entry>> decodeCatalog(std::string_view yaml) {
  try {
    // Parsed once; the three forms are three readings of the same document.
    YAML::Node doc = YAML::Load(std::string(yaml));
    if (auto current = decodeCurrent(doc); current && !current->empty()) return current;
    auto legacy = decodeLegacy(doc);
    if (legacy) return legacy;
    if (auto single = decodeSingle(doc)) return single;
    return legacy;
  } catch (const YAML::Exception& e) {
    return base::Fail(yamldecode::YamlError(e));
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace quillmarsh::taxonomy
