// fuzz_imap_command.cpp - the IMAP command reader and parser on what a client might send: the
// stream fed in pieces gives exactly the events and commands of the stream fed whole, the
// reader holds no more than its limits, every command parses or is refused with a reason, and
// a string rendered for a response reads back as it was.
//
// Input: byte 0 picks the limits (bit 7 clear: small ones from bits 0-6), bytes 1-3 are the
// piece sizes (used in turn; 0 counts as 1), the rest is the stream.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "imap_command.h"
#include "imap_output.h"
#include "imap_reader.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_imap_command: %s\n", what);
  std::abort();
}

struct event_t {
  imap_event_e event;
  std::string text;  // the command, or the refused tag and name
  bool operator==(const event_t&) const = default;
};

std::vector<event_t> read(std::string_view in, std::string_view sizes,
                          const imap_reader_limits_t& limits) {
  imap_reader_t r(limits);
  std::vector<event_t> out;
  std::size_t at = 0;
  for (std::size_t k = 0; at < in.size(); ++k) {
    std::size_t n = sizes.empty() ? in.size() : static_cast<unsigned char>(sizes[k % sizes.size()]);
    if (n == 0) n = 1;
    std::string_view piece = in.substr(at, n);
    at += piece.size();
    while (!piece.empty()) {
      const imap_feed_t f = r.feed(piece.data(), piece.size());
      check(f.used > 0 && f.used <= piece.size(), "feed used no byte or too many");
      check(f.event != IMAP_EVENT_NONE || f.used == piece.size(), "feed stopped without event");
      check(r.held() <=
                limits.line_max + std::max(limits.literal_max, limits.append_literal_max) + 1,
            "reader holds too much");
      piece.remove_prefix(f.used);
      if (f.event == IMAP_EVENT_COMMAND)
        out.push_back({f.event, r.take()});
      else if (f.event != IMAP_EVENT_NONE)
        out.push_back({f.event, r.refused_tag() + " " + r.refused_name()});
      if (f.event == IMAP_EVENT_COMMAND) check(r.idle(), "not idle after a command");
    }
  }
  return out;
}

void check_parse(const std::string& text) {
  imap_command_t cmd;
  imap_parse_error_t err;
  if (imap_parse(text, &cmd, &err) == 0) {
    check(!cmd.tag.empty(), "a command without a tag");
    check(text.compare(0, cmd.tag.size(), cmd.tag) == 0, "the tag is not the text's");
    if (const auto* f = std::get_if<imap_fetch_args_t>(&cmd.args)) {
      check(!f->items.empty() && !f->set.ranges.empty(), "FETCH without items or set");
      for (std::uint32_t star : {0u, 1u, 7u, 4294967295u}) {
        bool beyond = false;
        const auto ranges = imap_seqset_resolve(f->set, star, &beyond);
        for (std::size_t i = 0; i < ranges.size(); ++i) {
          check(ranges[i].first >= 1 && ranges[i].first <= ranges[i].last && ranges[i].last <= star,
                "a resolved range out of bounds");
          check(i == 0 || ranges[i - 1].last + 1ull < ranges[i].first, "ranges not disjoint");
          check(imap_seqset_contains(f->set, ranges[i].first, star) &&
                    imap_seqset_contains(f->set, ranges[i].last, star),
                "resolve and contains disagree");
        }
      }
    }
  } else {
    check(!err.reason.empty(), "a refusal without a reason");
    check(text.compare(0, err.tag.size(), err.tag) == 0, "the refused tag is not the text's");
  }
  // Whatever the text, rendered as a string it reads back unchanged.
  const std::string s = text.substr(0, 2048);
  imap_command_t login;
  check(imap_parse("t LOGIN " + imap_astring(s) + " " + imap_nstring(s), &login, &err) == 0,
        "a rendered string does not parse");
  const auto& a = std::get<imap_login_args_t>(login.args);
  check(a.user == s && a.password == s, "a rendered string reads back changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 4) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  imap_reader_limits_t limits;
  if ((data[0] & 0x80) == 0) {
    limits.line_max = 8 + (data[0] & 0x0f) * 8;
    limits.literal_max = ((data[0] >> 4) & 0x07) * 16;
    limits.append_literal_max = limits.literal_max * 2;  // an APPEND's message may be larger
  }
  const std::string_view sizes = all.substr(1, 3);
  const std::string_view stream = all.substr(4);

  const std::vector<event_t> whole = read(stream, {}, limits);
  check(whole == read(stream, sizes, limits), "pieces give other events than the whole");
  check(whole == read(stream, "\x01", limits), "single bytes give other events than the whole");
  for (const event_t& e : whole)
    if (e.event == IMAP_EVENT_COMMAND) check_parse(e.text);
  return 0;
}
