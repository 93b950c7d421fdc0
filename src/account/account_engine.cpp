// account_engine.cpp - the registry of open accounts and each account's engine (see
// account_engine.h).
//
// How an engine works: one thread (the worker) owns the backend's connection record and makes
// the site requests: listings and deletions itself, the downloads of a round on lane threads
// with records that share its web login, while it adds what they finish to the store
// (account_lanes). Sessions ask the worker for work through flags under the engine's lock (a
// sync, a deletion) and wait on its condition variable for the round they asked for. Deletions
// asked before a sync are sent before that sync's listing. Every change of the store bumps the
// generation and wakes the sessions waiting in wait(): the current notice pipe's write end is
// closed, which makes its read end readable for every poll(2) on it, and a new pipe takes its
// place. A session that finds a spool file damaged asks for a mend: the worker runs a round,
// and after its listing downloads each damaged message again and has the store put it in
// place (mend_damaged).
#include "account_engine.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <ctime>
#include <map>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "account_import.h"
#include "account_lanes.h"
#include "account_retry.h"
#include "account_sync.h"
#include "libhttp.h"
#include "log.h"
#include "metrics.h"
#include "store.h"
#include "unique_fd.h"
#include "waits.h"

namespace {

using steady = std::chrono::steady_clock;

// A listing that no longer shows at least this many kept messages, and more than half of them,
// is confirmed by a second one before anything is expunged.
constexpr std::size_t kConfirmedDrop = 10;

// A digest of a password, salted per engine, so that two passwords compare in constant time
// whatever their lengths.
using digest_t = std::array<unsigned char, 32>;

// The last words to the sessions of an account that lost the password they logged in with.
constexpr char kPasswordReplaced[] = "The password has been changed; log in with the new one";
constexpr char kPasswordRefused[] = "The site refused the password; log in again";

// False when OpenSSL fails.
bool password_digest(const std::array<unsigned char, 16>& salt, std::string_view password,
                     digest_t* d) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), password.data(), password.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), d->data(), nullptr) == 1;
}

// One pipe whose write end is closed to wake every poller of its read end at once.
struct notice_t {
  unique_fd read_end, write_end;
  static std::shared_ptr<notice_t> make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    auto n = std::make_shared<notice_t>();
    n->read_end.reset(fds[0]);
    n->write_end.reset(fds[1]);
    return n;
  }
};

// A connection record of the backend, released by its quit (or given back with its web login
// through quit_update) exactly once.
class site_session {
 public:
  explicit site_session(const popserver_functions_t* f) : f_(f), p_(new_popstate_t(f->new_other)) {}
  ~site_session() {
    if (p_ != nullptr) f_->quit(p_);
  }
  site_session(const site_session&) = delete;
  site_session& operator=(const site_session&) = delete;

  popstate_t* get() const { return p_; }

  // Gives the web login back to the cache (and with it the mailbox lock), else just ends it.
  void close_keeping_login() {
    if (p_ == nullptr) return;
    unmark_all();
    if (f_->quit_update(p_) != 0) f_->quit(p_);
    p_ = nullptr;
  }

 private:
  // No message may be deleted by the QUIT that gives the login back.
  void unmark_all() {
    for (mail_msg_t& m : p_->msg_list) m.flags = static_cast<char>(m.flags & ~1);
  }
  const popserver_functions_t* f_;
  popstate_t* p_;
};

// The registry's place for one account name. Its opening lock serialises the logins to that
// account, so that the first opens it and the others join it; engines counts the engines of
// the name still alive (one closing while the next opens), so that a login waits until the
// last one has given the mailbox lock back. It keeps the time of the account's last listing
// in this run for the next engine of the name, so that closing and opening again lists no more
// often than once per poll interval, and INBOX's listing as the last engine's store held it, so
// that the next store need not read it again when nothing changed in between.
struct slot_t {
  std::mutex opening;
  std::weak_ptr<class account_engine> engine;
  std::mutex mu;
  std::condition_variable cv;
  int engines = 0;                          // guarded by mu
  std::optional<steady::time_point> listed;  // guarded by mu
  std::shared_ptr<const store_listing> inbox;  // guarded by mu

  void keep_inbox(std::shared_ptr<const store_listing> l) {
    std::lock_guard<std::mutex> held(mu);
    inbox = std::move(l);
  }
  std::shared_ptr<const store_listing> take_inbox() {
    std::lock_guard<std::mutex> held(mu);
    return std::move(inbox);
  }

  void listing_read() {
    std::lock_guard<std::mutex> held(mu);
    listed = steady::now();
  }
  std::optional<steady::time_point> last_listing() {
    std::lock_guard<std::mutex> held(mu);
    return listed;
  }

  void engine_born() {
    std::lock_guard<std::mutex> held(mu);
    ++engines;
  }
  void engine_gone() {
    std::lock_guard<std::mutex> held(mu);
    --engines;
    cv.notify_all();
  }
  void wait_no_engine() {
    std::unique_lock<std::mutex> held(mu);
    cv.wait(held, [&] { return engines == 0; });
  }
};

