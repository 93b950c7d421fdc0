// karvel.cpp - the daemon's entry: reads the command line, starts the log, then hands the
// main thread to the listener of POP3 (and IMAP). Runs on the main thread before any other
// thread exists.
#include "karvel.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <malloc.h>
#include <signal.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "altsocklib.h"
#include "libhttp.h"
#include "log.h"
#include "metrics.h"
#include "metrics_http.h"
#include "popserver.h"
#include "popserver_signals.h"
#include "route_service.h"
#include "stringdb.h"
#include "tls.h"
#include "useragent.h"
#include "zarneo_engine.h"
#include "zarneo_probe.h"

namespace {

const char kVersion[] = "0.1.1";
// Values of the options that have no short form.
const int kOptHttps = 256;
const int kOptCafile = 257;
const int kOptTlsCert = 258;
const int kOptTlsKey = 259;
const int kOptPop3sPort = 260;
const int kOptImapPort = 261;
const int kOptImapsPort = 262;
const int kOptImapConnections = 263;
const int kOptStateDir = 264;
const int kOptImapPoll = 265;
const int kOptRoutePort = 266;
const int kOptRouteInstances = 267;
const int kOptFolderQuota = 299;
const int kOptMetricsPort = 268;
const int kOptMetricsBind = 269;
const int kBuild = 2384;
const int kProbe = 1000;  // --probe has no short form

// The password for --probe: typed at the terminal without echo, or the first line of
// standard input. Never an argument, which other users could read in the process list.
std::string read_password(const std::string& user) {
  termios saved{};
  bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    std::fprintf(stderr, "Password for %s: ", user.c_str());
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string password;
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar())
    password += static_cast<char>(c);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  }
  return password;
}

void usage(const char* progname) {
  std::fprintf(stderr,
               "Usage:  %s\t[-b|--bind address] \n"
               "\t\t\t[-p|--port portnumber] \n"
               "\t\t\t[-P|--proxy proxyaddress:proxyport] \n"
               "\t\t\t[-A|--auth username:password] \n"
               "\t\t\t[--https] \n"
               "\t\t\t[--cafile cafile] \n"
               "\t\t\t[--tls-cert certfile --tls-key keyfile] \n"
               "\t\t\t[--pop3s-port portnumber] \n"
               "\t\t\t[--imap-port portnumber] \n"
               "\t\t\t[--imaps-port portnumber] \n"
               "\t\t\t[--imap-connections num] \n"
               "\t\t\t[--imap-poll seconds] \n"
               "\t\t\t[--folder-quota MB] \n"
               "\t\t\t[--state-dir directory] \n"
               "\t\t\t[--probe username] \n"
               "\t\t\t[--route-port portnumber --route-instances file] \n"
               "\t\t\t[--metrics-port portnumber [--metrics-bind address]] \n"
               "\t\t\t[-c|--config configfile] \n"
               "\t\t\t[-u|--useragent useragent] \n"
               "\t\t\t[-v|--verbose [-v| --verbose]]\n"
               "\t\t\t[-w|--veryverbose]\n"
               "\t\t\t[-t|--threads num]\n"
               "\t\t\t[-d|--daemonize]\n"
               "\t\t\t[-l|--logmode (syslog|filename|stdout)]\n"
               "        %s\t[-V|--version]\n"
               "        %s\t[-h|--help]\n\n",
               progname, progname, progname);
}

// A port number of decimal digits alone; nothing for text that is no number from 1 to 65535.
std::optional<unsigned short> port_of(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  long n = std::strtol(text.c_str(), nullptr, 10);
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<unsigned short>(n);
}

// A whole number of decimal digits alone from low to high; nothing for any other text.
std::optional<long> number_in(const std::string& text, long low, long high) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  const long n = std::strtol(text.c_str(), nullptr, 10);
  if (n < low || n > high) return std::nullopt;
  return n;
}

