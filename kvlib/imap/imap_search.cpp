// imap_search.cpp - SEARCH and UID SEARCH over a session's view: flags, sizes, dates and
// sets from the view; text keys over the decoded texts of the stored messages (encoded words,
// transfer encodings and charsets undone: mime_decode.h), compared without regard to case
// (imap_textsearch.h). The decoded bytes of an attachment in no charset (an image, a zip) are
// folded as ASCII only when every body needle is ASCII: a long s or a Kelvin sign among them
// then no longer stands for s or k, and random bytes cost no UTF-8 decoding.
//
// How it works: every text key's needle is folded once per command. A message's header is
// indexed once, when a key first needs it (from the header the store keeps with its row, so
// that header keys open no spool file), and each field decoded and folded once; the body
// keys (BODY, TEXT) are answered together in one pass over the message's decoded text, which
// goes to their finders in blocks, so no message is held decoded whole and none is decoded
// twice. The command stops at a deadline: it then answers NO and the session goes on.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <unordered_map>
#include <vector>

#include "deadline.h"
#include "imap_mailbox.h"
#include "imap_output.h"
#include "imap_spool.h"
#include "imap_textsearch.h"
#include "log.h"
#include "mime_decode.h"

namespace {

constexpr long kSearchSeconds = 60;
// The least folded text given to the body finders at once (more for a longer needle), so that
// a search stays linear in the text whatever the needle.
constexpr std::size_t kFoldedBlock = 64 * 1024;
// Messages up to this size are read for the body keys; larger ones are mapped.
constexpr std::size_t kReadWhole = 1 << 20;

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_body_key(const imap_search_key_t& k) {
  return k.kind == IMAP_SEARCH_BODY || k.kind == IMAP_SEARCH_TEXT;
}

bool is_text_key(const imap_search_key_t& k) {
  return is_body_key(k) || k.kind == IMAP_SEARCH_BCC || k.kind == IMAP_SEARCH_CC ||
         k.kind == IMAP_SEARCH_FROM || k.kind == IMAP_SEARCH_SUBJECT || k.kind == IMAP_SEARCH_TO ||
         k.kind == IMAP_SEARCH_HEADER;
}

// What one SEARCH command holds for all its messages: the finders of its text keys and the
// deadline.
class search_run {
 public:
  search_run(const imap_search_key_t& key, std::string_view charset)
      : deadline_(*deadline_after(kSearchSeconds)) {
    add(key, charset);
  }

  imap_text_finder& finder(const imap_search_key_t& k) { return finders_[index_.at(&k)]; }
  const std::vector<std::size_t>& body_keys() const { return body_; }
  bool with_header(std::size_t i) const { return text_[i]; }
  bool any_text() const { return std::find(text_.begin(), text_.end(), true) != text_.end(); }
  imap_text_finder& finder(std::size_t i) { return finders_[i]; }
  std::size_t block() const { return block_; }
  // Whether every body needle is ASCII: then the bytes of an attachment in no charset need only
  // ASCII's folding (of the others, only the long s and the Kelvin sign fold to ASCII).
  bool ascii_body_needles() const { return ascii_body_; }

