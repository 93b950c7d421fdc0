// fuzz_imap_session.cpp - the whole IMAP dialogue over a socket pair, against the fake account
// of the tests over a real store: the input is everything the client sends. A writer thread
// sends it a line at a time and then closes the client's sending side, the fuzzer reads what
// the session answers until it closes, checking only the form of the responses, and the
// session must end on its own (a hang is a finding, through libFuzzer's time-out).
//
// The user demo, password demo, has a mailbox of a few messages: plain, multipart with a nested
// message/rfc822, one without a final line end, one with 8-bit bytes and NULs, and one larger
// than the output buffer. It is made once per process; whatever an input changed (flags,
// expunged messages) is put back before the next one, so each input meets the same mailbox.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "imap_fake_account.h"
#include "imap_session.h"
#include "log.h"
#include "store.h"
#include "unique_fd.h"
#include "waits.h"

namespace {

using namespace std::string_literals;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_imap_session: %s\n", what);
  std::abort();
}

struct seed_message {
  std::string text;
  std::int64_t date;
  unsigned flags;
};

std::vector<seed_message> seed_messages() {
  std::string big = "From: Big <big@example.com>\r\nSubject: big one\r\n\r\n";
  while (big.size() < 70000) big += "line at " + std::to_string(big.size()) + " of the big one\r\n";
  return {
      {"From: Alice <alice@example.com>\r\nTo: Demo <demo@example.com>\r\n"
       "Subject: Hello there\r\nDate: Mon, 2 Mar 2020 09:00:00 +0100\r\n"
       "Message-ID: <m1@example.com>\r\n\r\nHello,\r\nthis is the body.\r\n",
       1583229600, 0},
      {"From: Carol <carol@example.org>\r\nTo: demo@example.com\r\nCc: dave@example.net\r\n"
       "Subject: =?UTF-8?B?UmVwb3J0?=\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
       "preamble\r\n--XX\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nSee attached.\r\n"
       "--XX\r\nContent-Type: message/rfc822\r\n\r\n"
       "From: Eve <eve@example.com>\r\nSubject: Inner\r\n"
       "Content-Type: multipart/alternative; boundary=YY\r\n\r\n"
       "--YY\r\nContent-Type: text/plain\r\n\r\nInner body.\r\n"
       "--YY\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "PGI+aW5uZXI8L2I+\r\n--YY--\r\n--XX--\r\nepilogue\r\n",
       1586952000, STORE_SEEN | STORE_FLAGGED},
      {"Subject: no end\r\nFrom: x@example.com\r\n\r\nthe last line has no end", 1590000000,
       STORE_ANSWERED | STORE_DELETED},
      {"Subject: 8-bit \xe9t\xe9\r\nFrom: \xff@example.com\r\n"
       "Content-Type: text/plain; charset=iso-8859-1\r\n"
       "Content-Transfer-Encoding: 8bit\r\n\r\ncaf\xe9 \0 nul\0\r\n\x80\x81\r\n"s,
       0, STORE_DRAFT},
      {big, 2000000000, 0},
  };
}

// The account with a site behind it that changes at the session's polls (NOOP, CHECK,
// STATUS, IDLE), the same way for every input: the first polls bring a new message, another
// party's flag change, a message gone from the site, a listing that fails, another new
// message and another gone one; later polls change nothing.
class changing_account : public imap_fake_account {
 public:
  using imap_fake_account::imap_fake_account;

  // Whether the site changed anything yet.
  bool site_changed() const { return step_ > 0; }

  bool sync(bool force, std::string* why) override {
    if (force) return imap_fake_account::sync(force, why);
    switch (step_++) {
      case 0:
        import("From: site@example.com\r\nSubject: new\r\n\r\nnew mail\r\n");
        break;
      case 1:
        store().change_flags({1}, store_change::add, STORE_FLAGGED, {"$Other"});
        poke();
        break;
      case 2:
        gone(2);
        break;
      case 3:
        *why = "the site is down";
        return false;
      case 4:
        import("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b--\r\n");
        break;
      case 5:
        gone(1);
        break;
      default:
        break;
    }
    return true;
  }

 private:
  void gone(std::uint32_t uid) {
    store().expunge({uid}, store_expunge::gone_from_site);
    poke();
  }
  int step_ = 0;
};

