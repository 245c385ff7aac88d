// Holds the classifier against its plain form beside it in src/
// (classifier_plain.cc): the same decision on every sample line and on many
// mutations of them; and its vector scans against their byte loops.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/regex.h"
#include "base/strings.h"
#include "classifier/classifier.h"
#include "simd/simd.h"
#include "syslog/message.h"

namespace quillmarsh::classifier {
namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every line the tests have at hand: the generated corpus of all families,
// the golden corpus inputs and the parsers' sample logs.
std::vector<std::string> SampleLines() {
  const std::string root = QM_TESTDATA_DIR;
  std::vector<std::string> lines = ReadLines(root + "/classifier/testdata/corpus.txt");
  for (const auto& entry : std::filesystem::directory_iterator(root + "/lab/testdata/golden")) {
    for (const std::string& l : ReadLines(entry.path().string())) {
      if (l.starts_with("in: ")) lines.push_back(l.substr(4));
    }
  }
  for (const char* f : {"fortigate_traffic.log", "opnsense.log", "paloalto_traffic.log",
                        "re_scanner_lines.txt", "windows_bodies.txt"}) {
    for (const std::string& l : ReadLines(root + "/parsers/testdata/" + f)) lines.push_back(l);
  }
  return lines;
}

// Words the rules look for, in the forms a mutation plants them: as
// written, in capitals, and with an 'i' or a 'k' spelt as the two
// characters whose lower-case form is that letter.
const std::vector<std::string>& Words() {
  static const std::vector<std::string> words = [] {
    const std::vector<std::string> base = {"postfix/",
                                           "amavis",
                                           "queue-id:",
                                           "hits:",
                                           "(1-2) passed X ",
                                           "[1.2.3.4]:5",
                                           "<a> -> <b>",
                                           "DHCPACK on ",
                                           "dnsquery",
                                           "dnsfail",
                                           "dev",
                                           "name=",
                                           "id=",
                                           "TCP_DENIED/",
                                           ",TRAFFIC,",
                                           "sentinelone",
                                           "event_type=behavioralindicator",
                                           "event_type=clouddetection",
                                           "event_type=",
                                           "devname=",
                                           "devid=",
                                           "type=\"traffic\"",
                                           "type=traffic",
                                           "srcip=",
                                           "dstip=",
                                           "action=",
                                           "proto=",
                                           "policyid=",
                                           "subtype=",
                                           "filterlog:",
                                           "filterlog,",
                                           "filterlog",
                                           "[meta ",
                                           "]",
                                           ",match,",
                                           ",pass,",
                                           ",block,",
                                           ",in,",
                                           ",out,",
                                           ",4,",
                                           ",6,",
                                           "opnsense",
                                           "suricata",
                                           "\"event_type\":\"alert\"",
                                           "unbound",
                                           "openvpn",
                                           "wireguard",
                                           "charon",
                                           "configd",
                                           "webgui",
                                           "login:",
                                           "login",
                                           "authentication",
                                           "<Event ",
                                           "<Events",
                                           "schemas.microsoft.com/win/2004/08/events/event",
                                           "Microsoft-Windows-Sysmon",
                                           "Microsoft-Windows-Security-Auditing",
                                           "<Channel>Security</Channel>",
                                           "{",
                                           "\"event.provider\"",
                                           "EventID=",
                                           "Event ID:",
                                           "4624",
                                           "4625",
                                           "4688",
                                           "46",
                                           "sshd",
                                           "failed password",
                                           "accepted password",
                                           "invalid user",
                                           "sudo:",
                                           "type=SYSCALL",
                                           "ID",
                                           "Event",
                                           "EventID:",
                                           "Event ID=",
                                           "_",
                                           ",,",
                                           ",pass",
                                           "in,",
                                           "4,6,",
                                           "\xC4\xB0",
                                           "\xE2\x84\xAA",
                                           "\xC4",
                                           "\xE2\x84"};
    std::vector<std::string> out;
    for (const std::string& w : base) {
      out.push_back(w);
      std::string upper = w;
      for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      out.push_back(upper);
      for (auto [letter, seq] : {std::pair{'i', "\xC4\xB0"}, std::pair{'k', "\xE2\x84\xAA"}}) {
        if (size_t at = w.find(letter); at != std::string::npos) {
          out.push_back(w.substr(0, at) + seq + w.substr(at + 1));
        }
      }
    }
    return out;
  }();
  return words;
}

std::string Mutate(std::string s, std::mt19937& rng) {
  const std::string special = "<>&\"\\=:,[]{} \t\n\r\x00\xFF\xC4\xB0\xE2\x84\xAA";
  auto pick = [&](size_t n) { return n == 0 ? 0 : rng() % n; };
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t at = pick(s.size() + 1);
    switch (rng() % 8) {
      case 0:  // insert a word the rules look for
      case 1:
        s.insert(at, Words()[pick(Words().size())]);
        break;
      case 2:  // delete a few bytes
        s.erase(at, 1 + pick(8));
        break;
      case 3:  // replace a byte by a special one
        if (at < s.size()) s[at] = special[pick(special.size())];
        break;
      case 4:  // insert an arbitrary byte
        s.insert(at, 1, static_cast<char>(rng()));
        break;
      case 5:  // cut the line
        s.resize(at);
        break;
      case 6:  // flip the case of a stretch
        for (size_t i = at; i < s.size() && i < at + 12; ++i) {
          if (std::isalpha(static_cast<unsigned char>(s[i]))) s[i] ^= 0x20;
        }
        break;
      default:  // overwrite a stretch with the start of a word
        if (at < s.size()) {
          const std::string& w = Words()[pick(Words().size())];
          s.replace(at, std::min(w.size(), s.size() - at), w);
        }
        break;
    }
  }
  return s;
}

