// Named sample lines for parser tests, kept in tests/parsers/testdata/.
//
// In a fixture file, a line "@name" names the line that follows it; lines
// starting with "#" and blank lines are notes for the reader.
//
//   auto lines = LoadNamedLines("fortigate_traffic.log");
//   syslog::Parse(lines.at("allow-outbound"));
#pragma once

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace quillmarsh::parsers::testing {

inline std::map<std::string, std::string> LoadNamedLines(const std::string& file) {
  std::string path = std::string(QM_TESTDATA_DIR) + "/parsers/testdata/" + file;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open fixture " + path);
  std::map<std::string, std::string> out;
  std::string line, name;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '@') {
      name = line.substr(1);
      continue;
    }
    if (name.empty()) throw std::runtime_error("unnamed fixture line in " + path + ": " + line);
    if (!out.emplace(name, line).second) throw std::runtime_error("duplicate fixture " + name);
    name.clear();
  }
  return out;
}

}  // namespace quillmarsh::parsers::testing
