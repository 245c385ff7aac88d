// The threat-intelligence list: addresses known to be hostile, each with an
// indicator text.
//
// Built once at start-up and only read afterwards; an absent list (nullptr)
// means the threat step is switched off.
//
//   auto ti = enrich::ThreatIntelFromOption("192.0.2.9,198.51.100.7");
//   if (auto [indicator, found] = enrich::Match(ti.get(), ip); found) labels["threat.indicator"] = indicator;
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmarsh::enrich {

// The result of a lookup. Indicator points into the list and stays valid for
// the list's lifetime; it is empty when Found is false.
struct ThreatMatch {
  std::string_view Indicator;
  bool Found = false;
};

// Thread-safe: Match may be called from any number of threads.
class ThreatIntel {
 public:
  // Every address maps to the indicator "listed".
  explicit ThreatIntel(const std::vector<std::string>& ips);
  ThreatIntel(const ThreatIntel&) = delete;
  ThreatIntel& operator=(const ThreatIntel&) = delete;

  // The indicator for an exact address; not found for an empty or unlisted
  // one.
  ThreatMatch Match(std::string_view ip) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> badIP_;
};

std::unique_ptr<ThreatIntel> NewThreatIntel(const std::vector<std::string>& ips);

// The list named by the comma-separated option text: items are split at
// every "," and not trimmed (an empty item never matches). An empty text
// means no list at all: nullptr.
std::unique_ptr<ThreatIntel> ThreatIntelFromOption(std::string_view csv);

// Match on a list that may be absent; an absent list finds nothing.
ThreatMatch Match(const ThreatIntel* ti, std::string_view ip);

}  // namespace quillmarsh::enrich
