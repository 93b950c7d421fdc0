// Session records, generic RSET/DELE, and the worker-thread register.
#include "popstate.h"

#include <gtest/gtest.h>

#include <atomic>

#include "engine_common.h"
#include "threads.h"

namespace {

// The caller owns the record and must hand it to delete_popstate_t. With three initialised
// messages, the numbers 1 to 3 exist while 0, 4 and -1 don't.
popstate_t* three_messages() {
  popstate_t* p = new_popstate_t(nullptr);
  p->msg_list.resize(3);
  for (mail_msg_t& m : p->msg_list) init_msg(&m);
  return p;
}

// Puts the mark of the message at index i into bit i, so one comparison shows both that the wanted
// message is marked and that no other is: message 2 has index 1 and gives 0b010.
int mark_mask(const popstate_t* p) {
  int mask = 0;
  for (int i = 0; i < p->num_msgs(); ++i)
    if (p->msg_list[static_cast<std::size_t>(i)].flags & 1) mask |= 1 << i;
  return mask;
}

TEST(CommonDele, MarksOnlyExistingMessages) {
  static const struct {
    int msg;
    int code;
    int mask;
  } cases[] = {{2, 0, 0b010}, {1, 0, 0b001}, {3, 0, 0b100}, {0, 5, 0}, {4, 5, 0}, {-1, 5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    popstate_t* p = three_messages();
    EXPECT_EQ(c.code, common_dele(p, c.msg));
    EXPECT_EQ(5, common_dele(p, c.msg));  // a marked message is gone until RSET
    // Taken after the refused second call, so this also shows that the refusal leaves the mark in
    // place.
    EXPECT_EQ(c.mask, mark_mask(p));
    EXPECT_EQ(0, common_rset(p));
    EXPECT_EQ(0, mark_mask(p));
    delete_popstate_t(p, nullptr);
  }
}

TEST(CommonDele, NothingToMarkBeforeTheMailboxIsListed) {
  popstate_t* p = new_popstate_t(nullptr);
  // The list of a new record is empty, so even message 1 is out of range; the reset still succeeds
  // with nothing to clear.
  EXPECT_EQ(5, common_dele(p, 1));
  EXPECT_EQ(0, common_rset(p));
  delete_popstate_t(p, nullptr);
}

TEST(CommonDeleDeathTest, NoSessionRecordAborts) {
  // The empty pattern matches whatever is printed, so just the death of the child process is
  // checked.
  EXPECT_DEATH(common_dele(nullptr, 1), "");
  EXPECT_DEATH(common_rset(nullptr), "");
}

int other_value = 7;
// A running total rather than a flag: a second release of the same data would make it 14, not 7.
int released_with = 0;
void* make_other() {
  return &other_value;
}
void release_other(void* o) {
  released_with += o ? *static_cast<int*>(o) : 0;
}

TEST(Popstate, NewRecordIsEmptyAndReleaseCallsTheBackend) {
  popstate_t* p = new_popstate_t(make_other);
  EXPECT_EQ(&other_value, p->other);
  EXPECT_EQ(0, p->num_msgs());
  EXPECT_FALSE(p->username || p->password);
  EXPECT_EQ(0, p->login_done + p->stat_done);
  p->username = "u";
  p->msg_list.resize(3);
  p->msg_list[1].uidl = "id";
  p->msg_list[2].header = "h";
  released_with = 0;
  delete_popstate_t(p, release_other);  // the sanitizer build checks nothing leaks
  EXPECT_EQ(7, released_with);
  popstate_t* plain = new_popstate_t(nullptr);
  EXPECT_EQ(nullptr, plain->other);  // no new_other: no backend data
  delete_popstate_t(plain, release_other);
  EXPECT_EQ(7, released_with);  // deletep is given whatever other is
}

TEST(ResultCodes, TextsAndStates) {
  EXPECT_STREQ("SYNTAX ERROR", POPSERVER_ERR_MSG[0]);
  EXPECT_STREQ("INTERNAL: END OF STREAM", POPSERVER_ERR_MSG[6]);
  EXPECT_STREQ("UNKNOWN ERROR, PLEASE FIX", POPSERVER_ERR_MSG[7]);
  for (int code = 1; code <= POPSERVER_ERR_NUM; ++code) {
    SCOPED_TRACE(code);
    bool stays = code == 1 || code == 5;
    // The state table starts at code 1, so the state of code 5 is at index 4.
    EXPECT_EQ(stays ? POPSTATE_LAST : POPSTATE_ERR, POPSERVER_ERR_STA[code - 1]);
  }
}

std::atomic<bool> worker_done{false};
void* dying_worker(void*) {
  // Must come before the flag is set: the test calls thread_clean as soon as it sees worker_done,
  // and the slot has to be registered as finished by then.
  thread_die(pthread_self());
  worker_done = true;
  return nullptr;
}

TEST(ThreadRegister, SlotsAreReservedFinishedAndReclaimed) {
  thread_init(1);
  pthread_t* t = nullptr;
  pthread_attr_t* a = nullptr;
  thread_get_free(&t, &a);
  ASSERT_NE(nullptr, t);
  ASSERT_NE(nullptr, a);
  // Both start non-null, so the nulls below prove that thread_get_free cleared them.
  pthread_t* t2 = t;
  pthread_attr_t* a2 = a;
  thread_get_free(&t2, &a2);
  EXPECT_EQ(nullptr, t2);  // the only slot is taken
  EXPECT_EQ(nullptr, a2);

  worker_done = false;
  ASSERT_EQ(0, pthread_create(t, a, dying_worker, nullptr));
  while (!worker_done) sched_yield();
  thread_clean();  // joins the finished worker and frees its slot
  thread_get_free(&t2, &a2);
  EXPECT_EQ(t, t2);

  thread_notborn(t2);  // a slot whose thread never started is given back
  thread_get_free(&t2, &a2);
  EXPECT_EQ(t, t2);
  thread_notborn(t2);
  thread_notborn(nullptr);
}

TEST(ThreadRegister, NoSlotsForCountsBelowOne) {
  for (int n : {0, -3}) {
    SCOPED_TRACE(n);
    thread_init(n);
    pthread_t* t = nullptr;
    pthread_attr_t* a = nullptr;
    thread_get_free(&t, &a);
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(nullptr, a);
  }
}

}  // namespace
