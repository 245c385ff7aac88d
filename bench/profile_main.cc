// Runs ProcessLine over every line of a corpus file a fixed number of times,
// so that instruction counts from callgrind divide into a cost per line:
//
//   qm_profile CORPUS [ROUNDS] [FORMATS]   (FORMATS like "leef,ecs"; default all three)
//   valgrind --tool=callgrind "--toggle-collect=quillmarsh::lab::ProcessLine*" qm_profile ...
//
// Tagged corpora ("family<TAB>line") are read as well as plain ones.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "lab/process.h"

namespace lab = quillmarsh::lab;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS [ROUNDS] [FORMATS]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<std::string> lines;
  for (std::string row; std::getline(in, row);) {
    const size_t tab = row.find('\t');
    lines.push_back(tab == std::string::npos ? row : row.substr(tab + 1));
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  lab::Options opts;
  opts.PeerIP = "192.0.2.7";
  opts.Taxonomy = lab::defaultTaxonomyCatalog();
  if (argc > 3) {
    for (std::string_view f : quillmarsh::base::Split(argv[3], ",")) opts.Formats.emplace_back(f);
  }
  size_t ok = 0, bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& line : lines) {
      lab::Result res = lab::ProcessLine(line, opts);
      ok += res.OK;
      bytes += res.LEEF.size() + res.CEF.size() + res.ECS.size();
    }
  }
  std::printf("%zu lines, %zu ok, %zu output bytes\n", lines.size() * rounds, ok, bytes);
  return 0;
}
