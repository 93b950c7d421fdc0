// imap_fake_account.h - an IMAP account and backend for tests and fuzzing: a real store,
// messages imported and the site changed by the test itself, no site behind it.
//
// The counters and site_down may be read and set while sessions run; import and poke may be
// called from the test's thread while sessions wait (the store takes its own lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "imap_account.h"

class imap_store;

class imap_fake_account : public imap_account_t {
 public:
  explicit imap_fake_account(std::unique_ptr<imap_store> s);
  ~imap_fake_account() override;

  imap_store& store() override { return *store_; }
  // Counts the call; fails while site_down is set.
  bool sync(bool force, std::string* why) override;
  std::uint64_t generation() const override { return generation_; }
  void changed(bool expunged) override;
  // Polls fd in short steps until the generation moves, fd is readable or the time is up.
  void wait(std::uint64_t seen, int fd, long milliseconds) override;
  // A pipe closed at the next change, as the account's engine does it.
  imap_notice_t notice(std::uint64_t seen) override;
  std::uint32_t claim_recent(store_folder_id folder, std::uint32_t uid) override {
    return recent_.claim(folder, uid);
  }
  std::uint32_t recent_claimed(store_folder_id folder) const override {
    return recent_.claimed(folder);
  }
  std::uint64_t folder_quota() const override { return quota; }
  // Counts the call; the result of on_mend (the test's own mend), false without one.
  bool mend(std::uint32_t uid) override;

  // A message the site brought, imported as the account's engine does it: normalised, parsed,
  // its structures stored. Returns its UID (0 when the store refused it).
  std::uint32_t import(const std::string& raw, std::int64_t date = 1583229600, unsigned flags = 0);
  // Another party (the site, another session) changed the store behind the sessions' backs.
  void poke() { bump(); }

  // Every session let in so far must end with why (as after a password change); the next
  // logins are let in under a new login number.
  void end_sessions(const std::string& why);
  std::string ended(std::uint64_t admitted) const override;
  std::uint64_t login_number() const;

  std::atomic<int> forced_syncs{0}, polls{0}, waits{0}, expunges{0}, mends{0};
  std::function<bool(std::uint32_t)> on_mend;  // set before sessions run
  std::atomic<bool> site_down{false};
  std::atomic<std::uint64_t> quota{IMAP_FOLDER_QUOTA_DEFAULT};

 private:
  struct notice_pipe;
  // A new generation; the notice of the last one is closed.
  void bump();

  std::unique_ptr<imap_store> store_;
  std::mutex notice_mu_;
  std::shared_ptr<notice_pipe> notice_;  // guarded by notice_mu_
  std::atomic<std::uint64_t> generation_{1};
  imap_recent_claims recent_;  // every message the test imports is new
  mutable std::mutex end_mu_;
  std::uint64_t login_number_ = 0;  // guarded by end_mu_, as is what follows
  std::string end_reason_;
};

// Logs user in with password to the account (under its current login number); "busy@example.com" is
// in use over POP3, "down@example.com" unavailable, anything else refused.
class imap_fake_backend : public imap_backend_t {
 public:
  imap_fake_backend(std::shared_ptr<imap_fake_account> a, std::string user, std::string password);
  imap_login_t login(std::string_view user, std::string_view password) override;

  std::atomic<int> logins{0};

 private:
  std::shared_ptr<imap_fake_account> account_;
  std::string user_;
  std::string password_;
};
