// karvel.h - the daemon's entry: command line, start-up, then the POP3 listener.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>

#include "altsocklib.h"

// What the command line sets, with its defaults.
struct karvel_options_t {
  ip_address_t address = ip_address_v4(htonl(INADDR_LOOPBACK));  // -b, IPv4 or IPv6
  unsigned short port = 2000;                                    // -p
  int threads_num = 5;                                           // -t
  std::optional<std::string> useragent;                          // -u
  std::optional<std::string> proxy;                              // -P
  std::optional<std::string> proxyauth;                          // -A
  std::optional<std::string> config;                             // -c
  bool https = false;                                            // --https
  std::optional<std::string> cafile;                             // --cafile
  std::optional<std::string> tls_cert;                           // --tls-cert (clients' TLS)
  std::optional<std::string> tls_key;                            // --tls-key
  unsigned short pop3s_port = 0;                                 // --pop3s-port, 0: none
  std::optional<std::string> logfile = "/var/log/karvel.log";    // -l, cleared by -d
  std::optional<std::string> probe;                              // --probe USER
};

// Reads the options into o (and -v/-w into verbose_output), writing every message to standard
// error. Returns -1 when start-up should go on, else the exit status (0 after -V or -h, 1 on
// a usage error).
int karvel_parse_options(int argc, char** argv, karvel_options_t* o);

// The line the log gets at every verbosity once the daemon listens: the version, the
// configuration file, each address and port it listens on, and how the web site is reached
// (directly or through which proxy). pop3_tls: TLS towards clients is set up.
std::string karvel_ready_line(const karvel_options_t& o, const std::string& config, bool pop3_tls);

// Runs the daemon. Returns 0 after -V or -h, 1 on a usage error, the probe's status after
// --probe; otherwise 0 once SIGTERM or SIGINT has stopped it.
int karvel_main(int argc, char** argv);
