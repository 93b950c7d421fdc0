// dictionary.cpp - string-keyed dictionary: a list of couple_t entries in insertion order.
//
// One process-wide lock guards every dictionary; each operation holds it for its whole run,
// so any thread may call them. Entries own their key copies, never the values.
#include "dictionary.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "log.h"

namespace {

std::mutex lock;  // the one lock of all dictionaries

int same_key(void* key, void* elem) {
  return std::strcmp(static_cast<const char*>(key), static_cast<couple_t*>(elem)->key) == 0;
}

list_t* find_node(dictionary_t* d, const char* key) {
  return list_find(d->head, const_cast<char*>(key), same_key);
}

}  // namespace

void* dictionary_find(dictionary_t* d, const char* key) {
  std::lock_guard<std::mutex> guard(lock);
  list_t* n = find_node(d, key);
  return n == nullptr ? nullptr : static_cast<couple_t*>(n->data)->data;
}

int dictionary_add(dictionary_t* d, const char* key, void* data) {
  std::lock_guard<std::mutex> guard(lock);
  if (find_node(d, key) != nullptr) return 1;
  couple_t* c = new (std::nothrow) couple_t{::strdup(key), data};
  if (c == nullptr || c->key == nullptr) KV_FATAL("DICTIONARY", "Unable to malloc\n");
  d->head = list_add(d->head, c);
  return 0;
}

int dictionary_remove(dictionary_t* d, const char* key) {
  std::lock_guard<std::mutex> guard(lock);
  list_t* n = find_node(d, key);
  if (n == nullptr) return 1;
  couple_t* c = static_cast<couple_t*>(n->data);
  d->head = list_remove(d->head, n);
  std::free(c->key);
  delete c;
  return 0;
}
