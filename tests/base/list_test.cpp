// Lists: appending, removing, the bubbling pass and the stable sort, stacks, long lists.
#include "list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolkit_stack.h"

namespace {

// Elements are pointers into a caller-owned array of ints.
list_t* make(std::vector<int>& v) {
  list_t* l = nullptr;
  // The loop variable must be a reference, since the node keeps its address. The array has to
  // outlive the list and must not be resized while the list is in use.
  for (int& x : v) l = list_add(l, &x);
  return l;
}

std::vector<int> values(list_t* l) {
  std::vector<int> out;
  for (; l != nullptr; l = l->next) out.push_back(*static_cast<int*>(l->data));
  return out;
}

// Negative, zero or positive as the first is less, equal or greater. The subtraction cannot
// overflow for the small numbers used here.
int compare_num(void* a, void* b) {
  return *static_cast<int*>(a) - *static_cast<int*>(b);
}

// Compares by tens only, so 10 and 11 are equal: shows which of two equal elements comes first.
int compare_tens(void* a, void* b) {
  return *static_cast<int*>(a) / 10 - *static_cast<int*>(b) / 10;
}

int equal_num(void* x, void* e) {
  return *static_cast<int*>(x) == *static_cast<int*>(e);
}

}  // namespace

TEST(List, AddToEmptyListReturnsTheNewNode) {
  int a = 1, b = 2;
  list_t* l = list_add(nullptr, &a);
  ASSERT_NE(nullptr, l);
  EXPECT_EQ(&a, l->data);
  EXPECT_EQ(nullptr, l->next);
  list_free(l, nullptr);

  list_t* tail = reinterpret_cast<list_t*>(0x1);  // whatever it held is overwritten
  l = list_add_fast(nullptr, &tail, &a);
  EXPECT_EQ(l, tail);
  // The tail now names the node to append after, and the call moves it on to the new last node
  // while the head stays the same.
  l = list_add_fast(l, &tail, &b);
  EXPECT_EQ(&b, tail->data);
  EXPECT_EQ(l->next, tail);
  EXPECT_EQ((std::vector<int>{1, 2}), values(l));
  list_free(l, nullptr);
}

// Nodes are matched by address, not by the value they hold. The removals cover the last, the first
// and the only node; the caller must take the returned head each time, as it changes when the
// first node goes.
TEST(List, RemoveUnlinksByIdentity) {
  std::vector<int> v{1, 2, 3};
  list_t* l = make(v);
  list_t stranger;
  EXPECT_EQ(l, list_remove(l, &stranger));  // not in the list: unchanged
  EXPECT_EQ((std::vector<int>{1, 2, 3}), values(l));
  l = list_remove(l, l->next->next);  // the last
  l = list_remove(l, l);              // the first
  EXPECT_EQ((std::vector<int>{2}), values(l));
  l = list_remove(l, l);  // the only one
  EXPECT_EQ(nullptr, l);
  EXPECT_EQ(nullptr, list_remove(nullptr, &stranger));
}

