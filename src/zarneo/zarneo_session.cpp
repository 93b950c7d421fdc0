// zarneo_session.cpp - the session record, the mail domains, the login key, the login cache
// and the penalty table (see zarneo_session.h). The cache lock guards every compound step on
// the cache, and the dictionary's own lock is only ever taken inside it.
#include "zarneo_session.h"

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "dictionary.h"
#include "log.h"
#include "waits.h"

const zarneo_domain_t zarneo_domain[5] = {
    {"zarneo.example", ".zarneo.example", "zarneo"},
    {"velmo.example", ".velmo.zarneo.example", "velmo"},
    {"ondina.example", ".ondina.zarneo.example", "ondina"},
    {"tarsia.example", ".tarsia.zarneo.example", "tarsia"},
    {"", "", ""},
};

namespace {

// The login cache: key (zarneo_login_key) -> heap session_t.
dictionary_t dict;
std::mutex lock;

// Login keys the site refused, with the time until which they are refused at once.
std::mutex penalty_lock;
std::map<std::string, std::chrono::steady_clock::time_point> penalties;

// Moves the connection's login out of o, leaving its fields empty.
session_t take_login(zarneo_other_t* o) {
  session_t s;
  s.wpop = std::exchange(o->webmailserver, {});
  s.id = std::exchange(o->id, {});
  s.referrer = std::exchange(o->referrer, {});
  s.cl = std::exchange(o->cookies, {});
  return s;
}

// Moves a cached login into o, leaving the cache entry's fields empty.
void give_login(session_t* s, zarneo_other_t* o) {
  o->webmailserver = std::exchange(s->wpop, {});
  o->id = std::exchange(s->id, {});
  o->referrer = std::exchange(s->referrer, {});
  o->cookies = std::exchange(s->cl, {});
}

void clear_login(zarneo_other_t* o) {
  take_login(o);
}

// Whether the row accepts text as the spelling after "@".
bool accepts(int row, const char* text) {
  const zarneo_domain_t& d = zarneo_domain[row];
  if (std::strcmp(text, d.choice) == 0 || std::strcmp(text, d.domainname) == 0) return true;
  // Rows 2 and 3 also take their website suffix without the leading ".".
  return row >= 2 && std::strcmp(text, d.website + 1) == 0;
}

}  // namespace

void zarneo_stop_download(zarneo_other_t* o) {
  if (o->running == nullptr) return;
  prodcons_abandon(o->running);
  o->running = nullptr;
}

int get_substr(const char* src, char endchar, std::string* dest) {
  const char* end = std::strchr(src, endchar);
  if (end == nullptr || endchar == '\0') return -1;
  dest->assign(src, end);
  return static_cast<int>(end - src);
}

const zarneo_domain_t* get_domain(const char* username) {
  const char* at = std::strchr(username, '@');
  if (at == nullptr) return &zarneo_domain[0];
  for (int row = 0; zarneo_domain[row].domainname[0] != '\0'; ++row)
    if (accepts(row, at + 1)) return &zarneo_domain[row];
  return &zarneo_domain[0];
}

zarneo_other_t* zarneo_other(popstate_t* p) {
  if (p == nullptr || p->other == nullptr) KV_FATAL("INTERNAL", "Internal: invalid mailbox state");
  return static_cast<zarneo_other_t*>(p->other);
}

std::string zarneo_login_key(const popstate_t* p) {
  const auto* o = static_cast<const zarneo_other_t*>(p->other);
  const zarneo_domain_t* d = o && o->domain ? o->domain : &zarneo_domain[0];
  return p->username.value_or("") + "@" + d->domainname + p->password.value_or("");
}

std::string zarneo_account_name(popstate_t* p) {
  const zarneo_other_t* o = zarneo_other(p);
  const zarneo_domain_t* d = o->domain != nullptr ? o->domain : &zarneo_domain[0];
  return p->username.value_or("") + "@" + d->domainname;
}

void* zarneo_new_other() {
  return new zarneo_other_t;
}

void zarneo_delete_other(void* other) {
  auto* o = static_cast<zarneo_other_t*>(other);
  if (o == nullptr) return;
  // A streamed answer that the POP3 side gave up on: stop its fetch thread before the cookie
  // list it writes to goes away.
  zarneo_stop_download(o);
  delete o;
}

void zarneo_penalty_set(const std::string& key) {
  auto until = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(waits_milliseconds(zarneo_penalty_seconds));
  std::lock_guard<std::mutex> held(penalty_lock);
  // Forget the keys whose time is over, so that the table cannot grow without bound.
  for (auto it = penalties.begin(); it != penalties.end();)
    it = it->second <= std::chrono::steady_clock::now() ? penalties.erase(it) : std::next(it);
  penalties[key] = until;
}

bool zarneo_penalty_active(const std::string& key) {
  std::lock_guard<std::mutex> held(penalty_lock);
  auto it = penalties.find(key);
  return it != penalties.end() && it->second > std::chrono::steady_clock::now();
}

void free_session(popstate_t* p) {
  zarneo_other_t* o = zarneo_other(p);
  if (!p->username || !p->password) return;
  const std::string key = zarneo_login_key(p);
  std::lock_guard<std::mutex> held(lock);
  auto* s = static_cast<session_t*>(dictionary_find(&dict, key.c_str()));
  if (s != nullptr && (!s->used || o->taken)) {
    dictionary_remove(&dict, key.c_str());
    delete s;
  }
  clear_login(o);
  o->taken = false;
}

void zarneo_drop_login(popstate_t* p) {
  clear_login(zarneo_other(p));
}

zarneo_cache_e zarneo_cache_take(popstate_t* p) {
  zarneo_other_t* o = zarneo_other(p);
  const std::string key = zarneo_login_key(p);
  std::lock_guard<std::mutex> held(lock);
  auto* s = static_cast<session_t*>(dictionary_find(&dict, key.c_str()));
  if (s == nullptr) {
    auto* reserved = new session_t;
    reserved->used = 1;
    dictionary_add(&dict, key.c_str(), reserved);
    o->taken = true;
    return zarneo_cache_e::reserved;
  }
  if (s->used) return zarneo_cache_e::in_use;
  s->used = 1;
  give_login(s, o);
  o->taken = true;
  return zarneo_cache_e::cached;
}

void zarneo_cache_give_back(popstate_t* p) {
  zarneo_other_t* o = zarneo_other(p);
  const std::string key = zarneo_login_key(p);
  std::lock_guard<std::mutex> held(lock);
  auto* s = static_cast<session_t*>(dictionary_find(&dict, key.c_str()));
  if (s == nullptr) {
    auto* fresh = new session_t(take_login(o));
    dictionary_add(&dict, key.c_str(), fresh);
    KV_DEBUG("INTERNAL", "## saving %s\n\n", "*********");
  } else if (s->used && !o->taken) {
    clear_login(o);
    KV_DEBUG("INTERNAL", "## already saved %s\n\n", "*********");
  } else {
    *s = take_login(o);
    s->used = 0;
    KV_DEBUG("INTERNAL", "## already saved %s\n\n", "*********");
  }
  o->taken = false;
}
