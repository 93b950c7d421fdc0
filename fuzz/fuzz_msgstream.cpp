// fuzz_msgstream.cpp - the streamed RETR/TOP answer: a message fed in pieces of sizes taken
// from the input gives exactly the answer of the whole message, for RETR and for a TOP line
// count taken from the input, and every answer keeps the line rules a POP3 client relies on.
//
// In place (with the fetch thread's scan) the pieces give the same answers.
//
// Input: byte 0 is TOP's line count, bytes 1-7 the piece sizes (used in turn, 0 included), the
// rest the message. Seven zero sizes count as pieces of one byte.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "unstuffed.h"
#include "zarneo_stream.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_msgstream: %s\n", what);
  std::abort();
}

// Feeds message in pieces of the given sizes (used in turn), as the backend receives it.
std::string streamed(std::string_view message, long lines, std::string_view sizes) {
  msg_stream_t m;
  msgstream_init(&m, lines);
  std::string out;
  bool done = false;
  for (std::size_t at = 0, k = 0; at < message.size(); ++k) {
    std::size_t n = static_cast<unsigned char>(sizes[k % sizes.size()]);
    std::string_view piece = message.substr(at, n);
    at += piece.size();
    const std::size_t before = out.size();
    const bool now = msgstream_feed(&m, piece, out);
    check(!done || now, "feed forgot that the cut was passed");
    check(!done || out.size() == before, "feed appended after the cut");
    check(lines >= 0 || !now, "RETR reported done");
    done = now;
  }
  msgstream_finish(&m, out);
  return out;
}

// The same, the way the backend passes a RETR on: each piece turned into its text in place,
// with the fetch thread's finding of whether it is plain inside.
std::string passed_in_place(std::string_view message, long lines, std::string_view sizes) {
  msg_stream_t m;
  msgstream_init(&m, lines);
  std::string out;
  for (std::size_t at = 0, k = 0; at < message.size(); ++k) {
    std::size_t n = static_cast<unsigned char>(sizes[k % sizes.size()]);
    std::string piece(message.substr(at, n));
    at += piece.size();
    msgstream_feed_in_place(&m, piece, msgstream_plain_inside(piece));
    out += piece;
  }
  msgstream_finish(&m, out);
  return out;
}

// The lines of a POP3 answer: no bare LF, no terminating "." line inside, CR LF at the end.
void check_rules(const std::string& answer) {
  for (std::size_t i = answer.find('\n'); i != std::string::npos; i = answer.find('\n', i + 1))
    check(i > 0 && answer[i - 1] == '\r', "bare LF in the answer");
  check(("\r\n" + answer).find("\r\n.\r\n") == std::string::npos, "terminating line inside");
  check(answer.empty() || answer.ends_with("\r\n"), "answer does not end with CR LF");
}

// The message with every bare LF made CR LF and CR LF added after an unended last line.
std::string normalised(std::string_view message) {
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += message[i];
  }
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 8) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const long lines = data[0] % 16;
  std::string_view sizes = input.substr(1, 7);
  if (sizes.find_first_not_of('\0') == std::string_view::npos) sizes = "\1";  // no progress else
  const std::string_view message = input.substr(8);

  const std::string retr = msgstream_whole(message, -1);
  check(streamed(message, -1, sizes) == retr, "RETR in pieces differs from the whole");
  check(passed_in_place(message, -1, sizes) == retr, "RETR in place differs from the whole");
  check_rules(retr);
  check(unstuffed(retr) == normalised(message), "RETR unstuffed is not the message");

  const std::string top = msgstream_whole(message, lines);
  check(streamed(message, lines, sizes) == top, "TOP in pieces differs from the whole");
  check(passed_in_place(message, lines, sizes) == top, "TOP in place differs from the whole");
  check_rules(top);
  check(retr.starts_with(top), "TOP is not a beginning of RETR");
  return 0;
}