  // The whole text of a message: read into a buffer kept for the next one when small (fewer
  // system calls than a mapping), else mapped. Empty when it cannot be read.
  std::string_view message_text(imap_spool& s) {
    if (s.size() > kReadWhole) return s.bytes();
    buffer_.resize(static_cast<std::size_t>(s.size()));
    std::size_t got = 0;
    while (got < buffer_.size()) {
      const ssize_t n =
          ::pread(s.fd(), buffer_.data() + got, buffer_.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      got += static_cast<std::size_t>(n);
    }
    return buffer_;
  }

  // Whether the deadline has passed (and from then on, that it had).
  bool out_of_time() {
    if (!late_ && std::chrono::steady_clock::now() >= deadline_) late_ = true;
    return late_;
  }

 private:
  void add(const imap_search_key_t& k, std::string_view charset) {
    for (const imap_search_key_t& child : k.children) add(child, charset);
    if (!is_text_key(k)) return;
    std::string needle;
    mime_charset_decoder to_utf8(charset);
    to_utf8.feed(k.text, needle);
    to_utf8.finish(needle);
    index_[&k] = finders_.size();
    finders_.emplace_back(needle);
    text_.push_back(k.kind == IMAP_SEARCH_TEXT);
    if (is_body_key(k)) {
      body_.push_back(finders_.size() - 1);
      block_ = std::max(block_, 2 * finders_.back().needle_size());
      ascii_body_ = ascii_body_ && std::all_of(needle.begin(), needle.end(), [](char c) {
                      return static_cast<unsigned char>(c) < 0x80;
                    });
    }
  }

  std::unordered_map<const imap_search_key_t*, std::size_t> index_;
  std::vector<imap_text_finder> finders_;
  std::vector<bool> text_;         // by finder: TEXT, which also looks at the header
  std::vector<std::size_t> body_;  // the finders of BODY and TEXT
  std::size_t block_ = kFoldedBlock;
  bool ascii_body_ = true;
  std::chrono::steady_clock::time_point deadline_;
  bool late_ = false;
  std::string buffer_;  // the text of the message under test, when small
};

// Reads the start of a message up to the empty line that ends its header, or its first
// MIME_INDEXED_HEADER bytes (all the header index reads). False when it cannot be read.
bool read_header(imap_spool& s, std::string* out) {
  constexpr std::size_t kBlock = 16 * 1024;
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(s.size(), MIME_INDEXED_HEADER));
  out->clear();
  while (out->size() < want) {
    const std::size_t at = out->size();
    out->resize(std::min(want, at + kBlock));
    const ssize_t n = ::pread(s.fd(), out->data() + at, out->size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) {
      out->resize(at);
      continue;
    }
    if (n <= 0) return false;
    out->resize(at + static_cast<std::size_t>(n));
    if (out->starts_with("\r\n") || out->find("\r\n\r\n", at < 3 ? 0 : at - 3) != std::string::npos)
      return true;
  }
  return true;
}

// One message under test: its text opened, its header indexed and its body keys answered on
// first need, each once.
struct candidate {
  std::uint32_t seq;
  const store_entry& msg;
  imap_account_t& account;
  store_folder_id folder;
  std::optional<std::optional<imap_spool>> spool;  // set once tried
  std::string header_text;  // what the header was indexed from, when read for it
  std::optional<mime_header_index> header;
  std::vector<std::optional<std::string>> folded;  // the header's values, by field
  std::optional<bool> body_read;  // set once the body keys are answered; false: unreadable

  imap_spool* text() {
    if (!spool) spool.emplace(imap_spool::open(account, folder, msg.uid));
    return *spool ? &**spool : nullptr;
  }
  mime_header_index* fields() {
    if (!header) {
      // The header the store keeps with the row, else the spool file's.
      if (std::optional<std::string> kept = account.store().header(folder, msg.uid)) {
        header_text = std::move(*kept);
      } else {
        imap_spool* s = text();
        if (s == nullptr || !read_header(*s, &header_text)) return nullptr;
      }
      header.emplace(header_text);
      folded.resize(header->size());
    }
    return &*header;
  }
  const std::string& folded_value(std::size_t i) {
    if (!folded[i]) folded[i] = imap_fold(header->value(i));
    return *folded[i];
  }
};

// Gives the folded text to the finders in blocks of at least run.block() bytes.
class body_feed {
 public:
  explicit body_feed(search_run& run) : run_(run) {}

  // Takes a piece of decoded text; false when nothing more is needed (or time is up).
  bool take(std::string_view piece, bool header) {
    folder_.feed(piece, folded_);
    if (folded_.size() >= run_.block()) flush(header);
    return !run_.out_of_time() && !all_found();
  }
  // Takes a piece of the decoded bytes of an attachment in no charset.
  bool take_binary(std::string_view piece) {
    if (!run_.ascii_body_needles()) return take(piece, false);
    folder_.finish(folded_);
    imap_fold_ascii(piece, folded_);
    if (folded_.size() >= run_.block()) flush(false);
    return !run_.out_of_time() && !all_found();
  }
  void finish(bool header) {
    folder_.finish(folded_);
    flush(header);
  }

 private:
  void flush(bool header) {
    for (std::size_t i : run_.body_keys())
      if (!header || run_.with_header(i)) run_.finder(i).feed(folded_);
    folded_.clear();
  }
  bool all_found() {
    for (std::size_t i : run_.body_keys())
      if (!run_.finder(i).found()) return false;
    return true;
  }

