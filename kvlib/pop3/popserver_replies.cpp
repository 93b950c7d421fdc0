// popserver_replies.cpp - the POP3 reply writers; see popserver_replies.h.
#include "popserver_replies.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "log.h"

namespace {

constexpr int kLineBuffer = 1024;  // a composed reply line holds at most 1023 characters

__attribute__((format(printf, 2, 3))) void send_line(sock_state_t* s, const char* fmt, ...) {
  char line[kLineBuffer] = {};
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  sock_send(s, line);
}

// The table entry of a failure code: code n uses entry n - 1, and a code beyond the table
// (or below 1, which no backend should give) uses the last entry.
int entry_of(int code, int numerr) {
  return (code < 1 || code > numerr) ? numerr - 1 : code - 1;
}

// The response code (RFC 2449, RFC 3206) that tells a client what to do about a failure of
// the result table: ask for a new password, wait for the mailbox, try again later.
const char* response_code(int entry, const char* const* err_comment) {
  if (err_comment != POPSERVER_ERR_MSG) return "";
  switch (entry + 1) {
    case POPSERVER_NETWORK_ERROR:
      return "[SYS/TEMP] ";
    case POPSERVER_AUTH_FAILED:
      return "[AUTH] ";
    case POPSERVER_MAILBOX_LOCKED:
      return "[IN-USE] ";
    default:
      return "";
  }
}

// "-ERR [code] <text>" for a failure code; logs the text with the given format. The text is
// the code's own unless failure holds one, which is used this once.
states_e send_error_line(sock_state_t* s, int code, const char* const* err_comment,
                         const states_e* err_next, int numerr, const char* logfmt,
                         std::optional<std::string>* failure = nullptr) {
  int i = entry_of(code, numerr);
  std::optional<std::string> told;
  if (failure != nullptr) told = std::exchange(*failure, std::nullopt);
  const char* text = told ? told->c_str() : err_comment[i];
  send_line(s, "%s %s%s", "-ERR", response_code(i, err_comment), text);
  if (verbose_output > 0) logit("POPSERVER", logfmt, text);
  return err_next[i];
}

}  // namespace

int marshaller_retr(popstate_t* p, const extra_t* e, std::optional<std::string>& piece,
                    asyncop_t* a) {
  return e->f->retr(p, e->msg, piece, a);
}

int marshaller_top(popstate_t* p, const extra_t* e, std::optional<std::string>& piece,
                   asyncop_t* a) {
  return e->f->top(p, e->msg, e->lines, piece, a);
}

states_e send_result_simple(sock_state_t* s, int code, const char* const* err_comment,
                            const states_e* err_next, int numerr, const std::string& text,
                            states_e ok_state, std::optional<std::string>* failure) {
  if (code != 0) return send_error_line(s, code, err_comment, err_next, numerr, "%s\n", failure);
  if (failure != nullptr) failure->reset();
  send_line(s, "%s %s", "+OK", text.c_str());
  return ok_state;
}

states_e send_result_multiline(sock_state_t* s, int code, const char* const* err_comment,
                               const states_e* err_next, int numerr, const std::string& text,
                               states_e ok_state, std::optional<std::string>* failure) {
  if (code != 0) return send_error_line(s, code, err_comment, err_next, numerr, "%s", failure);
  if (failure != nullptr) failure->reset();
  send_line(s, "%s ANSWER FOLLOW", "+OK");
  if (!text.empty()) sock_send(s, text);
  sock_send(s, ".");
  return ok_state;
}

// A streamed answer: "+OK" goes out only together with the first piece, so that a failure
// before it (no such message, a download that failed or came back empty) is one "-ERR" line
// and the dialogue stays in step. Once "+OK" has gone, a failure cannot be told in the
// protocol any more: the connection is reset, so that no client keeps a cut message as a
// whole one. The terminating line goes out with the last piece.
states_e send_result_prodcons(sock_state_t* s, const char* const* err_comment,
                              const states_e* err_next, int numerr, marshaller_t m, popstate_t* p,
                              const extra_t* e, states_e ok_state) {
  asyncop_t a;
  a.state = ASYNCOP_NEW;
  a.other = nullptr;
  // Watched for a hang-up while the backend waits, unless the client has already sent more
  // commands (a client that half-closes after pipelining them still wants the answers),
  // whether they wait in the receive buffer or decrypted in the TLS session.
  a.client_fd = sock_input_pending(s) ? -1 : s->socket.get();
  bool started = false;
  for (;;) {
    std::optional<std::string> piece;
    int code = m(p, e, piece, &a);
    bool last = code == POPSERVER_END_OF_STREAM;
    if (code != 0 && !last) {
      if (!started)
        return send_error_line(s, code, err_comment, err_next, numerr, "%s", &p->failure_text);
      if (verbose_output > 0) logit("POPSERVER", "%s", err_comment[entry_of(code, numerr)]);
      sock_abort(s);
      return POPSERVER_ERR_STA[POPSERVER_NETWORK_ERROR - 1];
    }
    if (!piece && !last) continue;
    // The piece is ours: the status line goes in front of the first one, the terminating
    // line after the last one, and every other piece goes out as it came, without a copy.
    // Once sent, its storage is left in the answer for the backend's next piece.
    std::string& out = piece ? *piece : a.spent;
    if (!piece) out.clear();
    if (!started) {
      // The status line goes out right before the first piece, not copied in front of it.
      if (out.size() < 4096)
        out.insert(0, "+OK ANSWER FOLLOW\r\n");
      else
        sock_send(s, "+OK ANSWER FOLLOW");
    }
    started = true;
    if (last) out += ".\r\n";
    if (!s->error_occurred) sock_sendraw(s, out);
    if (s->error_occurred) {
      sock_abort(s);  // a part of the message may have gone out: never end it cleanly
      return POPSERVER_ERR_STA[POPSERVER_NETWORK_ERROR - 1];
    }
    if (last) return ok_state;
    if (piece) a.spent = std::move(*piece);
  }
}

states_e send_unsupported(sock_state_t* s, const char* text, states_e next) {
  const char* const comment[1] = {text};
  const states_e state[1] = {next};
  return send_error_line(s, 1, comment, state, 1, "%s\n");
}

states_e send_wrong_syntax(sock_state_t* s, const char* line) {
  send_line(s, "%s WRONG SYNTAX '%s'", "-ERR", line);
  if (verbose_output > 0) logit("POPSERVER", "WRONG SYNTAX '%s'\n", line);
  return POPSTATE_ERR;
}
