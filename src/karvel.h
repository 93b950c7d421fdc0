// karvel.h - the daemon's entry: command line, start-up, then the listener of POP3 (and IMAP).
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>

#include "altsocklib.h"
#include "socketcommon.h"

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
  unsigned short imap_port = 0;                                  // --imap-port, 0: none
  unsigned short imaps_port = 0;                                 // --imaps-port, 0: none
  int imap_connections = 100;                                    // --imap-connections
  long imap_poll = 60;                                           // --imap-poll, seconds
  // --state-dir; with IMAP on and none given, ~/.karvel/state once the options are read.
  std::optional<std::string> state_dir;

  // IMAP is served (on a plain port, an implicit TLS port, or both).
  bool imap_on() const { return imap_port != 0 || imaps_port != 0; }
};

// Reads the options into o (and -v/-w into verbose_output), writing every message to standard
// error. With IMAP on and no --state-dir, the state directory is ~/.karvel/state ($HOME unset
// or empty is a usage error). Returns -1 when start-up should go on, else the exit status (0
// after -V or -h, 1 on a usage error).
int karvel_parse_options(int argc, char** argv, karvel_options_t* o);

// The line the log gets at every verbosity once the daemon listens: the version, the
// configuration file, each address and port it listens on, and how the web site is reached
// (directly or through which proxy). pop3_tls: TLS towards clients is set up (for IMAPS too).
std::string karvel_ready_line(const karvel_options_t& o, const std::string& config, bool pop3_tls);

// Runs the daemon. Returns 0 after -V or -h, 1 on a usage error, the probe's status after
// --probe; otherwise 0 once SIGTERM or SIGINT has stopped it.
int karvel_main(int argc, char** argv);

// ---- IMAP (karvel_imap.cpp). ----

// Makes the state directory and its missing parents (each made 0700); false, with the reason
// in *why, when dir cannot be made or is no directory the daemon may write in.
bool karvel_state_dir_ready(const std::string& dir, std::string* why);

// Serves one IMAP connection in its worker thread, keeping to the worker register's contract
// (see popserver_service_t), and closes it. implicit_tls: it came on the IMAPS port.
void karvel_imap_connection(sock_ptr s, bool implicit_tls);
