// The threat-intelligence address list.
#include "enrich/threat.h"

#include <mutex>

#include "base/strings.h"

namespace quillmarsh::enrich {

ThreatIntel::ThreatIntel(const std::vector<std::string>& ips) {
  std::unique_lock lock(mu_);
  // The stored text is what Match hands back as the first member of its result. A repeated address
  // just overwrites its own entry.
  for (const std::string& ip : ips) badIP_.insert_or_assign(ip, "listed");
}

ThreatMatch ThreatIntel::Match(std::string_view ip) const {
  if (ip.empty()) return {};
  std::shared_lock lock(mu_);
  if (auto it = badIP_.find(ip); it != badIP_.end()) return {it->second, true};
  return {};
}

std::unique_ptr<ThreatIntel> NewThreatIntel(const std::vector<std::string>& ips) {
  return std::make_unique<ThreatIntel>(ips);
}

std::unique_ptr<ThreatIntel> ThreatIntelFromOption(std::string_view csv) {
  // An empty option gives a null pointer instead of an empty list; the free Match below accepts
  // that null and reports no match, so callers need no check of their own.
  if (csv.empty()) return nullptr;
  std::vector<std::string> ips;
  for (std::string_view item : base::Split(csv, ",")) ips.emplace_back(item);
  return NewThreatIntel(ips);
}

ThreatMatch Match(const ThreatIntel* ti, std::string_view ip) {
  if (ti == nullptr) return {};
  return ti->Match(ip);
}

}  // namespace quillmarsh::enrich
