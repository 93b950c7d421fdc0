// mime_dump.cpp - prints what an IMAP server answers for one message file, as one FETCH
// response: "* 1 FETCH (ENVELOPE e BODY b BODYSTRUCTURE s BODY[label] text ...)" for the section
// labels given after the file. With --crlf the message is first given CR LF line ends and NUL
// bytes made 0x80 (mime_normalise), as a server that stores it so serves it. For the tests that
// compare with a reference server.
//
// Usage: mime_dump [--crlf] FILE [SECTION...]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "mime.h"

int main(int argc, char** argv) {
  int arg = 1;
  bool crlf = false;
  if (arg < argc && std::string(argv[arg]) == "--crlf") {
    crlf = true;
    ++arg;
  }
  if (arg >= argc) {
    std::fprintf(stderr, "usage: mime_dump [--crlf] FILE [SECTION...]\n");
    return 2;
  }
  std::ifstream in(argv[arg++], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "mime_dump: cannot read %s\n", argv[arg - 1]);
    return 1;
  }
  std::string msg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (crlf) msg = mime_normalise(msg);
  const mime_part_t root = mime_parse(msg);
  std::string out = "* 1 FETCH (RFC822.SIZE " + std::to_string(msg.size());
  out += " ENVELOPE " + mime_envelope(msg, root);
  out += " BODY " + mime_bodystructure(msg, root, false);
  out += " BODYSTRUCTURE " + mime_bodystructure(msg, root, true);
  for (; arg < argc; ++arg) {
    mime_section_t s;
    const std::string label = argv[arg];
    if (!mime_section(msg, root, label, &s)) {
      std::fprintf(stderr, "mime_dump: bad section %s\n", label.c_str());
      return 1;
    }
    const std::string text = s.built ? s.text : msg.substr(s.begin, s.end - s.begin);
    out += " BODY[" + label + "] {" + std::to_string(text.size()) + "}\r\n" + text;
  }
  out += ")\r\n";
  std::cout << out;
  return 0;
}