class account_engine : public imap_account_t {
 public:
  account_engine(const account_config_t& config, std::string name, std::shared_ptr<slot_t> slot,
                 std::unique_ptr<site_session> site, std::unique_ptr<imap_store> store,
                 std::string_view password)
      : config_(config),
        name_(std::move(name)),
        slot_(std::move(slot)),
        site_(std::move(site)),
        store_(std::move(store)),
        retry_(std::chrono::milliseconds(waits_milliseconds(
            config.retry_seconds < 0 ? std::max(1L, config.poll_seconds) : config.retry_seconds))) {
    keep_password(password);
    notice_ = notice_t::make();
    if (std::optional<std::vector<store_folder>> all = store_->folders())
      for (const store_folder& f : *all)
        if (std::optional<store_counts> n = store_->uids(f.id))
          recent_.start(f.id, n->highest_uid);
    // The last listing of this run sets the next poll; without one, or when it is older than a
    // poll interval, the first SELECT lists.
    const steady::time_point now = steady::now();
    const std::optional<steady::time_point> last = slot_->last_listing();
    stale_ = !last || *last + poll_interval() <= now;
    next_poll_ = stale_ ? now + poll_interval() : *last + poll_interval();
    const std::optional<std::int64_t> at = store_->listed_at();
    complete_ = at && *at > 0;
    std::optional<std::vector<store_deletion>> queue = store_->deletion_queue();
    want_delete_ = !queue || !queue->empty();  // a restart resumes the queue at once
    worker_ = std::thread([this] { run(); });
    slot_->engine_born();  // only once nothing can throw any more
    figures_ = std::make_unique<metrics_source_t>([this](metrics_state_t* s) { add_figures(s); });
  }

