// imap_session.h - one IMAP4rev1 client dialogue, from the greeting to the close, over the
// accounts of an imap_backend_t.
//
// The listener starts one worker thread per connection and calls imap_session_run in it; a
// session that waits for its client (IDLE, or a few seconds between commands) is parked with
// the register's idle loop and goes on in a thread of the loop. The session owns the
// connection from then on: it answers every command, keeps its own view of
// INBOX (sequence numbers to UIDs), announces what other sessions and the site changed where
// RFC 3501 allows it, and finally closes the connection. It takes part in the worker register
// (threads.h) around every wait for its client: evictable until it has logged in, so the
// listener may close it to make room; a stopping daemon ends it at its next wait. A session
// whose account says it must end (imap_account_t::ended) says "* BYE" and closes: in IDLE at
// once, else at its next command, which is not run.
#pragma once

#include "imap_account.h"
#include "socketcommon.h"

class tls_context;

struct imap_session_config_t {
  imap_backend_t* backend = nullptr;  // the accounts; must outlive every session
  const tls_context* tls = nullptr;   // null: no STARTTLS and no implicit TLS
  bool implicit_tls = false;          // the connection starts with a TLS handshake
};

// Serves the connection s until the client logs out, the connection fails or a time limit
// ends it (60 s to log in, 30 minutes without a command), then closes it, tells the register
// that the worker no longer holds it (thread_drop_client) and marks its slot finished
// (thread_die). Returns earlier, in the thread that called it, when the session is parked. Never
// throws.
void imap_session_run(sock_ptr s, const imap_session_config_t& c);
