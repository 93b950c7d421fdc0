// fuzz_search_text.cpp - what SEARCH compares, on any bytes: every decoder (transfer encodings,
// charsets, case folding) gives the same text whole and cut into pieces where the input says,
// folding is idempotent, a needle taken from the folded text is found in it whatever the
// pieces, and the decoded text of the input parsed as a message comes without fault.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "imap_textsearch.h"
#include "mime.h"
#include "mime_decode.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_search_text: %s\n", what);
  std::abort();
}

// Cuts text into pieces whose sizes the seed bytes give.
std::vector<std::string_view> pieces(std::string_view text, std::string_view seed) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; !text.empty(); ++i) {
    const std::size_t n =
        seed.empty() ? text.size() : 1 + static_cast<unsigned char>(seed[i % seed.size()]) % 16;
    out.push_back(text.substr(0, n));
    text.remove_prefix(std::min(n, text.size()));
  }
  return out;
}

template <class decoder>
void same_in_pieces(std::string_view arg, std::string_view text, std::string_view seed) {
  std::string whole, cut;
  {
    decoder d{std::string(arg)};
    d.feed(text, whole);
    d.finish(whole);
  }
  decoder d{std::string(arg)};
  for (std::string_view p : pieces(text, seed)) d.feed(p, cut);
  d.finish(cut);
  check(whole == cut, "a decoder gives another text in pieces");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view seed = in.substr(0, std::min<std::size_t>(8, in.size()));
  const std::string_view text = in.substr(seed.size());

  for (const char* e : {"base64", "quoted-printable", "7bit"})
    same_in_pieces<mime_transfer_decoder>(e, text, seed);
  for (const char* c : {"iso-8859-1", "utf-16le", "shift_jis", "iso-2022-jp", "utf-8"})
    same_in_pieces<mime_charset_decoder>(c, text, seed);

  const std::string folded = imap_fold(text);
  check(imap_fold(folded) == folded, "folding twice changes the text");
  std::string cut;
  imap_folder f;
  for (std::string_view p : pieces(text, seed)) f.feed(p, cut);
  f.finish(cut);
  check(cut == folded, "folding gives another text in pieces");

  if (!folded.empty()) {
    const std::size_t from = static_cast<unsigned char>(seed.empty() ? 0 : seed[0]) % folded.size();
    const std::string needle = folded.substr(from, 1 + (seed.size() > 1 ? seed[1] & 63 : 0));
    imap_text_finder finder(needle);
    bool found = false;
    for (std::string_view p : pieces(folded, seed.substr(seed.size() / 2))) found = finder.feed(p);
    check(found || imap_fold(needle) != needle, "a needle from the text is not found in it");
  }

  (void)mime_decode_words(text);
  const mime_part_t tree = mime_parse(text);
  std::size_t total = 0;
  mime_header_index header(text.substr(0, tree.header_end));
  const mime_text_sink sink = [&](std::string_view p) {
    total += p.size();
    return true;
  };
  check(mime_decoded_header(text.substr(0, tree.header_end), header, sink), "header stopped");
  check(mime_decoded_body(text, tree, sink), "body stopped");
  return 0;
}