// --imap-connections, --imap-poll and --folder-quota: false, with the reason, for a number out of
// its range.
bool parse_number(const char* arg, long low, long high, const char* what, long* value) {
  std::optional<long> n = number_in(arg, low, high);
  if (n)
    *value = *n;
  else
    std::fprintf(stderr, "Invalid %s: %s (a whole number from %ld to %ld)\n", what, arg, low, high);
  return n.has_value();
}

// -p, --pop3s-port, --imap-port and --imaps-port: false, with "Invalid port number", for
// anything but 1 to 65535.
bool parse_port(const char* arg, unsigned short* port) {
  std::optional<unsigned short> n = port_of(arg);
  if (n)
    *port = *n;
  else
    std::fprintf(stderr, "Invalid port number\n");
  return n.has_value();
}

// -P as "[http://]host:port[/]" (an IPv6 address in brackets); what is wrong with it, or
// nothing when it can work.
std::optional<std::string> proxy_problem(std::string text) {
  if (text.size() >= 7 && strncasecmp(text.c_str(), "http://", 7) == 0) text.erase(0, 7);
  if (!text.empty() && text.back() == '/') text.pop_back();
  std::string::size_type colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  if (!text.empty() && text[0] == '[') {  // an IPv6 address: the port follows its "]"
    const std::string::size_type close = text.find(']');
    if (close == text.npos) return "no \"]\" after the IPv6 address";
    host = text.substr(1, close - 1);
    colon = text.compare(close, 2, "]:") == 0 ? close + 1 : text.npos;
  }
  if (host.empty()) return "no host name";
  if (colon == text.npos) return "no port (write proxyaddress:proxyport)";
  const std::string port = text.substr(colon + 1);
  if (!port_of(port)) return "'" + port + "' is not a port number from 1 to 65535";
  return std::nullopt;
}

// -P: false, with the reason, for a proxy that cannot work.
bool check_proxy(const char* arg) {
  std::optional<std::string> problem = proxy_problem(arg);
  if (problem) std::fprintf(stderr, "Invalid proxy %s: %s\n", arg, problem->c_str());
  return !problem;
}

// -A: false, with the reason (never the text, which holds a password), without ":".
bool check_proxyauth(const char* arg) {
  if (std::strchr(arg, ':') != nullptr) return true;
  std::fprintf(stderr, "Invalid proxy credentials: write username:password\n");
  return false;
}

// -b: an IPv6 address (also in brackets, "[::1]"), else the first IPv4 address of a name or
// dotted address; nothing, with the reason, when there is none.
std::optional<ip_address_t> bind_address(const char* arg) {
  std::string text = arg;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  std::optional<ip_address_t> a = parse_ipv6(text.c_str());
  if (!a)
    if (auto v4 = lookup_ipv4(text.c_str())) a = ip_address_v4(*v4);
  if (!a)
    std::fprintf(stderr,
                 "Cannot bind to %s: neither an IPv6 address nor a name or address with an "
                 "IPv4 address\n",
                 arg);
  return a;
}

// --tls-cert and --tls-key come together, and --pop3s-port needs them.
bool pop3_tls_options_fit(const karvel_options_t& o) {
  if (o.tls_cert.has_value() != o.tls_key.has_value()) {
    std::fprintf(stderr, "--tls-cert and --tls-key must be given together\n");
    return false;
  }
  if (o.pop3s_port != 0 && !o.tls_cert) {
    std::fprintf(stderr, "--pop3s-port needs --tls-cert and --tls-key\n");
    return false;
  }
  return true;
}

// --imaps-port needs the certificate as --pop3s-port does, and no two services share a port.
bool imap_options_fit(const karvel_options_t& o) {
  if (o.imaps_port != 0 && !o.tls_cert) {
    std::fprintf(stderr, "--imaps-port needs --tls-cert and --tls-key\n");
    return false;
  }
  const struct {
    const char* option;
    unsigned short port;
  } ports[] = {{"-p", o.port},
               {"--pop3s-port", o.pop3s_port},
               {"--imap-port", o.imap_port},
               {"--imaps-port", o.imaps_port}};
  for (std::size_t i = 0; i < std::size(ports); ++i)
    for (std::size_t j = i + 1; j < std::size(ports); ++j)
      if (ports[i].port != 0 && ports[i].port == ports[j].port) {
        std::fprintf(stderr, "%s and %s give the same port %u\n", ports[i].option, ports[j].option,
                     static_cast<unsigned>(ports[i].port));
        return false;
      }
  return true;
}

