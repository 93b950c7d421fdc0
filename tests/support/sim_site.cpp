// sim_site.cpp - start, control and stop of the simulated site (see sim_site.h).
#include "sim_site.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "unique_fd.h"

namespace {

// Percent-encodes byte by byte, keeping letters, digits and - _ . ~ as they are. "&" (0x26)
// becomes "%26": the high four bits pick "2", the low four "6". The unsigned type keeps bytes
// above 127 from becoming negative arguments and indexes.
std::string encoded(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Forks the site with its standard output on a pipe, then blocks until it prints the line naming
// its port, because --port 0 leaves the choice open until the site runs.
sim_site::sim_site(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  const char* src = std::getenv("KV_SOURCE_DIR");
  const std::string script = std::string(src ? src : ".") + "/sim/zarneo_site.py";
  std::vector<std::string> argv = {"python3", script, "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that crashes leaves no site behind
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execvp("python3", cargs.data());
    ::_exit(127);
  }
  ::close(out[1]);
  unique_fd in(out[0]);
  std::string line;
  char c;
  while (::read(in.get(), &c, 1) == 1 && c != '\n') line += c;
  const std::string prefix = "listening on 127.0.0.1:";
  // If the child exits early or fork fails, the pipe reaches its end and line is short or empty.
  // After a fork pid_ stays set here, so the destructor still stops the child.
  if (line.rfind(prefix, 0) != 0) {
    ADD_FAILURE() << "the site did not start: " << line;
    return;
  }
  port_ = static_cast<unsigned short>(std::stoi(line.substr(prefix.size())));
}

sim_site::~sim_site() {
  // pid_ is -1 when pipe or fork failed, and kill with -1 would signal every process this user may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string sim_site::proxy() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string sim_site::control(const std::string& name,
                              const std::map<std::string, std::string>& params) const {
  std::string path = "/_sim/" + name;
  // "?" goes before the first parameter and "&" before later ones: login "a@b" gives
  // "/_sim/mailbox?login=a%40b".
  char sep = '?';
  for (const auto& [k, v] : params) {
    path += sep + encoded(k) + "=" + encoded(v);
    sep = '&';
  }
  unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!s.get() || ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  // An HTTP/1.0 request without keep-alive has the server close the connection after answering,
  // which ends the read loop below.
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: control\r\n\r\n";
  if (::write(s.get(), req.data(), req.size()) != static_cast<ssize_t>(req.size())) return "";
  std::string answer;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(s.get(), buf, sizeof buf)) > 0)
    answer.append(buf, static_cast<std::size_t>(n));
  const std::size_t body = answer.find("\r\n\r\n");
  // A failed connection returns "" quietly, but an answer with another status also fails the test.
  if (answer.rfind("HTTP/1.0 200", 0) != 0 && answer.rfind("HTTP/1.1 200", 0) != 0) {
    ADD_FAILURE() << path.substr(0, 200) << ": " << answer.substr(0, answer.find("\r\n"));
    return "";
  }
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

std::vector<std::string> sim_site::mailbox(const std::string& login) const {
  const std::string json = control("mailbox", {{"login", login}});
  std::vector<std::string> uids;
  // Exactly one space must follow the colon. A failed request gives an empty list, just like an
  // empty mailbox.
  static const std::regex uid("\"uid\": \"([^\"]*)\"");
  for (std::sregex_iterator it(json.begin(), json.end(), uid), end; it != end; ++it)
    uids.push_back((*it)[1]);
  return uids;
}

long sim_site::counter(const std::string& name) const {
  const std::string json = control("counters");
  // name enters the pattern unescaped, so regex characters in it keep their special meaning.
  const std::regex field("\"" + name + "\": ([0-9]+)");
  std::smatch m;
  return std::regex_search(json, m, field) ? std::stol(m[1]) : -1;
}
