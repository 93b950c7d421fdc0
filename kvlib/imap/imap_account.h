// imap_account.h - what an IMAP session asks of the mail behind it: a login that opens an
// account, and the account's store kept up to date with the site.
//
// The session reads and changes the store itself (listings, messages, flags, folders, its own
// EXPUNGE, APPEND, COPY and MOVE); the account fetches what is new in INBOX from the site and
// expunges what the site no longer lists. The other folders are the store's alone. One account
// object is shared by every session logged in to it; all of its operations may be called from any
// session's thread at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log.h"
#include "store.h"

// What one account may keep in its own folders unless configured otherwise: 1024 MiB.
inline constexpr std::uint64_t IMAP_FOLDER_QUOTA_DEFAULT = 1024ULL * 1024 * 1024;

// The \Recent claims of one account, folder by folder (see imap_account_t::claim_recent).
// Thread-safe.
class imap_recent_claims {
 public:
  // Messages of folder up to uid are no one's (they were there when the account opened).
  void start(store_folder_id folder, std::uint32_t uid) {
    std::lock_guard<std::mutex> held(mu_);
    last_[folder] = uid;
  }
  std::uint32_t claim(store_folder_id folder, std::uint32_t uid) {
    std::lock_guard<std::mutex> held(mu_);
    std::uint32_t& last = last_[folder];
    const std::uint32_t before = last;
    last = std::max(last, uid);
    return before;
  }
  std::uint32_t claimed(store_folder_id folder) const {
    std::lock_guard<std::mutex> held(mu_);
    const auto it = last_.find(folder);
    return it == last_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<store_folder_id, std::uint32_t> last_;  // a folder made since the open starts at 0
};

// A descriptor that becomes readable on a change, and the owner that keeps it open.
struct imap_notice_t {
  int fd = -1;
  std::shared_ptr<const void> keep;
};

class imap_account_t {
 public:
  virtual ~imap_account_t() = default;

  // The account's store, valid while this object lives.
  virtual imap_store& store() = 0;

  // Brings the store up to date with the site: reads the listing, imports the messages that are
  // new (each only once it is downloaded, checked and parsed) and expunges those that a complete
  // listing no longer shows. With force (see sync_for_select) it reads the listing now; without
  // (NOOP, CHECK, IDLE) only when the poll interval has passed since the last listing, else it
  // returns at once. Sessions that call it while another does wait for that one's result.
  // Imports that take long (a first listing of a large inbox) go on after it returns, each
  // announced by a new generation, so that the caller's client is answered in time.
  // False, with the reason in *why, when the listing could not be read (nothing was expunged).
  virtual bool sync(bool force, std::string* why) = 0;

  // SELECT and EXAMINE of INBOX. A store that has never held a complete listing of the site
  // waits for one (sync with force); any other answers at once, and when the last listing is
  // older than the poll interval one starts in the background, its imports and expunges
  // announced by new generations. So SELECTs on any number of connections list the inbox at
  // most once per poll interval. False as sync.
  virtual bool sync_for_select(std::string* why) { return sync(true, why); }

  // A number that grows whenever the store changes (imports, expunges, flag changes of any
  // session): a session whose last look was at another number looks again.
  virtual std::uint64_t generation() const = 0;

  // A session changed the store: flags (expunged false), or its EXPUNGE removed messages and
  // queued their site deletions (expunged true), which the account then sends to the site.
  virtual void changed(bool expunged) = 0;

  // Waits until generation() is no longer seen, or fd (the client's connection) is readable,
  // or milliseconds have passed, whichever comes first. The account's own polls (at most once
  // per poll interval) go on while sessions wait here.
  virtual void wait(std::uint64_t seen, int fd, long milliseconds) = 0;

  // For a wait elsewhere than in wait() (an event loop that watches many connections): a
  // descriptor that becomes readable once generation() is no longer seen, and what keeps it
  // open meanwhile. fd -1 when generation() has moved already, or the account offers none.
  virtual imap_notice_t notice(std::uint64_t seen) {
    static_cast<void>(seen);
    return {};
  }

  // \Recent (RFC 3501 section 2.3.2): a message is recent in the one session that is the
  // first to be told of it. Claims for the caller the UIDs of folder above the account's last
  // claim there up to uid, and returns that last claim: the UIDs in (returned, uid] are recent
  // in the caller's session alone. Messages in the store when the account opened are no one's.
  virtual std::uint32_t claim_recent(store_folder_id folder, std::uint32_t uid) = 0;
  // The last claim in folder: messages with higher UIDs are still recent for the next session.
  virtual std::uint32_t recent_claimed(store_folder_id folder) const = 0;

  // The bytes the account may keep in its own folders (all but INBOX).
  virtual std::uint64_t folder_quota() const { return IMAP_FOLDER_QUOTA_DEFAULT; }

  // Why a session let in under login number admitted (imap_login_t) must end now, for its
  // "* BYE": the password it logged in with has been replaced by a new one, or the site
  // refused it. Empty while it may go on. Whenever it stops being empty for some sessions,
  // generation() moves, so that their waits end.
  virtual std::string ended(std::uint64_t admitted) const {
    static_cast<void>(admitted);
    return {};
  }
  // The store found the spool file of INBOX's uid damaged (open_spool): missing, cut, grown or not
  // the text it was stored with. The account downloads the message again from the site and puts it
  // in place: under the same UID when the site's text is the one stored, else under a new UID
  // (uid expunged), and it expunges uid when the site no longer lists it; each announced by a
  // new generation. Waits for that a bounded time (the sync wait); true when uid's spool file is
  // whole now, so that it may be opened again.
  virtual bool mend(std::uint32_t uid) = 0;
};

enum class imap_login_e {
  ok,           // account is set
  refused,      // wrong user name or password: NO [AUTHENTICATIONFAILED]
  in_use,       // the account is open over POP3: NO [INUSE]
  unavailable,  // the site or the store cannot be reached now: NO [UNAVAILABLE]
};

struct imap_login_t {
  imap_login_e result = imap_login_e::unavailable;
  std::shared_ptr<imap_account_t> account;  // ok: the account, held until the session ends
  std::string text;                         // for the log: why it failed
  std::uint64_t admitted = 0;               // ok: the number to ask the account's ended() with
  // refused: why the site refused the account, for the refused-login line (none: the line
  // of a failure that is not the account's, with text, is written instead).
  login_refused_e refused = login_refused_e::none;
};

// The accounts of the daemon. A session that logs in holds its account's shared pointer until
// it logs out; the account closes (its store too) when the last session lets go.
class imap_backend_t {
 public:
  virtual ~imap_backend_t() = default;
  virtual imap_login_t login(std::string_view user, std::string_view password) = 0;
};
