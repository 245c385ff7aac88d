#include "model/labels.h"

#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace quillmarsh::model {
namespace {

using Map = std::map<std::string, std::string>;

// Random operations applied to a LabelMap and to a std::map side by side:
// after each one both must hold the same labels in the same order. Keys come
// from a small set (so that replacing and erasing happen often) and include
// bytes above 0x7f, which a signed comparison would order wrongly; values
// are short (kept inside the slots) or long (on the heap).
TEST(LabelMapTest, ActsAsAStdMapUnderRandomOperations) {
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::string keys[] = {"a", "b", "interface", "zone", "z", "\xc3\xa9t\xc3\xa9", "\x01",
                              "src.zone", "dst.zone", "session.id", "aa", "", "clock_skew"};
  auto value = [&]() {
    std::string v(pick(3) == 0 ? 20 + pick(40) : pick(8), 'x');
    for (char& c : v) c = static_cast<char>('a' + pick(26));
    return v;
  };
  for (int round = 0; round < 200; ++round) {
    LabelMap labels;
    Map want;
    for (int op = 0; op < 60; ++op) {
      const std::string& key = keys[pick(std::size(keys))];
      switch (pick(8)) {
        case 0:
        case 1: {
          const std::string v = value();
          labels.Put(key, v);
          want.insert_or_assign(key, v);
          break;
        }
        case 2: {
          const std::string v = value();
          labels[key] = v;
          want[key] = v;
          break;
        }
        case 3:
          EXPECT_EQ(labels.erase(key), want.erase(key));
          break;
        case 4: {
          // The value is another label's own text (or a part of it).
          if (want.empty()) break;
          auto it = want.begin();
          std::advance(it, static_cast<ptrdiff_t>(pick(want.size())));
          const std::string& from = labels.at(it->first);
          const std::string_view part = std::string_view(from).substr(from.size() / 2);
          const std::string copy(part);
          labels.Put(key, part);
          want.insert_or_assign(key, copy);
          break;
        }
        case 5: {
          auto found = labels.find(key);
          auto expected = want.find(key);
          ASSERT_EQ(found == labels.end(), expected == want.end()) << key;
          if (found != labels.end()) {
            EXPECT_EQ(found->second, expected->second);
          }
          EXPECT_EQ(labels.contains(key), want.contains(key));
          break;
        }
        case 6:
          if (pick(10) == 0) {
            labels.clear();
            want.clear();
          }
          break;
        case 7: {
          LabelMap copy = labels;
          labels = std::move(copy);
          break;
        }
      }
      ASSERT_EQ(labels.size(), want.size());
      ASSERT_TRUE(labels == want) << "round " << round << " op " << op;
    }
  }
}

TEST(LabelMapTest, MapStyleConstructionAndLookups) {
  // As with a map, the first of two equal keys counts.
  LabelMap labels = {{"b", "2"}, {"a", "1"}, {"b", "3"}};
  EXPECT_TRUE(labels == (Map{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(labels.at("a"), "1");
  EXPECT_THROW((void)labels.at("c"), std::out_of_range);
  EXPECT_EQ(labels.count("b"), 1u);
  EXPECT_EQ(labels.count("c"), 0u);

  LabelMap from_map = Map{{"y", "1"}, {"x", "2"}};
  ASSERT_EQ(from_map.size(), 2u);
  EXPECT_EQ(from_map.begin()->first, "x");
  EXPECT_FALSE(from_map == labels);
}

TEST(LabelMapTest, ClearKeepsRoomUpToTheLimitAndSlotsCanBeTrimmed) {
  LabelMap labels;
  const std::string big(10000, 'v');
  labels.Put("big", big);
  labels.Put("small", std::string(100, 's'));
  labels.clear(4096);
  EXPECT_TRUE(labels.empty());
  // The kept slots are reused, in order, and read like fresh ones.
  labels.Put("k", "v");
  EXPECT_TRUE(labels == (Map{{"k", "v"}}));
  for (int i = 0; i < 100; ++i) labels.Put("key" + std::to_string(1000 + i), "v");
  labels.clear();
  labels.trimSpare(8);
  labels.Put("a", "b");
  EXPECT_TRUE(labels == (Map{{"a", "b"}}));
}

}  // namespace
}  // namespace quillmarsh::model