  ~account_engine() override {
    figures_.reset();  // before the store goes: a scrape that reads it is waited for
    {
      std::lock_guard<std::mutex> held(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    worker_.join();
    if (pending_site_) site_ = std::move(pending_site_);  // let in just before the close
    if (site_) site_->close_keeping_login();
    slot_->keep_inbox(store_->current_listing(STORE_INBOX));
    store_.reset();
    KV_INFO("IMAP", "Account %s closed\n", log_escape(name_).c_str());
    slot_->engine_gone();
  }

  // Whether a login with password is let in without the site: the engine holds a web login
  // that the site took this password for. *admitted is then the login number to give it.
  // False too when a digest cannot be made: nothing is let in without a check.
  bool admits(std::string_view password, std::uint64_t* admitted) {
    digest_t d{};
    std::lock_guard<std::mutex> held(mu_);
    *admitted = login_number_;
    return has_login_ && digest_ok_ && password_digest(salt_, password, &d) &&
           CRYPTO_memcmp(d.data(), digest_.data(), d.size()) == 0;
  }

  // A fresh web login with another password, which the site took: it becomes the engine's
  // (the worker changes over between two rounds) and its password the one in memory. Every
  // session let in before ends. The login number for the session it lets in.
  std::uint64_t adopt(std::unique_ptr<site_session> fresh, std::string_view password) {
    std::uint64_t admitted = 0;
    {
      std::lock_guard<std::mutex> held(mu_);
      keep_password(password);
      pending_site_ = std::move(fresh);
      has_login_ = true;
      end_reason_ = kPasswordReplaced;
      admitted = ++login_number_;
    }
    KV_INFO("IMAP", "Account %s: the site took a new password; the sessions of the old one end\n",
            log_escape(name_).c_str());
    cv_.notify_all();
    bump();
    return admitted;
  }

  // The login number for the first session, which opened the engine.
  std::uint64_t first_number() const {
    std::lock_guard<std::mutex> held(mu_);
    return login_number_;
  }

  std::string ended(std::uint64_t admitted) const override {
    std::lock_guard<std::mutex> held(mu_);
    return admitted == login_number_ ? std::string() : end_reason_;
  }

  imap_store& store() override { return *store_; }

  // The account's figures for the metrics: itself open, its store's messages in every folder,
  // their bytes and the deletions queued.
  void add_figures(metrics_state_t* state) {
    ++state->accounts_open;
    if (auto queue = store_->deletion_queue()) state->deletion_queue += queue->size();
    const std::optional<std::vector<store_folder>> folders = store_->folders();
    if (!folders) return;
    for (const store_folder& f : *folders) {
      if (std::shared_ptr<const store_listing> l = store_->listing(f.id)) {
        state->store_messages += l->entries.size();
        for (const store_entry& m : l->entries) state->store_bytes += m.size;
      }
    }
  }

  bool sync_for_select(std::string* why) override {
    {
      std::lock_guard<std::mutex> held(mu_);
      if (complete_) {
        // The store answers at once; a listing that is due runs in the background, what it
        // changes announced by the generation.
        if (!syncing_ && (stale_ || steady::now() >= next_poll_)) {
          want_sync_ = true;
          cv_.notify_all();
        }
        return true;
      }
    }
    return sync(true, why);
  }

  bool sync(bool force, std::string* why) override {
    std::unique_lock<std::mutex> held(mu_);
    if (!force && listed_ && steady::now() < next_poll_) return true;
    // A round already under way is the one to wait for; else the worker starts one. Its imports
    // are waited for up to sync_wait_seconds; after that they go on without this session, which
    // sees each of them by the generation.
    const std::uint64_t target = rounds_ + 1;
    if (!syncing_) {
      want_sync_ = true;
    } else if (!force && listings_ >= target) {
      return last_ok_;  // the round under way has listed and imports: nothing to wait for
    }
    cv_.notify_all();
    const auto give_up =
        steady::now() + std::chrono::seconds(std::max(0L, config_.sync_wait_seconds));
    cv_.wait_until(held, give_up, [&] { return rounds_ >= target; });
    cv_.wait(held, [&] { return rounds_ >= target || listings_ >= target; });
    if (!last_ok_ && why != nullptr) *why = last_why_;
    return last_ok_;
  }

  std::uint64_t generation() const override { return generation_.load(); }

  std::uint32_t claim_recent(store_folder_id folder, std::uint32_t uid) override {
    return recent_.claim(folder, uid);
  }

  std::uint32_t recent_claimed(store_folder_id folder) const override {
    return recent_.claimed(folder);
  }

  std::uint64_t folder_quota() const override { return config_.folder_quota; }

  void changed(bool expunged) override {
    if (expunged) {
      std::lock_guard<std::mutex> held(mu_);
      want_delete_ = true;
    }
    cv_.notify_all();
    bump();
  }

  imap_notice_t notice(std::uint64_t seen) override {
    std::lock_guard<std::mutex> held(mu_);
    if (generation_.load() != seen || !notice_) return {};
    return {notice_->read_end.get(), notice_};
  }

  void wait(std::uint64_t seen, int fd, long milliseconds) override {
    std::shared_ptr<notice_t> notice;
    {
      std::lock_guard<std::mutex> held(mu_);
      if (generation_.load() != seen) return;
      notice = notice_;
    }
    const auto until = steady::now() + std::chrono::milliseconds(std::max(0L, milliseconds));
    for (;;) {
      const long left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now()).count();
      if (left <= 0) return;
      pollfd fds[2] = {{fd, POLLIN, 0}, {notice ? notice->read_end.get() : -1, POLLIN, 0}};
      // Without a notice pipe (no descriptor was left) the change is seen within a second.
      const long cap = notice ? std::min(left, static_cast<long>(INT_MAX)) : std::min(left, 1000L);
      const int n = ::poll(fds, 2, static_cast<int>(cap));
      if (n > 0 || (n < 0 && errno != EINTR)) return;
      if (generation_.load() != seen) return;
    }
  }

  bool mend(std::uint32_t uid) override {
    std::string why;
    bool damaged = false;
    if (store_->open_spool(uid, &why, &damaged)) return true;  // mended meanwhile
    std::optional<store_message> row = store_->find(uid);
    if (!damaged || !row) return false;
    std::unique_lock<std::mutex> held(mu_);
    if (closing_) return false;
    if (damaged_.emplace(uid, row->site_id).second)
      log_mend(uid, row->site_id, "its spool file " + why + "; downloaded again from the site");
    // The next pass over damaged_ takes this one: the worker's next round.
    const std::uint64_t target = mends_started_ + 1;
    want_mend_ = true;
    cv_.notify_all();
    const auto give_up =
        steady::now() + std::chrono::seconds(std::max(0L, config_.sync_wait_seconds));
    cv_.wait_until(held, give_up, [&] { return closing_ || mends_done_ >= target; });
    held.unlock();
    return store_->open_spool(uid).has_value();
  }

 private:
  void keep_password(std::string_view password) {
    digest_ok_ = RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) == 1 &&
                 password_digest(salt_, password, &digest_);
  }

  std::chrono::milliseconds poll_interval() const {
    return std::chrono::seconds(std::max(1L, config_.poll_seconds));
  }


  // A change of the store: a new generation, and every waiting session woken.
  void bump() {
    std::shared_ptr<notice_t> old;
    {
      std::lock_guard<std::mutex> held(mu_);
      generation_.fetch_add(1);
      old = std::exchange(notice_, notice_t::make());
    }
    if (old) old->write_end.reset();
  }

