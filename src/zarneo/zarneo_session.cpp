// zarneo_session.cpp - the session record, the mail domains, the login key, the login cache
// and the penalty table (see zarneo_session.h). The cache lock guards every compound step on
// the cache, and the dictionary's own lock is only ever taken inside it.
#include "zarneo_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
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

// The login cache: key (zarneo_account_key) -> heap session_t.
dictionary_t dict;
std::mutex lock;
std::uint64_t last_number = 0;  // the number of the entry made or replaced last; under lock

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
  s.cause_logged = std::exchange(o->cause_logged, {});
  return s;
}

// Moves a cached login into o, leaving the cache entry's fields empty.
void give_login(session_t* s, zarneo_other_t* o) {
  o->webmailserver = std::exchange(s->wpop, {});
  o->id = std::exchange(s->id, {});
  o->referrer = std::exchange(s->referrer, {});
  o->cookies = std::exchange(s->cl, {});
  o->cause_logged = std::exchange(s->cause_logged, {});
}

// Forgets the login but not what has been logged for the account: a fresh login is the same
// account.
void clear_login(zarneo_other_t* o) {
  std::string logged = std::move(o->cause_logged);
  take_login(o);
  o->cause_logged = std::move(logged);
}

// False when OpenSSL fails.
bool digest_of(const password_seal_t& seal, std::string_view password,
               std::array<unsigned char, 32>* d) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), seal.salt.data(), seal.salt.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), password.data(), password.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), d->data(), nullptr) == 1;
}

password_seal_t sealed(std::string_view password) {
  password_seal_t seal;
  seal.ok = RAND_bytes(seal.salt.data(), static_cast<int>(seal.salt.size())) == 1 &&
            digest_of(seal, password, &seal.digest);
  return seal;
}

bool seal_matches(const password_seal_t& seal, const std::optional<std::string>& password) {
  std::array<unsigned char, 32> d{};
  return seal.ok && digest_of(seal, password.value_or(""), &d) &&
         CRYPTO_memcmp(d.data(), seal.digest.data(), d.size()) == 0;
}

// The cache entry of the connection's account, or null; under lock.
session_t* entry_of(const popstate_t* p) {
  return static_cast<session_t*>(dictionary_find(&dict, zarneo_account_key(p).c_str()));
}

// Whether o holds the entry s; under lock.
bool holder(const session_t* s, const zarneo_other_t* o) {
  return s != nullptr && o->taken && o->held == s->number;
}

// A new entry for the connection's account with its password, held by it; under lock.
session_t* add_entry(popstate_t* p, session_t login) {
  auto* s = new session_t(std::move(login));
  s->password = sealed(p->password.value_or(""));
  s->number = ++last_number;
  dictionary_add(&dict, zarneo_account_key(p).c_str(), s);
  return s;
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
  if (p == nullptr || p->other == nullptr) KV_FATAL("INTERNAL", "Internal: invalid mailbox state\n");
  return static_cast<zarneo_other_t*>(p->other);
}

std::string zarneo_account_key(const popstate_t* p) {
  const auto* o = static_cast<const zarneo_other_t*>(p->other);
  const zarneo_domain_t* d = o && o->domain ? o->domain : &zarneo_domain[0];
  return p->username.value_or("") + "@" + d->domainname;
}

std::string zarneo_login_key(const popstate_t* p) {
  return zarneo_account_key(p) + p->password.value_or("");
}

std::string zarneo_account_name(popstate_t* p) {
  zarneo_other(p);  // aborts without the backend's record
  return zarneo_account_key(p);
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

bool zarneo_login_refused(const popstate_t* p) {
  return p->password && zarneo_penalty_active(zarneo_login_key(p));
}

void free_session(popstate_t* p) {
  zarneo_other_t* o = zarneo_other(p);
  if (!p->username || !p->password) return;
  const std::string key = zarneo_account_key(p);
  std::lock_guard<std::mutex> held(lock);
  session_t* s = entry_of(p);
  if (holder(s, o) ||
      (s != nullptr && !o->taken && !s->used && seal_matches(s->password, p->password))) {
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
  std::lock_guard<std::mutex> held(lock);
  session_t* s = entry_of(p);
  if (s == nullptr) {
    s = add_entry(p, session_t{});
    s->used = 1;
  } else if (!seal_matches(s->password, p->password)) {
    return zarneo_cache_e::other_password;
  } else if (s->used) {
    return zarneo_cache_e::in_use;
  } else {
    s->used = 1;
    give_login(s, o);
    o->taken = true;
    o->held = s->number;
    return zarneo_cache_e::cached;
  }
  o->taken = true;
  o->held = s->number;
  return zarneo_cache_e::reserved;
}

bool zarneo_cache_replace(popstate_t* p) {
  zarneo_other_t* o = zarneo_other(p);
  std::lock_guard<std::mutex> held(lock);
  session_t* s = entry_of(p);
  if (s == nullptr) {
    s = add_entry(p, session_t{});
  } else if (s->used && seal_matches(s->password, p->password)) {
    return false;
  } else {
    // The old login goes with its password; a connection that works with it keeps its own copy
    // until it ends, and no longer holds the entry.
    *s = session_t{};
    s->password = sealed(p->password.value_or(""));
    s->number = ++last_number;
  }
  s->used = 1;
  o->taken = true;
  o->held = s->number;
  return true;
}

bool zarneo_cache_holds(const popstate_t* p) {
  const auto* o = static_cast<const zarneo_other_t*>(p->other);
  if (o == nullptr || !o->taken) return false;
  std::lock_guard<std::mutex> held(lock);
  return holder(entry_of(p), o);
}

void zarneo_cache_give_back(popstate_t* p) {
  zarneo_other_t* o = zarneo_other(p);
  std::lock_guard<std::mutex> held(lock);
  session_t* s = entry_of(p);
  if (s == nullptr && !o->taken) {
    add_entry(p, take_login(o));
    KV_DEBUG("INTERNAL", "## saving %s\n\n", "*********");
  } else if (holder(s, o) || (!o->taken && !s->used && seal_matches(s->password, p->password))) {
    const password_seal_t password = s->password;
    const std::uint64_t number = s->number;
    *s = take_login(o);
    s->password = password;
    s->number = number;
    KV_DEBUG("INTERNAL", "## already saved %s\n\n", "*********");
  } else {
    // Held by another connection, or replaced by another password since this one took it (and
    // perhaps gone since).
    clear_login(o);
    KV_DEBUG("INTERNAL", "## already saved %s\n\n", "*********");
  }
  o->taken = false;
}
