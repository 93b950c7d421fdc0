// The pauses of a download that keeps failing: from the first pause, doubling up to an hour,
// one failure logged, the success after failures told, and messages the site no longer lists
// forgotten.
#include "account_retry.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using clock_type = account_retry::clock;

TEST(AccountRetry, PausesDoubleFromThePollIntervalUpToAnHour) {
  account_retry r{seconds(60)};
  const clock_type::time_point t0{};
  EXPECT_TRUE(r.due("a", t0)) << "nothing failed yet";
  static const struct {
    long fail_at;    // seconds after t0 the round began
    bool first;      // the failure to log
    long pause;      // seconds until the next attempt
  } steps[] = {
      {0, true, 60},      {60, false, 120},    {180, false, 240},  {420, false, 480},
      {900, false, 960},  {1860, false, 1920}, {3780, false, 3600}, {7380, false, 3600},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.fail_at);
    const clock_type::time_point at = t0 + seconds(s.fail_at);
    ASSERT_TRUE(r.due("a", at));
    EXPECT_EQ(s.first, r.failed("a", at));
    EXPECT_EQ(milliseconds(seconds(s.pause)), r.pause("a"));
    EXPECT_FALSE(r.due("a", at + seconds(s.pause) - milliseconds(1)));
    EXPECT_TRUE(r.due("b", at)) << "another message is not held back";
  }
  EXPECT_EQ(8, r.succeeded("a"));
  EXPECT_EQ(0, r.succeeded("a")) << "said once";
  EXPECT_TRUE(r.due("a", t0)) << "a success clears the pause";
}

TEST(AccountRetry, AFirstPauseOverAnHourStaysAndMessagesGoneAreForgotten) {
  account_retry slow{std::chrono::hours(2)};
  const clock_type::time_point t0{};
  slow.failed("a", t0);
  slow.failed("a", t0);
  EXPECT_EQ(milliseconds(std::chrono::hours(2)), slow.pause("a"));

  account_retry now{milliseconds(0)};
  EXPECT_TRUE(now.failed("x", t0));
  EXPECT_TRUE(now.due("x", t0)) << "no pause: tried again at once";
  now.failed("y", t0);
  now.keep_only({"y"});
  EXPECT_EQ(0, now.succeeded("x")) << "gone from the listing: forgotten";
  EXPECT_EQ(1, now.succeeded("y"));
}

}  // namespace
