// popstate.cpp - result-code tables and the creation and release of session records.
#include "popstate.h"

const char* const POPSERVER_ERR_MSG[POPSERVER_ERR_NUM] = {
    "SYNTAX ERROR",
    "NETWORK ERROR",
    "AUTH FAILED",
    "INTERNAL ERROR",
    "NO SUCH MESSAGE",
    "MAILBOX LOCKED",
    "INTERNAL: END OF STREAM",
    "UNKNOWN ERROR, PLEASE FIX",
};

// Codes 1 and 5 give POPSTATE_LAST, so a syntax error or a wrong message number leaves the
// dialogue in its current state; the other six end the session.
const states_e POPSERVER_ERR_STA[POPSERVER_ERR_NUM] = {
    POPSTATE_LAST, POPSTATE_ERR, POPSTATE_ERR, POPSTATE_ERR,
    POPSTATE_LAST, POPSTATE_ERR, POPSTATE_ERR, POPSTATE_ERR,
};

popstate_t* new_popstate_t(void* (*newp)()) {
  auto* p = new popstate_t;  // exhausted memory ends the process
  p->other = newp != nullptr ? newp() : nullptr;
  return p;
}

void delete_popstate_t(popstate_t* p, void (*deletep)(void*)) {
  if (p == nullptr) return;
  // Runs while the record still exists, and receives other even when it is null.
  if (deletep != nullptr) deletep(p->other);
  delete p;
}

void init_msg(mail_msg_t* m) {
  *m = mail_msg_t{};
}