  // The worker: waits for work or the next poll, does it, and again until the engine closes.
  void run() {
    std::unique_lock<std::mutex> held(mu_);
    for (;;) {
      cv_.wait_until(held, next_poll_, [&] {
        return closing_ || want_sync_ || want_delete_ || want_mend_ ||
               pending_site_ != nullptr;
      });
      if (pending_site_) {
        // A login with a new password took over: the old web login goes (the cache entry is
        // the new one's already).
        std::unique_ptr<site_session> old = std::exchange(site_, std::move(pending_site_));
        held.unlock();
        old.reset();
        held.lock();
        continue;
      }
      if (closing_) {
        // An EXPUNGE just before the last LOGOUT (or during the round just ended) is sent now,
        // not left queued until the account is next opened. Earlier failures wait for then.
        const bool last_delete = want_delete_;
        held.unlock();
        if (last_delete) send_deletions();
        return;
      }
      const bool due = steady::now() >= next_poll_;
      const bool do_sync = want_sync_ || due || want_mend_;
      const bool do_delete = want_delete_ || (do_sync && deletions_left_);
      want_delete_ = false;
      want_sync_ = false;
      want_mend_ = false;
      syncing_ = do_sync;
      held.unlock();
      try {
        if (do_delete || do_sync) check_login();
        if (do_delete) send_deletions();
        if (do_sync) {
          sync_now();
          mend_damaged();
        }
      } catch (const std::exception& e) {  // out of memory: this round fails, the engine goes on
        KV_ERROR("IMAP", ("Account " + log_escape(name_) + ": " + e.what() + "\n").c_str());
        if (do_sync) listing_done(false, e.what());
      }
      held.lock();
      if (do_sync) {
        syncing_ = false;
        ++rounds_;
        cv_.notify_all();
      }
    }
  }

  // The listing of a round has been read (ok) or has failed (why): its result is what the
  // round's syncs return.
  void listing_done(bool ok, const std::string& why) {
    std::lock_guard<std::mutex> held(mu_);
    listed_ = true;
    last_ok_ = ok;
    last_why_ = why;
    ++listings_;
    next_poll_ = steady::now() + poll_interval();
    stale_ = false;
    slot_->listing_read();
    cv_.notify_all();
  }

  bool closing() {
    std::lock_guard<std::mutex> held(mu_);
    return closing_;
  }

  // A complete listing has been read: from now on (and after a reopen) SELECT answers from the
  // store at once. What cannot be recorded leaves the next open waiting for a listing again.
  void listing_complete() {
    std::string why;
    const std::int64_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (!store_->set_listed_at(std::max<std::int64_t>(now, 1), &why))
      KV_ERROR("IMAP", ("Account " + log_escape(name_) + ": the listing's time was not kept: " +
                        why + "\n").c_str());
    std::lock_guard<std::mutex> held(mu_);
    complete_ = true;
  }

  // The web login and the mailbox lock are gone: every session ends with bye, and the engine
  // makes no site request until a login that the site takes brings a new one (adopt). Nothing
  // when such a login has just been let in: it takes over.
  void lose_login(const char* bye, const char* why) {
    {
      std::lock_guard<std::mutex> held(mu_);
      if (pending_site_) return;
      has_login_ = false;
      end_reason_ = bye;
      ++login_number_;
    }
    KV_INFO("IMAP", "Account %s: %s; every session ends\n", log_escape(name_).c_str(), why);
    site_.reset();  // a login it held goes from the cache with it: the next one asks the site
    bump();
  }

  // A POP3 login with another password, which the site took, has replaced the engine's web
  // login: the sessions of the old password end.
  void check_login() {
    if (site_ && config_.site->holds_login != nullptr && !config_.site->holds_login(site_->get()))
      lose_login(kPasswordReplaced, "a login with a new password replaced its web login");
  }

  // After a site request failed with code: whether it was because the site refused the kept
  // password at a fresh web login (then the login is lost).
  bool refused_by_site(int code) {
    if (code != POPSERVER_AUTH_FAILED || config_.site->login_refused == nullptr ||
        !config_.site->login_refused(site_->get()))
      return false;
    lose_login(kPasswordRefused, "the site refused its password");
    return true;
  }

  // One round's listing, then its plan carried out.
  void sync_now() {
    std::string why;
    round_began_ = steady::now();
    if (!site_) {
      listing_done(false, "the site refused the password");
      return;
    }
    std::optional<account_plan_t> plan = list_and_expunge(&why);
    listing_done(plan.has_value(), why);
    if (!plan) return;
    if (plan->imports.empty()) return;
    popstate_t* p = site_->get();
    // A message whose download keeps failing waits out its pause (account_retry).
    const std::size_t lanes_wanted = std::min<std::size_t>(
        plan->imports.size(), static_cast<std::size_t>(std::clamp(config_.downloads, 1, 8)));
    const account_lanes lanes(config_.site, p, lanes_wanted);
    std::unordered_set<std::string> listed;
    for (const mail_msg_t& m : p->msg_list) listed.insert(m.uidl.value_or(""));
    retry_.keep_only(listed);
    std::vector<account_download_t> todo;
    for (std::size_t k : plan->imports) {
      if (!retry_.due(p->msg_list[k].uidl.value_or(""), round_began_)) continue;
      account_download_t d;
      d.msg = static_cast<int>(k) + 1;
      d.site_id = p->msg_list[k].uidl.value_or("");
      // The listing is read before the downloads, which mark every message read on the site.
      d.read = p->msg_list[k].read;
      todo.push_back(std::move(d));
    }
    // What is left when the engine closes waits for the next open.
    account_download_all(
        config_.site->functions, lanes, *store_, todo, [this] { return closing(); },
        [this](std::span<const account_download_t> run) { add_run(run); });
  }

