// popstate.h - the POP3 session record, its message table and the result codes.
//
// The listener creates a record for each connection (new_popstate_t) and hands it to that
// connection's worker; the backend fills it and releases it exactly once, from its quit or
// quit_update (delete_popstate_t). A record belongs to one worker thread; nothing is locked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "log.h"

// The unit of a size as a webmail listing shows it.
enum class size_unit_e : char { bytes, kb, mb };

// One message of the mailbox.
struct mail_msg_t {
  std::optional<std::string> header;  // unused by the webmail backend
  std::optional<std::string> body;    // unused by the webmail backend
  char flags = 0;                     // bit 0: marked for deletion by DELE
  int size = 0;                       // size in bytes as reported to LIST and STAT
  std::optional<std::string> uidl;    // unique id for UIDL
  // The size as the webmail listing shows it: its number ("900", "1.2") and unit; none when
  // the listing shows no size it can be read as.
  std::optional<std::string> listed_size;
  size_unit_e listed_unit = size_unit_e::bytes;
  bool read = false;  // shown as read in the web listing (a webmail backend's guess, or false)
};

// One POP3 session.
struct popstate_t {
  std::optional<std::string> password;  // given with PASS; stored by the backend
  std::optional<std::string> username;  // given with USER; stored by the backend
  std::vector<mail_msg_t> msg_list;     // message n (1-based) is msg_list[n - 1]
  void* other = nullptr;                // the backend's private data (its new_other)
  int login_done = 0;                   // backend flag: a web login has begun
  int stat_done = 0;                    // backend flag: the message table is filled
  // Set by the backend together with a failure code when it can tell the cause: the failure
  // reply shows this text in place of the code's own, and the reply writer empties it.
  std::optional<std::string> failure_text;
  // The name given with USER as the client wrote it (the account of the refused-login line).
  std::optional<std::string> account;
  // Set by the backend's pass together with code 3 when it refused the account itself (a
  // wrong password, or one refused again at once): the reason of the refused-login line.
  login_refused_e refused = login_refused_e::none;

  int num_msgs() const { return static_cast<int>(msg_list.size()); }
};

// Dialogue states.
enum states_e {
  POPSTATE_AUTH = 0,   // authorisation
  POPSTATE_TRANS = 1,  // transaction
  POPSTATE_ERR = 2,    // end the session after an error
  POPSTATE_END = 3,    // normal end after QUIT
  POPSTATE_LAST = 4,   // stay in the state the command came in
};

// Result codes 1 to 8; code n uses entry n - 1, a code above 8 is treated as 8.
inline constexpr int POPSERVER_ERR_NUM = 8;
extern const char* const POPSERVER_ERR_MSG[POPSERVER_ERR_NUM];
extern const states_e POPSERVER_ERR_STA[POPSERVER_ERR_NUM];

// The codes by name, for readability at call sites.
enum popserver_code_e {
  POPSERVER_OK = 0,
  POPSERVER_SYNTAX_ERROR = 1,
  POPSERVER_NETWORK_ERROR = 2,
  POPSERVER_AUTH_FAILED = 3,
  POPSERVER_INTERNAL_ERROR = 4,
  POPSERVER_NO_SUCH_MESSAGE = 5,
  POPSERVER_MAILBOX_LOCKED = 6,
  POPSERVER_END_OF_STREAM = 7,
  POPSERVER_UNKNOWN_ERROR = 8,
};

// A new record; other is newp() when newp is given, else null. Aborts when memory runs out.
popstate_t* new_popstate_t(void* (*newp)());

// Releases the record and everything it owns; deletep (when given) releases other.
void delete_popstate_t(popstate_t* p, void (*deletep)(void*));

// Empties one message entry.
void init_msg(mail_msg_t* m);
