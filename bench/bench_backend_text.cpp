// bench_backend_text.cpp - prints the throughput of the webmail backend's per-piece work on a
// streamed answer (dot-stuffing, TOP's line counting, the message stream against memcpy of the
// same bytes) and the time to build a listing of a large mailbox. Figures only: the work per
// piece should stay linear in the piece's length.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_clock.h"
#include "zarneo_stream.h"
#include "zarneo_text.h"

namespace {

// 64 KiB of message text: lines of varied length, every seventh one beginning with ".".
std::string sample_piece() {
  std::string s;
  for (int i = 0; s.size() < 65536; ++i)
    s += (i % 7 == 0 ? "." : "") + std::string(20 + i % 60, 'a' + i % 26) + "\r\n";
  s.resize(65536);
  return s;
}

// msgstream_feed over a 64 MiB message in 64 KiB pieces into one reused buffer, as RETR sends
// it, against memcpy of the same pieces into the same kind of buffer.
void bench_msgstream(const std::string& piece) {
  const std::size_t total = 64u << 20;
  std::string message;
  message.reserve(total);
  message = "From: a@example.org\r\nSubject: bench\r\n\r\n";
  while (message.size() < total) message += piece;
  message.resize(total);
  const double mb = static_cast<double>(total) / 1e6;
  const std::size_t step = 64u << 10;

  std::string out;
  std::size_t copied = 0;
  double copy_s = best_of(5, [&] {
    for (std::size_t at = 0; at < total; at += step) {
      std::size_t n = std::min(step, total - at);
      out.resize(n);
      std::memcpy(out.data(), message.data() + at, n);
      copied += out.size();
    }
  });
  std::size_t sent = 0;
  double stream_s = best_of(5, [&] {
    msg_stream_t m;
    msgstream_init(&m, -1);
    for (std::size_t at = 0; at < total; at += step) {
      out.clear();
      msgstream_feed(&m, std::string_view(message).substr(at, step), out);
      sent += out.size();
    }
    out.clear();
    msgstream_finish(&m, out);
  });
  std::printf("msgstream_feed:   %8.1f MB in %6.3f s = %8.1f MB/s (%zu bytes out)\n", mb, stream_s,
              mb / stream_s, sent / 5);
  std::printf("memcpy:           %8.1f MB in %6.3f s = %8.1f MB/s (%zu bytes)\n", mb, copy_s,
              mb / copy_s, copied / 5);
  std::printf("msgstream_feed / memcpy throughput: %.2f\n", copy_s / stream_s);

  // The common piece of a RETR: nothing to change, checked and passed on in place.
  std::string plain;
  for (int i = 0; plain.size() < step; ++i)
    plain += std::string(20 + i % 60, 'a' + i % 26) + "\r\n";
  plain.resize(step);
  plain.back() = '\n';
  std::size_t passed = 0;
  double place_s = best_of(5, [&] {
    msg_stream_t m;
    msgstream_init(&m, -1);
    for (std::size_t at = 0; at < total; at += step) {
      msgstream_feed_in_place(&m, plain);
      passed += plain.size();
    }
  });
  std::printf("in place:         %8.1f MB in %6.3f s = %8.1f MB/s (%zu bytes, unchanged)\n", mb,
              place_s, mb / place_s, passed / 5);
  std::printf("in place / memcpy throughput: %.2f\n", copy_s / place_s);
}

}  // namespace

int main() {
  const std::string piece = sample_piece();
  bench_msgstream(piece);

  for (int n : {1000, 10000, 100000}) {
    popstate_t p;
    for (int i = 0; i < n; ++i) {
      mail_msg_t m;
      m.size = 1000 + i;
      m.uidl = "000" + std::to_string(i) + ".3011794c";
      p.msg_list.push_back(m);
    }
    auto t0 = std::chrono::steady_clock::now();
    std::string list = get_data(&p, size_counter, size_printer);
    std::string uidl = get_data(&p, uidl_counter, uidl_printer);
    double t = seconds_since(t0);
    std::printf("get_data:         %6d messages: LIST and UIDL in %8.4f s (%zu + %zu bytes)\n", n,
                t, list.size(), uidl.size());
  }
  return 0;
}
