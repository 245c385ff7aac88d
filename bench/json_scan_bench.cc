// The parsers' hand JSON scanner against simdjson's on-demand reader on the
// same task: walking every member of a Suricata EVE record, nested objects
// included, and keeping each key and scalar value as a view.
//
//   JsonScan/hand      parsers::jsonScanner
//   JsonScan/simdjson  simdjson::ondemand (the padded copy it needs included)
#include <benchmark/benchmark.h>

#include <simdjson.h>

#include <string>
#include <string_view>

#include "parsers/json_scan.h"

namespace {

using quillmarsh::parsers::jsonScanner;

const std::string kEve =
    R"({"timestamp":"2024-03-01T08:16:00.123456+0000","flow_id":1234567890123456,)"
    R"("in_iface":"igb0","event_type":"alert","src_ip":"198.51.100.7","src_port":51234,)"
    R"("dest_ip":"192.0.2.10","dest_port":22,"proto":"TCP","alert":{"action":"allowed",)"
    R"("gid":1,"signature_id":2001219,"rev":20,"signature":"ET SCAN Potential SSH Scan",)"
    R"("category":"Attempted Information Leak","severity":2},"app_proto":"ssh",)"
    R"("flow":{"pkts_toserver":3,"pkts_toclient":2,"bytes_toserver":206,"bytes_toclient":140,)"
    R"("start":"2024-03-01T08:15:59.999999+0000"}})";

// Every member of the object at the scanner's position; nested objects are
// walked too. Returns how many scalars were seen.
int walkHand(jsonScanner& s) {
  int n = 0;
  if (!s.Eat('{')) return -1;
  if (s.Eat('}')) return 0;
  do {
    std::string_view key, v;
    if (!s.String(key) || !s.Eat(':')) return -1;
    if (s.Peek('{')) {
      const int k = walkHand(s);
      if (k < 0) return -1;
      n += k;
    } else if (s.Value(v, 0)) {
      benchmark::DoNotOptimize(v);
      ++n;
    } else {
      return -1;
    }
  } while (s.Eat(','));
  return s.Eat('}') ? n : -1;
}

int walkSimd(simdjson::ondemand::object obj) {
  int n = 0;
  for (auto field : obj) {
    std::string_view key = field.unescaped_key().value();
    benchmark::DoNotOptimize(key);
    simdjson::ondemand::value v = field.value();
    if (v.type() == simdjson::ondemand::json_type::object) {
      n += walkSimd(v.get_object());
    } else {
      std::string_view raw = v.raw_json_token();
      benchmark::DoNotOptimize(raw);
      ++n;
    }
  }
  return n;
}

void BM_JsonScanHand(benchmark::State& state) {
  {
    jsonScanner s(kEve);
    simdjson::ondemand::parser p;
    simdjson::padded_string padded(kEve);
    auto doc = p.iterate(padded);
    state.counters["hand_scalars"] = walkHand(s);
    state.counters["simdjson_scalars"] = walkSimd(doc.get_object());
  }
  for (auto _ : state) {
    jsonScanner s(kEve);
    benchmark::DoNotOptimize(walkHand(s));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEve.size()));
}

void BM_JsonScanSimdjson(benchmark::State& state) {
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    // A record arrives as part of a syslog line, so each parse pays for the
    // padded copy simdjson reads from.
    simdjson::padded_string padded(kEve);
    simdjson::ondemand::document doc = parser.iterate(padded);
    benchmark::DoNotOptimize(walkSimd(doc.get_object()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEve.size()));
}

BENCHMARK(BM_JsonScanHand)->Name("JsonScan/hand");
BENCHMARK(BM_JsonScanSimdjson)->Name("JsonScan/simdjson");

}  // namespace