  // Reads the listing and expunges what it no longer shows: the imports still to do; nullopt
  // (nothing expunged, nothing imported) when the listing failed.
  std::optional<account_plan_t> list_and_expunge(std::string* why) {
    std::optional<account_listing_t> listing = read_listing(why);
    if (!listing) return std::nullopt;
    std::shared_ptr<const store_listing> kept = store_->listing(STORE_INBOX, why);
    if (!kept) return std::nullopt;
    const std::vector<store_entry>& stored = kept->entries;
    account_plan_t plan = plan_for(*listing, stored);
    if (plan.gone.size() >= kConfirmedDrop && plan.gone.size() * 2 > stored.size()) {
      std::optional<account_plan_t> confirmed = confirm_drop(plan, stored, &*listing, why);
      if (!confirmed) return std::nullopt;
      plan = std::move(*confirmed);
    }
    confirm_deletions(*listing);
    if (!plan.gone.empty()) {
      if (store_->expunge(plan.gone, store_expunge::gone_from_site, why)) {
        KV_INFO("IMAP", "Account %s: %zu %s gone from the site\n", log_escape(name_).c_str(),
                plan.gone.size(), plan.gone.size() == 1 ? "message" : "messages");
        bump();
      }
    }
    if (listing->complete) listing_complete();
    return plan;
  }

  // One listing of the site; nullopt with the reason when it could not be read.
  std::optional<account_listing_t> read_listing(std::string* why) {
    popstate_t* p = site_->get();
    bool complete = false;
    const int code = config_.site->relist(p, &complete);
    if (code != 0 && refused_by_site(code)) {
      *why = "the site refused the password";
      return std::nullopt;
    }
    if (code != 0) {
      const std::string cause = http_take_failure();
      // The backend's own account of a listing that did not read (already logged by it).
      std::optional<std::string> told = std::exchange(p->failure_text, std::nullopt);
      *why = told ? *told
                  : "the inbox could not be read" + (cause.empty() ? std::string() : ": " + cause);
      KV_INFO("IMAP", "Account %s: %s\n", log_escape(name_).c_str(), why->c_str());
      return std::nullopt;
    }
    account_listing_t listing;
    listing.complete = complete;
    for (const mail_msg_t& m : p->msg_list) listing.site_ids.push_back(m.uidl.value_or(""));
    return listing;
  }

  account_plan_t plan_for(const account_listing_t& listing,
                          const std::vector<store_entry>& stored) {
    return account_plan(listing, stored,
                        [this](std::string_view id) { return store_->deletion_pending(id); });
  }

  // A listing that would expunge most of the kept messages at once may be a page the site
  // served wrong, or a login gone strange: it is read again after a fresh web login, and only
  // what neither listing shows is expunged. The second listing's plan (*listing becomes it);
  // nullopt when it could not be read, and then nothing is expunged.
  std::optional<account_plan_t> confirm_drop(const account_plan_t& first,
                                             const std::vector<store_entry>& stored,
                                             account_listing_t* listing, std::string* why) {
    const std::string name = log_escape(name_);
    logit("IMAP",
          "Account %s: the listing no longer shows %zu of %zu kept %s: nothing is "
          "expunged until a second listing after a fresh web login shows the same\n",
          name.c_str(), first.gone.size(), stored.size(),
          stored.size() == 1 ? "message" : "messages");
    popstate_t* p = site_->get();
    const int code = config_.site->fresh_login != nullptr ? config_.site->fresh_login(p) : 0;
    std::optional<account_listing_t> again;
    if (code == 0) again = read_listing(why);
    if (!again) {
      if (code != 0) *why = "the fresh web login failed (code " + std::to_string(code) + ")";
      logit("IMAP", "Account %s: the second listing was not read (%s): nothing is expunged\n",
            name.c_str(), why->c_str());
      return std::nullopt;
    }
    account_plan_t plan = plan_for(*again, stored);
    std::vector<std::uint32_t> both;
    std::set_intersection(first.gone.begin(), first.gone.end(), plan.gone.begin(), plan.gone.end(),
                          std::back_inserter(both));
    plan.gone = std::move(both);
    logit("IMAP",
          "Account %s: the second listing no longer shows %zu of them: those are expunged\n",
          name.c_str(), plan.gone.size());
    *listing = std::move(*again);
    return plan;
  }