void ExpectSameAsReference(const syslog::Message& m) {
  const Result want = plain::Classify(m, "");
  const Result got = Classify(m, "");
  ASSERT_EQ(got, want) << "app [" << m.AppName << "] host [" << m.Hostname << "] msgid [" << m.MsgID
                       << "] body [" << m.Message << "]";
  const std::string_view b = m.Message;
  ASSERT_EQ(lowerForMatch(b), plain::lowerForMatch(b)) << b;
  ASSERT_EQ(looksLikeAmavisScan(b), plain::looksLikeAmavisScan(b)) << b;
  ASSERT_EQ(looksLikeFortigateTraffic(b), plain::looksLikeFortigateTraffic(b)) << b;
  ASSERT_EQ(looksLikeOPNsenseFilterlog(b), plain::looksLikeOPNsenseFilterlog(b)) << b;
  ASSERT_EQ(looksLikeWindowsSecurityXML(b), plain::looksLikeWindowsSecurityXML(b)) << b;
  ASSERT_EQ(looksLikeWindowsSecurityJSON(b), plain::looksLikeWindowsSecurityJSON(b)) << b;
  ASSERT_EQ(looksLikeWindowsSysmonXML(b), plain::looksLikeWindowsSysmonXML(b)) << b;
  ASSERT_EQ(looksLikeWindowsSysmonFlat(b), plain::looksLikeWindowsSysmonFlat(b)) << b;
}

syslog::Message Parsed(std::string_view line) {
  auto m = syslog::Parse(line);
  if (m) return *m;
  syslog::Message empty;
  return empty;
}

TEST(ClassifyDiffTest, SampleLinesDecideAsTheReference) {
  const std::vector<std::string> lines = SampleLines();
  ASSERT_GT(lines.size(), 300u);
  for (const std::string& line : lines) {
    ASSERT_NO_FATAL_FAILURE(ExpectSameAsReference(Parsed(line)));
    // The whole line as the body: header words land in the content tests.
    syslog::Message raw;
    raw.Message = line;
    ASSERT_NO_FATAL_FAILURE(ExpectSameAsReference(raw));
  }
}

TEST(ClassifyDiffTest, MutatedLinesDecideAsTheReference) {
  const std::vector<std::string> lines = SampleLines();
  std::mt19937 rng(20261215);
  for (int round = 0; round < 30000; ++round) {
    const std::string line = Mutate(lines[rng() % lines.size()], rng);
    syslog::Message m = Parsed(line);
    ASSERT_NO_FATAL_FAILURE(ExpectSameAsReference(m));
    // Header fields carrying words of their own.
    m.AppName = Mutate(m.AppName, rng);
    m.Hostname = Mutate(m.Hostname, rng);
    m.MsgID = Mutate(m.MsgID, rng);
    m.Message = Mutate(m.Message, rng);
    ASSERT_NO_FATAL_FAILURE(ExpectSameAsReference(m));
  }
}

// Bodies made of nothing but the words, so that rules deep in the table
// and their combinations come up far more often than in real lines.
TEST(ClassifyDiffTest, BodiesOfRuleWordsDecideAsTheReference) {
  std::mt19937 rng(7);
  const std::vector<std::string> fields = {"",        "sshd",    "sudo",     "audit",   "OPNsense",
                                           "configd", "unbound", "suricata", "dnsfail", "x"};
  for (int round = 0; round < 20000; ++round) {
    syslog::Message m;
    const int n = static_cast<int>(rng() % 6);
    if (rng() % 4 == 0) m.Message = "  <Event ";
    for (int i = 0; i < n; ++i) {
      m.Message += Words()[rng() % Words().size()];
      if (rng() % 2) m.Message += ' ';
    }
    m.AppName = fields[rng() % fields.size()];
    m.Hostname = fields[rng() % fields.size()];
    m.MsgID = fields[rng() % fields.size()];
    ASSERT_NO_FATAL_FAILURE(ExpectSameAsReference(m));
  }
}


