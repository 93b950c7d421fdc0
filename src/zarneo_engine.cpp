// zarneo_engine.cpp - the webmail backend's POP3 operations and its login cache (see
// zarneo_engine.h). Called by POP3 worker threads; the cache lock guards every compound step on
// the cache, and the dictionary's own lock is only ever taken inside it.
#include "zarneo_engine.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "dictionary.h"
#include "engine_common.h"
#include "log.h"
#include "stringdb.h"
#include "zarneo_text.h"
#include "zarneo_utils.h"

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

// Stops and releases the download of an answer that the POP3 side gave up on; its fetch thread
// may still append to the connection's cookies until it has been joined.
void stop_download(zarneo_other_t* o) {
  if (o->running == nullptr) return;
  prodcons_abandon(o->running);
  o->running = nullptr;
}

// Whether the row accepts text as the spelling after "@".
bool accepts(int row, const char* text) {
  const zarneo_domain_t& d = zarneo_domain[row];
  if (std::strcmp(text, d.choice) == 0 || std::strcmp(text, d.domainname) == 0) return true;
  // Rows 2 and 3 also take their website suffix without the leading ".".
  return row >= 2 && std::strcmp(text, d.website + 1) == 0;
}

}  // namespace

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

void* zarneo_new_other() {
  return new zarneo_other_t;
}

void zarneo_delete_other(void* other) {
  auto* o = static_cast<zarneo_other_t*>(other);
  if (o == nullptr) return;
  // A streamed answer that the POP3 side gave up on: stop its fetch thread before the cookie
  // list it writes to goes away.
  stop_download(o);
  delete o;
}

int zarneo_user(popstate_t* p, const std::string& username) {
  zarneo_other_t* o = zarneo_other(p);
  std::string name;
  if (get_substr(username.c_str(), '@', &name) < 0) name = username;
  p->username = name;
  o->domain = get_domain(username.c_str());
  return 0;
}

