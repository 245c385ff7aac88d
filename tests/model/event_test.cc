#include "model/event.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

namespace quillmarsh::model {
namespace {

TEST(EventTest, FreshEventJSON) {
  auto ev = NewEvent();
  ev->ID = "20240301100000.000001";
  EXPECT_EQ(ToJSON(*ev),
            R"({"event.id":"20240301100000.000001","event.code":"","event.severity":50,)"
            R"("@timestamp":"0001-01-01T00:00:00Z","event.ingested":"0001-01-01T00:00:00Z",)"
            R"("host":{},"source":{},"destination":{},"user":{},"process":{},"network":{},)"
            R"("rule":{},"observer":{},"threat":{}})");
}

TEST(EventTest, FullEventJSONKeepsOrderAndOffsets) {
  Event ev;
  ev.ID = "id";
  ev.Code = "c";
  ev.Category = {"network", "authentication"};
  ev.Action = "auth-failed";
  ev.Outcome = "failure";
  ev.Severity = 70;
  ev.Created = *base::Time::ParseRFC3339("2024-03-01T10:00:00.5+02:00");
  ev.Ingested = base::Time::FromUnix(0);
  ev.Message = "m<";
  ev.SyslogPRI = 13;
  ev.Host = {"h", "10.0.0.1", {{"z", "1"}, {"a", "2"}}};
  ev.Source = {"1.2.3.4", 0};
  ev.Destination = {"5.6.7.8", 22};
  ev.User.Name = "root";
  ev.Process = {"sshd", 42};
  ev.Network = {"ssh", "tcp", "inbound"};
  ev.Rule = {"r1", "rule"};
  ev.Observer = {"V", "P", "T"};
  ev.Threat.TechniqueID = {"T1110"};
  ev.Labels = {{"b", "x"}, {"a", "y"}};
  ev.Family = "openssh";
  ev.ParserID = "openssh";
  ev.Raw = "raw";
  ev.SetSourceIdentity("openssh", "", "n", "", "", "", "");
  EXPECT_EQ(ToJSON(ev),
            R"({"event.id":"id","event.code":"c","event.category":["network","authentication"],)"
            R"("event.action":"auth-failed","event.outcome":"failure","event.severity":70,)"
            R"("@timestamp":"2024-03-01T10:00:00.5+02:00","event.ingested":"1970-01-01T00:00:00Z",)"
            R"("message":"m\u003c","syslog.priority":13,)"
            R"("host":{"name":"h","ip":"10.0.0.1","labels":{"a":"2","z":"1"}},)"
            R"("source":{"ip":"1.2.3.4"},"destination":{"ip":"5.6.7.8","port":22},)"
            R"("user":{"name":"root"},"process":{"name":"sshd","pid":42},)"
            R"("network":{"protocol":"ssh","transport":"tcp","direction":"inbound"},)"
            R"("rule":{"id":"r1","name":"rule"},"observer":{"vendor":"V","product":"P","type":"T"},)"
            R"("threat":{"technique.id":["T1110"]},"labels":{"a":"y","b":"x"},)"
            R"("source_event":{"source_key":"openssh","native_id":"n"}})");

  auto back = EventFromJSON(nlohmann::json::parse(ToJSON(ev)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(ToJSON(*back), ToJSON(ev));
}

TEST(EventTest, EventFromJSONRejectsWrongTypes) {
  EXPECT_FALSE(EventFromJSON(nlohmann::json::parse(R"({"event.severity":"high"})")));
  EXPECT_FALSE(EventFromJSON(nlohmann::json::parse(R"({"@timestamp":"yesterday"})")));
  EXPECT_FALSE(EventFromJSON(nlohmann::json::parse(R"([1])")));
}

TEST(EventTest, SetSourceIdentity) {
  auto ev = NewEvent();
  ev->Code = "before";
  ev->SetSourceIdentity("", "", "", "", "", "", "");
  EXPECT_EQ(ev->Code, "before");
  ASSERT_TRUE(ev->SourceEvent);
  EXPECT_EQ(ToJSON(*ev).find("\"source_event\":{}") != std::string::npos, true);
  ev->SetSourceIdentity("k", "a.b", "1", "p", "m", "d", "n");
  EXPECT_EQ(ev->Code, "a.b");
  EXPECT_EQ(SourceAlias(ev.get()), "a.b");
  ev->SetSourceIdentity("k2", "", "", "", "", "", "");
  EXPECT_EQ(ev->Code, "a.b");
  EXPECT_EQ(SourceAlias(ev.get()), "");
  EXPECT_EQ(ev->SourceEvent->SourceKey, "k2");
  EXPECT_EQ(SourceAlias(nullptr), "");

  // The new values may come from the identity being replaced, in any order.
  ev->SetSourceIdentity("key-of-some-length", "alias.of.some.length", "native", "provider",
                        "module", "dataset", "name-of-some-length");
  const SourceEvent& se = *ev->SourceEvent;
  ev->SetSourceIdentity(se.Name, se.SourceKey, se.Alias, se.Dataset, se.Provider, se.Module,
                        se.NativeID);
  EXPECT_EQ(se.SourceKey, "name-of-some-length");
  EXPECT_EQ(se.Alias, "key-of-some-length");
  EXPECT_EQ(ev->Code, "key-of-some-length");
  EXPECT_EQ(se.NativeID, "alias.of.some.length");
  EXPECT_EQ(se.Provider, "dataset");
  EXPECT_EQ(se.Module, "provider");
  EXPECT_EQ(se.Dataset, "module");
  EXPECT_EQ(se.Name, "native");
  Event bare;
  EXPECT_EQ(SourceAlias(&bare), "");
}

TEST(EventTest, NewEventID) {
  std::string id = newEventID();
  ASSERT_EQ(id.size(), 21u);
  EXPECT_EQ(id[14], '.');
  for (size_t i = 0; i < id.size(); ++i) {
    if (i != 14) {
      EXPECT_TRUE(id[i] >= '0' && id[i] <= '9') << id;
    }
  }
  EXPECT_EQ(id.substr(0, 4), std::to_string(base::Time::Now().ToCivil().year));
}

TEST(EventTest, ScaleSeverity) {
  const std::pair<int64_t, int64_t> cases[] = {{-5, 0}, {0, 0},  {1, 1},   {10, 1},  {11, 2},
                                               {20, 2}, {91, 10}, {99, 10}, {100, 10}, {250, 10}};
  for (auto [in, want] : cases) EXPECT_EQ(ScaleSeverity(in), want) << in;
}

}  // namespace
}  // namespace quillmarsh::model

namespace quillmarsh::model {
namespace {

std::string civilID(base::Time t) {
  const base::Civil c = t.ToCivil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.%06d", static_cast<int>(c.year),
                c.month, c.day, c.hour, c.minute, c.second, static_cast<int>(t.Nanos() / 1000));
  return buf;
}

// The date part of the ID is kept per second: every ID made across a change
// of second must still lie between the times read before and after it.
TEST(EventIDTest, FollowsTheClockAcrossSeconds) {
  const int64_t start = base::Time::Now().Unix();
  int seconds = 0;
  for (int64_t last = start; seconds < 1;) {
    const base::Time before = base::Time::Now();
    const std::string id = newEventID();
    const base::Time after = base::Time::Now();
    ASSERT_EQ(id.size(), 21u);
    ASSERT_LE(civilID(before), id);
    ASSERT_LE(id, civilID(after));
    if (after.Unix() != last) {
      last = after.Unix();
      ++seconds;
    }
  }
}

// Freed events are kept per thread for reuse; events freed on another
// thread than the one that made them, and threads ending with blocks kept,
// must neither crash nor leak (the sanitizer builds check both).
TEST(EventBlocksTest, ReusedAcrossThreads) {
  std::vector<std::unique_ptr<Event>> made;
  std::thread maker([&made] {
    for (int i = 0; i < 20; ++i) made.push_back(NewEvent());
    made.front()->Labels["k"] = "v";
    made.pop_back();  // one freed here, kept by this thread until it ends
  });
  maker.join();
  ASSERT_EQ(made.size(), 19u);
  made.clear();  // freed on this thread
  for (int i = 0; i < 20; ++i) {
    auto ev = NewEvent();
    EXPECT_EQ(ev->Severity, 50);
    EXPECT_TRUE(ev->Labels.empty());
    EXPECT_FALSE(ev->SourceEvent.has_value());
  }
}

// Freed events are emptied and handed out again by NewEvent: whatever the
// previous event held, a new one must read exactly like a fresh one, and an
// identity set on it must hold only the new values.
TEST(EventReuseTest, NewEventAfterFullEventsIsFresh) {
  const std::string longText(100, 'x');
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<Event>> full;
    for (int i = 0; i < 6; ++i) {
      auto ev = NewEvent();
      ev->Code = ev->Action = ev->Outcome = ev->Message = longText;
      ev->Category = {longText, "network"};
      ev->Severity = 70;
      ev->Created = *base::Time::ParseRFC3339("2024-03-01T10:00:00.5+02:00");
      ev->Ingested = base::Time::FromUnix(5);
      ev->SyslogPRI = 13;
      ev->Host = {longText, longText, {{longText, longText}}};
      ev->Source = {longText, 1};
      ev->Destination = {longText, 2};
      ev->User.Name = longText;
      ev->Process = {longText, 3};
      ev->Network = {longText, longText, longText};
      ev->Rule = {longText, longText};
      ev->Observer = {longText, longText, longText};
      ev->Threat.TechniqueID = {longText};
      ev->Labels = {{longText, longText}, {"a", "b"}};
      ev->Family = ev->ParserID = longText;
      ev->Raw = std::string(1 << 20, 'r');  // a huge line
      ev->SetSourceIdentity(longText, longText, longText, longText, longText, longText,
                            longText);
      full.push_back(std::move(ev));
    }
    full.clear();
    // Through a shared pointer as well, as results hold events.
    std::shared_ptr<const Event> shared = std::shared_ptr<const Event>(NewEvent());
    shared.reset();

    for (int i = 0; i < 6; ++i) {
      auto ev = NewEvent();
      EXPECT_EQ(ev->ID.size(), 21u);
      EXPECT_EQ(ev->Severity, 50);
      Event fresh;
      fresh.ID = ev->ID;
      fresh.Severity = 50;
      EXPECT_EQ(ToJSON(*ev), ToJSON(fresh));
      EXPECT_TRUE(ev->Family.empty());
      EXPECT_TRUE(ev->ParserID.empty());
      EXPECT_TRUE(ev->Raw.empty());
      // A huge line's room is not kept for the next events.
      EXPECT_LT(ev->Raw.capacity(), size_t{1} << 20);
      EXPECT_FALSE(ev->SourceEvent.has_value());
      ev->SetSourceIdentity("k", "a", "", "p", "m", "d", "n");
      ASSERT_TRUE(ev->SourceEvent.has_value());
      const SourceEvent& se = *ev->SourceEvent;
      EXPECT_EQ(std::vector<std::string>({se.SourceKey, se.Alias, se.NativeID, se.Provider,
                                          se.Module, se.Dataset, se.Name}),
                std::vector<std::string>({"k", "a", "", "p", "m", "d", "n"}));
      EXPECT_EQ(ev->Code, "a");
    }
  }
}

// PutLabel must act as insert_or_assign whatever the spare nodes it takes
// hold: random keys (in order, out of order, repeated, short and long) put
// into one map both ways, with freed events' labels refilling the spares.
TEST(EventReuseTest, PutLabelActsAsInsertOrAssign) {
  std::mt19937 rng(5);
  const std::string keys[] = {"a", "b", "zz", "m", "interface", "destination.interface",
                              "threat.level", "k" + std::string(40, 'k'), ""};
  for (int round = 0; round < 200; ++round) {
    {
      // Spares with stale keys and values, long and short.
      std::vector<std::unique_ptr<Event>> old;
      for (int i = 0; i < 3; ++i) {
        auto ev = NewEvent();
        for (int k = 0; k < 1 + static_cast<int>(rng() % 30); ++k) {
          ev->Labels[keys[rng() % std::size(keys)] + std::to_string(rng() % 50)] =
              std::string(rng() % 40, 'v');
        }
        old.push_back(std::move(ev));
      }
    }
    auto ev = NewEvent();
    StringMap want;
    for (int k = 0; k < static_cast<int>(rng() % 25); ++k) {
      const std::string& key = keys[rng() % std::size(keys)];
      const std::string value(rng() % 30, static_cast<char>('a' + rng() % 26));
      want.insert_or_assign(key, value);
      PutLabel(ev->Labels, key, value);
    }
    ASSERT_EQ(ev->Labels, want);
  }
}

}  // namespace
}  // namespace quillmarsh::model
