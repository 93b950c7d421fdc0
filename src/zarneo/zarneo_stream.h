// zarneo_stream.h - turns a message, received piece by piece as the web site stores it, into the
// text of a POP3 RETR or TOP answer: every line ended by CR LF, every line that begins with "."
// stuffed, and TOP's header and body lines cut as the client counts them. The final "." line
// is the POP3 side's.
//
// Pure: an msg_stream_t belongs to one answer and one thread; nothing is shared. The result
// never depends on where the message is split into pieces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// State of one RETR or TOP answer.
struct msg_stream_t {
  long lines = -1;  // TOP: body lines wanted; -1 for RETR (the whole message)

  // The rest is the transformer's own state; set by msgstream_init.
  long body_lines = 0;     // TOP: body lines passed on so far
  bool in_header = false;  // TOP: the empty line that ends the header has not come yet
  bool line_start = true;  // nothing of the current line has been passed on yet
  bool held_cr = false;    // the last piece ended with a CR, not passed on yet: it is either
                           // half of a CR LF or a bare CR, which the next byte decides
  bool cr_sent = false;    // the last piece ended with a CR that went out with it (in place)
  bool done = false;       // TOP: the cut has been passed; nothing more goes out
  bool end_added = false;  // msgstream_finish ended a last line that the message left unended
  std::string scratch;     // msgstream_feed_in_place: the buffer a changed piece is written to
};

// Starts an answer: lines < 0 for RETR, else TOP's body line count.
void msgstream_init(msg_stream_t* m, long lines);

// Appends the answer text of the next received piece to out (out is not cleared, so a caller
// can gather several pieces in one reused buffer). Returns true once TOP has passed on every
// wanted line: nothing more of the message is wanted (the caller stops the download); from then
// on feed appends nothing.
bool msgstream_feed(msg_stream_t* m, std::string_view piece, std::string& out);

// Whether nothing of piece would change in a RETR but what depends on the pieces before it: not
// empty, every LF but a first one after a CR, and no "." after a LF. It needs no stream, so
// the thread that received the piece can answer it while the piece is in its cache.
bool msgstream_plain_inside(std::string_view piece);

// As msgstream_feed, with the piece turned into its answer text in place: left as it is when
// nothing in it changes (the common case of a RETR: no bare LF, no "." that begins a line, no
// CR at either end), so that most pieces go to the client without a copy. plain_inside: true
// when msgstream_plain_inside(piece) is already known to hold (the scan is then skipped).
// Returns what msgstream_feed returns.
bool msgstream_feed_in_place(msg_stream_t* m, std::string& piece, bool plain_inside = false);

// Appends what ends the text at the end of the message: CR LF when the text passed on so far
// does not end with CR LF (nothing for an empty message text, nothing after TOP's cut), and
// then sets end_added.
void msgstream_finish(msg_stream_t* m, std::string& out);

// Whether the head of a download may be delivered as a message: false only for what is a web
// page (the answer some sites give for a message deleted meanwhile). After leading blank lines
// and white space, a page begins with "<" and a letter, "!" or "?" ("<html", "<!DOCTYPE",
// "<?xml"); with html (the answer's Content-Type is text/html), with "<" alone. Anything else,
// however unusual (a first line that is a folded continuation, a body without a header, a
// digest that begins with text), is a message as the site stores it. An empty head is not.
bool msgstream_looks_like_message(std::string_view head, bool html = false);

// The whole answer text of a whole message: what init, one feed per piece and finish give for
// ANY split of the message into pieces.
std::string msgstream_whole(std::string_view message, long lines);

// The boundary of a message whose header (at the start of head, up to its empty line or the
// end of head) gives a top-level Content-Type multipart/* with a boundary parameter (quoted or
// not, any case); empty for any other message.
std::string msgstream_boundary(std::string_view head);

// Whether a download that no framing ends (the site closed the connection) holds its own end,
// fed piece by piece with the text as received: its length is one the listing agrees with, and
// a multipart message's closing delimiter line ("--" boundary "--") has come, wherever the
// pieces split it. Pure, as msg_stream_t.
struct msg_whole_t {
  std::uint64_t low = 0;  // the lengths that agree with the listing, both included
  std::uint64_t high = UINT64_MAX;
  std::string delimiter;  // LF "--" boundary "--"; empty when the message is not multipart
  std::string tail;       // the last bytes received, for a delimiter split between pieces
  std::uint64_t received = 0;
  bool delimited = false;  // the closing delimiter has come
};

// Starts the check of a download: its lengths, and the boundary (msgstream_boundary) of the
// message whose head is given. Nothing is counted yet: feed head too.
void msgwhole_init(msg_whole_t* w, std::string_view head, std::uint64_t low, std::uint64_t high);

// Counts the next received piece, and looks for the closing delimiter in it.
void msgwhole_feed(msg_whole_t* w, std::string_view piece);

// Whether what has been fed is a whole message.
bool msgwhole_complete(const msg_whole_t* w);
