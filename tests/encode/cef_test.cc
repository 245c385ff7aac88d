/*
 * Pins the exact CEF text that Encode gives for an event: a header split by pipes, then extension
 * pairs split by spaces. The table tests fill a fresh Event and compare the whole string, so field
 * order, defaults and escaping are checked together. With a catalog, the entry for the event's
 * code may supply the header; with a null one the header comes from the event. The last two tests
 * call esc directly and show that the buffer overload keeps the text already there.
 */
#include "encode/cef/cef.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "encode_fixtures.h"

namespace quillmarsh::encode::cef {
namespace {

using encode::testing::BuiltIn;
using encode::testing::MakeCatalog;
using model::Event;

const base::Time kNewYear = base::Time::FromUnix(1704067200);  // 2024-01-01T00:00:00Z

TEST(CefTest, BuiltInCatalog) {
  ASSERT_NE(BuiltIn(), nullptr);
  struct Case {
    std::string name;
    std::function<void(Event&)> setup;
    std::string want;
  };
  const Case cases[] = {
      // The entry's cef block decides the whole header, its severity too.
      {"cef block",
       [](Event& ev) {
         ev.Code = "endpoint.process.created";
         ev.Action = "process-started";
         ev.Severity = 90;
         ev.Observer = {.Vendor = "Microsoft", .Product = "Sysmon", .Type = ""};
         ev.Host.Name = "ws1";
         ev.Message = "proc";
       },
       "CEF:0|QuillMarsh|Canonical Events|1.0|endpoint_process_created|Endpoint process created|4|"
       "dhost=ws1 msg=proc rt=1704067200000"},
      // No cef block: everything from the event.
      {"no cef block",
       [](Event& ev) {
         // With no cef block the signature ID is the code with its dots turned into underscores,
         // the name is the action, and an empty observer gives Unknown and syslog.
         ev.Code = "iam.authentication.failed";
         ev.Action = "logon";
         ev.Severity = 50;
         ev.User.Name = "root";
         ev.Source = {.IP = "203.0.113.5", .Port = 51000};
         ev.Host.Name = "web1";
         ev.Message = "bad login";
       },
       "CEF:0|Unknown|syslog|1.0|iam_authentication_failed|logon|5|"
       "src=203.0.113.5 suser=root dhost=web1 msg=bad login rt=1704067200000 spt=51000"},
      {"no cef block, own observer",
       [](Event& ev) {
         ev.Code = "network.connection.denied";
         ev.Action = "deny";
         // The header severity is a tenth of the event's, rounded: 55 gives 5.5 and so 6, while 50
         // above gives 5.
         ev.Severity = 55;
         ev.Observer = {.Vendor = "Fortinet", .Product = "FortiGate", .Type = "firewall"};
       },
       "CEF:0|Fortinet|FortiGate|1.0|network_connection_denied|deny|6|rt=1704067200000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event ev;
    ev.Created = kNewYear;
    c.setup(ev);
    EXPECT_EQ(Encode(ev, BuiltIn()), c.want);
  }
}

TEST(CefTest, CefBlockIsTakenWhole) {
  taxonomy::Entry sparse;
  sparse.ID = "code.sparse";
  // A device vendor is enough for the block to count. Version and signature ID then stay empty
  // instead of becoming 1.0 and the code, while the product falls back to syslog, the name to the
  // code and the severity to the event's 50, written as 5.
  sparse.CEF.DeviceVendor = "V";  // no product, version, signature id, name, severity

  taxonomy::Entry full;
  full.ID = "code.full";
  full.CEF = {.DeviceVendor = "Ven|dor", .DeviceProduct = "Prod", .DeviceVersion = "2=0",
              .SignatureID = "sig\\1", .Name = "Full name", .Severity = 7};

  taxonomy::Entry leef_only;
  leef_only.ID = "code.leef_only";
  leef_only.LEEF.Vendor = "LeefVendor";
  // An empty device vendor switches the block off, severity 9 included. The header's vendor is
  // then the observer's Obs, not the LEEF one.
  leef_only.CEF = {.DeviceVendor = "", .DeviceProduct = "Ignored", .DeviceVersion = "9",
                   .SignatureID = "ignored", .Name = "ignored", .Severity = 9};

  auto cat = MakeCatalog({sparse, full, leef_only});
  const std::pair<std::string, std::string> cases[] = {
      {"code.sparse", "CEF:0|V|syslog|||code.sparse|5|rt=0"},
      {"code.full", "CEF:0|Ven\\|dor|Prod|2\\=0|sig\\\\1|Full name|7|rt=0"},
      {"code.leef_only", "CEF:0|Obs|syslog|1.0|code_leef_only|code.leef_only|5|rt=0"},
  };
  for (const auto& [code, want] : cases) {
    SCOPED_TRACE(code);
    Event ev;
    ev.Code = code;
    ev.Created = base::Time::FromUnix(0);
    ev.Severity = 50;
    if (code == "code.leef_only") ev.Observer.Vendor = "Obs";
    EXPECT_EQ(Encode(ev, cat.get()), want);
  }
}

TEST(CefTest, ExtensionPairs) {
  struct Case {
    std::string name;
    std::function<void(Event&)> setup;
    std::string want_ext;
  };
  const Case cases[] = {
      {"message and time only", [](Event& ev) { ev.Message = "hello world"; },
       "msg=hello world rt=1704067200000"},
      {"all pairs in order",
       [](Event& ev) {
         ev.Source = {.IP = "10.0.0.1", .Port = 1234};
         ev.Destination = {.IP = "10.0.0.2", .Port = 443};
         ev.User.Name = "bob";
         ev.Host.Name = "fw1";
         ev.Message = "m";
       },
       "src=10.0.0.1 dst=10.0.0.2 suser=bob dhost=fw1 msg=m rt=1704067200000 spt=1234 dpt=443"},
      {"ports of zero or less",
       [](Event& ev) {
         ev.Source = {.IP = "10.0.0.1", .Port = 0};
         // A port is written when it is above zero. Neither is here, and the empty address drops
         // dst as well, so src and rt remain.
         ev.Destination = {.IP = "", .Port = -5};
       },
       "src=10.0.0.1 rt=1704067200000"},
      {"escaping; line breaks written as \\r \\n",
       [](Event& ev) {
         ev.Message = "a=b|c\\d\r\n x";
         ev.User.Name = "dom\\user";
       },
       "suser=dom\\\\user msg=a\\=b\\|c\\\\d\\r\\n x rt=1704067200000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event ev;
    ev.Code = "x";
    ev.Created = kNewYear;
    c.setup(ev);
    EXPECT_EQ(Encode(ev, nullptr), "CEF:0|Unknown|syslog|1.0|x|x|0|" + c.want_ext);
  }
}

TEST(CefTest, HeaderValuesAreEscaped) {
  Event ev;
  // The dot becomes an underscore in the signature ID but stays in the name, which falls back to
  // the code because no action is set.
  ev.Code = "p|q.r=s";
  ev.Observer = {.Vendor = "A|B=C\\", .Product = "P|", .Type = ""};
  ev.Created = base::Time();  // the zero time
  EXPECT_EQ(Encode(ev, nullptr),
            "CEF:0|A\\|B\\=C\\\\|P\\||1.0|p\\|q_r\\=s|p\\|q.r\\=s|0|rt=-62135596800000");
}

TEST(CefTest, Esc) {
  const std::pair<std::string, std::string> cases[] = {
      {"a=b|c\\d", "a\\=b\\|c\\\\d"},
      {"line\nfeed\rand space", "line\\nfeed\\rand space"},
      {"", ""},
      {"\\|=", "\\\\\\|\\="},
  };
  // The last input is backslash, pipe, equals sign. Each gets one backslash in front, six
  // characters in all; the backslashes added for the last two must not be escaped again.
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(esc(in), want);
  }
}

TEST(CefTest, AppendsToTheBuffer) {
  Event ev;
  ev.Code = "x";
  std::string out = "prefix ";
  Encode(ev, nullptr, out);
  EXPECT_EQ(out, "prefix CEF:0|Unknown|syslog|1.0|x|x|0|rt=-62135596800000");
}

}  // namespace
}  // namespace quillmarsh::encode::cef
