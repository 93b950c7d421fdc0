// account_site.h - what an account engine needs of a webmail backend: a table of its
// operations, and the one the Zarneo backend gives.
#pragma once

#include <string>
#include <vector>

#include "popserver.h"

// The operations of a webmail backend that an engine drives. functions gives USER, PASS, RETR
// (streamed downloads with their checks, of the text as the site holds it: no line end is
// added to a last line that has none), QUIT and QUIT with update (which gives the web login
// back to the cache and with it the mailbox lock); the rest are the long-lived connection's
// own.
struct account_site_t {
  const popserver_functions_t* functions = nullptr;
  // A fresh listing within the live web login: 0, or a POP3 result code; *complete false when
  // the listing is known to miss messages.
  int (*relist)(popstate_t* p, bool* complete) = nullptr;
  // One deletion on the site for the site ids (of the current listing): 0, or a result code.
  int (*delete_sites)(popstate_t* p, const std::vector<std::string>& site_ids) = nullptr;
  // The account's name, user@domain, once functions->user has read the user name.
  std::string (*account_name)(popstate_t* p) = nullptr;
  // A second record on p's web login and listing, for a download beside p's own, released by
  // functions->quit before p; null: one download at a time.
  popstate_t* (*share_login)(popstate_t* p) = nullptr;
  // Whether p still holds the account's web login and with it the mailbox lock: false once a
  // login with another password, which the site took, has replaced it. Null: always.
  bool (*holds_login)(const popstate_t* p) = nullptr;
  // Whether the site refused p's password at a web login a short while ago. Null: never known.
  bool (*login_refused)(const popstate_t* p) = nullptr;
  // Replaces p's web login by a fresh one (the listing is read again afterwards): 0, or a
  // result code; null: the listing is read again on the same login.
  int (*fresh_login)(popstate_t* p) = nullptr;
};

// The Zarneo backend's table.
extern const account_site_t account_zarneo_site;
