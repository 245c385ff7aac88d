// Shared pieces of the differential tests: sample lines of a source family
// (tests/parsers/testdata/corpus_<family>.txt, written by the benchmark's
// corpus generator) and a text form of an event that two parsers must agree
// on byte for byte.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/event.h"
#include "syslog/message.h"

namespace quillmarsh::parsers::testing {

inline std::vector<syslog::Message> LoadCorpusMessages(const std::string& family) {
  std::string path = std::string(QM_TESTDATA_DIR) + "/parsers/testdata/corpus_" + family + ".txt";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open corpus " + path);
  std::vector<syslog::Message> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto msg = syslog::Parse(line);
    if (!msg) throw std::runtime_error("corpus line does not parse: " + line);
    out.push_back(std::move(*msg));
  }
  return out;
}

// The whole event apart from its ID (the creation time): the JSON form plus
// the members the JSON form leaves out.
inline std::string EventText(const model::Event& ev) {
  model::Event copy = ev;
  copy.ID.clear();
  return model::ToJSON(copy) + "\nfamily=" + copy.Family + "\nparser=" + copy.ParserID +
         "\nraw=" + copy.Raw;
}

}  // namespace quillmarsh::parsers::testing