// --route-port and --route-instances come together.
bool route_options_fit(const karvel_options_t& o) {
  if (o.route_on() == o.route_instances.has_value()) return true;
  std::fprintf(stderr, "--route-port and --route-instances must be given together\n");
  return false;
}

// --metrics-bind says where --metrics-port serves: alone it means nothing.
bool metrics_options_fit(const karvel_options_t& o) {
  if (o.metrics_on() || !o.metrics_address) return true;
  std::fprintf(stderr, "--metrics-bind needs --metrics-port\n");
  return false;
}

// With IMAP on, the state directory: --state-dir, else ~/.karvel/state; false, with the reason,
// when it is empty or $HOME is not set.
bool settle_state_dir(karvel_options_t& o) {
  if (!o.imap_on() || o.route_on()) return true;
  if (o.state_dir && o.state_dir->empty()) {
    std::fprintf(stderr, "Invalid state directory: the name is empty\n");
    return false;
  }
  if (o.state_dir) return true;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    std::fprintf(stderr, "IMAP needs a state directory: $HOME is not set, so give --state-dir\n");
    return false;
  }
  o.state_dir = std::string(home) + "/.karvel/state";
  return true;
}

// Stores arg into a setting that may be given once; false when it was already given.
bool set_once(std::optional<std::string>& setting, const char* arg) {
  if (setting) return false;
  setting = arg;
  return true;
}

void start_logging(std::optional<std::string> logfile) {
  log_init(std::move(logfile), verbose_output == 1 ? 1 : 0);
  KV_INFO("INTERNAL", "karvel started with loglevel %d on a %s machine.\n", verbose_output,
          htonl(1) == 1 ? "big endian" : "little endian");
}

// Hands User-Agent, proxy and proxy credentials (each possibly absent) to the HTTP client.
void http_init(const std::optional<std::string>& u, const std::optional<std::string>& p,
               const std::optional<std::string>& a) {
  set_useragent(u ? u->c_str() : nullptr);
  set_proxyaddr(p ? p->c_str() : nullptr);
  set_proxyauth(a ? a->c_str() : nullptr);
}

// The browser list: next to the -c file, else in the places searched for zarneo.cfg; the
// working directory's name when none of them can be read (get_useragent then tries its own
// fallback).
std::string browsers_file(const karvel_options_t& o) {
  std::vector<std::string> places;
  if (o.config) {
    const std::string::size_type slash = o.config->rfind('/');
    places.push_back(slash == std::string::npos ? "browsers.txt"
                                                : o.config->substr(0, slash + 1) + "browsers.txt");
  }
  for (std::string& place : zarneo_file_places("browsers.txt")) places.push_back(std::move(place));
  for (const std::string& place : places)
    if (::access(place.c_str(), R_OK) == 0) return place;
  return "browsers.txt";
}

// Turns HTTPS on (--https), trusting the CAs of --cafile if given; a CA file that OpenSSL
// cannot use ends the daemon at start-up rather than failing every fetch later.
void https_init(const karvel_options_t& o) {
  std::string why;
  if (set_https(o.https, o.cafile ? o.cafile->c_str() : nullptr, &why)) return;
  std::fprintf(stderr, "%s\n", why.c_str());
  KV_ERROR("HTTP", (why + "\n").c_str());
  std::exit(1);
}