// The words of the later rules are looked for in blocks of 64 and 16 bytes
// with a byte-wise tail: each is planted at every offset across those
// block edges and at both ends of the body, in mixed case and with a
// capital I with dot for an 'i', in a filler that holds the words' anchor
// letters and their neighbours but none of the words.
TEST(ClassifyDiffTest, WordsAtEveryOffsetDecideAsTheReference) {
  const std::vector<std::string> words = {
      "filterlog:", "filterlog,", "suricata",        "unbound",           "openvpn",
      "wireguard",  "charon",     "opnsense",        "webgui",            "login:",
      "login",      "sshd",       "authentication",  "failed password",   "accepted password",
      "invalid user"};
  const std::string filler = "gupho Gup ghUP ogin lo g: sshx pa swor Ureguar ";
  std::mt19937 rng(99);
  for (const std::string& word : words) {
    for (size_t size : {size_t{0}, size_t{15}, size_t{63}, size_t{64}, size_t{150}}) {
      for (size_t at = 0; at <= size; ++at) {
        std::string planted = word;
        for (char& c : planted) {
          if (c >= 'a' && c <= 'z' && rng() % 2 == 0) c = static_cast<char>(c - 32);
        }
        if (rng() % 8 == 0) {
          if (size_t i = planted.find_first_of("iI"); i != std::string::npos) {
            planted.replace(i, 1, "\xC4\xB0");
          }
        }
        std::string body;
        while (body.size() < size) body += filler;
        body.resize(size);
        body.insert(at, planted);
        syslog::Message m;
        m.Message = body;
        m.AppName = rng() % 2 ? "sshd" : "x";
        m.Hostname = rng() % 2 ? "OPNsense" : "h";
        ASSERT_NO_FATAL_FAILURE(ExpectSameAsReference(m));
      }
    }
  }
}


// 20,000 bodies of 1 to max_pieces pieces drawn at random, so that the
// pieces meet each other, each with a message id drawn from msgids (when
// given) and now and then an "OPNsense" host: all decide as the reference.
void ExpectRandomBodiesDecideAsTheReference(const std::vector<std::string>& pieces,
                                            int max_pieces,
                                            const std::vector<std::string>& msgids,
                                            uint32_t seed) {
  std::mt19937 rng(seed);
  for (int round = 0; round < 20000; ++round) {
    syslog::Message m;
    const int n = 1 + static_cast<int>(rng() % static_cast<uint32_t>(max_pieces));
    for (int i = 0; i < n; ++i) m.Message += pieces[rng() % pieces.size()];
    if (!msgids.empty()) m.MsgID = msgids[rng() % msgids.size()];
    m.Hostname = rng() % 4 == 0 ? "OPNsense" : "h";
    ASSERT_NO_FATAL_FAILURE(ExpectSameAsReference(m));
  }
}

// Bodies built from the pieces of the filterlog CSV fields, the two event
// id spellings and the underscore needles, joined so that the pieces meet
// each other: fields that only look like ",pass," next to a comma, ids that
// lack a letter, underscores before, inside and after the needles.
TEST(ClassifyDiffTest, PiecesOfCsvFieldsEventIdsAndUnderscoresDecideAsTheReference) {
  const std::vector<std::string> pieces = {
      ",",     ",,",     "match", "pass",  "block", "in",       "out",         "4",
      "6",     "46",     "x",     "passx", " in",   "[meta a]", "[meta ",      "]",
      "Event", "Event ", "ID",    "=",     ":",     "EventI",   "Microsoft-Windows-Sysmon",
      "_",     "TCP",    "DENIED/",           "TCP_DENIED/",    "event_type=", "EVENT_TYPE=",
      "CloudDetection",  "\"event_type\":\"alert\"", "\"event_type\":",  "\"alert\"",
      "\xC4\xB0"};
  ExpectRandomBodiesDecideAsTheReference(pieces, 14, {}, 5);
}

