// Dictionary: refusing a present key, exact keys, removal, and the shared lock under threads.
#include "dictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(Dictionary, AddRefusesAPresentKeyAndKeepsTheFirstValue) {
  dictionary_t d;
  int first = 1, second = 2;
  EXPECT_EQ(nullptr, dictionary_find(&d, "a@x"));
  EXPECT_EQ(0, dictionary_add(&d, "a@x", &first));
  EXPECT_EQ(1, dictionary_add(&d, "a@x", &second));
  EXPECT_EQ(&first, dictionary_find(&d, "a@x"));
  EXPECT_EQ(1, list_len(d.head));
  EXPECT_EQ(0, dictionary_remove(&d, "a@x"));
  EXPECT_EQ(nullptr, d.head);
}

TEST(Dictionary, KeysAreExactByteStrings) {
  dictionary_t d;
  int lower = 1, upper = 2, spaced = 3;
  EXPECT_EQ(0, dictionary_add(&d, "key", &lower));
  EXPECT_EQ(0, dictionary_add(&d, "KEY", &upper));
  EXPECT_EQ(0, dictionary_add(&d, "key ", &spaced));
  EXPECT_EQ(&lower, dictionary_find(&d, "key"));
  EXPECT_EQ(&upper, dictionary_find(&d, "KEY"));
  EXPECT_EQ(&spaced, dictionary_find(&d, "key "));
  EXPECT_EQ(nullptr, dictionary_find(&d, "ke"));
  for (const char* k : {"key", "KEY", "key "}) EXPECT_EQ(0, dictionary_remove(&d, k));
}

TEST(Dictionary, RemoveLeavesTheValueToItsOwner) {
  dictionary_t d;
  std::string* value = new std::string("session");
  std::string key = "user@x";
  EXPECT_EQ(0, dictionary_add(&d, key.c_str(), value));
  key = "changed";  // the dictionary holds its own copy of the key
  EXPECT_EQ(value, dictionary_find(&d, "user@x"));
  EXPECT_EQ(1, dictionary_remove(&d, "other"));
  EXPECT_EQ(0, dictionary_remove(&d, "user@x"));
  EXPECT_EQ(1, dictionary_remove(&d, "user@x"));
  EXPECT_EQ(nullptr, dictionary_find(&d, "user@x"));
  EXPECT_EQ("session", *value);  // still valid after removal
  delete value;
}

// Eight threads offer the same 300 keys: the check and the append happen under one lock, so
// every key is added exactly once and the other seven offers are refused.
TEST(Dictionary, ConcurrentAddsOfOneKeySucceedOnce) {
  dictionary_t d;
  int value = 0;
  std::vector<int> refused(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i)
        refused[t] += dictionary_add(&d, ("k" + std::to_string(i)).c_str(), &value);
    });
  }
  for (auto& th : threads) th.join();
  int total_refused = 0;
  for (int r : refused) total_refused += r;
  EXPECT_EQ(7 * 300, total_refused);
  EXPECT_EQ(300, list_len(d.head));
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ(0, dictionary_remove(&d, ("k" + std::to_string(i)).c_str()));
  EXPECT_EQ(nullptr, d.head);
}
