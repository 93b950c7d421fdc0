// account_lanes.cpp - the downloads of one sync round (see account_lanes.h).
//
// How it works: each lane is a thread that takes the next message not yet started and
// downloads it (into memory, or a large one straight into its spool file). Its writer, a thread
// of its own, prepares the message (parse, spool file, flush) while the lane downloads the
// next, so that a slow disk does not leave the site connection idle; a lane without a writer
// prepares its own. A prepared message is marked finished.
// The caller's thread waits for the first message not yet handed on, then hands on it and
// every finished one after it without a gap. Lanes stay at most kAhead messages ahead of what
// has been handed on, so that a slow download holds back a bounded number of prepared ones.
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

// Downloads d's message into *got: false, with d's code and cause set, when that fails.
bool download_one(const popserver_functions_t* f, popstate_t* p, account_download_t& d,
                  account_received* got) {
  d.code = account_download(f, p, d.msg, got);
  if (d.code == 0) return true;
  d.cause = http_take_failure();
  return false;
}

void prepare_one(account_download_t& d, account_received& got) {
  d.ready = got.prepare(d.site_id, static_cast<std::int64_t>(std::time(nullptr)), &d.why);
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

// A lane's writer: prepares the messages the lane hands it, one at a time, and marks each
// finished. The lane waits while the one before is still being prepared.
class writer_t {
 public:
  writer_t(std::vector<account_download_t>& todo, round_t& round)
      : todo_(todo), round_(round), thread_([this] { run(); }) {}
  ~writer_t() {
    {
      std::lock_guard<std::mutex> held(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  writer_t(const writer_t&) = delete;
  writer_t& operator=(const writer_t&) = delete;

  void put(std::size_t k, account_received got) {
    std::unique_lock<std::mutex> held(mu_);
    cv_.wait(held, [&] { return !job_; });
    job_.emplace(k, std::move(got));
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> held(mu_);
    for (;;) {
      cv_.wait(held, [&] { return job_ || closing_; });
      if (!job_) return;
      held.unlock();
      account_download_t& d = todo_[job_->first];
      try {
        prepare_one(d, job_->second);
      } catch (const std::exception& e) {  // out of memory: left for the next poll
        d.why = e.what();
      }
      round_.finish(job_->first);
      held.lock();
      job_.reset();
      cv_.notify_all();
    }
  }

  std::vector<account_download_t>& todo_;
  round_t& round_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<std::size_t, account_received>> job_;
  bool closing_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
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
    std::optional<writer_t> writer;
    try {
      writer.emplace(todo, round);
    } catch (const std::system_error&) {  // no thread for it: the lane prepares its own
    }
    for (;;) {
      if (stop()) round.stop();
      std::optional<std::size_t> k = round.take();
      if (!k) break;
      try {
        account_received got(store);
        if (!download_one(f, p, todo[*k], &got)) {
          round.finish(*k);
        } else if (writer) {
          writer->put(*k, std::move(got));
        } else {
          prepare_one(todo[*k], got);
          round.finish(*k);
        }
      } catch (const std::exception& e) {
        // Out of memory: this message waits for the next poll, and so does the rest of the
        // round, since this lane's download may have been left half read.
        todo[*k].why = e.what();
        round.finish(*k);
        round.stop();
        break;
      }
    }
    writer.reset();  // its last message finished
    round.lane_gone();
  };
  std::vector<std::thread> threads;
  threads.reserve(lanes.size());
  // However this returns (add may throw), the lanes are stopped and joined first.
  struct joined_t {
    round_t& round;
    std::vector<std::thread>& threads;
    ~joined_t() {
      round.stop();
      for (std::thread& t : threads) t.join();
    }
  } joined{round, threads};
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
      account_received got(store);
      if (download_one(f, lanes[0], d, &got)) prepare_one(d, got);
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
}