int zarneo_pass(popstate_t* p, const std::string& password) {
  zarneo_other_t* o = zarneo_other(p);
  if (!p->username) {
    KV_ERROR("INTERNAL", "Must supply password after username");
    return 1;
  }
  p->password = password;
  const std::string key = zarneo_login_key(p);
  const char* domainname = o->domain->domainname;

  std::unique_lock<std::mutex> held(lock);
  auto* s = static_cast<session_t*>(dictionary_find(&dict, key.c_str()));
  if (s == nullptr) {
    held.unlock();
    KV_INFO("INTERNAL", "Session started for %s@%s\n", log_escape(*p->username).c_str(),
            domainname);
    int code = zarneo_login_retry(p);
    if (code != 0) return code;
  } else if (s->used) {
    held.unlock();
    KV_INFO("INTERNAL", "Session for %s@%s already in use\n", log_escape(*p->username).c_str(),
            domainname);
    return 6;
  } else {
    KV_INFO("INTERNAL", "Session started for %s@%s\n", log_escape(*p->username).c_str(),
            domainname);
    s->used = 1;
    give_login(s, o);
    o->taken = true;
    held.unlock();
    KV_DEBUG("INTERNAL", "## loading %s\n\n", "*********");
  }
  p->msg_list.clear();
  return 0;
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

int zarneo_quit(popstate_t* p) {
  // A broken connection can leave a download running: stop it before its login is released.
  stop_download(zarneo_other(p));
  free_session(p);
  delete_popstate_t(p, zarneo_delete_other);
  return 0;
}

int zarneo_quit_update(popstate_t* p) {
  zarneo_other_t* o = zarneo_other(p);
  zarneo_delete(p);
  const std::string key = zarneo_login_key(p);
  const char* user = p->username ? p->username->c_str() : "";
  const char* domainname = o->domain ? o->domain->domainname : zarneo_domain[0].domainname;
  {
    std::lock_guard<std::mutex> held(lock);
    auto* s = static_cast<session_t*>(dictionary_find(&dict, key.c_str()));
    if (s == nullptr) {
      auto* fresh = new session_t(take_login(o));
      dictionary_add(&dict, key.c_str(), fresh);
      KV_DEBUG("INTERNAL", "## saving %s\n\n", "*********");
    } else if (s->used && !o->taken) {
      // Another connection works with this entry: it stays theirs, and this login goes.
      clear_login(o);
      KV_DEBUG("INTERNAL", "## already saved %s\n\n", "*********");
    } else {
      *s = take_login(o);
      s->used = 0;
      KV_DEBUG("INTERNAL", "## already saved %s\n\n", "*********");
    }
    o->taken = false;
    KV_INFO("INTERNAL", "Session ended for %s@%s\n", log_escape(user).c_str(), domainname);
  }
  delete_popstate_t(p, zarneo_delete_other);
  return 0;
}

// --- Listings -------------------------------------------------------------------------------

int zarneo_stat(popstate_t* p, int* messages, int* size) {
  *messages = 0;
  *size = 0;
  int code = zarneo_list_retry(p);
  if (code != 0) return code;
  long long total = 0;
  for (const mail_msg_t& m : p->msg_list) total += m.size;
  *messages = p->num_msgs();
  *size = total > INT_MAX ? INT_MAX : static_cast<int>(total);
  return 0;
}

namespace {

// The message numbered msg, or null (with the error line) when there is none.
const mail_msg_t* numbered(popstate_t* p, long msg) {
  if (msg < 1 || msg > p->num_msgs()) {
    KV_ERROR("INTERNAL", "No such message");
    return nullptr;
  }
  return &p->msg_list[static_cast<std::size_t>(msg - 1)];
}

}  // namespace

int zarneo_list(popstate_t* p, int msg, std::string& buffer) {
  int code = zarneo_list_retry(p);
  if (code != 0) return code;
  const mail_msg_t* m = numbered(p, msg);
  if (m == nullptr) return 5;
  buffer = std::to_string(msg) + " " + std::to_string(m->size);
  return 0;
}

int zarneo_uidl(popstate_t* p, int msg, std::string& buffer) {
  buffer.clear();
  int code = zarneo_list_retry(p);
  if (code != 0) return code;
  const mail_msg_t* m = numbered(p, msg);
  if (m == nullptr) return 5;
  buffer = std::to_string(msg) + " " + (m->uidl ? uidl_shown(*m->uidl) : "0");
  return 0;
}

int zarneo_list_all(popstate_t* p, std::string& buffer) {
  int code = zarneo_list_retry(p);
  if (code != 0) return code;
  buffer = get_data(p, size_counter, size_printer);
  return 0;
}

int zarneo_uidl_all(popstate_t* p, std::string& buffer) {
  int code = zarneo_list_retry(p);
  if (code != 0) return code;
  buffer = get_data(p, uidl_counter, uidl_printer);
  return 0;
}

int zarneo_noop(popstate_t* p) {
  zarneo_other(p);
  return 0;
}

// --- Download -------------------------------------------------------------------------------
//
// The first call of an answer starts a page-fetch thread that downloads the message into a
// one-slot channel; every call takes the next piece out of it. The channel is kept both in the
// answer (a->other) and in the connection (o->running), so that an answer the POP3 side gives
// up on is still stopped and released with the session record.

namespace {

// Starts the download of message msg for a new answer. 0, or 4 when no channel can be had.
int start_download(popstate_t* p, zarneo_other_t* o, int msg, asyncop_t* a) {
  stop_download(o);  // left over from an answer that never finished; cannot normally happen
  prod_cons_t* c = new_prodcons();
  if (c == nullptr) return 4;
  a->other = c;
  o->running = c;
  o->tail = "\r\n";
  int code = zarneo_retr_msg_thread(p, msg, a);
  if (code != 0) {
    delete_prodcons(c);
    a->other = nullptr;
    o->running = nullptr;
    return code;
  }
  a->state = ASYNCOP_OLD;
  return 0;
}

// Takes the next piece: 0 with a piece, 7 at the end (piece or none), 2 when the fetch failed.
int take_piece(zarneo_other_t* o, std::optional<std::string>& buffer, asyncop_t* a) {
  auto* c = static_cast<prod_cons_t*>(a->other);
  prodcons_take_e t = prodcons_take(c, buffer);
  if (t == PRODCONS_PIECE) return 0;
  if (t == PRODCONS_FAILED) KV_DEBUG("INTERNAL", "ERROR!!!!!!");
  prodcons_join(c);
  delete_prodcons(c);
  a->other = nullptr;
  o->running = nullptr;
  return t == PRODCONS_END ? 7 : 2;
}

// Makes a piece fit for the POP3 answer: dots doubled, and at the end a final line end when
// the text passed on lacks one.
void finish_piece(zarneo_other_t* o, int code, std::optional<std::string>& buffer) {
  if (buffer) *buffer = dot_stuff(*buffer, o->tail);
  if (code == 7 && o->tail != "\r\n") {
    if (!buffer) buffer.emplace();
    *buffer += dot_stuff("\r\n", o->tail);
  }
}

}  // namespace

int zarneo_retr_msg_thread(popstate_t* state, int num, asyncop_t* a) {
  zarneo_other_t* o = zarneo_other(state);
  auto* c = static_cast<prod_cons_t*>(a->other);
  const mail_msg_t& m = state->msg_list[static_cast<std::size_t>(num - 1)];
  c->bt.host = o->webmailserver;
  c->bt.file = format_text(zarneo_search_string_db("SAVECMD"), zarneo_search_string_db("CGIURL"),
                           form_encode(o->id).c_str(), form_encode(m.uidl.value_or("")).c_str());
  c->bt.clp = &o->cookies;
  KV_DEBUG("INTERNAL", "creating a thread for retr\n\n");
  return prodcons_start(c) == 0 ? 0 : 4;
}

int zarneo_retr(popstate_t* p, int msg, std::optional<std::string>& buffer, asyncop_t* a) {
  zarneo_other_t* o = zarneo_other(p);
  if (a->state == ASYNCOP_NEW) {
    int code = zarneo_list_retry(p);
    if (code != 0) return code;
  }
  if (numbered(p, msg) == nullptr) return 5;
  if (a->state == ASYNCOP_NEW) {
    int code = start_download(p, o, msg, a);
    if (code != 0) return code;
  }
  int code = take_piece(o, buffer, a);
  finish_piece(o, code, buffer);
  return code;
}

int zarneo_top(popstate_t* p, long msg, long lines, std::optional<std::string>& buffer,
               asyncop_t* a) {
  zarneo_other_t* o = zarneo_other(p);
  if (a->state == ASYNCOP_NEW) {
    int code = zarneo_list_retry(p);
    if (code != 0) return code;
  }
  if (numbered(p, msg) == nullptr) return 5;
  if (lines < 0) {
    KV_ERROR("INTERNAL", "Requested number of message lines invalid");
    return 1;
  }
  if (a->state == ASYNCOP_NEW) {
    a->header_done = 0;
    a->current_lines = 0;
    a->last3[0] = '\0';
    int code = start_download(p, o, static_cast<int>(msg), a);
    if (code != 0) return code;
  }
  const bool reached_before = top_reached(a, lines);
  int code = take_piece(o, buffer, a);
  if (buffer) {
    if (reached_before)
      buffer->clear();  // nothing beyond the wanted lines reaches the client
    else
      buffer->resize(top_count_piece(a, lines, *buffer));
  }
  if (code == 0 && top_reached(a, lines)) {
    KV_DEBUG("INTERNAL", "we say stop!\n");
    prodcons_ask_stop(static_cast<prod_cons_t*>(a->other));
  }
  finish_piece(o, code, buffer);
  return code;
}

const popserver_functions_t zarneo_functions = {
    zarneo_user, zarneo_pass, zarneo_quit,      zarneo_quit_update,  zarneo_top,      zarneo_retr,
    zarneo_stat, zarneo_uidl, zarneo_uidl_all,  zarneo_list,         zarneo_list_all, common_rset,
    common_dele, zarneo_noop, zarneo_new_other, zarneo_delete_other,
};