  // Adds the messages of a run that are ready, in its order and in one transaction (one by
  // one if that fails); a failed one is left for the next poll.
  void add_run(std::span<const account_download_t> run) {
    std::vector<store_new_message> ready;
    for (const account_download_t& d : run) {
      if (d.code != 0)
        download_failed(d.site_id, "not downloaded, code " + std::to_string(d.code) +
                                       (d.cause.empty() ? "" : ": " + d.cause));
      else if (!d.ready)
        download_failed(d.site_id, "not stored: " + d.why);
      else {
        ready.push_back(*d.ready);
        if (d.read) ready.back().flags |= STORE_SEEN;
      }
    }
    if (ready.empty()) return;
    if (store_->add(ready)) {
      for (const store_new_message& m : ready) download_done(m.site_id);
    } else {
      for (const store_new_message& m : ready) {
        std::string why;
        if (store_->add(m, &why) != 0) {
          download_done(m.site_id);
          continue;
        }
        store_->spool_discard(m.spool);
        download_failed(m.site_id, "not stored: " + why);
      }
    }
    bump();
  }

  // A message of the round that could not be imported: tried again after its pause. Its first
  // failure is logged at every verbosity, the later ones as information.
  void download_failed(const std::string& site_id, const std::string& cause) {
    const bool first = retry_.failed(site_id, round_began_);
    const long seconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(retry_.pause(site_id)).count());
    if (first)
      logit("IMAP",
            "Account %s: message %s (%s): tried again in %ld s, then after longer pauses up to "
            "an hour\n",
            log_escape(name_).c_str(), log_escape(site_id).c_str(), cause.c_str(), seconds);
    else
      KV_INFO("IMAP", "Account %s: message %s (%s): tried again in %ld s\n",
              log_escape(name_).c_str(), log_escape(site_id).c_str(), cause.c_str(), seconds);
  }

  // A message imported: when it had failed before, that it is in at last.
  void download_done(const std::string& site_id) {
    if (const int failures = retry_.succeeded(site_id); failures > 0)
      logit("IMAP", "Account %s: message %s imported after %d failed %s\n",
            log_escape(name_).c_str(), log_escape(site_id).c_str(), failures,
            failures == 1 ? "attempt" : "attempts");
  }

  // Logged at every verbosity: a message the store had lost, and what became of it.
  void log_mend(std::uint32_t uid, const std::string& site_id, const std::string& what) {
    logit("IMAP", "Account %s: uid %u (site id %s): %s\n", log_escape(name_).c_str(), uid,
          log_escape(site_id).c_str(), what.c_str());
  }

  // After a round's listing: every damaged spool file asked to be mended before it began is
  // mended, or left for the next round when that fails; then their waiting sessions are woken.
  void mend_damaged() {
    std::map<std::uint32_t, std::string> todo;
    bool listed = false;
    {
      std::lock_guard<std::mutex> held(mu_);
      ++mends_started_;
      todo = damaged_;
      listed = listed_ && last_ok_;
    }
    std::vector<std::uint32_t> done;
    for (const auto& [uid, site_id] : todo)
      if (listed && mend_one(uid, site_id)) done.push_back(uid);
    {
      std::lock_guard<std::mutex> held(mu_);
      for (std::uint32_t uid : done) damaged_.erase(uid);
      ++mends_done_;
    }
    cv_.notify_all();
  }

  // Downloads the message of uid again by its site id from the listing just read, and has the
  // store put it in place. False when it is to be tried again at the next round.
  bool mend_one(std::uint32_t uid, const std::string& site_id) {
    popstate_t* p = site_->get();
    const auto listed = std::find_if(p->msg_list.begin(), p->msg_list.end(),
                                     [&](const mail_msg_t& m) { return m.uidl == site_id; });
    if (!store_->find(uid)) {
      // The listing showed it gone (or a session expunged it meanwhile).
      if (listed == p->msg_list.end())
        log_mend(uid, site_id, "the site no longer lists it: expunged");
      return true;
    }
    if (store_->open_spool(uid)) return true;       // whole again
    if (listed == p->msg_list.end()) return false;  // a listing that missed it: not yet known
    account_received got(*store_);
    const int msg = static_cast<int>(listed - p->msg_list.begin()) + 1;
    const int code = account_download(config_.site->functions, p, msg, &got);
    std::string why;
    if (code != 0) {
      const std::string cause = http_take_failure();
      log_mend(uid, site_id,
               "not downloaded again (code " + std::to_string(code) +
                   (cause.empty() ? "" : ": " + cause) + "), tried again later");
      return false;
    }
    std::optional<store_new_message> text =
        got.prepare(site_id, static_cast<std::int64_t>(std::time(nullptr)), &why);
    const std::uint32_t now = text ? store_->mend(uid, *text, &why) : 0;
    if (now == 0) {
      if (text) store_->spool_discard(text->spool);
      log_mend(uid, site_id, "not stored again: " + why + ", tried again later");
      return false;
    }
    log_mend(uid, site_id,
             now == uid ? std::string("downloaded again, the same text: served again")
                        : "downloaded again, another text: expunged, and stored again as uid " +
                              std::to_string(now) + " with its flags");
    bump();
    return true;
  }

  // Sends the deletion queue as one web deletion. A deletion is done only once a complete
  // listing no longer shows its message (confirm_deletions); until then it stays queued, and one
  // that fails or that the site did not carry out is sent again at the next poll.
  void send_deletions() {
    std::optional<std::vector<store_deletion>> queue = store_->deletion_queue();
    bool left = !queue.has_value() || !site_;
    if (queue && !queue->empty() && site_) {
      std::vector<std::string> ids;
      for (const store_deletion& d : *queue) ids.push_back(d.site_id);
      const int code = config_.site->delete_sites(site_->get(), ids);
      if (code != 0 && refused_by_site(code)) {
        left = true;
      } else if (code == 0) {
        KV_INFO("IMAP", "Account %s: the deletion of %zu %s sent to the site\n",
                log_escape(name_).c_str(), ids.size(), ids.size() == 1 ? "message" : "messages");
      } else {
        left = true;
        const std::string cause = http_take_failure();
        KV_INFO("IMAP",
                "Account %s: the deletion of %zu %s failed (code %d%s%s), tried "
                "again later\n",
                log_escape(name_).c_str(), ids.size(), ids.size() == 1 ? "message" : "messages",
                code, cause.empty() ? "" : ": ", cause.c_str());
      }
    }
    std::lock_guard<std::mutex> held(mu_);
    deletions_left_ = left;
  }

  // Takes off the queue the deletions that the listing shows to be done.
  void confirm_deletions(const account_listing_t& listing) {
    std::optional<std::vector<store_deletion>> queue = store_->deletion_queue();
    if (!queue || queue->empty() || !listing.complete) return;
    std::vector<std::int64_t> seqs;
    for (std::size_t i : account_deletions_done(*queue, listing)) seqs.push_back((*queue)[i].seq);
    std::string why;
    if (!seqs.empty() && !store_->deletions_sent(seqs, &why))
      KV_INFO("IMAP", "Account %s: deletions done but still queued: %s\n",
              log_escape(name_).c_str(), why.c_str());
    if (seqs.size() < queue->size()) {
      std::lock_guard<std::mutex> held(mu_);
      deletions_left_ = true;  // still listed: sent again at the next poll
    }
  }

  const account_config_t config_;
  const std::string name_;
  const std::shared_ptr<slot_t> slot_;
  std::unique_ptr<site_session> site_;  // the worker's only, once it runs; null: no login
  std::unique_ptr<imap_store> store_;
  account_retry retry_;             // the worker's only
  steady::time_point round_began_;  // the worker's only: when its current round began

  std::atomic<std::uint64_t> generation_{1};
  mutable std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  // The password in memory: the one the site last took for the engine's web login.
  std::array<unsigned char, 16> salt_{};
  digest_t digest_{};
  bool digest_ok_ = false;
  bool has_login_ = true;                       // false once the login is lost, until adopt
  std::uint64_t login_number_ = 1;              // sessions let in under an older one must end
  std::string end_reason_;                      // ... with this "* BYE" text
  std::unique_ptr<site_session> pending_site_;  // from adopt, for the worker to take over
  // The highest UID of each folder told to a session (\Recent); what was stored before the
  // open is no one's.
  imap_recent_claims recent_;
  std::shared_ptr<notice_t> notice_;
  bool closing_ = false;
  bool want_sync_ = false;
  bool want_delete_ = false;
  bool deletions_left_ = false;  // the last deletion failed: sent again at the next poll
  bool syncing_ = false;         // the worker is in a sync round
  bool listed_ = false;          // a listing has been read (or has failed)
  bool complete_ = false;        // the store holds a complete listing (of any engine's)
  bool stale_ = false;           // no listing this run within a poll interval: SELECT lists
  std::uint64_t listings_ = 0;   // sync rounds whose listing is done
  std::uint64_t rounds_ = 0;     // sync rounds completed, imports too
  bool last_ok_ = true;
  std::string last_why_;
  std::map<std::uint32_t, std::string> damaged_;  // UIDs to mend, with their site ids
  bool want_mend_ = false;
  std::uint64_t mends_started_ = 0;  // passes over damaged_ begun
  std::uint64_t mends_done_ = 0;     // and ended
  steady::time_point next_poll_;
  std::unique_ptr<metrics_source_t> figures_;  // registered once the engine is set up
  std::thread worker_;  // last: started once everything above is set
};