// The mailbox's store under a temporary folder (in memory where possible: every change is
// synced to disk), its account and the backend that logs demo in.
class mailbox {
 public:
  mailbox() {
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    std::string templ =
        ((std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path()) /
         "kvfuzzimap.XXXXXX")
            .string();
    check(::mkdtemp(templ.data()) != nullptr, "mkdtemp failed");
    dir_ = templ;
    make();
  }
  ~mailbox() {
    backend_.reset();
    account_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  imap_backend_t* backend() { return backend_.get(); }
  bool account_let_go() const { return account_.use_count() == 2; }  // ours and the backend's

  // Puts back what the last input changed: flags, or the messages, folders or subscriptions (a
  // new store then).
  void restore() {
    const std::optional<std::vector<store_entry>> now = account_->store().list();
    check(now.has_value(), "the store cannot be listed");
    if (account_->site_changed() || now->size() != first_.size() || folders_changed())
      return remake();
    for (std::size_t i = 0; i < first_.size(); ++i) {
      const store_entry& was = first_[i];
      const store_entry& is = (*now)[i];
      if (is.uid != was.uid) return remake();
      if (is.flags != was.flags || is.keywords != was.keywords)
        check(account_->store()
                  .change_flags({was.uid}, store_change::set, was.flags, was.keywords)
                  .has_value(),
              "flags cannot be put back");
    }
  }

 private:
  // The mailbox is made once, closed and kept as a copy; each remake copies it back, which
  // is much faster than importing again (and gives the same UIDs).
  void make() {
    open_state(dir_ + "/pristine");
    for (const seed_message& m : seed_messages())
      check(account_->import(m.text, m.date, m.flags) != 0, "a message cannot be imported");
    account_.reset();
    remake();
    first_ = account_->store().list().value();
    first_folders_ = folder_state();
  }
  // The folders, each with its UIDNEXT, and the subscriptions.
  std::vector<std::string> folder_state() {
    std::vector<std::string> out = account_->store().subscriptions().value();
    const std::vector<store_folder> folders = account_->store().folders().value();
    for (const store_folder& f : folders)
      out.push_back(f.name + " " + std::to_string(account_->store().counts(f.id)->uidnext));
    return out;
  }
  bool folders_changed() { return folder_state() != first_folders_; }
  void remake() {
    backend_.reset();
    account_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_ + "/state", ec);
    std::filesystem::copy(dir_ + "/pristine", dir_ + "/state",
                          std::filesystem::copy_options::recursive, ec);
    check(!ec, "the mailbox cannot be copied");
    open_state(dir_ + "/state");
  }
  void open_state(const std::string& dir) {
    std::string why;
    std::unique_ptr<imap_store> s = imap_store::open(dir, "demo", &why);
    check(s != nullptr, "the store cannot be opened");
    account_ = std::make_shared<changing_account>(std::move(s));
    backend_ = std::make_unique<imap_fake_backend>(account_, "demo", "demo");
  }

  std::string dir_;
  std::shared_ptr<changing_account> account_;
  std::unique_ptr<imap_fake_backend> backend_;
  std::vector<store_entry> first_;
  std::vector<std::string> first_folders_;
};

mailbox* the_mailbox = nullptr;

// Reads what the session sends as IMAP responses and aborts on one that is malformed: each is
// untagged ("* "), a continuation ("+ ") or a tag with OK, NO or BAD; it ends in CR LF, with
// no CR or LF elsewhere outside its literals; a literal "{n}" is followed by exactly n bytes;
// no NUL is ever sent; the first response is the greeting.
class answer_checker {
 public:
  void feed(std::string_view bytes) {
    for (const char ch : bytes) {
      check(ch != '\0', "a NUL sent");
      if (literal_left_ > 0) {
        --literal_left_;
        continue;
      }
      segment_ += ch;
      if (ch == '\n') end_segment();
    }
  }
  // The session closed the connection (cut: it reset it, so the last response may be cut).
  void end(bool cut) {
    check(responses_ > 0, "no greeting");
    if (!cut) check(segment_.empty() && literal_left_ == 0, "the last response is cut short");
  }

 private:
  void end_segment() {
    const std::size_t n = segment_.size();
    check(n >= 2 && segment_[n - 2] == '\r', "a line not ended by CR LF");
    check(segment_.find_first_of("\r\n") == n - 2, "a CR or LF inside a line");
    if (first_segment_) head(std::string_view(segment_).substr(0, n - 2));
    first_segment_ = false;
    const std::size_t brace = segment_.rfind('{');
    if (n >= 5 && segment_[n - 3] == '}' && brace != std::string::npos &&
        segment_.find_first_not_of("0123456789", brace + 1) == n - 3 && brace + 1 < n - 3) {
      literal_left_ = std::stoull(segment_.substr(brace + 1, n - 3 - brace - 1));
    } else {
      first_segment_ = true;  // the response is complete
      ++responses_;
    }
    segment_.clear();
  }
  void head(std::string_view line) {
    if (responses_ == 0) check(line.starts_with("* OK "), "no greeting first");
    if (line.starts_with("* ") || line.starts_with("+ ")) return;
    const std::size_t sp = line.find(' ');
    check(sp != 0 && sp != std::string_view::npos, "a response without a tag");
    const std::string_view rest = line.substr(sp + 1);
    check(rest.starts_with("OK ") || rest.starts_with("NO ") || rest.starts_with("BAD "),
          "a tagged response that is not OK, NO or BAD");
  }

  std::string segment_;
  bool first_segment_ = true;
  std::uint64_t literal_left_ = 0;
  std::size_t responses_ = 0;
};

// Sends data a line at a time, stopping early when the session has closed. libFuzzer's
// time-out alarm interrupts system calls, so EINTR is retried here and in the reading below.
void send_lines(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    std::size_t n = 0;
    while (n < size && data[n++] != '\n') {
    }
    while (n > 0) {
      const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return;
      data += k;
      size -= static_cast<std::size_t>(k);
      n -= static_cast<std::size_t>(k);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  log_init("/dev/null", 0);
  // The 60 s to log in become 100 ms, the 30-minute autologout 3 s: an input that makes the
  // session wait for its client ends within libFuzzer's time-out.
  waits_shorten_for_tests(600);
  static mailbox m;
  the_mailbox = &m;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  int sv[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, "socketpair failed");
  unique_fd client(sv[1]);
  imap_session_config_t config;
  config.backend = the_mailbox->backend();
  sock_ptr s = sock_adopt(sv[0], 4096, nullptr);
  s->peer_loopback = true;
  std::thread worker(
      [&config, s = std::move(s)]() mutable { imap_session_run(std::move(s), config); });

  std::thread writer([&] {
    send_lines(client.get(), data, size);
    ::shutdown(client.get(), SHUT_WR);
  });
  answer_checker answers;
  char buf[65536];
  ssize_t n;
  for (;;) {
    n = ::read(client.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's own timer signal
    if (n <= 0) break;
    answers.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  writer.join();
  worker.join();
  answers.end(n < 0);
  check(the_mailbox->account_let_go(), "the session kept its account");
  the_mailbox->restore();
  return 0;
}
