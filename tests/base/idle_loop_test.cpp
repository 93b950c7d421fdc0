// idle_loop_test.cpp - the idle loop alone: each waiter woken once, by the first of its
// connection, its notice (shared by several waiters) and its deadline, on a thread of the pool.
#include "idle_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Counts its wakes into *woken.
class counting_waiter : public idle_waiter {
 public:
  explicit counting_waiter(std::atomic<int>* woken) : woken_(woken) {}
  void resume() override { ++*woken_; }

 private:
  std::atomic<int>* woken_;
};

struct connection {
  unique_fd ours, theirs;
  connection() {
    int fds[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
  }
};

struct notice_pipe {
  unique_fd read_end, write_end;
  notice_pipe() {
    int fds[2];
    EXPECT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

bool eventually(const std::atomic<int>& n, int want) {
  for (int i = 0; i < 2000 && n.load() != want; ++i) std::this_thread::sleep_for(5ms);
  return n.load() == want;
}

bool park(idle_loop& loop, const connection& c, clock_type::duration in, std::atomic<int>* woken,
          const std::shared_ptr<notice_pipe>& notice = nullptr) {
  idle_wait_t w;
  w.fd = c.ours.get();
  w.until = clock_type::now() + in;
  if (notice) {
    w.notice_fd = notice->read_end.get();
    w.notice_keep = notice;
  }
  std::unique_ptr<idle_waiter> waiter = std::make_unique<counting_waiter>(woken);
  const bool parked = loop.park(w, waiter);
  EXPECT_EQ(parked, waiter == nullptr) << "taken exactly when parked";
  return parked;
}

TEST(IdleLoop, EachWaiterWakesOnceForTheFirstOfItsEvents) {
  static const struct {
    const char* name;
    bool input;
    bool hang_up;
    bool notice;
    clock_type::duration until;
  } cases[] = {
      {"input", true, false, false, 60s},
      {"hang-up", false, true, false, 60s},
      {"notice", false, false, true, 60s},
      {"deadline", false, false, false, 20ms},
      {"input and notice at once", true, false, true, 60s},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    idle_loop loop;
    connection c;
    auto notice = std::make_shared<notice_pipe>();
    std::atomic<int> woken{0};
    ASSERT_TRUE(park(loop, c, k.until, &woken, notice));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(0, woken.load()) << "nothing yet";
    if (k.input) {
      EXPECT_EQ(1, ::write(c.theirs.get(), "x", 1));
    }
    if (k.hang_up) c.theirs.reset();
    if (k.notice) notice->write_end.reset();
    EXPECT_TRUE(eventually(woken, 1));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(1, woken.load()) << "once";
    EXPECT_EQ(0u, loop.parked());
  }
}

// Many waiters on one notice are all woken by it; one that left earlier (by input) is not
// woken twice, and a waiter parked on a notice that has already fired wakes at once.
TEST(IdleLoop, ANoticeWakesEveryWaiterStillOnIt) {
  idle_loop loop;
  auto notice = std::make_shared<notice_pipe>();
  std::vector<connection> conns(20);
  std::atomic<int> woken{0};
  for (const connection& c : conns) ASSERT_TRUE(park(loop, c, 60s, &woken, notice));
  EXPECT_EQ(1, ::write(conns[0].theirs.get(), "x", 1));
  EXPECT_TRUE(eventually(woken, 1));
  EXPECT_EQ(19u, loop.parked());
  notice->write_end.reset();
  EXPECT_TRUE(eventually(woken, 20));
  EXPECT_EQ(0u, loop.parked());

  connection late;
  ASSERT_TRUE(park(loop, late, 60s, &woken, notice));
  EXPECT_TRUE(eventually(woken, 21));
}

// The nearest deadline counts even when it is parked after a later one; a connection already
// parked cannot be parked twice; waiters left parked are destroyed with the loop.
TEST(IdleLoop, DeadlinesInAnyOrderAndTheEnd) {
  std::atomic<int> woken{0};
  connection later, sooner, left;
  {
    idle_loop loop;
    ASSERT_TRUE(park(loop, later, 60s, &woken));
    ASSERT_TRUE(park(loop, sooner, 20ms, &woken));
    EXPECT_FALSE(park(loop, later, 60s, &woken)) << "parked already";
    EXPECT_TRUE(eventually(woken, 1));
    EXPECT_EQ(1u, loop.parked());
    ASSERT_TRUE(park(loop, left, 60s, &woken));
  }
  EXPECT_EQ(1, woken.load()) << "the loop's end resumes nothing";
}

}  // namespace