// Comma-separated fields as a filterlog line has them, drawn from the
// words the CSV rule looks for and near misses, with the separators now
// and then doubled or dropped and a structured-data block in front.
TEST(ClassifyDiffTest, CsvFieldsDecideAsTheReference) {
  const std::vector<std::string> fields = {"match", "pass", "block", "in",  "out", "4",  "6",
                                           "46",    "x",    "",      "pas", "in ", "64", "Pass"};
  std::mt19937 rng(8);
  for (int round = 0; round < 20000; ++round) {
    syslog::Message m;
    if (rng() % 4 == 0) m.Message = rng() % 2 ? "[meta a=\"1\"] " : "[meta ";
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      if (i > 0 || rng() % 3 == 0) m.Message += rng() % 16 == 0 ? ",," : rng() % 16 == 0 ? "" : ",";
      m.Message += fields[rng() % fields.size()];
    }
    if (rng() % 3 == 0) m.Message += ',';
    m.Hostname = rng() % 4 == 0 ? "OPNsense" : "h";
    ASSERT_NO_FATAL_FAILURE(ExpectSameAsReference(m));
  }
}


// The FortiGate device fields, and message ids, which are lowered only when
// their length allows one of the two DNS words: the fields' heads without
// their tails, tails without their heads, overlapping heads, and message ids
// in every spelling that lowers to a DNS word or narrowly misses one.
TEST(ClassifyDiffTest, DeviceFieldsAndMessageIdsDecideAsTheReference) {
  const std::vector<std::string> pieces = {
      "dev",    "name=",  "id=",     "devname=",     "devid=",  "DEVID=", "devname", "de",
      "vid=",   "d",      "x",       " ",            "type=traffic",      "type=\"traffic\"",
      "srcip=", "dstip=", "action=", "[1.2.3.4]:5"};
  const std::vector<std::string> msgids = {
      "",         "-",       "dnsquery",        "DNSQuery",   "dnsfail", "DnsFail",
      "dnsfa\xC4\xB0l", "dnsfa\xC4l", "dnsquer",        "dnsqueryx", "dnsfai",  "xdnsfail",
      "dnsf\xE2\x84\xAAil", "dnsfaIl"};
  ExpectRandomBodiesDecideAsTheReference(pieces, 8, msgids, 11);
}


// Texts for the word scans: the sample lines, their mutations, and every
// word planted at every offset around the block edges of bodies up to three
// wide blocks long, handed to check one by one.
template <typename Check>
void ForEachScanInput(Check check) {
  const std::vector<std::string> lines = SampleLines();
  std::mt19937 rng(31);
  for (const std::string& line : lines) ASSERT_NO_FATAL_FAILURE(check(line));
  for (int round = 0; round < 20000; ++round) {
    ASSERT_NO_FATAL_FAILURE(check(Mutate(lines[rng() % lines.size()], rng)));
  }
  const std::vector<std::string> words = {
      "filterlog:", "filterlog,", "suricata",       "unbound",         "openvpn",
      "wireguard",  "charon",     "opnsense",       "webgui",          "login:",
      "sshd",       "authentication", "failed password", "accepted password", "invalid user",
      ",pass,",     ",in,",       ",4,",            ",block,",         "\xC4\xB0",
      "\xE2\x84\xAA"};
  const std::string filler = "gupho Gup ghUP ogin lo g: sshx pa swor Ureguar ,,out,6,x,";
  for (const std::string& word : words) {
    for (size_t size :
         {size_t{15}, size_t{63}, size_t{64}, size_t{100}, size_t{128}, size_t{191}}) {
      for (size_t at = 0; at <= size; ++at) {
        std::string body;
        while (body.size() < size) body += filler;
        body.resize(size);
        body.insert(at, word);
        if (rng() % 2) body[at] = static_cast<char>(body[at] - 32);
        ASSERT_NO_FATAL_FAILURE(check(body));
      }
    }
  }
}

// The word scan takes 32-byte blocks where the processor has AVX2 and
// 16-byte ones elsewhere: both find the same words.
TEST(ClassifyDiffTest, WideAndNarrowWordScansAgree) {
  if (!simd::HasAVX2()) GTEST_SKIP() << "no AVX2 on this processor";
  ForEachScanInput([](std::string_view b) {
    ASSERT_EQ(detail::WordsIn(b, true), detail::WordsIn(b, false)) << b;
  });
}

// Every vector scan of the classifier gives what its byte loop gives.
TEST(ClassifyDiffTest, VectorScansAgreeWithByteLoops) {
  ForEachScanInput([](std::string_view b) {
    ASSERT_EQ(detail::WordsIn(b, false), detail::WordsInScalar(b)) << b;
    ASSERT_EQ(detail::FilterlogFields(b), detail::FilterlogFieldsScalar(b)) << b;
    ASSERT_EQ(lowerForMatch(b), detail::LowerForMatchScalar(b)) << b;
    ASSERT_EQ(detail::LowerForMatchScalar(b), plain::lowerForMatch(b)) << b;
  });
}

}  // namespace
}  // namespace quillmarsh::classifier
