// account_lanes.cpp - the downloads of one sync round (see account_lanes.h).
//
// How it works: each lane is a thread that takes the next message not yet started, downloads
// and prepares it, and marks it finished. The caller's thread waits for the first message not
// yet handed on, then hands on it and every finished one after it without a gap. Lanes stay at
// most kAhead messages ahead of what has been handed on, so that a slow download holds back a
// bounded number of prepared ones.
#include "account_lanes.h"

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "account_import.h"
#include "libhttp.h"

namespace {

constexpr std::size_t kAhead = 64;

void download_one(const popserver_functions_t* f, popstate_t* p, imap_store& store,
                  account_download_t& d) {
  std::string text;
  d.code = account_download(f, p, d.msg, &text);
  if (d.code != 0) {
    d.cause = http_take_failure();
    return;
  }
  d.ready = account_prepare(store, d.site_id, text, static_cast<std::int64_t>(std::time(nullptr)),
                            &d.why);
}

// What the lanes and the caller share, under mu.
class round_t {
 public:
  explicit round_t(std::size_t n) : n_(n), finished_(n, false) {}

  // The next message for a lane; nullopt when none is left or the round stops.
  std::optional<std::size_t> take() {
    std::unique_lock<std::mutex> held(mu_);
    cv_.wait(held, [&] { return stopped_ || next_ == n_ || next_ < handed_ + kAhead; });
    if (stopped_ || next_ == n_) return std::nullopt;
    return next_++;
  }
  void finish(std::size_t k) {
    std::lock_guard<std::mutex> held(mu_);
    finished_[k] = true;
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard<std::mutex> held(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  // The next run to hand on, [first, end); empty once everything started has been handed on
  // and nothing more will start.
  std::pair<std::size_t, std::size_t> next_run() {
    std::unique_lock<std::mutex> held(mu_);
    cv_.wait(held, [&] {
      return (handed_ < next_ && finished_[handed_]) ||
             (handed_ == next_ && (next_ == n_ || stopped_ || lanes_ == 0));
    });
    std::size_t end = handed_;
    while (end < next_ && finished_[end]) ++end;
    return {handed_, end};
  }
  void handed(std::size_t end) {
    std::lock_guard<std::mutex> held(mu_);
    handed_ = end;
    cv_.notify_all();
  }
  void lane_gone() {
    std::lock_guard<std::mutex> held(mu_);
    --lanes_;
    cv_.notify_all();
  }
  void lane_started() {
    std::lock_guard<std::mutex> held(mu_);
    ++lanes_;
  }

 private:
  const std::size_t n_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> finished_;
  std::size_t next_ = 0;    // the first message no lane has taken
  std::size_t handed_ = 0;  // the first message not handed on
  std::size_t lanes_ = 0;   // lanes still running
  bool stopped_ = false;
};

}  // namespace

account_lanes::account_lanes(const account_site_t* site, popstate_t* own, std::size_t n)
    : site_(site) {
  lanes_.push_back(own);
  if (site->share_login == nullptr) return;
  while (lanes_.size() < n) lanes_.push_back(site->share_login(own));
}

account_lanes::~account_lanes() {
  for (std::size_t k = 1; k < lanes_.size(); ++k) site_->functions->quit(lanes_[k]);
}

void account_download_all(const popserver_functions_t* f, const account_lanes& lanes,
                          imap_store& store, std::vector<account_download_t>& todo,
                          const std::function<bool()>& stop,
                          const std::function<void(std::span<const account_download_t>)>& add) {
  round_t round(todo.size());
  auto lane = [&](popstate_t* p) {
    for (;;) {
      if (stop()) round.stop();
      std::optional<std::size_t> k = round.take();
      if (!k) break;
      download_one(f, p, store, todo[*k]);
      round.finish(*k);
    }
    round.lane_gone();
  };
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < lanes.size(); ++k) {
    round.lane_started();
    try {
      threads.emplace_back(lane, lanes[k]);
    } catch (const std::system_error&) {
      round.lane_gone();  // no thread to be had: one lane fewer
    }
  }
  if (threads.empty()) {
    // Not one thread: every message in turn, in this thread.
    for (account_download_t& d : todo) {
      if (stop()) break;
      download_one(f, lanes[0], store, d);
      add(std::span<const account_download_t>(&d, 1));
    }
    return;
  }
  for (;;) {
    const auto [first, end] = round.next_run();
    if (first == end) break;
    add(std::span<const account_download_t>(todo.data() + first, end - first));
    round.handed(end);
  }
  for (std::thread& t : threads) t.join();
}
