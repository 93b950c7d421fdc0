// imap_fake_account.cpp - see imap_fake_account.h.
#include "imap_fake_account.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "mime.h"
#include "store.h"
#include "unique_fd.h"

// Lets sessions notice store changes in two ways: bump() raises the generation, which wait()
// checks between short polls, and closes the pipe that notice() handed out. import(), changed()
// and end_sessions() all finish through bump(). A login number under its own lock tells sessions
// admitted before end_sessions() from later ones.
struct imap_fake_account::notice_pipe {
  unique_fd read_end, write_end;
};

imap_notice_t imap_fake_account::notice(std::uint64_t seen) {
  // bump() takes the same lock, so no change can slip in between the generation check and the
  // pipe's creation; a caller whose seen is outdated gets an empty notice at once.
  std::lock_guard<std::mutex> held(notice_mu_);
  if (generation_ != seen) return {};
  if (!notice_) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    notice_ = std::make_shared<notice_pipe>();
    notice_->read_end.reset(fds[0]);
    notice_->write_end.reset(fds[1]);
  }
  return {notice_->read_end.get(), notice_};
}

void imap_fake_account::bump() {
  std::shared_ptr<notice_pipe> old;
  {
    std::lock_guard<std::mutex> held(notice_mu_);
    generation_++;
    old = std::move(notice_);
  }
  // Closing the write end makes the read end poll as hung up. Dropping old alone would not do it
  // while a caller still shares the pipe.
  if (old) old->write_end.reset();
}

imap_fake_account::imap_fake_account(std::unique_ptr<imap_store> s) : store_(std::move(s)) {}

imap_fake_account::~imap_fake_account() = default;

bool imap_fake_account::sync(bool force, std::string* why) {
  (force ? forced_syncs : polls)++;
  if (site_down) {
    *why = "the site is down";
    return false;
  }
  return true;
}

void imap_fake_account::changed(bool expunged) {
  if (expunged) expunges++;
  bump();
}

void imap_fake_account::wait(std::uint64_t seen, int fd, long milliseconds) {
  waits++;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (generation_ == seen && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Zero means the 5 ms step ran out, so the generation is checked again; input, a hang-up or a
    // poll error ends the wait.
    if (::poll(&p, 1, 5) != 0) return;
  }
}

void imap_fake_account::end_sessions(const std::string& why) {
  {
    std::lock_guard<std::mutex> held(end_mu_);
    end_reason_ = why;
    // From 0 this goes to 1: ended(0) then gives the reason and ended(1) an empty string.
    ++login_number_;
  }
  bump();
}

std::string imap_fake_account::ended(std::uint64_t admitted) const {
  std::lock_guard<std::mutex> held(end_mu_);
  return admitted == login_number_ ? std::string() : end_reason_;
}

std::uint64_t imap_fake_account::login_number() const {
  std::lock_guard<std::mutex> held(end_mu_);
  return login_number_;
}

bool imap_fake_account::mend(std::uint32_t uid) {
  mends++;
  return on_mend && on_mend(uid);
}

std::uint32_t imap_fake_account::import(const std::string& raw, std::int64_t date, unsigned flags) {
  // The parse, the spool and the stored structures all use this normalised text, not raw, so they
  // describe the same bytes.
  const std::string text = mime_normalise(raw);
  const mime_part_t tree = mime_parse(text);
  store_new_message m;
  // Numbered after the store's UIDs, so that a store made before keeps its site ids unique.
  const std::optional<store_counts> n = store_->counts();
  m.site_id = "site-" + std::to_string(n ? n->uidnext : 0);
  m.spool = store_->spool_write(text).value_or("");
  m.internaldate = date;
  m.zone = 60;
  m.flags = flags;
  m.envelope = mime_envelope(text, tree);
  m.bodystructure = mime_bodystructure(text, tree, true);
  m.body = mime_bodystructure(text, tree, false);
  const std::uint32_t uid = store_->add(m);
  bump();
  return uid;
}

imap_fake_backend::imap_fake_backend(std::shared_ptr<imap_fake_account> a, std::string user,
                                     std::string password)
    : account_(std::move(a)), user_(std::move(user)), password_(std::move(password)) {}

imap_login_t imap_fake_backend::login(std::string_view user, std::string_view password) {
  imap_login_t r;
  logins++;
  // The two special addresses are matched first, whatever the password, even if one equals user_.
  if (user == "busy@example.com") {
    r.result = imap_login_e::in_use;
  } else if (user == "down@example.com") {
    r.result = imap_login_e::unavailable;
  } else if (user == user_ && password == password_) {
    r.result = imap_login_e::ok;
    r.account = account_;
    r.admitted = account_->login_number();
  } else {
    r.result = imap_login_e::refused;
  }
  return r;
}
