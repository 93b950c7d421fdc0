// pop3_mailbox_backend.cpp - the in-memory test backend; see pop3_mailbox_backend.h.
#include "pop3_mailbox_backend.h"

#include <algorithm>
#include <fstream>
#include <memory>

#include "engine_common.h"

namespace {

// A streamed answer in progress: what remains to be sent.
struct stream_t {
  // Already cut and dot-stuffed, so pos counts bytes as they are sent, not bytes of the stored
  // message.
  std::string text;
  std::size_t pos = 0;
  // Pieces handed out so far; stream_step() uses it to fail a chosen message after its first
  // piece.
  std::size_t pieces = 0;
  int msg = 0;
};

// Per-session data: the current streamed answer, released with the session record even when
// the answer was abandoned.
struct session_other_t {
  std::unique_ptr<stream_t> stream;
};

// The created and released counts let a test compare the session records made with those freed.
void* test_new_other() {
  ++pop3_test_box().created;
  return new session_other_t;
}

void test_delete_other(void* o) {
  ++pop3_test_box().released;
  delete static_cast<session_other_t*>(o);
}

bool valid(popstate_t* p, long msg) {
  return msg >= 1 && msg <= p->num_msgs();
}

int test_user(popstate_t* p, const std::string& name) {
  p->username = name;
  return 0;
}

int test_pass(popstate_t* p, const std::string& password) {
  pop3_test_mailbox& box = pop3_test_box();
  // The name must have come through test_user() first; a missing name is refused with 3 just like
  // a wrong one.
  if (!p->username || *p->username != box.user || password != box.pass) return 3;
  p->password = password;
  p->login_done = 1;
  // Emptied first, so a second login on the same state does not list the messages twice.
  p->msg_list.clear();
  for (const pop3_test_message& m : box.messages) {
    mail_msg_t entry;
    init_msg(&entry);
    entry.size = static_cast<int>(m.text.size());
    entry.uidl = m.uidl;
    p->msg_list.push_back(entry);
  }
  p->stat_done = 1;
  return 0;
}

int test_quit(popstate_t* p) {
  // Releases the session state, so p must not be used after the return.
  delete_popstate_t(p, test_delete_other);
  return 0;
}

int test_quit_update(popstate_t* p) {
  pop3_test_mailbox& box = pop3_test_box();
  // A configured failure returns before anything is recorded and leaves p allocated, unlike the
  // successful path, which releases it.
  if (box.quit_update_code != 0) return box.quit_update_code;
  {
    // The box is shared by all sessions, so the list and the file are written under its mutex. The
    // block ends before the session is released.
    std::lock_guard<std::mutex> g(box.mutex);
    // Bit 0 of flags is read as the deletion mark; entries without a UIDL are passed over.
    for (const mail_msg_t& m : p->msg_list)
      if ((m.flags & 1) && m.uidl) box.deleted.push_back(*m.uidl);
    if (!box.deleted_file.empty()) {
      std::ofstream out(box.deleted_file, std::ios::app);
      for (const mail_msg_t& m : p->msg_list)
        if ((m.flags & 1) && m.uidl) out << *m.uidl << "\n";
    }
  }
  delete_popstate_t(p, test_delete_other);
  return 0;
}

// One call of a streamed answer: the first call prepares the text, each call hands out one
// piece, the last piece comes with code 7.
int stream_step(popstate_t* p, long msg, std::optional<std::string>& piece, asyncop_t* a,
                long top_lines) {
  pop3_test_mailbox& box = pop3_test_box();
  ++box.stream_calls;
  auto* other = static_cast<session_other_t*>(p->other);
  if (a->state == ASYNCOP_NEW) {
    if (!valid(p, msg)) return 5;
    const std::string& text = box.messages[static_cast<std::size_t>(msg - 1)].text;
    // Replacing the pointer also frees the text of an earlier answer that was abandoned halfway.
    other->stream = std::make_unique<stream_t>();
    other->stream->text = top_lines < 0 ? pop3_dot_stuff(text) : pop3_top_of(text, top_lines);
    other->stream->msg = static_cast<int>(msg);
    a->state = ASYNCOP_OLD;
    // A borrowed pointer: the session record owns the stream. Once a call returns 2 or 7 the
    // stream is gone, so the next answer must start from ASYNCOP_NEW.
    a->other = other->stream.get();
    a->header_done = 0;
    a->current_lines = 0;
  }
  stream_t* st = static_cast<stream_t*>(a->other);
  // Fails on the second call, after one piece has gone out. A message that fits in one piece has
  // already ended with 7 and never gets here.
  if (st->msg == box.fail_message && st->pieces == 1) {
    other->stream.reset();
    return 2;
  }
  // With piece_size 10 and 25 bytes of text, three calls give 10, 10 and 5 bytes with codes 0, 0
  // and 7. An empty text gives one empty piece with 7.
  std::size_t n = std::min(box.piece_size, st->text.size() - st->pos);
  piece = st->text.substr(st->pos, n);
  st->pos += n;
  ++st->pieces;
  if (st->pos < st->text.size()) return 0;
  other->stream.reset();
  return 7;
}

int test_retr(popstate_t* p, int msg, std::optional<std::string>& piece, asyncop_t* a) {
  return stream_step(p, msg, piece, a, -1);
}

int test_top(popstate_t* p, long msg, long lines, std::optional<std::string>& piece, asyncop_t* a) {
  // Negative counts become 0, because stream_step() takes a negative value to mean the whole
  // message.
  return stream_step(p, msg, piece, a, lines < 0 ? 0 : lines);
}

int test_stat(popstate_t* p, int* messages, long long* size) {
  *messages = p->num_msgs();
  *size = 0;
  for (const mail_msg_t& m : p->msg_list) *size += m.size;
  return 0;
}

int test_uidl(popstate_t* p, int msg, std::string& text) {
  if (!valid(p, msg)) return 5;
  text =
      std::to_string(msg) + " " + p->msg_list[static_cast<std::size_t>(msg - 1)].uidl.value_or("");
  return 0;
}

int test_list(popstate_t* p, int msg, std::string& text) {
  if (!valid(p, msg)) return 5;
  text = std::to_string(msg) + " " +
         std::to_string(p->msg_list[static_cast<std::size_t>(msg - 1)].size);
  return 0;
}

int all_of(popstate_t* p, std::string& text, int (*one)(popstate_t*, int, std::string&)) {
  text.clear();
  for (int i = 1; i <= p->num_msgs(); ++i) {
    std::string line;
    // The result can be ignored, since i stays within the range that valid() accepts.
    one(p, i, line);
    // Separators go between lines only, as in "1 120\r\n2 85"; no CRLF follows the last one.
    if (i > 1) text += "\r\n";
    text += line;
  }
  return 0;
}

int test_uidl_all(popstate_t* p, std::string& text) {
  return all_of(p, text, test_uidl);
}
int test_list_all(popstate_t* p, std::string& text) {
  return all_of(p, text, test_list);
}
int test_noop(popstate_t*) {
  return 0;
}

// Filled by position, so the order must match the members of popserver_functions_t.
const popserver_functions_t functions = {
    test_user,   test_pass, test_quit,      test_quit_update,  test_top,      test_retr,
    test_stat,   test_uidl, test_uidl_all,  test_list,         test_list_all, common_rset,
    common_dele, test_noop, test_new_other, test_delete_other,
};

}  // namespace

