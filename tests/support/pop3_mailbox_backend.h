// pop3_mailbox_backend.h - a backend for tests of the POP3 side: an in-memory mailbox given
// by the test, streamed to RETR and TOP in small pieces, able to fail in the middle.
//
// One mailbox per process (pop3_test_box), set up before any session starts; the counters
// and the deletion record may be read while sessions run.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "popserver.h"

struct pop3_test_message {
  std::string uidl;
  std::string text;  // the message as stored, lines ended by CR LF
};

struct pop3_test_mailbox {
  std::vector<pop3_test_message> messages;
  std::string user = "alice";
  std::string pass = "secret";
  std::size_t piece_size = 700;  // bytes per streamed piece
  int fail_message = 0;          // RETR/TOP of this number fails after its first piece
  int quit_update_code = 0;      // nonzero: quit_update fails with it, keeping the record

  std::atomic<int> created{0};   // backend data created (one per session record)
  std::atomic<int> released{0};  // backend data released
  std::atomic<int> stream_calls{0};

  std::mutex mutex;                  // guards deleted
  std::vector<std::string> deleted;  // uidls deleted by successful quit_update calls
  std::string deleted_file;          // when set, those uidls are also appended there
};

pop3_test_mailbox& pop3_test_box();

// The backend's table; its operations work on pop3_test_box().
const popserver_functions_t* pop3_test_functions();

// The text as a POP3 answer carries it: lines that begin with "." doubled, the last line ended
// by CR LF.
std::string pop3_dot_stuff(const std::string& text);

// The header, the empty line and the first n body lines of text, as TOP answers them.
std::string pop3_top_of(const std::string& text, long n);
