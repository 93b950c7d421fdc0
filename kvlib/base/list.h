// list.h - singly linked lists of untyped element pointers.
//
// A list is a pointer to its first node; the empty list is null. Nodes belong to the list,
// elements to the caller unless an operation is given a function that frees them. Every
// operation that may change the first node returns the new first pointer. No operation uses
// stack depth that grows with the list's length. A list belongs to one thread at a time.
#pragma once

struct list_s {
  list_s* next = nullptr;
  void* data = nullptr;
};
using list_t = list_s;

using list_compare_fn = int (*)(void* a, void* b);   // > 0: a goes after b
using list_equal_fn = int (*)(void* x, void* elem);  // nonzero: elem is the one sought
using list_copy_fn = void* (*)(void* elem);
using list_free_fn = void (*)(void* elem);
using list_visit_fn = void (*)(void* elem);

list_t* list_add(list_t* l, void* data);
list_t* list_add_fast(list_t* l, list_t** tl, void* data);
list_t* list_remove(list_t* l, list_t* elem);
list_t* list_max(list_t* l, list_compare_fn compare);
list_t* list_sort(list_t* l, list_compare_fn compare);
list_t* list_find(list_t* l, void* x, list_equal_fn equal);
list_t* list_duplicate(list_t* l, list_copy_fn copy);
list_t* list_free(list_t* l, list_free_fn free_elem);
void list_visit(list_t* l, list_visit_fn visit);
int list_getpos(list_t* l, void* x, list_equal_fn equal);
int list_len(list_t* l);
list_t* list_concat(list_t* l1, list_t* l2);
list_t* list_push(list_t* l, void* data);
list_t* list_pop(list_t* l);
void* list_head(list_t* l);