class account_registry : public imap_backend_t {
 public:
  explicit account_registry(const account_config_t& config) : config_(config) {}

  imap_login_t login(std::string_view user, std::string_view password) override {
    const popserver_functions_t* f = config_.site->functions;
    auto site = std::make_unique<site_session>(f);
    f->user(site->get(), std::string(user));
    const std::string name = config_.site->account_name(site->get());
    std::shared_ptr<slot_t> slot = slot_of(name);
    imap_login_t result;
    {
      std::lock_guard<std::mutex> opening(slot->opening);
      if (std::shared_ptr<account_engine> open = slot->engine.lock()) {
        result = join(open, user, password);
      } else {
        slot->wait_no_engine();
        result = open_account(name, slot, std::move(site), password);
        if (result.result == imap_login_e::ok)
          slot->engine = std::static_pointer_cast<account_engine>(result.account);
      }
    }
    slot.reset();
    sweep();
    return result;
  }

 private:
  std::shared_ptr<slot_t> slot_of(const std::string& name) {
    std::lock_guard<std::mutex> held(mu_);
    std::shared_ptr<slot_t>& s = slots_[name];
    if (!s) s = std::make_shared<slot_t>();
    return s;
  }

  // Forgets the slots of closed accounts that no login is using, once their last listing is
  // a poll interval old.
  void sweep() {
    const steady::time_point old =
        steady::now() - std::chrono::seconds(std::max(1L, config_.poll_seconds));
    std::lock_guard<std::mutex> held(mu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      const std::optional<steady::time_point> listed = it->second->last_listing();
      it = it->second.use_count() == 1 && it->second->engine.expired() && (!listed || *listed <= old)
               ? slots_.erase(it)
               : std::next(it);
    }
  }

