// dictionary.h - string-keyed dictionary on a list; one process-wide lock for all of them.
//
// Each operation holds the lock for its whole run. Values are the caller's: never copied or
// freed here, and not protected after dictionary_find returns.
#pragma once

#include "list.h"

struct couple_t {
  char* key;   // heap copy, owned by the entry
  void* data;  // the caller's value
};

struct dictionary_t {
  list_t* head = nullptr;
};

// The value stored under key, or null.
void* dictionary_find(dictionary_t* d, const char* key);

// 0 when added; 1 when key is present (nothing changes).
int dictionary_add(dictionary_t* d, const char* key, void* data);

// 0 when removed (the value is not freed); 1 when key is absent.
int dictionary_remove(dictionary_t* d, const char* key);
