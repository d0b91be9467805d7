#include "pipelines/live/recent_keys.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <string>

namespace talvick::pipelines::live {
namespace {

// What the keys must behave as: the last `capacity` distinct keys, oldest forgotten first.
struct Model {
  std::size_t capacity;
  std::deque<std::string> order;
  std::set<std::string> held;
  bool insert(const std::string& key) {
    if (held.contains(key)) return false;
    order.push_back(key);
    held.insert(key);
    if (order.size() > capacity) {
      held.erase(order.front());
      order.pop_front();
    }
    return true;
  }
};

TEST(RecentKeys, RemembersTheLastDistinctKeysAsAQueueWould) {
  // Small pools make repeats and evictions common; the small capacities fill the index's runs
  // so that forgetting a key moves others (and a capacity of 1 forgets at every new key).
  for (const std::size_t capacity : {1u, 2u, 5u, 7u, 64u, 2000u}) {
    for (const int pool : {3, 12, 200, 5000}) {
      RecentKeys keys(capacity);
      Model model{capacity};
      std::mt19937 random(static_cast<unsigned>(capacity * 7919 + pool));
      std::uniform_int_distribution<int> pick(0, pool - 1);
      for (int step = 0; step < 20000; ++step) {
        const int n = pick(random);
        // Keys of several lengths, short (kept inside the string) and long.
        const std::string key = (n % 3 == 0 ? "m/" : "r/1300000000000000000/200/") + std::to_string(n);
        ASSERT_EQ(keys.insert(key), model.insert(key))
            << "capacity " << capacity << ", pool " << pool << ", step " << step << ", key " << key;
        ASSERT_EQ(keys.size(), model.order.size());
      }
      for (int n = 0; n < pool; ++n) {
        const std::string key = (n % 3 == 0 ? "m/" : "r/1300000000000000000/200/") + std::to_string(n);
        EXPECT_EQ(keys.contains(key), model.held.contains(key)) << key;
      }
    }
  }
}

TEST(RecentKeys, AnEmptyKeyIsAKeyLikeAnyOther) {
  RecentKeys keys(2);
  EXPECT_FALSE(keys.contains(""));
  EXPECT_TRUE(keys.insert(""));
  EXPECT_FALSE(keys.insert(""));
  EXPECT_TRUE(keys.insert("a"));
  EXPECT_TRUE(keys.insert("b"));
  EXPECT_TRUE(keys.insert("")) << "forgotten after two newer keys";
}

}  // namespace
}  // namespace talvick::pipelines::live
