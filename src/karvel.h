// karvel.h - the daemon's entry: command line, start-up, then the listener of POP3 (and IMAP).
#pragma once

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "altsocklib.h"
#include "imap_account.h"
#include "socketcommon.h"

class tls_context;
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
  long folder_quota_mb = 1024;  // --folder-quota: MiB in an account's own folders
  // --state-dir; with IMAP on and none given, ~/.karvel/state once the options are read.
  std::optional<std::string> state_dir;
  unsigned short route_port = 0;                                 // --route-port, 0: none
  std::optional<std::string> route_instances;                    // --route-instances
  unsigned short metrics_port = 0;                               // --metrics-port, 0: none
  std::optional<ip_address_t> metrics_address;                   // --metrics-bind, else loopback

  // IMAP is served (on a plain port, an implicit TLS port, or both).
  bool imap_on() const { return imap_port != 0 || imaps_port != 0; }
  // Karvel runs as the route service instead of a mail server.
  bool route_on() const { return route_port != 0; }
  // /metrics is served.
  bool metrics_on() const { return metrics_port != 0; }
  // Where /metrics is served: --metrics-bind, else 127.0.0.1.
  ip_address_t metrics_bind() const {
    return metrics_address.value_or(ip_address_v4(htonl(INADDR_LOOPBACK)));
  }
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

// The accounts of the IMAP side: one engine per account over the webmail backend, with its
// store under o.state_dir and a listing at most every o.imap_poll seconds between SELECTs.
std::unique_ptr<imap_backend_t> karvel_imap_backend(const karvel_options_t& o);

// The IMAP service's worker: one IMAP session over backend's accounts in the worker thread of
// each connection (keeping to the worker register's contract, see popserver_service_t), with
// STARTTLS when tls is set and the handshake first on the IMAPS port. Both must outlive the
// listener.
std::function<void(sock_ptr, bool)> karvel_imap_worker(imap_backend_t* backend,
                                                       const tls_context* tls);
