// Whole-line processing as the collector and the lab run it: header parsing,
// classification, the chosen source parser, taxonomy, enrichment and every
// output encoder. The whole input is the line (so fixture seeds keep their
// priority prefix); its last byte and length pick the formats and switches,
// so every encoder sees every parsed shape.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "enrich/inventory.h"
#include "lab/process.h"
#include "lab/result.h"

using namespace quillmarsh;

namespace {

std::shared_ptr<enrich::Inventory> fuzzInventory() {
  static std::shared_ptr<enrich::Inventory> inv = [] {
    auto i = std::make_shared<enrich::Inventory>();
    enrich::Asset a;
    a.IP = "10.0.0.1";
    a.Hostname = "fw01";
    a.Role = "firewall";
    a.Zone = "dmz";
    a.Criticality = "high";
    a.Interfaces = {{"port1", "wan"}, {"ethernet1/1", "lan"}};
    i->add({a});
    return i;
  }();
  return inv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const uint8_t sel = static_cast<uint8_t>((size == 0 ? 0 : data[size - 1]) ^ size);

  lab::Options opts;
  opts.PeerIP = (sel & 0x10) ? "10.0.0.1" : "";
  opts.IngestedAt = base::Time();
  static const char* kFormats[] = {"leef", "cef", "ecs"};
  for (int i = 0; i < 3; ++i) {
    if (sel & (1u << i)) opts.Formats.emplace_back(kFormats[i]);
  }
  opts.RedactPassword = (sel & 0x08) != 0;
  if (sel & 0x20) opts.Inventory = fuzzInventory();

  lab::Result r = lab::ProcessLine(line, opts);
  // The wire form is what clients receive; writing it exercises every field.
  std::string json = lab::ToJSON(r, (sel & 0x40) ? 2 : 0);
  (void)json;
  // A compact answer copies the encoder's ECS text as it is; that is only
  // right while the text is exactly what the writer would make of it.
  if (r.ECSFromEncoder) {
    std::string rewritten;
    base::JsonWriter w(rewritten);
    if (!w.Document(r.ECS) || rewritten != r.ECS) __builtin_trap();
  }
  auto pass = lab::PassthroughResult(line, opts.Formats);
  (void)pass;
  return 0;
}
