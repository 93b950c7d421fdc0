// Command line: defaults, repeated options, numbers, the usage errors and their messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "karvel.h"
#include "libhttp.h"
#include "log.h"

namespace {

// A name whose first label is longer than DNS allows: the lookup fails without a query leaving
// the machine.
const std::string kUnresolvable = std::string(64, 'x') + ".invalid";

// The usage text exactly as expected on standard error, alone after -h and behind the message
// after most errors. The tests compare it whole, so each tab, the blank before a newline and the
// two newlines at the end count, and a change to the program's usage text has to be repeated here.
// The name "prog" in it is the argv[0] that parse() puts in.
const char kUsage[] =
    "Usage:  prog\t[-b|--bind address] \n\t\t\t[-p|--port portnumber] \n"
    "\t\t\t[-P|--proxy proxyaddress:proxyport] \n\t\t\t[-A|--auth username:password] \n"
    "\t\t\t[--https] \n\t\t\t[--cafile cafile] \n"
    "\t\t\t[--tls-cert certfile --tls-key keyfile] \n\t\t\t[--pop3s-port portnumber] \n"
    "\t\t\t[--imap-port portnumber] \n\t\t\t[--imaps-port portnumber] \n"
    "\t\t\t[--imap-connections num] \n\t\t\t[--imap-poll seconds] \n"
    "\t\t\t[--folder-quota MB] \n"
    "\t\t\t[--state-dir directory] \n\t\t\t[--probe username] \n"
    "\t\t\t[--route-port portnumber --route-instances file] \n"
    "\t\t\t[--metrics-port portnumber [--metrics-bind address]] \n"
    "\t\t\t[-c|--config configfile] \n\t\t\t[-u|--useragent useragent] \n"
    "\t\t\t[-v|--verbose [-v| --verbose]]\n\t\t\t[-w|--veryverbose]\n\t\t\t[-t|--threads num]\n"
    "\t\t\t[-d|--daemonize]\n\t\t\t[-l|--logmode (syslog|filename|stdout)]\n"
    "        prog\t[-V|--version]\n        prog\t[-h|--help]\n\n";

// What one call of the option parser leaves behind. In status, -1 means the options were taken and
// start-up may go on, while 0 and 1 are the statuses to end with (0 for -V and -h, 1 for a usage
// error). The level is the value of verbose_output, which is a global and no field of
// karvel_options_t.
struct parsed_t {
  int status;
  std::string err;
  karvel_options_t o;
  int level;
};

// Runs the parser on args as main would, with standard error captured. It is called many times in
// one process and resets no scanning state itself, so the tests also rely on karvel_parse_options
// starting at the first argument each time.
parsed_t parse(std::vector<std::string> args) {
  // The program name goes in before any pointer is taken: an insertion moves the strings and would
  // leave the pointers in argv dangling.
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // argv ends with a null pointer as main's does. The count passed below is args.size(), which
  // leaves this entry out.
  argv.push_back(nullptr);
  parsed_t r;
  // The parser raises this global, so it starts from 0 here; otherwise a level set elsewhere would
  // be added to what this command line asks for.
  verbose_output = 0;
  testing::internal::CaptureStderr();
  r.status = karvel_parse_options(static_cast<int>(args.size()), argv.data(), &r.o);
  r.err = testing::internal::GetCapturedStderr();
  r.level = verbose_output;
  // Put back once the level has been copied, so that -v in one case does not make later tests
  // verbose.
  verbose_output = 0;
  return r;
}

TEST(KarvelOptions, Defaults) {
  parsed_t r = parse({"stray", "words"});  // arguments that are no options are ignored
  EXPECT_EQ(-1, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(AF_INET, r.o.address.family);
  EXPECT_EQ("127.0.0.1", ip_address_text(r.o.address));
  // These are optional values, so the test is whether a name was given at all and not whether it
  // is empty.
  EXPECT_FALSE(r.o.tls_cert || r.o.tls_key);
  EXPECT_EQ(0, r.o.pop3s_port);
  EXPECT_EQ(2000, r.o.port);
  EXPECT_EQ(5, r.o.threads_num);
  EXPECT_EQ("/var/log/karvel.log", r.o.logfile.value_or("<none>"));
  EXPECT_FALSE(r.o.useragent || r.o.proxy || r.o.proxyauth || r.o.config || r.o.cafile);
  EXPECT_FALSE(r.o.https);
  EXPECT_EQ(0, r.level);
  EXPECT_FALSE(r.o.imap_on());  // IMAP is off until a port is given
  EXPECT_EQ(0, r.o.imap_port);
  EXPECT_EQ(0, r.o.imaps_port);
  EXPECT_EQ(100, r.o.imap_connections);
  EXPECT_EQ(60, r.o.imap_poll);
  EXPECT_FALSE(r.o.state_dir);  // no state directory is looked for with IMAP off
}

// Short and long spellings are mixed on one command line, so this also shows that the settings do
// not disturb each other. Each value is kept as it was typed.
TEST(KarvelOptions, AcceptedSettings) {
  parsed_t r = parse({"-p",        "1",
                      "--port",    "65535",
                      "-t",        "-2",
                      "-b",        "127.0.0.2",
                      "-P",        "proxy:8080",
                      "--auth",    "u:p",
                      "-c",        "my.cfg",
                      "-u",        "Agent/1",
                      "-v",        "-w",
                      "--verbose", "--https",
                      "--cafile",  KV_SOURCE_DIR "/zarneo.cfg"});
  EXPECT_EQ(-1, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(65535, r.o.port);  // the last -p wins
  // A negative number of threads is taken and keeps its sign; only 0 and text that is no number
  // are refused, as EndsWithAStatus shows.
  EXPECT_EQ(-2, r.o.threads_num);
  EXPECT_EQ(AF_INET, r.o.address.family);
  // Both sides are in network byte order, so they compare without a conversion.
  EXPECT_EQ(inet_addr("127.0.0.2"), r.o.address.v4.s_addr);
  EXPECT_EQ("proxy:8080", r.o.proxy.value_or(""));
  EXPECT_EQ("u:p", r.o.proxyauth.value_or(""));
  EXPECT_EQ("my.cfg", r.o.config.value_or(""));
  EXPECT_EQ("Agent/1", r.o.useragent.value_or(""));
  EXPECT_TRUE(r.o.https);
  // The parser refuses a CA file it cannot read, so this has to name a file that exists. A
  // configuration file will do, which shows that the contents are not checked at this point.
  EXPECT_EQ(KV_SOURCE_DIR "/zarneo.cfg", r.o.cafile.value_or(""));
  // The verbosity options build on each other: -v, -w and --verbose in this order end at 4.
  EXPECT_EQ(4, r.level);
}

// -b takes an IPv6 address as it is, anything else through the IPv4 lookup as before.
TEST(KarvelOptions, BindAddresses) {
  // The text column is the address as ip_address_text writes it, not as it was given: the long
  // form of the loopback address comes back as "::1" and the brackets are gone. An IPv4 address
  // mapped into IPv6 stays AF_INET6, which is why the family is checked as well as the text.
  static const struct {
    const char* arg;
    int family;
    const char* text;
  } cases[] = {
      {"::1", AF_INET6, "::1"},
      {"0:0:0:0:0:0:0:1", AF_INET6, "::1"},
      {"::", AF_INET6, "::"},
      {"::ffff:127.0.0.3", AF_INET6, "::ffff:127.0.0.3"},
      {"[::1]", AF_INET6, "::1"},  // as it is written in a URL
      {"127.0.0.2", AF_INET, "127.0.0.2"},
      {"127.1", AF_INET, "127.0.0.1"},  // the lookup's short forms, as before
      {"localhost", AF_INET, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    parsed_t r = parse({"-b", c.arg});
    EXPECT_EQ(-1, r.status);
    EXPECT_EQ(c.family, r.o.address.family);
    EXPECT_EQ(c.text, ip_address_text(r.o.address));
  }
}

// Proxies in every form that names a host and a port.
TEST(KarvelOptions, AcceptedProxies) {
  // A scheme in either case, a final slash and a bracketed IPv6 host are taken, and the ports 1
  // and 65535 are both within the range.
  for (const char* proxy :
       {"cache:3128", "http://cache:3128/", "HTTP://cache:1", "[::1]:3128", "127.0.0.1:65535"}) {
    SCOPED_TRACE(proxy);
    // The credentials "user:" are accepted: the colon is required, but the password after it may
    // be empty.
    parsed_t r = parse({"-P", proxy, "-A", "user:"});
    EXPECT_EQ(-1, r.status);
    EXPECT_EQ("", r.err);
    // The proxy is stored as written, with its scheme and slash; the parser checks it without
    // rewriting it.
    EXPECT_EQ(proxy, r.o.proxy.value_or(""));
  }
}

// The start-up line: the version, the configuration file, every listening address and port,
// and the way to the site.
TEST(KarvelOptions, ReadyLine) {
  // Each row parses a command line and compares the whole line made from it. The tls flag is
  // handed over separately and adds "(STLS offered)" to the POP3 entry. IPv6 addresses appear in
  // brackets, and a service without a port is not mentioned. The rows with IMAP give --state-dir,
  // so that they parse whatever $HOME is on the machine.
  static const struct {
    std::vector<std::string> args;
    bool tls;
    const char* line;
  } cases[] = {
      {{},
       false,
       "karvel 0.1.1 ready: configuration /c/zarneo.cfg; POP3 on 127.0.0.1:2000; web site "
       "over HTTP, direct\n"},
      {{"-b", "::1", "-p", "110", "--tls-cert", "c", "--tls-key", "k", "--pop3s-port", "995",
        "--https", "-P", "cache:3128", "-A", "u:p"},
       true,
       "karvel 0.1.1 ready: configuration /c/zarneo.cfg; POP3 on [::1]:110 (STLS offered), "
       "POP3S on [::1]:995; web site over HTTPS, through proxy cache:3128 with credentials\n"},
      {{"--imap-port", "1143", "--state-dir", "/s"},
       false,
       "karvel 0.1.1 ready: configuration /c/zarneo.cfg; POP3 on 127.0.0.1:2000, IMAP on "
       "127.0.0.1:1143; web site over HTTP, direct\n"},
      {{"-b", "::1", "--tls-cert", "c", "--tls-key", "k", "--pop3s-port", "995", "--imap-port",
        "143", "--imaps-port", "993", "--state-dir", "/s"},
       true,
       "karvel 0.1.1 ready: configuration /c/zarneo.cfg; POP3 on [::1]:2000 (STLS offered), "
       "POP3S on [::1]:995, IMAP on [::1]:143, IMAPS on [::1]:993; web site over HTTP, "
       "direct\n"},
      {{"--tls-cert", "c", "--tls-key", "k", "--imaps-port", "993", "--state-dir", "/s"},
       true,
       "karvel 0.1.1 ready: configuration /c/zarneo.cfg; POP3 on 127.0.0.1:2000 (STLS offered), "
       "IMAPS on 127.0.0.1:993; web site over HTTP, direct\n"},
      {{"-b", "::1", "--metrics-port", "9100"},
       false,
       "karvel 0.1.1 ready: configuration /c/zarneo.cfg; POP3 on [::1]:2000, metrics on "
       "127.0.0.1:9100; web site over HTTP, direct\n"},
      {{"--metrics-port", "9100", "--metrics-bind", "[::1]"},
       false,
       "karvel 0.1.1 ready: configuration /c/zarneo.cfg; POP3 on 127.0.0.1:2000, metrics on "
       "[::1]:9100; web site over HTTP, direct\n"},
  };
  // The rows without -P expect "direct", so a proxy set in the environment of the test run must
  // not get in. The variables stay unset for the tests that follow in this process.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "PROXY", "proxy"}) ::unsetenv(name);
  for (const auto& c : cases) {
    parsed_t r = parse(c.args);
    // The message captured from the parser is printed on failure, since a refused command line
    // leaves no settings worth comparing.
    ASSERT_EQ(-1, r.status) << r.err;
    // The proxy is made known through set_proxyaddr before the line is built, in the way of a
    // start-up; a row without -P passes null.
    set_proxyaddr(r.o.proxy ? r.o.proxy->c_str() : nullptr);
    EXPECT_EQ(c.line, karvel_ready_line(r.o, "/c/zarneo.cfg", c.tls));
    // Cleared at the end of each row, so that the proxy of the second row does not carry over into
    // the rows that expect "direct", and while r still owns the string whose pointer was passed.
    set_proxyaddr(nullptr);
  }
}

// The test makes neither c.pem nor k.pem, so the parser is expected to keep these names without
// opening the files. That differs from --cafile, which is read while the options are parsed.
TEST(KarvelOptions, ClientTlsSettings) {
  parsed_t r = parse({"--tls-cert", "c.pem", "--tls-key", "k.pem", "--pop3s-port", "995"});
  EXPECT_EQ(-1, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("c.pem", r.o.tls_cert.value_or(""));
  EXPECT_EQ("k.pem", r.o.tls_key.value_or(""));
  EXPECT_EQ(995, r.o.pop3s_port);
}

// $HOME as given (null: unset) for the object's lifetime, then as it was.
class home_as {
 public:
  // The old value is copied into a string before the change, because the pointer from getenv may
  // no longer be valid after setenv or unsetenv.
  explicit home_as(const char* home) {
    const char* now = std::getenv("HOME");
    if (now) saved_ = now;
    set(home);
  }
  // Runs at the end of each loop pass, also when an expectation failed, so one row's home
  // directory never reaches the next.
  ~home_as() { set(saved_ ? saved_->c_str() : nullptr); }
  home_as(const home_as&) = delete;
  home_as& operator=(const home_as&) = delete;

 private:
  // A null pointer removes the variable, while "" sets it to an empty value. ImapUsageErrors needs
  // both, as they are two different ways to have no home.
  static void set(const char* home) {
    if (home)
      ::setenv("HOME", home, 1);
    else
      ::unsetenv("HOME");
  }
  // Without a value when HOME was unset at the start, which is not the same as a HOME that was set
  // but empty.
  std::optional<std::string> saved_;
};

// The IMAP settings, and where the state directory comes from: --state-dir, else the home
// directory, but only when IMAP is on.
TEST(KarvelOptions, ImapSettings) {
  // The numeric limits are covered at both ends: 1 and 10000 connections, 1 and 86400 seconds.
  // "007" is read as decimal 7. In the last two rows IMAP is off: the other IMAP options alone
  // bring no state directory and need no $HOME, but one given with --state-dir is kept all the
  // same.
  static const struct {
    std::vector<std::string> args;
    const char* home;  // null: $HOME unset
    unsigned short imap_port, imaps_port;
    int connections;
    long poll;
    const char* state_dir;  // null: none
  } cases[] = {
      {{"--imap-port", "1143"}, "/home/ada", 1143, 0, 100, 60, "/home/ada/.karvel/state"},
      {{"--imap-port", "1143", "--state-dir", "/var/lib/karvel"},
       nullptr,
       1143,
       0,
       100,
       60,
       "/var/lib/karvel"},
      {{"--imap-port", "1", "--imap-connections", "1", "--imap-poll", "1"},
       "/h",
       1,
       0,
       1,
       1,
       "/h/.karvel/state"},
      {{"--imap-port", "65535", "--imap-connections", "10000", "--imap-poll", "86400"},
       "/h",
       65535,
       0,
       10000,
       86400,
       "/h/.karvel/state"},
      {{"--imap-port", "143", "--imap-port", "1143", "--imap-connections", "007"},
       "/h",
       1143,
       0,
       7,
       60,
       "/h/.karvel/state"},  // the last port wins, as for -p
      {{"--tls-cert", "c", "--tls-key", "k", "--imaps-port", "993"},
       "/h",
       0,
       993,
       100,
       60,
       "/h/.karvel/state"},  // IMAPS alone turns IMAP on too
      {{"--state-dir", "rel/state", "--imap-port", "1143"}, "/h", 1143, 0, 100, 60, "rel/state"},
      {{"--imap-connections", "5", "--imap-poll", "30"}, nullptr, 0, 0, 5, 30, nullptr},
      {{"--state-dir", "/s"}, nullptr, 0, 0, 100, 60, "/s"},
  };
  for (const auto& c : cases) {
    // Reads args[1] without a check, so a new row needs at least two words; only the third is
    // optional.
    SCOPED_TRACE(c.args.front() + " " + c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    // Has to be in place before parse(), which is when the default state directory is worked out
    // from $HOME.
    home_as home(c.home);
    parsed_t r = parse(c.args);
    EXPECT_EQ(-1, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.imap_port, r.o.imap_port);
    EXPECT_EQ(c.imaps_port, r.o.imaps_port);
    EXPECT_EQ(c.connections, r.o.imap_connections);
    EXPECT_EQ(c.poll, r.o.imap_poll);
    EXPECT_EQ(c.state_dir ? c.state_dir : "<none>", r.o.state_dir.value_or("<none>"));
  }
}

// --folder-quota in MiB, 1024 when not given; anything else is refused with the range.
TEST(KarvelOptions, FolderQuota) {
  // An empty err marks a row that is accepted. The first row gives --state-dir only to have a
  // command line without the quota option that still fills args[1] for the trace. Both limits are
  // tried with the number just beyond them, and "2G" shows that no unit may follow the number.
  static const struct {
    std::vector<std::string> args;
    long mb;          // when taken
    const char* err;  // when refused
  } cases[] = {
      {{"--state-dir", "/s"}, 1024, ""},
      {{"--folder-quota", "1"}, 1, ""},
      {{"--folder-quota", "1048576"}, 1048576, ""},
      {{"--folder-quota", "0"}, 0, "Invalid folder quota: 0 (a whole number from 1 to 1048576)\n"},
      {{"--folder-quota", "1048577"},
       0,
       "Invalid folder quota: 1048577 (a whole number from 1 to 1048576)\n"},
      {{"--folder-quota", "2G"},
       0,
       "Invalid folder quota: 2G (a whole number from 1 to 1048576)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    home_as home("/h");
    parsed_t r = parse(c.args);
    if (*c.err == '\0') {
      EXPECT_EQ(-1, r.status);
      EXPECT_EQ(c.mb, r.o.folder_quota_mb);
    } else {
      // Only the beginning of the output is compared here. The newline at the end of each message
      // still makes sure that nothing follows the range on that line.
      EXPECT_NE(-1, r.status);
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
  }
}

// What IMAP's options refuse, with the reason; with HOME given for each case.
TEST(KarvelOptions, ImapUsageErrors) {
  // The messages stand here without the usage text, which is added in the loop. The row with port
  // 2000 gives no -p, because the clash is with the default POP3 port. The twenty nines do not fit
  // in 64 bits and must be refused, not wrapped or cut to the limit, with the text quoted as
  // typed. An empty $HOME counts as unset, yet an empty --state-dir is refused instead of falling
  // back to $HOME. The last row has no message, since a repeated --state-dir brings only the usage
  // text.
  static const struct {
    std::vector<std::string> args;
    const char* home;  // null: $HOME unset
    std::string err;
  } cases[] = {
      {{"--imap-port", "0"}, "/h", "Invalid port number\n"},
      {{"--imap-port", "65536"}, "/h", "Invalid port number\n"},
      {{"--imap-port", "imap"}, "/h", "Invalid port number\n"},
      {{"--imap-port", ""}, "/h", "Invalid port number\n"},
      {{"--tls-cert", "c", "--tls-key", "k", "--imaps-port", "-993"},
       "/h",
       "Invalid port number\n"},
      {{"--imaps-port", "993"}, "/h", "--imaps-port needs --tls-cert and --tls-key\n"},
      {{"--imap-port", "1143", "--imaps-port", "993"},
       "/h",
       "--imaps-port needs --tls-cert and --tls-key\n"},
      {{"--imap-port", "2000"}, "/h", "-p and --imap-port give the same port 2000\n"},
      {{"-p", "110", "--imap-port", "143", "--tls-cert", "c", "--tls-key", "k", "--imaps-port",
        "143"},
       "/h",
       "--imap-port and --imaps-port give the same port 143\n"},
      {{"--tls-cert", "c", "--tls-key", "k", "--pop3s-port", "995", "--imaps-port", "995"},
       "/h",
       "--pop3s-port and --imaps-port give the same port 995\n"},
      {{"--imap-connections", "0"},
       "/h",
       "Invalid number of IMAP connections: 0 (a whole number from 1 to 10000)\n"},
      {{"--imap-connections", "10001"},
       "/h",
       "Invalid number of IMAP connections: 10001 (a whole number from 1 to 10000)\n"},
      {{"--imap-connections", "-5"},
       "/h",
       "Invalid number of IMAP connections: -5 (a whole number from 1 to 10000)\n"},
      {{"--imap-connections", "12x"},
       "/h",
       "Invalid number of IMAP connections: 12x (a whole number from 1 to 10000)\n"},
      {{"--imap-connections", "99999999999999999999"},
       "/h",
       "Invalid number of IMAP connections: 99999999999999999999 (a whole number from 1 to "
       "10000)\n"},
      {{"--imap-poll", "0"},
       "/h",
       "Invalid IMAP poll interval: 0 (a whole number from 1 to 86400)\n"},
      {{"--imap-poll", "86401"},
       "/h",
       "Invalid IMAP poll interval: 86401 (a whole number from 1 to 86400)\n"},
      {{"--imap-poll", "1.5"},
       "/h",
       "Invalid IMAP poll interval: 1.5 (a whole number from 1 to 86400)\n"},
      {{"--imap-poll", ""},
       "/h",
       "Invalid IMAP poll interval:  (a whole number from 1 to 86400)\n"},
      {{"--imap-port", "1143"},
       nullptr,
       "IMAP needs a state directory: $HOME is not set, so give --state-dir\n"},
      {{"--imap-port", "1143"},
       "",
       "IMAP needs a state directory: $HOME is not set, so give --state-dir\n"},
      {{"--imap-port", "1143", "--state-dir", ""},
       "/h",
       "Invalid state directory: the name is empty\n"},
      {{"--state-dir", "/a", "--state-dir", "/b"}, "/h", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    home_as home(c.home);
    parsed_t r = parse(c.args);
    EXPECT_EQ(1, r.status);
    // The whole of standard error is compared, so a second message for the same command line would
    // fail the row too.
    EXPECT_EQ(c.err + kUsage, r.err);
  }
}

TEST(KarvelOptions, RouteService) {
  // An IMAP port is given without --state-dir on purpose. For the mail server this would fill in a
  // directory from $HOME or end in an error; with the route service on, state_dir stays empty.
  parsed_t ok = parse({"--route-port", "9143", "--route-instances", "/etc/karvel/instances",
                       "--imap-port", "1143"});
  ASSERT_EQ(-1, ok.status) << ok.err;
  EXPECT_TRUE(ok.o.route_on());
  EXPECT_EQ(9143, ok.o.route_port);
  EXPECT_EQ("/etc/karvel/instances", ok.o.route_instances);
  EXPECT_FALSE(ok.o.state_dir);  // the mail server's settings are not settled for it

  // The two options are refused one without the other, whichever is given. A second
  // --route-instances is an error with the usage text alone.
  static const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--route-port", "9143"}, "--route-port and --route-instances must be given together\n"},
      {{"--route-instances", "f"}, "--route-port and --route-instances must be given together\n"},
      {{"--route-port", "0", "--route-instances", "f"}, "Invalid port number\n"},
      {{"--route-port", "auth", "--route-instances", "f"}, "Invalid port number\n"},
      {{"--route-port", "1", "--route-instances", "f", "--route-instances", "g"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    home_as home("/h");
    parsed_t r = parse(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.err + kUsage, r.err);
  }
}

// /metrics: off unless --metrics-port, on loopback unless --metrics-bind says otherwise (the
// mail server's -b does not move it), for the route service too.
TEST(KarvelOptions, Metrics) {
  parsed_t off = parse({});
  ASSERT_EQ(-1, off.status) << off.err;
  EXPECT_FALSE(off.o.metrics_on());

  // The address given with -b differs from loopback, so the check of metrics_bind() below would
  // notice if the metrics followed the mail server's address.
  parsed_t on = parse({"-b", "192.0.2.7", "--metrics-port", "9100"});
  ASSERT_EQ(-1, on.status) << on.err;
  EXPECT_TRUE(on.o.metrics_on());
  EXPECT_EQ(9100, on.o.metrics_port);
  EXPECT_EQ("127.0.0.1", ip_address_text(on.o.metrics_bind()));

  parsed_t bound = parse({"--route-port", "9143", "--route-instances", "f", "--metrics-port",
                          "9101", "--metrics-bind", "10.1.2.3"});
  ASSERT_EQ(-1, bound.status) << bound.err;
  EXPECT_EQ("10.1.2.3", ip_address_text(bound.o.metrics_bind()));

  // A metrics address is checked in the same way as the one for -b, down to the message.
  // kUnresolvable is a std::string, which is why err is one too.
  static const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--metrics-bind", "::1"}, "--metrics-bind needs --metrics-port\n"},
      {{"--metrics-port", "0"}, "Invalid port number\n"},
      {{"--metrics-port", "65536"}, "Invalid port number\n"},
      {{"--metrics-port", "91x"}, "Invalid port number\n"},
      {{"--metrics-port", "9100", "--metrics-bind", kUnresolvable},
       "Cannot bind to " + kUnresolvable +
           ": neither an IPv6 address nor a name or address with an IPv4 address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    parsed_t r = parse(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.err + kUsage, r.err);
  }
}

// -d drops the log name known so far, the default included, and a later -l sets one again, so the
// order of the two decides: "-d -l again.log" ends with a name and "-l gone.log --daemonize"
// without.
TEST(KarvelOptions, LogNames) {
  static const struct {
    std::vector<std::string> args;
    const char* logfile;  // null: no name, the log's default
    const char* err;
    int level;
  } cases[] = {
      {{"-l", "my.log"}, "my.log", "", 0},
      {{"-d"}, nullptr, "", 0},
      {{"-d", "-l", "again.log"}, "again.log", "", 0},
      {{"-l", "gone.log", "--daemonize"}, nullptr, "", 0},
      {{"-l", "syslog"}, "syslog", "", 0},
      {{"-l", "-v"},
       "-v",
       "Warning: using -v as logfile name, which is probably not what you want.\n",
       0},
  };
  // In the last row -l takes "-v" as its argument. It draws a warning but is accepted, and the
  // level stays at 0 because the word is no longer seen as an option.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    parsed_t r = parse(c.args);
    EXPECT_EQ(-1, r.status);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(c.level, r.level);
    if (c.logfile)
      EXPECT_EQ(c.logfile, r.o.logfile.value_or("<none>"));
    else
      EXPECT_FALSE(r.o.logfile);
  }
}

TEST(KarvelOptions, EndsWithAStatus) {
  // Compared exactly, so this string has to follow each change of the version or build number.
  const std::string version = "Karvel version 0.1.1 build #2384\n";
  // Options are handled from left to right and the first one that ends the run decides: "--version
  // -p 0" ends with 0, but "-p 0 -V" with 1. Ports are checked before they are narrowed to 16
  // bits, where 70000 would become 70000 - 65536 = 4464. The message about credentials leaves out
  // what was typed, so that a password does not reach the terminal. Where an option may be given
  // only once, the second one brings the usage text without a message.
  static const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-V"}, 0, version},
      {{"--version", "-p", "0"}, 0, version},  // later options are not looked at
      {{"-h"}, 0, kUsage},
      {{"-p", "0", "-V"}, 1, std::string("Invalid port number\n") + kUsage},
      {{"-p", "65536"}, 1, std::string("Invalid port number\n") + kUsage},
      {{"-p", "port"}, 1, std::string("Invalid port number\n") + kUsage},
      {{"-p", "70000"}, 1, std::string("Invalid port number\n") + kUsage},  // not 4464
      {{"-p", "-5"}, 1, std::string("Invalid port number\n") + kUsage},     // not 65531
      {{"--port", "110x"}, 1, std::string("Invalid port number\n") + kUsage},
      {{"--port", ""}, 1, std::string("Invalid port number\n") + kUsage},
      {{"-P", "proxy:notaport"},
       1,
       std::string("Invalid proxy proxy:notaport: 'notaport' is not a port number from 1 to "
                   "65535\n") +
           kUsage},
      {{"-P", "proxy:0"},
       1,
       std::string("Invalid proxy proxy:0: '0' is not a port number from 1 to 65535\n") + kUsage},
      {{"-P", "proxy"},
       1,
       std::string("Invalid proxy proxy: no port (write proxyaddress:proxyport)\n") + kUsage},
      {{"-P", "http://proxy/"},
       1,
       std::string("Invalid proxy http://proxy/: no port (write proxyaddress:proxyport)\n") +
           kUsage},
      {{"-P", ":3128"}, 1, std::string("Invalid proxy :3128: no host name\n") + kUsage},
      {{"-P", "[::1]"},
       1,
       std::string("Invalid proxy [::1]: no port (write proxyaddress:proxyport)\n") + kUsage},
      {{"-P", "[::1:3128"},
       1,
       std::string("Invalid proxy [::1:3128: no \"]\" after the IPv6 address\n") + kUsage},
      {{"-A", "carla-secret"},
       1,
       std::string("Invalid proxy credentials: write username:password\n") + kUsage},
      {{"-t", "0"}, 1, std::string("Invalid max-threads-number number\n") + kUsage},
      {{"--threads", "many"}, 1, std::string("Invalid max-threads-number number\n") + kUsage},
      {{"-P", "a:1", "-P", "b:2"}, 1, kUsage},
      {{"-A", "a:b", "--auth", "c:d"}, 1, kUsage},
      {{"-c", "x", "-c", "y"}, 1, kUsage},
      {{"-u", "x", "--useragent", "y"}, 1, kUsage},
      {{"--cafile", KV_SOURCE_DIR "/zarneo.cfg", "--cafile", KV_SOURCE_DIR "/zarneo.cfg"},
       1,
       kUsage},
      {{"--cafile", "/nonexistent/ca.pem"},
       1,
       std::string("Unable to read CA file /nonexistent/ca.pem\n") + kUsage},
      {{"--https=yes"},
       1,
       std::string("prog: option '--https' doesn't allow an argument\n") + kUsage},
      {{"-b", kUnresolvable},
       1,
       "Cannot bind to " + kUnresolvable +
           ": neither an IPv6 address nor a name or address with an IPv4 address\n" + kUsage},
      {{"-b", "::1%nosuchif"},
       1,
       std::string("Cannot bind to ::1%nosuchif: neither an IPv6 address nor a name or address "
                   "with an IPv4 address\n") +
           kUsage},
      {{"--tls-cert", "c.pem"},
       1,
       std::string("--tls-cert and --tls-key must be given together\n") + kUsage},
      {{"--tls-key", "k.pem"},
       1,
       std::string("--tls-cert and --tls-key must be given together\n") + kUsage},
      {{"--tls-cert", "a", "--tls-cert", "b", "--tls-key", "k"}, 1, kUsage},
      {{"--pop3s-port", "995"},
       1,
       std::string("--pop3s-port needs --tls-cert and --tls-key\n") + kUsage},
      {{"--tls-cert", "c", "--tls-key", "k", "--pop3s-port", "65536"},
       1,
       std::string("Invalid port number\n") + kUsage},
      {{"--tls-cert", "c", "--tls-key", "k", "--pop3s-port", "0"},
       1,
       std::string("Invalid port number\n") + kUsage},
      {{"--tls-cert", "c", "--tls-key", "k", "--pop3s-port", "70000"},
       1,
       std::string("Invalid port number\n") + kUsage},
      {{"-x"}, 1, std::string("prog: invalid option -- 'x'\n") + kUsage},
      {{"--bogus"}, 1, std::string("prog: unrecognized option '--bogus'\n") + kUsage},
      {{"-p"}, 1, std::string("prog: option requires an argument -- 'p'\n") + kUsage},
  };
  for (const auto& c : cases) {
    // Some rows hold a single word, such as "-V", so the second is added only when there is one.
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    parsed_t r = parse(c.args);
    EXPECT_EQ(c.status, r.status);
    // Version and usage text are expected on standard error even when the status is 0, as that is
    // the one stream parse() captures.
    EXPECT_EQ(c.err, r.err);
  }
}

}  // namespace
