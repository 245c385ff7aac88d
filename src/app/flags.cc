/*
 * Turns the argument list into a flags value by way of one table that ties each option name to the
 * flags field it fills. The parser and the usage text both read that table, so a new row is
 * accepted and documented at once. Parsing starts from the defaults of flags and overwrites fields
 * as it goes; the first problem or help request ends it with a message and an exit code.
 */
#include "app/flags.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace quillmarsh::app {
namespace {

// A row sets exactly one of text and toggle. ParseFlags tests toggle first and then follows text
// unchecked, so a row with neither would break it.
struct Option {
  std::string_view name;
  std::string_view help;
  std::string flags::*text = nullptr;  // a valued option
  bool flags::*toggle = nullptr;       // a switch
};

// Built once, on first use, and not changed afterwards, so callers may keep pointers to its rows.
const std::vector<Option>& Options() {
  static const std::vector<Option> kOptions = {
      {"udp", "UDP listen address (empty to disable; headless collector)", &flags::udpAddr},
      {"tcp", "TCP listen address (empty to disable; headless collector)", &flags::tcpAddr},
      {"tls", "TLS listen address (empty to disable)", &flags::tlsAddr},
      {"tls-cert", "TLS certificate file", &flags::tlsCert},
      {"tls-key", "TLS private key file", &flags::tlsKey},
      {"tls-ca", "Client CA for mTLS", &flags::tlsCA},
      {"allowlist", "Comma-separated source IPs to accept", &flags::allowlist},
      {"taxonomy", "Taxonomy YAML directory (falls back to installed/embedded defaults)",
       &flags::taxonomyDir},
      {"assets", "Asset inventory YAML", &flags::assetsFile},
      {"formats", "Output formats: leef,cef,ecs", &flags::formats},
      {"out-leef", "Write LEEF to file", &flags::outLEEF},
      {"out-cef", "Write CEF to file", &flags::outCEF},
      {"out-ecs", "Write ECS JSON lines to file", &flags::outECS},
      {"shadow", "Shadow mode: duplicate all output to file", &flags::shadowFile},
      {"dlq", "Dead letter queue path", &flags::dlqFile},
      {"forward-syslog", "Forward LEEF via UDP to host:port", &flags::forwardAddr},
      {"drop-pass", "Drop OPNsense filter pass events", nullptr, &flags::dropPass},
      {"ti-ips", "Comma-separated threat intel IPs", &flags::tiIPs},
      {"no-ui", "Headless syslog collector (no desktop or browser UI)", nullptr, &flags::noUI},
      {"ui", "Browser UI listen address instead of desktop (e.g. 127.0.0.1:8080)",
       &flags::uiAddr},
      {"http", "Headless API-only HTTP listen address (requires -no-ui)", &flags::httpAddr},
  };
  return kOptions;
}

// Accepts just these spellings. An empty text is no boolean, so "-no-ui=" is an error rather than
// true.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string Usage(const std::string& program) {
  std::vector<const Option*> sorted;
  for (const Option& o : Options()) sorted.push_back(&o);
  // Sorts pointers by name, leaving the table in its own order.
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  // Defaults are read from a fresh flags, so the text follows the initialisers in the struct: the
  // dlq row ends in (default "dlq.jsonl"), while an empty default prints nothing.
  const flags defaults;
  std::string out = "Usage of " + program + ":\n";
  for (const Option* o : sorted) {
    out += "  -";
    out += o->name;
    if (o->text != nullptr) out += " string";
    out += "\n    \t";
    out += o->help;
    if (o->text != nullptr && !(defaults.*(o->text)).empty()) {
      out += " (default " + Quote(defaults.*(o->text)) + ")";
    }
    out += "\n";
  }
  return out;
}

ParseOutcome ParseFlags(const std::vector<std::string>& args, const std::string& program) {
  ParseOutcome out;
  // Returns a copy of out, which still holds the values stored before the problem; callers must
  // look at exit_code first.
  auto fail = [&](std::string problem) {
    out.exit_code = 2;
    out.message = problem + "\n" + Usage(program);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    size_t dashes = 1;
    if (arg[1] == '-') {
      ++dashes;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    // Refuses "---udp", "-=x" and "--=x", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    // Splits at the first "=", so a value may contain more of them. "-udp=" carries an empty
    // value, which differs from no value and does not consume the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Takes effect where it stands: a bad option before it has already returned 2, and options
    // after it are not looked at.
    if (name == "h" || name == "help") {
      out.exit_code = 0;
      out.message = Usage(program);
      return out;
    }
    const Option* opt = nullptr;
    for (const Option& o : Options()) {
      if (o.name == name) opt = &o;
    }
    if (opt == nullptr) return fail("flag provided but not defined: -" + std::string(name));
    // A switch does not look at the next argument: "-no-ui false" sets it to true, and then
    // "false" ends the parsing as a non-option.
    if (opt->toggle != nullptr) {
      bool v = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) {
          return fail("invalid boolean value " + Quote(*value) + " for -" + std::string(name) +
                      ": parse error");
        }
        v = *b;
      }
      out.values.*(opt->toggle) = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // Takes the next argument whatever it looks like: "-udp -tcp" stores "-tcp" as the UDP
      // address. Advancing i keeps it from being parsed again as an option.
      value = args[++i];
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    out.values.*(opt->text) = std::string(*value);
  }
  return out;
}

}  // namespace quillmarsh::app