  search_run& run_;
  imap_folder folder_;
  std::string folded_;
};

// Answers every body key of the search for c in one pass over its decoded text.
bool read_body(candidate& c, search_run& run) {
  if (c.body_read) return *c.body_read;
  c.body_read = false;
  for (std::size_t i : run.body_keys()) run.finder(i).reset();
  imap_spool* s = c.text();
  if (s == nullptr) return false;
  const std::string_view text = run.message_text(*s);
  if (text.size() != s->size()) return false;
  const mime_part_t tree = mime_parse(text);
  if (!c.header) {  // index the header from the text at hand rather than read it again
    c.header.emplace(text.substr(0, tree.header_end));
    c.folded.resize(c.header->size());
  }
  body_feed header_feed(run);
  if (run.any_text() &&
      mime_decoded_header(text.substr(0, tree.header_end), *c.header,
                          [&](std::string_view p) { return header_feed.take(p, true); }))
    header_feed.finish(true);
  body_feed body(run);
  const mime_text_sink binary = [&](std::string_view p) { return body.take_binary(p); };
  if (!run.out_of_time() &&
      mime_decoded_body(
          text, tree, [&](std::string_view p) { return body.take(p, false); }, &binary))
    body.finish(false);
  c.body_read = true;
  return true;
}

// A header key: some field of that name holds the text (an empty text: the field exists).
bool header_has(candidate& c, search_run& run, const imap_search_key_t& k, std::string_view field) {
  mime_header_index* fields = c.fields();
  if (fields == nullptr || field.empty()) return false;
  const imap_text_finder& f = run.finder(k);
  for (std::size_t i = 0; i < fields->size(); ++i)
    if (iequal(fields->name(i), field) && f.in(c.folded_value(i))) return true;
  return false;
}

// The date a Date: field names ("Tue, 1 Feb 1994 10:00:00 +0100"), in its own zone.
std::optional<imap_date_t> date_field(std::string_view v) {
  std::size_t i = 0;
  const auto blanks = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  blanks();
  const std::size_t comma = v.find(',');
  if (comma != std::string_view::npos && comma < 12) i = comma + 1;
  blanks();
  int day = 0, digits = 0;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])) && digits < 2) {
    day = day * 10 + (v[i++] - '0');
    ++digits;
  }
  blanks();
  if (digits == 0 || i + 3 > v.size()) return std::nullopt;
  static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  int month = 0;
  for (int m = 0; m < 12; ++m)
    if (iequal(v.substr(i, 3), months[m])) month = m + 1;
  if (month == 0) return std::nullopt;
  i += 3;
  blanks();
  int year = 0;
  digits = 0;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])) && digits < 4) {
    year = year * 10 + (v[i++] - '0');
    ++digits;
  }
  if (digits == 2)
    year += year < 50 ? 2000 : 1900;  // RFC 5322's obsolete two-digit years
  else if (digits == 3)
    year += 1900;
  else if (digits != 4)
    return std::nullopt;
  if (day < 1 || day > 31) return std::nullopt;
  return imap_date_t{year, month, day};
}

bool text_key(const imap_search_key_t& k, candidate& c, search_run& run) {
  static const struct {
    imap_search_key_e kind;
    const char* field;
  } fields[] = {{IMAP_SEARCH_BCC, "Bcc"},
                {IMAP_SEARCH_CC, "Cc"},
                {IMAP_SEARCH_FROM, "From"},
                {IMAP_SEARCH_SUBJECT, "Subject"},
                {IMAP_SEARCH_TO, "To"}};
  for (const auto& f : fields)
    if (k.kind == f.kind) return header_has(c, run, k, f.field);
  if (k.kind == IMAP_SEARCH_HEADER) return header_has(c, run, k, k.field);
  return read_body(c, run) && run.finder(k).found();  // BODY, TEXT
}

bool sent_key(const imap_search_key_t& k, candidate& c) {
  mime_header_index* fields = c.fields();
  if (fields == nullptr) return false;
  std::optional<imap_date_t> d;
  for (std::size_t i = 0; i < fields->size() && !d; ++i)
    if (iequal(fields->name(i), "Date")) d = date_field(fields->raw_value(i));
  if (!d) return false;
  if (k.kind == IMAP_SEARCH_SENTBEFORE) return *d < k.date;
  if (k.kind == IMAP_SEARCH_SENTON) return *d == k.date;
  return *d >= k.date;
}

