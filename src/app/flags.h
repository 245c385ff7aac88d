// The command line: 21 options, each written with one or two leading dashes,
// its value after "=" or as the next argument; the two switches take no
// value (true/false may be attached with "="). Parsing stops at the first
// argument that is not an option.
//
//   auto r = app::ParseFlags(argc, argv);
//   if (r.exit_code >= 0) { std::cerr << r.message; return r.exit_code; }
#pragma once

#include <string>
#include <vector>

namespace quillmarsh::app {

struct flags {
  std::string udpAddr;
  std::string tcpAddr;
  std::string tlsAddr;
  std::string tlsCert;
  std::string tlsKey;
  std::string tlsCA;
  std::string allowlist;
  std::string taxonomyDir = "taxonomy";
  std::string assetsFile;
  std::string formats = "leef,cef,ecs";
  std::string outLEEF;
  std::string outCEF;
  std::string outECS;
  std::string shadowFile;
  std::string dlqFile = "dlq.jsonl";
  std::string forwardAddr;
  bool dropPass = false;
  std::string tiIPs;
  bool noUI = false;
  std::string uiAddr;
  std::string httpAddr;
};

struct ParseOutcome {
  flags values;
  // -1: go on. 0: help was asked for. 2: a bad option or value.
  int exit_code = -1;
  // What to print on standard error when exit_code >= 0 (problem and usage).
  std::string message;
};

ParseOutcome ParseFlags(const std::vector<std::string>& args, const std::string& program);

// The usage text shown by -h and after a bad option.
std::string Usage(const std::string& program);

}  // namespace quillmarsh::app