  // A login to an open account: let in at once with the password in memory; with another one
  // (perhaps changed on the web) only when a fresh web login, beside the engine's own, shows
  // that the site takes it, which then becomes the engine's login.
  imap_login_t join(const std::shared_ptr<account_engine>& open, std::string_view user,
                    std::string_view password) {
    imap_login_t r;
    if (!open->admits(password, &r.admitted)) {
      const popserver_functions_t* f = config_.site->functions;
      auto fresh = std::make_unique<site_session>(f);
      f->user(fresh->get(), std::string(user));
      const int code = f->pass(fresh->get(), std::string(password));
      if (code != 0) return refusal(code, fresh->get()->refused);
      r.admitted = open->adopt(std::move(fresh), password);
    }
    r.result = imap_login_e::ok;
    r.account = open;
    return r;
  }

  // The result of a login whose PASS failed with code (refused: the backend's reason).
  static imap_login_t refusal(int code, login_refused_e refused) {
    imap_login_t r;
    r.refused = code == POPSERVER_AUTH_FAILED ? refused : login_refused_e::none;
    const std::string cause = http_take_failure();
    r.result = code == POPSERVER_AUTH_FAILED      ? imap_login_e::refused
               : code == POPSERVER_MAILBOX_LOCKED ? imap_login_e::in_use
                                                  : imap_login_e::unavailable;
    r.text = code == POPSERVER_AUTH_FAILED ? "the site refused the login"
             : code == POPSERVER_MAILBOX_LOCKED
                 ? "the account is open over POP3"
                 : "the site could not be reached" + (cause.empty() ? "" : ": " + cause);
    // A refused or failed PASS holds no lock; a locked one never took it.
    return r;
  }

  imap_login_t open_account(const std::string& name, const std::shared_ptr<slot_t>& slot,
                            std::unique_ptr<site_session> site, std::string_view password) {
    imap_login_t r;
    const int code = config_.site->functions->pass(site->get(), std::string(password));
    if (code != 0) return refusal(code, site->get()->refused);
    std::string why;
    std::unique_ptr<imap_store> store = imap_store::open(config_.state_dir, name, &why);
    if (!store) {
      site->close_keeping_login();
      r.result = imap_login_e::unavailable;
      r.text = "the store cannot be opened: " + why;
      return r;
    }
    store->adopt(slot->take_inbox());
    for (const std::string& line : store->repairs())
      KV_INFO("IMAP", "Account %s: %s\n", log_escape(name).c_str(), line.c_str());
    try {
      auto engine = std::make_shared<account_engine>(config_, name, slot, std::move(site),
                                                     std::move(store), password);
      r.admitted = engine->first_number();
      r.account = std::move(engine);
    } catch (const std::system_error& e) {  // no thread to be had
      r.result = imap_login_e::unavailable;
      r.text = std::string("the account's thread cannot be started: ") + e.what();
      return r;
    }
    KV_INFO("IMAP", "Account %s opened\n", log_escape(name).c_str());
    r.result = imap_login_e::ok;
    return r;
  }

  const account_config_t config_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<slot_t>> slots_;
};

}  // namespace

std::string account_default_state_dir() {
  const char* home = std::getenv("HOME");
  std::string dir = home != nullptr && *home != '\0' ? home : "";
  if (dir.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
      dir = pw->pw_dir;
  }
  if (dir.empty()) dir = ".";
  return dir + "/.karvel/state";
}

std::unique_ptr<imap_backend_t> account_backend(const account_config_t& config) {
  return std::make_unique<account_registry>(config);
}