bool matches(const imap_search_key_t& k, candidate& c, const imap_view& view, search_run& run) {
  const unsigned f = c.msg.flags;
  const auto has_keyword = [&c](const std::string& kw) {
    return std::any_of(c.msg.keywords.begin(), c.msg.keywords.end(),
                       [&kw](const std::string& x) { return iequal(x, kw); });
  };
  switch (k.kind) {
    case IMAP_SEARCH_AND:
      return std::all_of(k.children.begin(), k.children.end(),
                         [&](const imap_search_key_t& x) { return matches(x, c, view, run); });
    case IMAP_SEARCH_OR:
      return matches(k.children[0], c, view, run) || matches(k.children[1], c, view, run);
    case IMAP_SEARCH_NOT:
      return !matches(k.children[0], c, view, run);
    case IMAP_SEARCH_SEQSET:
      return imap_seqset_contains(k.set, c.seq, view.count());
    case IMAP_SEARCH_UID:
      return imap_seqset_contains(k.set, c.msg.uid, view.highest_uid());
    case IMAP_SEARCH_ALL:
      return true;
    case IMAP_SEARCH_ANSWERED:
      return (f & STORE_ANSWERED) != 0;
    case IMAP_SEARCH_DELETED:
      return (f & STORE_DELETED) != 0;
    case IMAP_SEARCH_DRAFT:
      return (f & STORE_DRAFT) != 0;
    case IMAP_SEARCH_FLAGGED:
      return (f & STORE_FLAGGED) != 0;
    case IMAP_SEARCH_SEEN:
      return (f & STORE_SEEN) != 0;
    case IMAP_SEARCH_UNANSWERED:
      return (f & STORE_ANSWERED) == 0;
    case IMAP_SEARCH_UNDELETED:
      return (f & STORE_DELETED) == 0;
    case IMAP_SEARCH_UNDRAFT:
      return (f & STORE_DRAFT) == 0;
    case IMAP_SEARCH_UNFLAGGED:
      return (f & STORE_FLAGGED) == 0;
    case IMAP_SEARCH_UNSEEN:
      return (f & STORE_SEEN) == 0;
    case IMAP_SEARCH_NEW:
      return view.at(c.seq).recent && (f & STORE_SEEN) == 0;
    case IMAP_SEARCH_RECENT:
      return view.at(c.seq).recent;
    case IMAP_SEARCH_OLD:
      return !view.at(c.seq).recent;
    case IMAP_SEARCH_KEYWORD:
      return has_keyword(k.text);
    case IMAP_SEARCH_UNKEYWORD:
      return !has_keyword(k.text);
    case IMAP_SEARCH_BCC:
    case IMAP_SEARCH_BODY:
    case IMAP_SEARCH_CC:
    case IMAP_SEARCH_FROM:
    case IMAP_SEARCH_SUBJECT:
    case IMAP_SEARCH_TEXT:
    case IMAP_SEARCH_TO:
    case IMAP_SEARCH_HEADER:
      return text_key(k, c, run);
    case IMAP_SEARCH_BEFORE:
    case IMAP_SEARCH_ON:
    case IMAP_SEARCH_SINCE: {
      const imap_date_t d =
          imap_date_of(static_cast<std::time_t>(c.msg.internaldate + c.msg.zone * 60LL));
      if (k.kind == IMAP_SEARCH_BEFORE) return d < k.date;
      if (k.kind == IMAP_SEARCH_ON) return d == k.date;
      return d >= k.date;
    }
    case IMAP_SEARCH_SENTBEFORE:
    case IMAP_SEARCH_SENTON:
    case IMAP_SEARCH_SENTSINCE:
      return sent_key(k, c);
    case IMAP_SEARCH_LARGER:
      return c.msg.size > k.number;
    case IMAP_SEARCH_SMALLER:
      return c.msg.size < k.number;
  }
  return false;
}

// Whether every sequence-number set in the key names messages of the view: a number beyond
// it, or "*" in an empty view, makes the command BAD (RFC 3501 seq-number). UID sets name what
// they find.
bool numbers_in_view(const imap_search_key_t& k, const imap_view& view) {
  if (k.kind == IMAP_SEARCH_SEQSET) {
    for (const imap_seq_range_t& r : k.set.ranges) {
      const std::uint32_t lo = r.lo == IMAP_STAR ? view.count() : r.lo;
      const std::uint32_t hi = r.hi == IMAP_STAR ? view.count() : r.hi;
      if (std::max(lo, hi) > view.count() || std::min(lo, hi) == 0) return false;
    }
  }
  return std::all_of(k.children.begin(), k.children.end(),
                     [&view](const imap_search_key_t& x) { return numbers_in_view(x, view); });
}

}  // namespace

std::string imap_search(imap_conn& out, const imap_view& view, imap_account_t& account,
                        const imap_search_args_t& args, bool uid) {
  if (args.charset && !mime_charset_known(*args.charset))
    return "NO [BADCHARSET (UTF-8 US-ASCII)] Charset not supported";
  if (!numbers_in_view(args.key, view)) return "BAD Invalid message number";
  search_run run(args.key, args.charset.value_or(""));
  std::string answer = "* SEARCH";
  for (std::uint32_t seq = 1; seq <= view.count(); ++seq) {
    const imap_view_entry& v = view.at(seq);
    if (v.gone) continue;
    candidate c{seq, v.msg(), account, view.folder(), std::nullopt, {}, std::nullopt, {}, std::nullopt};
    const bool hit = matches(args.key, c, view, run);
    if (run.out_of_time()) {
      KV_INFO("IMAPSERVER", "[%lu] SEARCH stopped after %ld seconds, at message %u of %u\n",
              out.sock()->connection, kSearchSeconds, seq, view.count());
      return "NO [LIMIT] The search took too long and was stopped";
    }
    if (!hit) continue;
    answer += ' ';
    answer += std::to_string(uid ? v.msg().uid : seq);
  }
  out.line(answer);
  return "OK SEARCH completed";
}