// The server context for clients' TLS (null without --tls-cert); a certificate or key that
// cannot be used ends start-up, naming the file and OpenSSL's reason. Without TLS, listening
// on an address other than loopback is warned about: passwords would cross the network in
// the clear.
std::unique_ptr<tls_context> pop3_tls_init(const karvel_options_t& o) {
  if (!o.tls_cert) {
    if (!ip_address_is_loopback(o.address))
      std::fprintf(stderr,
                   "Warning: listening on %s without TLS: passwords cross the network in the "
                   "clear (see --tls-cert and --tls-key)\n",
                   ip_address_text(o.address).c_str());
    return nullptr;
  }
  std::string why;
  std::unique_ptr<tls_context> ctx =
      tls_context::server(o.tls_cert->c_str(), o.tls_key->c_str(), &why);
  if (ctx) return ctx;
  std::fprintf(stderr, "%s\n", why.c_str());
  KV_ERROR("POPSERVER", (why + "\n").c_str());
  std::exit(1);
}

// The IMAP service for the listener (none when IMAP is off), once its state directory is
// ready; a state directory that cannot be made ends start-up with the reason.
std::vector<popserver_service_t> imap_services(const karvel_options_t& o, imap_backend_t* backend,
                                               const tls_context* tls) {
  if (!o.imap_on()) return {};
  std::string why;
  if (!karvel_state_dir_ready(*o.state_dir, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    KV_ERROR("INTERNAL", (why + "\n").c_str());
    std::exit(1);
  }
  popserver_service_t imap;
  imap.name = "IMAP";
  imap.port = o.imap_port;
  imap.tls_port = tls != nullptr ? o.imaps_port : 0;
  imap.maxthreads = o.imap_connections;
  imap.worker = karvel_imap_worker(backend, tls);
  imap.busy_line = "* BYE [UNAVAILABLE] Too many connections, try again later";
  return {std::move(imap)};
}

// "127.0.0.1:2000", "[::1]:2000".
std::string address_and_port(const ip_address_t& a, unsigned short port) {
  const std::string host = ip_address_text(a);
  return (a.family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The route service instead of the mail server: SIGTERM and SIGINT stop it, SIGHUP reopens
// the log and rereads the instance file.
int run_route_service(const karvel_options_t& o) {
  route_config_t config;
  config.address = o.address;
  config.port = o.route_port;
  config.instances_file = *o.route_instances;
  config.ready_prefix = std::string("karvel ") + kVersion;
  config.metrics_address = o.metrics_bind();
  config.metrics_port = o.metrics_port;
  config.version = kVersion;
  return route_serve(config, popserver_wake_on_signals());
}

}  // namespace

std::string karvel_ready_line(const karvel_options_t& o, const std::string& config, bool pop3_tls) {
  std::string line = std::string("karvel ") + kVersion + " ready: configuration " + config +
                     "; POP3 on " + address_and_port(o.address, o.port);
  if (pop3_tls) line += " (STLS offered)";
  if (pop3_tls && o.pop3s_port != 0)
    line += ", POP3S on " + address_and_port(o.address, o.pop3s_port);
  if (o.imap_port != 0) line += ", IMAP on " + address_and_port(o.address, o.imap_port);
  if (pop3_tls && o.imaps_port != 0)
    line += ", IMAPS on " + address_and_port(o.address, o.imaps_port);
  if (o.metrics_on()) line += ", metrics on " + address_and_port(o.metrics_bind(), o.metrics_port);
  line += o.https ? "; web site over HTTPS" : "; web site over HTTP";
  std::optional<std::string> proxy = getproxy();
  if (!proxy) {
    line += ", direct";
  } else {
    std::string host;
    unsigned short port = 0;
    getproxysettings(*proxy, &host, &port);
    line += ", through proxy " + host + ":" + std::to_string(port);
    if (!o.proxy) line += " (from the environment)";
    if (o.proxyauth) line += " with credentials";
  }
  return line + "\n";
}

int karvel_parse_options(int argc, char** argv, karvel_options_t* o) {
  // clang-format off
  static const option opts[] = {
      {"bind", required_argument, nullptr, 'b'},
      {"port", required_argument, nullptr, 'p'},
      {"proxy", required_argument, nullptr, 'P'},
      {"auth", required_argument, nullptr, 'A'},
      {"useragent", required_argument, nullptr, 'u'},
      {"config", required_argument, nullptr, 'c'},
      {"threads", required_argument, nullptr, 't'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"verbose", no_argument, nullptr, 'v'},
      {"veryverbose", no_argument, nullptr, 'w'},
      {"logmode", required_argument, nullptr, 'l'},
      {"daemonize", no_argument, nullptr, 'd'},
      {"probe", required_argument, nullptr, kProbe},
      {"https", no_argument, nullptr, kOptHttps},
      {"cafile", required_argument, nullptr, kOptCafile},
      {"tls-cert", required_argument, nullptr, kOptTlsCert},
      {"tls-key", required_argument, nullptr, kOptTlsKey},
      {"pop3s-port", required_argument, nullptr, kOptPop3sPort},
      {"imap-port", required_argument, nullptr, kOptImapPort},
      {"imaps-port", required_argument, nullptr, kOptImapsPort},
      {"imap-connections", required_argument, nullptr, kOptImapConnections},
      {"imap-poll", required_argument, nullptr, kOptImapPoll},
      {"folder-quota", required_argument, nullptr, kOptFolderQuota},
      {"state-dir", required_argument, nullptr, kOptStateDir},
      {"route-port", required_argument, nullptr, kOptRoutePort},
      {"route-instances", required_argument, nullptr, kOptRouteInstances},
      {"metrics-port", required_argument, nullptr, kOptMetricsPort},
      {"metrics-bind", required_argument, nullptr, kOptMetricsBind},
      {nullptr, 0, nullptr, 0},
  };
  // clang-format on
  const char* progname = argc > 0 ? argv[0] : "karvel";
  optind = 0;  // a full restart of the parser, so that it may run more than once
  int c;
  while ((c = getopt_long(argc, argv, "b:p:P:A:c:u:t:l:dhVvw", opts, nullptr)) != -1) {
    bool ok = true;
    switch (c) {
      case 'b': {
        std::optional<ip_address_t> a = bind_address(optarg);
        if (a) o->address = *a;
        ok = a.has_value();
        break;
      }
      case 'p':
        ok = parse_port(optarg, &o->port);
        break;
      case 'P':
        ok = check_proxy(optarg) && set_once(o->proxy, optarg);
        break;
      case 'A':
        ok = check_proxyauth(optarg) && set_once(o->proxyauth, optarg);
        break;
      case 'c':
        ok = set_once(o->config, optarg);
        break;
      case 'u':
        ok = set_once(o->useragent, optarg);
        break;
      case 't':
        o->threads_num = static_cast<int>(std::strtol(optarg, nullptr, 10));
        if (o->threads_num == 0) {
          std::fprintf(stderr, "Invalid max-threads-number number\n");
          ok = false;
        }
        break;
      case 'v':
        verbose_output += 1;
        break;
      case 'w':
        verbose_output += 2;
        break;
      case 'l':
        if (optarg[0] == '-')
          std::fprintf(stderr,
                       "Warning: using %s as logfile name, which is probably not what you "
                       "want.\n",
                       optarg);
        o->logfile = optarg;
        break;
      case 'd':
        o->logfile.reset();
        break;
      case kProbe:
        o->probe = optarg;
        break;
      case kOptHttps:
        o->https = true;
        break;
      case kOptCafile:
        ok = ::access(optarg, R_OK) == 0;
        if (!ok)
          std::fprintf(stderr, "Unable to read CA file %s\n", optarg);
        else
          ok = set_once(o->cafile, optarg);
        break;
      case kOptTlsCert:
        ok = set_once(o->tls_cert, optarg);
        break;
      case kOptTlsKey:
        ok = set_once(o->tls_key, optarg);
        break;
      case kOptPop3sPort:
        ok = parse_port(optarg, &o->pop3s_port);
        break;
      case kOptImapPort:
        ok = parse_port(optarg, &o->imap_port);
        break;
      case kOptImapsPort:
        ok = parse_port(optarg, &o->imaps_port);
        break;
      case kOptImapConnections: {
        long n = 0;
        ok = parse_number(optarg, 1, 10000, "number of IMAP connections", &n);
        if (ok) o->imap_connections = static_cast<int>(n);
        break;
      }
      case kOptImapPoll:
        ok = parse_number(optarg, 1, 86400, "IMAP poll interval", &o->imap_poll);
        break;
      case kOptFolderQuota:
        ok = parse_number(optarg, 1, 1048576, "folder quota", &o->folder_quota_mb);
        break;
      case kOptStateDir:
        ok = set_once(o->state_dir, optarg);
        break;
      case kOptRoutePort:
        ok = parse_port(optarg, &o->route_port);
        break;
      case kOptRouteInstances:
        ok = set_once(o->route_instances, optarg);
        break;
      case kOptMetricsPort:
        ok = parse_port(optarg, &o->metrics_port);
        break;
      case kOptMetricsBind: {
        std::optional<ip_address_t> a = bind_address(optarg);
        if (a) o->metrics_address = *a;
        ok = a.has_value();
        break;
      }
      case 'V':
        std::fprintf(stderr, "Karvel version %s build #%d\n", kVersion, kBuild);
        return 0;
      case 'h':
        usage(progname);
        return 0;
      default:
        ok = false;
        break;  // getopt_long has written its diagnostic
    }
    if (!ok) {
      usage(progname);
      return 1;
    }
  }
  if (!pop3_tls_options_fit(*o) || !imap_options_fit(*o) || !route_options_fit(*o) ||
      !metrics_options_fit(*o) || !settle_state_dir(*o)) {
    usage(progname);
    return 1;
  }
  return -1;
}

int karvel_main(int argc, char** argv) {
  // A write to a reader that has gone (the log on a closed pipe, say) fails instead of ending
  // the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  karvel_options_t o;
  int status = karvel_parse_options(argc, argv, &o);
  if (status >= 0) return status;
  if (o.config) configfile = ::strdup(o.config->c_str());  // lives as long as the process

  std::srand(static_cast<unsigned>(std::time(nullptr) + ::getpid()));
  start_logging(o.logfile);
  if (o.route_on()) return run_route_service(o);
  // Every answer downloads in a fetch thread of its own, whose heap would keep the freed piece
  // buffers: blocks of a piece's size are mapped on their own instead, so that the memory of a
  // download goes back to the system when it ends.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHttpPiece));

  zarneo_init_string_db();
  if (!o.useragent) o.useragent = get_useragent(browsers_file(o).c_str());
  http_init(o.useragent, o.proxy, o.proxyauth);
  https_init(o);
  if (o.probe) return zarneo_probe(*o.probe, read_password(*o.probe), stdout);
  std::unique_ptr<tls_context> tls = pop3_tls_init(o);
  popserver_tls_t pop3_tls{tls.get(), o.pop3s_port, {}};
  // Written at every verbosity once the ports are bound: what this daemon serves, and how.
  const std::string ready = karvel_ready_line(o, zarneo_config_path(), tls != nullptr);
  pop3_tls.ready = [&ready] { logit("INTERNAL", "%s", ready.c_str()); };
  // SIGTERM and SIGINT stop the listener in order, SIGHUP has it reopen the log.
  const int wake = popserver_wake_on_signals();
  // The accounts of the IMAP side outlive the listener and every session it starts.
  std::unique_ptr<imap_backend_t> accounts = o.imap_on() ? karvel_imap_backend(o) : nullptr;
  const std::vector<popserver_service_t> services = imap_services(o, accounts.get(), tls.get());
  // /metrics, read from its own thread; it stops before the accounts it reads close.
  std::unique_ptr<metrics_http_t> metrics;
  if (o.metrics_on())
    metrics = std::make_unique<metrics_http_t>(o.metrics_bind(), o.metrics_port,
                                               [] { return metrics_text(kVersion); });
  const int left = popserver_start(&zarneo_functions, o.address, o.port, o.threads_num, &pop3_tls,
                                   wake, services);
  // Workers that did not end even after their connections were reset must not meet the
  // destruction of what they use: the process ends without it.
  if (left > 0) std::_Exit(0);
  return 0;
}
