// Line processing: one syslog line to a finished lab result.
//
// The same routine serves the parser lab, the parse API and the collector's
// pipeline, so lab and production behave identically:
//
//   lab::Options opts;
//   opts.PeerIP = "192.0.2.7";
//   lab::Result r = lab::ProcessLine("<13>Feb  5 17:32:18 h sshd[1]: ...", opts);
//
// Thread-safe: shared stores (catalog, inventory, threat list) guard
// themselves; everything else belongs to the call.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "lab/result.h"
#include "model/event.h"

namespace quillmarsh::taxonomy {
class Catalog;
}
namespace quillmarsh::enrich {
class Inventory;
class ThreatIntel;
}  // namespace quillmarsh::enrich

namespace quillmarsh::lab {

struct Options {
  std::string PeerIP;     // empty: "10.0.0.1" is assumed
  base::Time IngestedAt;  // zero: now
  std::shared_ptr<taxonomy::Catalog> Taxonomy;  // absent: the built-in catalog
  std::shared_ptr<enrich::Inventory> Inventory;
  std::shared_ptr<enrich::ThreatIntel> ThreatIntel;
  std::vector<std::string> Formats;  // empty: "leef", "cef", "ecs"
  bool RedactPassword = false;
};

Result ProcessLine(std::string_view line, const Options& opts);

// Encodes the event in each named format ("leef", "cef", "ecs", compared
// exactly); a format whose encoder fails is missing from the map.
std::map<std::string, std::string> EncodeOutputs(const model::Event& ev,
                                                 const taxonomy::Catalog* catalog,
                                                 const std::vector<std::string>& formats);

// A text that already is a LEEF line or an ECS document, when that format is
// wanted, comes back as a "passthrough" result; the flag says whether it did.
std::pair<Result, bool> PassthroughResult(std::string_view text,
                                          const std::vector<std::string>& formats);

bool IsLEEFLine(std::string_view text);
bool IsECSLine(std::string_view text);

// The built-in catalog, loaded once; absent when it failed to load.
std::shared_ptr<taxonomy::Catalog> defaultTaxonomyCatalog();

}  // namespace quillmarsh::lab
