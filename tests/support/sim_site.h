// sim_site.h - the simulated Zarneo site (sim/zarneo_site.py) for C++ tests: started on a free
// loopback port with the given arguments, used as the HTTP proxy, steered through its /_sim/
// control paths, and stopped by its process id when the object goes.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class sim_site {
 public:
  // Starts the site (python3 sim/zarneo_site.py --port 0 args...); the test fails when it does
  // not start.
  explicit sim_site(const std::vector<std::string>& args);
  ~sim_site();
  sim_site(const sim_site&) = delete;
  sim_site& operator=(const sim_site&) = delete;

  unsigned short port() const { return port_; }
  // "127.0.0.1:PORT", for set_proxyaddr.
  std::string proxy() const;

  // The body of /_sim/name?params (params encoded here); "" when the request fails.
  std::string control(const std::string& name,
                      const std::map<std::string, std::string>& params = {}) const;

  // The uids of login's messages in listing order.
  std::vector<std::string> mailbox(const std::string& login) const;
  // One counter of /_sim/counters; -1 when absent.
  long counter(const std::string& name) const;

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};
