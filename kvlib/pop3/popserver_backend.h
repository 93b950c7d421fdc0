// popserver_backend.h - the POP3 server's side of the backend interface.
//
// The server knows nothing of where mail comes from: it calls the sixteen operations of
// popserver_functions_t. Every operation returns 0 or a result code of popstate.h. A text
// result (uidl, list, uidl_all, list_all) is written into the caller's string; a streamed
// answer (top, retr) hands one piece per call through the optional piece argument.
#pragma once

#include <optional>
#include <string>

#include "popstate.h"

enum asyncstate_e {
  ASYNCOP_NEW = 0,  // first call of a streamed answer
  ASYNCOP_OLD = 1,  // a later call
};

// State of one streamed RETR or TOP answer, kept by the server across the backend calls.
// The server sets state and other before the first call; the backend owns the rest.
struct asyncop_t {
  asyncstate_e state = ASYNCOP_NEW;
  int header_done = 0;     // TOP: the empty line after the header has gone by
  long current_lines = 0;  // TOP: body lines counted so far
  char last3[4] = {};      // TOP: last three characters of the previous piece
  void* other = nullptr;   // the backend's per-answer data (its streaming channel)
  int client_fd = -1;      // the client's connection, watched for a hang-up while waiting
  std::string spent;       // the storage of the last piece sent, for the backend to reuse
};

// The backend's table of operations.
struct popserver_functions_t {
  int (*user)(popstate_t* p, const std::string& username);
  int (*pass)(popstate_t* p, const std::string& password);
  int (*quit)(popstate_t* p);         // releases p when it returns 0
  int (*quit_update)(popstate_t* p);  // releases p when it returns 0
  int (*top)(popstate_t* p, long msg, long lines, std::optional<std::string>& piece, asyncop_t* a);
  int (*retr)(popstate_t* p, int msg, std::optional<std::string>& piece, asyncop_t* a);
  int (*stat)(popstate_t* p, int* messages, long long* size);  // sizes summed in 64 bits
  int (*uidl)(popstate_t* p, int msg, std::string& text);
  int (*uidl_all)(popstate_t* p, std::string& text);
  int (*list)(popstate_t* p, int msg, std::string& text);
  int (*list_all)(popstate_t* p, std::string& text);
  int (*rset)(popstate_t* p);
  int (*dele)(popstate_t* p, int msg);
  int (*noop)(popstate_t* p);
  void* (*new_other)();
  void (*delete_other)(void* other);
};
