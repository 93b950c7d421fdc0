// pop3_test_server.cpp - the POP3 listener on a loopback port with the in-memory test backend,
// for the end-to-end tests. Runs until killed.
//
// pop3_test_server PORT THREADS MAILBOX [--fail N] [--deleted FILE] [--piece BYTES]
//                  [--log FILE] [--verbose LEVEL]
// MAILBOX holds the messages one after the other, each as a line "UIDL LENGTH" followed by
// LENGTH bytes of message text.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "log.h"
#include "pop3_mailbox_backend.h"
#include "popserver.h"

namespace {

bool load_mailbox(const char* path, pop3_test_mailbox& box) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string header;
  while (std::getline(in, header)) {
    if (header.empty()) continue;
    std::istringstream h(header);
    pop3_test_message m;
    std::size_t length = 0;
    if (!(h >> m.uidl >> length)) return false;
    m.text.resize(length);
    if (!in.read(m.text.data(), static_cast<std::streamsize>(length))) return false;
    box.messages.push_back(std::move(m));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT THREADS MAILBOX [options]\n", argv[0]);
    return 2;
  }
  pop3_test_mailbox& box = pop3_test_box();
  if (!load_mailbox(argv[3], box)) {
    std::fprintf(stderr, "cannot read mailbox %s\n", argv[3]);
    return 2;
  }
  std::optional<std::string> logfile = "/dev/null";
  for (int i = 4; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    const char* value = argv[i + 1];
    if (opt == "--fail")
      box.fail_message = std::atoi(value);
    else if (opt == "--deleted")
      box.deleted_file = value;
    else if (opt == "--piece")
      box.piece_size = std::strtoul(value, nullptr, 10);
    else if (opt == "--log")
      logfile = value;
    else if (opt == "--verbose")
      verbose_output = std::atoi(value);
  }
  log_init(logfile, verbose_output == 1 ? 1 : 0);
  return popserver_start(pop3_test_functions(), ip_address_v4(htonl(INADDR_LOOPBACK)),
                         static_cast<unsigned short>(std::atoi(argv[1])), std::atoi(argv[2]));
}
