// bench_account.h - an IMAP account and backend for the benchmarks: the store as it is, with
// nothing to fetch from a site and no message \Recent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "imap_account.h"
#include "mime.h"
#include "store.h"

// Imports a message already normalised as the account engine does it: its spool file, its
// structures, a fixed INTERNALDATE. False when the store refuses it.
inline bool bench_import(imap_store& s, const std::string& site_id, const std::string& text) {
  const mime_part_t tree = mime_parse(text);
  store_new_message m;
  m.site_id = site_id;
  m.spool = s.spool_write(text).value_or("");
  m.internaldate = 1704067200;
  m.envelope = mime_envelope(text, tree);
  m.bodystructure = mime_bodystructure(text, tree, true);
  m.body = mime_bodystructure(text, tree, false);
  return s.add(m) != 0;
}

class bench_account : public imap_account_t {
 public:
  explicit bench_account(std::unique_ptr<imap_store> s) : store_(std::move(s)) {}
  imap_store& store() override { return *store_; }
  bool sync(bool, std::string*) override { return true; }
  std::uint64_t generation() const override { return 1; }
  void changed(bool) override {}
  void wait(std::uint64_t, int, long) override {}
  std::uint32_t claim_recent(store_folder_id, std::uint32_t uid) override { return uid; }
  std::uint32_t recent_claimed(store_folder_id) const override { return UINT32_MAX; }
  bool mend(std::uint32_t) override { return false; }

 private:
  std::unique_ptr<imap_store> store_;
};

// Lets every login in to the one account.
class bench_backend : public imap_backend_t {
 public:
  explicit bench_backend(std::shared_ptr<imap_account_t> a) : a_(std::move(a)) {}
  imap_login_t login(std::string_view, std::string_view) override {
    return imap_login_t{imap_login_e::ok, a_, ""};
  }

 private:
  std::shared_ptr<imap_account_t> a_;
};
