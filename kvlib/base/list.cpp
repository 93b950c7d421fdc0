// list.cpp - singly linked lists of untyped element pointers.
//
// Every walk is a loop; operations that must visit the nodes from back to front (list_max,
// list_free) reverse the list in place first, so stack depth never grows with the length.
// A list belongs to one thread at a time.
#include "list.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "log.h"

namespace {

// A node holding data, or the process ends with the list's own out-of-memory message.
#define NEW_NODE(data) new_node((data), __LINE__)

list_t* new_node(void* data, int line) {
  list_t* n = new (std::nothrow) list_t;
  if (n == nullptr) {
    std::fprintf(stderr, "%s %d: malloc failed\n", KV_FILE, line);
    std::abort();
  }
  n->data = data;
  return n;
}

// Reverses l in place and returns its new first node.
list_t* reverse(list_t* l) {
  list_t* done = nullptr;
  while (l != nullptr) {
    list_t* next = l->next;
    l->next = done;
    done = l;
    l = next;
  }
  return done;
}

}  // namespace

list_t* list_add(list_t* l, void* data) {
  list_t* n = NEW_NODE(data);
  if (l == nullptr) return n;
  list_t* last = l;
  while (last->next != nullptr) last = last->next;
  last->next = n;
  return l;
}

list_t* list_add_fast(list_t* l, list_t** tl, void* data) {
  list_t* n = NEW_NODE(data);
  if (l == nullptr) {
    *tl = n;
    return n;
  }
  (*tl)->next = n;
  *tl = n;
  return l;
}

list_t* list_remove(list_t* l, list_t* elem) {
  if (l == nullptr || elem == nullptr) return l;
  if (l == elem) {
    list_t* rest = l->next;
    delete l;
    return rest;
  }
  for (list_t* prev = l; prev->next != nullptr; prev = prev->next) {
    if (prev->next == elem) {
      prev->next = elem->next;
      delete elem;
      break;
    }
  }
  return l;
}

// One bubbling pass from the tail to the head. Walking the reversed list visits the nodes
// from back to front; the result is built by putting each visited node either in front of
// the candidate (it becomes the candidate) or, when the candidate must move in front of it,
// right behind the candidate, which is the same as swapping the two adjacent nodes.
list_t* list_max(list_t* l, list_compare_fn compare) {
  list_t* back = reverse(l);
  if (back == nullptr) return nullptr;
  list_t* result = back;  // the last node is the first candidate
  back = back->next;
  result->next = nullptr;
  while (back != nullptr) {
    list_t* n = back;
    back = back->next;
    if (compare(n->data, result->data) > 0) {
      n->next = result->next;  // the candidate moves in front of n and stays the candidate
      result->next = n;
    } else {
      n->next = result;  // n becomes the candidate
      result = n;
    }
  }
  return result;
}

list_t* list_sort(list_t* l, list_compare_fn compare) {
  l = list_max(l, compare);
  for (list_t* sorted = l; sorted != nullptr; sorted = sorted->next)
    sorted->next = list_max(sorted->next, compare);
  return l;
}

list_t* list_find(list_t* l, void* x, list_equal_fn equal) {
  for (; l != nullptr; l = l->next)
    if (equal(x, l->data)) return l;
  return nullptr;
}

list_t* list_duplicate(list_t* l, list_copy_fn copy) {
  list_t* result = nullptr;
  list_t* tail = nullptr;
  for (; l != nullptr; l = l->next) result = list_add_fast(result, &tail, copy(l->data));
  return result;
}

list_t* list_free(list_t* l, list_free_fn free_elem) {
  l = reverse(l);  // elements are released from the last to the first
  while (l != nullptr) {
    list_t* next = l->next;
    if (free_elem != nullptr) free_elem(l->data);
    delete l;
    l = next;
  }
  return nullptr;
}

void list_visit(list_t* l, list_visit_fn visit) {
  for (; l != nullptr; l = l->next) visit(l->data);
}

int list_getpos(list_t* l, void* x, list_equal_fn equal) {
  for (int pos = 0; l != nullptr; l = l->next, ++pos)
    if (equal(x, l->data)) return pos;
  return -1;
}

int list_len(list_t* l) {
  int len = 0;
  for (; l != nullptr; l = l->next) ++len;
  return len;
}

list_t* list_concat(list_t* l1, list_t* l2) {
  if (l1 == nullptr) return l2;
  if (l2 == nullptr) return l1;
  list_t* last = l1;
  while (last->next != nullptr) last = last->next;
  last->next = l2;
  return l1;
}

list_t* list_push(list_t* l, void* data) {
  list_t* n = NEW_NODE(data);
  n->next = l;
  return n;
}

list_t* list_pop(list_t* l) {
  if (l == nullptr) return nullptr;
  list_t* rest = l->next;
  delete l;
  return rest;
}

void* list_head(list_t* l) {
  return l == nullptr ? nullptr : l->data;
}
