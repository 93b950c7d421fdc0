// fuzz_folder_name.cpp - mailbox names as clients send them: modified UTF-7 is decoded or
// refused, never misread. A name that decodes comes back from its encoding to the same UTF-8,
// its encoding is printable US-ASCII, and the folder-name rules and LIST matching take any
// text (the input split at its first NUL into a pattern and a name).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "imap_folders.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_folder_name: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (const std::optional<std::string> utf8 = imap_mutf7_decode(in)) {
    const std::string wire = imap_mutf7_encode(*utf8);
    for (unsigned char c : wire) check(c >= 0x20 && c <= 0x7e, "the encoding is not printable");
    const std::optional<std::string> again = imap_mutf7_decode(wire);
    check(again.has_value(), "the encoding does not decode");
    check(*again == *utf8, "the encoding decodes to another name");
    imap_folder_name_problem(*utf8);
  }
  imap_folder_name_problem(in);
  const std::size_t nul = in.find('\0');
  if (nul != std::string_view::npos) imap_list_match(in.substr(0, nul), in.substr(nul + 1));
  return 0;
}