pop3_test_mailbox& pop3_test_box() {
  // One box for the whole process, built on first use; its contents carry over from one test to
  // the next unless reset.
  static pop3_test_mailbox box;
  return box;
}

const popserver_functions_t* pop3_test_functions() {
  return &functions;
}

std::string pop3_dot_stuff(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 50 + 2);
  std::size_t from = 0;  // the start of a line
  while (from < text.size()) {
    // Doubles a dot at the start of a line, as POP3 requires, so that a line of "." is not read as
    // the end of the answer: ".a" becomes "..a".
    if (text[from] == '.') out.push_back('.');
    std::size_t nl = text.find('\n', from);
    std::size_t to = nl == std::string::npos ? text.size() : nl + 1;
    out.append(text, from, to - from);
    from = to;
  }
  // Supplies a missing final CRLF, so a terminator can start on its own line. Empty text stays
  // empty.
  if (!out.empty() && (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0))
    out += "\r\n";
  return out;
}

std::string pop3_top_of(const std::string& text, long n) {
  std::size_t end = text.find("\r\n\r\n");
  // Without a blank line there is no body to count, so the whole text is returned.
  if (end == std::string::npos) return pop3_dot_stuff(text);
  end += 4;
  // Moves end past one body line per turn. For "A: b\r\n\r\nx\r\ny\r\n" and n = 1 it stops after
  // "x\r\n"; n = 0 keeps the header and its blank line, and a large n stops at the end of the
  // text.
  for (long i = 0; i < n && end < text.size(); ++i) {
    std::size_t next = text.find("\r\n", end);
    end = next == std::string::npos ? text.size() : next + 2;
  }
  return pop3_dot_stuff(text.substr(0, end));
}