// Despite its name, list_max brings the least element to the front. The results follow a pass from
// the tail that carries the smaller of two neighbours forward: in 3, 2, 1 the 1 passes 2 and then
// 3, giving 1, 3, 2.
TEST(List, MaxAndSortOrderLikeTheBubblingPass) {
  static const struct {
    std::vector<int> in;
    std::vector<int> after_max;
    std::vector<int> sorted;
  } cases[] = {
      {{3, 1, 2}, {1, 3, 2}, {1, 2, 3}},
      {{1, 3, 2}, {1, 2, 3}, {1, 2, 3}},  // the pass also bubbles 2 in front of 3
      {{3, 2, 1}, {1, 3, 2}, {1, 2, 3}},
      {{5}, {5}, {5}},
      {{}, {}, {}},
      {{4, 4, 1, 9, 0, 4}, {0, 4, 4, 1, 9, 4}, {0, 1, 4, 4, 4, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    // Separate copies, so the sort starts from the input order and not from what the pass left
    // behind.
    std::vector<int> a = c.in, b = c.in;
    list_t* l = list_max(make(a), compare_num);
    EXPECT_EQ(c.after_max, values(l));
    list_free(l, nullptr);
    l = list_sort(make(b), compare_num);
    EXPECT_EQ(c.sorted, values(l));
    list_free(l, nullptr);
  }
}

TEST(List, SortIsStableAndMaxKeepsTheEarliestLeast) {
  std::vector<int> v{21, 10, 30, 11, 20, 12};  // equal by tens: 10,11,12 and 21,20
  list_t* l = list_max(make(v), compare_tens);
  EXPECT_EQ(10, *static_cast<int*>(l->data));
  // Sorts the list the pass has already rearranged. That pass moved 10 to the front but left 21
  // ahead of 20, so a stable sort must still give 21 before 20.
  l = list_sort(l, compare_tens);
  EXPECT_EQ((std::vector<int>{10, 11, 12, 21, 20, 30}), values(l));
  list_free(l, nullptr);
}

TEST(List, FindAndGetpos) {
  static const struct {
    std::vector<int> in;
    int sought;
    int pos;
  } cases[] = {
      {{}, 1, -1},
      {{2, 3}, 1, -1},
      {{1, 2, 1}, 1, 0},  // the first match, at the head
      {{2, 3, 4}, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    std::vector<int> v = c.in;
    int x = c.sought;
    list_t* l = make(v);
    EXPECT_EQ(c.pos, list_getpos(l, &x, equal_num));
    list_t* n = list_find(l, &x, equal_num);
    if (c.pos < 0) {
      EXPECT_EQ(nullptr, n);
    } else {
      // Compares addresses, since in 1, 2, 1 the value alone could not tell the first match from
      // the third element.
      EXPECT_EQ(&v[c.pos], n->data);
    }
    list_free(l, nullptr);
  }
}

TEST(List, ConcatLenDuplicateVisit) {
  std::vector<int> a{1, 2}, b{3};
  list_t* la = make(a);
  list_t* lb = make(b);
  EXPECT_EQ(la, list_concat(la, nullptr));
  EXPECT_EQ(lb, list_concat(nullptr, lb));
  // From here the nodes of both lists are reached through one head, so they are freed once,
  // through it, and lb is not freed separately.
  list_t* l = list_concat(la, lb);
  EXPECT_EQ(la, l);
  EXPECT_EQ(3, list_len(l));
  EXPECT_EQ(0, list_len(nullptr));

  // The function supplies the element for each new node. Here it allocates a new int, which is why
  // the copy is freed with a deleter while the original, pointing into the vectors, is not.
  list_t* copy =
      list_duplicate(l, [](void* e) -> void* { return new int(*static_cast<int*>(e) * 10); });
  EXPECT_EQ((std::vector<int>{10, 20, 30}), values(copy));

  // Static because a lambda passed as a plain function pointer cannot capture; cleared so that a
  // repeated run starts empty.
  static std::string seen;
  seen.clear();
  list_visit(copy, [](void* e) { seen += std::to_string(*static_cast<int*>(e)) + ","; });
  EXPECT_EQ("10,20,30,", seen);
  list_free(copy, [](void* e) { delete static_cast<int*>(e); });
  EXPECT_EQ(nullptr, list_duplicate(nullptr, [](void* e) { return e; }));
  list_free(l, nullptr);
}

TEST(List, FreeReleasesElementsFromLastToFirst) {
  std::vector<int> v{1, 2, 3};
  static std::vector<int> order;
  order.clear();
  EXPECT_EQ(nullptr, list_free(make(v), [](void* e) { order.push_back(*static_cast<int*>(e)); }));
  EXPECT_EQ((std::vector<int>{3, 2, 1}), order);
  EXPECT_EQ(nullptr, list_free(nullptr, nullptr));
}

TEST(List, StackOperations) {
  int a = 1, b = 2;
  EXPECT_EQ(nullptr, list_pop(nullptr));
  EXPECT_EQ(nullptr, list_head(nullptr));
  list_t* s = list_push(nullptr, &a);
  s = list_push(s, &b);
  EXPECT_EQ(&b, list_head(s));
  // Pop returns the remaining list and not the element, so the top has to be read with list_head
  // beforehand.
  s = list_pop(s);
  EXPECT_EQ(&a, list_head(s));
  s = list_pop(s);
  EXPECT_EQ(nullptr, s);
}

// Half a million nodes on a 1 MiB stack: freeing, one list_max pass, duplicating must all be
// loops (a recursive walk this long overflows the stack, most surely under the sanitizer).
TEST(List, LongListsNeedNoDeepStack) {
  ASSERT_TRUE(toolkit_on_small_stack([] {
    const int n = 500000;
    std::vector<int> v(n);
    list_t* l = nullptr;
    list_t* tail = nullptr;
    for (int i = 0; i < n; ++i) {
      // Descending values put the least in the last node, so the pass must carry 1 across the
      // whole list. The old head, n, then comes second.
      v[i] = n - i;
      l = list_add_fast(l, &tail, &v[i]);
    }
    EXPECT_EQ(n, list_len(l));
    l = list_max(l, compare_num);
    EXPECT_EQ(1, *static_cast<int*>(l->data));
    EXPECT_EQ(n, *static_cast<int*>(l->next->data));
    // The copy has its own nodes but shares the elements, so each int is visited twice when
    // freeing. The release function therefore just counts, and the vector keeps ownership.
    l = list_concat(l, list_duplicate(l, [](void* e) { return e; }));
    EXPECT_EQ(2 * n, list_len(l));
    static int freed;
    freed = 0;
    list_free(l, [](void*) { ++freed; });
    EXPECT_EQ(2 * n, freed);
  }));
}
