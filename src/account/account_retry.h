// account_retry.h - the downloads of an account that keep failing. Each is tried again after a
// pause that begins at the poll interval and doubles, up to an hour, instead of at every
// listing (a client that selects INBOX again and again would otherwise have the site asked for
// the same failing message many times a minute).
//
// Used by the account engine's worker thread only; nothing is locked.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <unordered_set>

class account_retry {
 public:
  using clock = std::chrono::steady_clock;

  // first: the pause after the first failure (zero: tried again at once, every time).
  explicit account_retry(std::chrono::milliseconds first);

  // Whether site_id may be downloaded in a round that began at now.
  bool due(const std::string& site_id, clock::time_point now) const;

  // A failed download in the round that began at now: true when it is the first failure since
  // the message last downloaded (the one to log).
  bool failed(const std::string& site_id, clock::time_point now);

  // A download that succeeded: how many failed before it (0: nothing to say).
  int succeeded(const std::string& site_id);

  // Forgets the messages that a listing no longer shows.
  void keep_only(const std::unordered_set<std::string>& listed);

  // The pause before site_id's next attempt (zero when it is not failing).
  std::chrono::milliseconds pause(const std::string& site_id) const;

 private:
  struct entry {
    clock::time_point next;
    std::chrono::milliseconds pause;
    int failures = 0;
  };
  std::chrono::milliseconds first_;
  std::chrono::milliseconds most_;
  std::map<std::string, entry> failing_;
};
