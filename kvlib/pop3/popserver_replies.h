// popserver_replies.h - the POP3 reply writers: one-line, multi-line and streamed answers and
// the two fixed error replies. Each sends its lines on the worker's own connection and
// returns the dialogue's next state; none keeps anything between calls.
#pragma once

#include <optional>
#include <string>

#include "popserver_backend.h"
#include "socketcommon.h"

// What a streamed answer needs to call the backend again and again.
struct extra_t {
  const popserver_functions_t* f;
  int msg;
  int lines;  // TOP only
};

// Forwards one call of a streamed answer to the backend.
using marshaller_t = int (*)(popstate_t* p, const extra_t* e, std::optional<std::string>& piece,
                             asyncop_t* a);
int marshaller_retr(popstate_t* p, const extra_t* e, std::optional<std::string>& piece,
                    asyncop_t* a);
int marshaller_top(popstate_t* p, const extra_t* e, std::optional<std::string>& piece,
                   asyncop_t* a);

// Code 0: "+OK <text>" and ok_state; else "-ERR <code's text>" and the code's state. When
// failure (the session record's failure_text) holds a text, a failure line shows it in place
// of the code's text; either way it is emptied.
states_e send_result_simple(sock_state_t* s, int code, const char* const* err_comment,
                            const states_e* err_next, int numerr, const std::string& text,
                            states_e ok_state, std::optional<std::string>* failure = nullptr);

// Code 0: "+OK ANSWER FOLLOW", the text's lines, "."; else the error line (with failure as in
// send_result_simple).
states_e send_result_multiline(sock_state_t* s, int code, const char* const* err_comment,
                               const states_e* err_next, int numerr, const std::string& text,
                               states_e ok_state, std::optional<std::string>* failure = nullptr);

// "+OK ANSWER FOLLOW", then each piece as the backend hands it over, then "." when the backend
// says the message is complete (code 7). A failed answer ends with the error line (with p's
// failure_text, as in send_result_simple) and never with "."; a failed send stops at once with
// POPSTATE_ERR.
states_e send_result_prodcons(sock_state_t* s, const char* const* err_comment,
                              const states_e* err_next, int numerr, marshaller_t m, popstate_t* p,
                              const extra_t* e, states_e ok_state);

// "-ERR <text>"; returns next.
states_e send_unsupported(sock_state_t* s, const char* text, states_e next);

// "-ERR WRONG SYNTAX '<line>'"; returns POPSTATE_ERR.
states_e send_wrong_syntax(sock_state_t* s, const char* line);
