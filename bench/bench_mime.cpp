// bench_mime.cpp - prints the MIME parser's throughput on large and on hostile messages
// against one pass of std::count over the same bytes (the least any line-counting parse does),
// and the time to render BODYSTRUCTURE and ENVELOPE. Figures only: the work should stay linear
// in the message's size whatever its shape.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "bench_clock.h"
#include "mime.h"

namespace {

const std::string base64_line = std::string(76, 'A') + "\r\n";

std::string attachment(std::size_t size) {
  std::string m =
      "From: a@example.org\r\nSubject: big\r\nContent-Type: multipart/mixed; boundary=xyz\r\n\r\n"
      "--xyz\r\nContent-Type: text/plain\r\n\r\nhello\r\n--xyz\r\n"
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  while (m.size() < size) m += base64_line;
  return m + "--xyz--\r\n";
}

std::string nested_messages(std::size_t size) {
  std::string m;
  for (int i = 0; i + 1 < MIME_MAX_DEPTH; ++i) m += "Content-Type: message/rfc822\r\n\r\n";
  m += "\r\n";
  while (m.size() < size) m += base64_line;
  return m;
}

std::string many_parts(std::size_t size) {
  std::string m = "Content-Type: multipart/mixed; boundary=p\r\n\r\n";
  while (m.size() < size) m += "--p\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nx\r\n";
  return m + "--p--\r\n";
}

std::string long_address_list(std::size_t size) {
  std::string m = "To: ";
  while (m.size() < size) m += "Some Name <some@example.org>, group: p@example.org;, ";
  return m + "\r\n\r\nbody\r\n";
}

void report(const char* name, const std::string& msg) {
  volatile std::size_t sink = 0;
  const double floor = best_of(5, [&] { sink = std::count(msg.begin(), msg.end(), '\n'); });
  mime_part_t root;
  const double parse = best_of(5, [&] { root = mime_parse(msg); });
  std::string out;
  const double render =
      best_of(3, [&] { out = mime_bodystructure(msg, root, true) + mime_envelope(msg, root); });
  const double mib = msg.size() / 1048576.0;
  std::printf(
      "%-34s %7.1f MiB  parse %8.1f MiB/s (count: %8.1f MiB/s, ratio %5.2f)  "
      "render %7.2f ms, %zu bytes\n",
      name, mib, mib / parse, mib / floor, floor / parse, render * 1e3, out.size());
}

}  // namespace

int main() {
  report("50 MiB base64 attachment", attachment(50u << 20));
  report("39 nested message/rfc822, 50 MiB", nested_messages(50u << 20));
  report("10 MiB of small parts (limited)", many_parts(10u << 20));
  report("1 MiB address list", long_address_list(1u << 20));
  return 0;
}
