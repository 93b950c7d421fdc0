// Rendezvous hashing: the hash is the one documented (stable across builds and machines), an
// account's choice is stable, adding an instance moves only the accounts it wins (about 1/N),
// leaving one out moves only its own, and weights share the accounts out as they say.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "route_hash.h"

namespace {

route_instance_t instance(const std::string& name, long weight = 1) {
  route_instance_t in;
  in.name = name;
  in.weight = weight;
  return in;
}

std::vector<route_instance_t> instances(int n) {
  std::vector<route_instance_t> list;
  for (int i = 1; i <= n; ++i) list.push_back(instance("k" + std::to_string(i)));
  return list;
}

std::string account(int i) {
  return "user" + std::to_string(i) + "@zarneo.example";
}

std::string pick_name(const std::string& key, const std::vector<route_instance_t>& list,
                      const std::vector<bool>& up) {
  const int i = route_pick(key, list, up);
  return i < 0 ? "" : list[static_cast<std::size_t>(i)].name;
}

constexpr int kAccounts = 20000;

}  // namespace

TEST(RouteHash, IsTheFirstEightBytesOfSha256OfKeyNulName) {
  // Values from an independent SHA-256 (Python's hashlib).
  EXPECT_EQ(0x0ee198a01b471718ull, route_hash("alice@zarneo.example", "k1"));
  EXPECT_EQ(0x4fa0571900d6610eull, route_hash("bob@velmo.example", "k2"));
  // The NUL keeps "ab" + "c" apart from "a" + "bc".
  EXPECT_NE(route_hash("ab", "c"), route_hash("a", "bc"));
}

TEST(RouteHash, PickIsTheFirstUpInTheAccountsOrder) {
  const std::vector<route_instance_t> list = instances(4);
  for (int i = 0; i < 200; ++i) {
    const std::string key = account(i);
    SCOPED_TRACE(key);
    const std::vector<std::size_t> order = route_order(key, list);
    ASSERT_EQ(4u, order.size());
    std::vector<bool> up(4, true);
    EXPECT_EQ(static_cast<int>(order[0]), route_pick(key, list, up));
    up[order[0]] = false;
    EXPECT_EQ(static_cast<int>(order[1]), route_pick(key, list, up));
    up[order[1]] = false;
    up[order[2]] = false;
    EXPECT_EQ(static_cast<int>(order[3]), route_pick(key, list, up));
    up[order[3]] = false;
    EXPECT_EQ(-1, route_pick(key, list, up));
  }
  // The choice depends on the names, not on where they stand in the list.
  std::vector<route_instance_t> reversed(list.rbegin(), list.rend());
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(pick_name(account(i), list, std::vector<bool>(4, true)),
              pick_name(account(i), reversed, std::vector<bool>(4, true)));
}

TEST(RouteHash, AddingAnInstanceMovesOnlyTheAccountsItWins) {
  for (int n : {1, 2, 4, 9}) {
    SCOPED_TRACE(n);
    const std::vector<route_instance_t> before = instances(n);
    const std::vector<route_instance_t> after = instances(n + 1);
    int moved = 0;
    for (int i = 0; i < kAccounts; ++i) {
      const std::string was = pick_name(account(i), before, std::vector<bool>(n, true));
      const std::string now = pick_name(account(i), after, std::vector<bool>(n + 1, true));
      if (was == now) continue;
      ++moved;
      ASSERT_EQ("k" + std::to_string(n + 1), now) << account(i) << " moved between old ones";
    }
    const double expected = static_cast<double>(kAccounts) / (n + 1);
    EXPECT_NEAR(expected, moved, expected * 0.08);
  }
}

TEST(RouteHash, AnInstanceLeftOutMovesOnlyItsOwnAccounts) {
  const std::vector<route_instance_t> list = instances(5);
  const std::vector<bool> all(5, true);
  std::vector<bool> without_k3 = all;
  without_k3[2] = false;
  std::map<std::string, int> received;
  for (int i = 0; i < kAccounts; ++i) {
    const std::string was = pick_name(account(i), list, all);
    const std::string now = pick_name(account(i), list, without_k3);
    if (was != "k3") {
      ASSERT_EQ(was, now) << account(i);
    } else {
      ASSERT_NE("k3", now);
      ++received[now];
    }
  }
  // k3's accounts spread over the four others, not onto one of them.
  ASSERT_EQ(4u, received.size());
  for (const auto& [name, count] : received) EXPECT_GT(count, kAccounts / 5 / 4 * 0.8) << name;
}

TEST(RouteHash, WeightsShareTheAccountsOut) {
  static const struct {
    std::vector<long> weights;
  } cases[] = {{{1, 1, 1, 1}}, {{1, 2}}, {{1, 3, 6}}, {{100, 100, 200}}};
  for (const auto& c : cases) {
    std::vector<route_instance_t> list;
    long total = 0;
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
      list.push_back(instance("k" + std::to_string(i + 1), c.weights[i]));
      total += c.weights[i];
    }
    std::map<std::string, int> count;
    const std::vector<bool> up(list.size(), true);
    for (int i = 0; i < kAccounts; ++i) ++count[pick_name(account(i), list, up)];
    for (std::size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(list[i].name + " of " + std::to_string(list.size()));
      const double share = static_cast<double>(kAccounts) * c.weights[i] / total;
      EXPECT_NEAR(share, count[list[i].name], share * 0.06);
    }
  }
}
