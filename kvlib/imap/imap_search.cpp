// imap_search.cpp - SEARCH and UID SEARCH over a session's view: flags, sizes, dates and
// sets from the view; text keys over the stored message texts, compared without regard to
// ASCII case (the texts are searched as they are stored, with no decoding).
//
// A message's text is opened only when a key needs it, and once per message.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "imap_mailbox.h"
#include "imap_output.h"
#include "imap_spool.h"

namespace {

// One message under test, its text opened on first need.
struct candidate {
  std::uint32_t seq;
  const store_entry& msg;
  imap_account_t& account;
  store_folder_id folder;
  std::optional<std::optional<imap_spool>> spool;  // set once tried

  imap_spool* text() {
    if (!spool) spool.emplace(imap_spool::open(account, folder, msg.uid));
    return *spool ? &**spool : nullptr;
  }
};

unsigned char fold(char c) {
  return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
}

// Whether hay holds needle, ignoring ASCII case; linear in their lengths whatever they hold
// (Knuth-Morris-Pratt), so no text key can make a search slow.
bool contains_nocase(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  // border[i]: the length of the longest proper border of needle's first i + 1 characters.
  std::vector<std::size_t> border(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && fold(needle[i]) != fold(needle[k])) k = border[k - 1];
    if (fold(needle[i]) == fold(needle[k])) ++k;
    border[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < hay.size(); ++i) {
    while (k > 0 && fold(hay[i]) != fold(needle[k])) k = border[k - 1];
    if (fold(hay[i]) == fold(needle[k]) && ++k == needle.size()) return true;
  }
  return false;
}

// The header field's value contains text (an empty text: the field exists).
bool header_has(candidate& c, std::string_view field, std::string_view text) {
  imap_spool* s = c.text();
  if (s == nullptr) return false;
  const std::string_view header = s->header();
  std::optional<std::string> v = mime_header_value(header, mime_parse(header), field);
  return v && contains_nocase(*v, text);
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
    if (contains_nocase(v.substr(i, 3), months[m])) month = m + 1;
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

bool matches(const imap_search_key_t& k, candidate& c, const imap_view& view);

bool text_key(const imap_search_key_t& k, candidate& c) {
  static const struct {
    imap_search_key_e kind;
    const char* field;
  } fields[] = {{IMAP_SEARCH_BCC, "Bcc"},
                {IMAP_SEARCH_CC, "Cc"},
                {IMAP_SEARCH_FROM, "From"},
                {IMAP_SEARCH_SUBJECT, "Subject"},
                {IMAP_SEARCH_TO, "To"}};
  for (const auto& f : fields)
    if (k.kind == f.kind) return header_has(c, f.field, k.text);
  if (k.kind == IMAP_SEARCH_HEADER) return header_has(c, k.field, k.text);
  imap_spool* s = c.text();
  if (s == nullptr) return false;
  if (k.kind == IMAP_SEARCH_TEXT) return contains_nocase(s->bytes(), k.text);
  return contains_nocase(s->bytes().substr(s->header().size()), k.text);  // BODY
}

bool sent_key(const imap_search_key_t& k, candidate& c) {
  imap_spool* s = c.text();
  if (s == nullptr) return false;
  const std::string_view header = s->header();
  std::optional<std::string> v = mime_header_value(header, mime_parse(header), "Date");
  std::optional<imap_date_t> d = v ? date_field(*v) : std::nullopt;
  if (!d) return false;
  if (k.kind == IMAP_SEARCH_SENTBEFORE) return *d < k.date;
  if (k.kind == IMAP_SEARCH_SENTON) return *d == k.date;
  return *d >= k.date;
}

bool matches(const imap_search_key_t& k, candidate& c, const imap_view& view) {
  const unsigned f = c.msg.flags;
  const auto has_keyword = [&c](const std::string& kw) {
    return std::any_of(c.msg.keywords.begin(), c.msg.keywords.end(), [&kw](const std::string& x) {
      return x.size() == kw.size() && contains_nocase(x, kw);
    });
  };
  switch (k.kind) {
    case IMAP_SEARCH_AND:
      return std::all_of(k.children.begin(), k.children.end(),
                         [&](const imap_search_key_t& x) { return matches(x, c, view); });
    case IMAP_SEARCH_OR:
      return matches(k.children[0], c, view) || matches(k.children[1], c, view);
    case IMAP_SEARCH_NOT:
      return !matches(k.children[0], c, view);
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
      return text_key(k, c);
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
  if (args.charset && *args.charset != "US-ASCII" && *args.charset != "UTF-8")
    return "NO [BADCHARSET (US-ASCII UTF-8)] Charset not supported";
  if (!numbers_in_view(args.key, view)) return "BAD Invalid message number";
  std::string answer = "* SEARCH";
  for (std::uint32_t seq = 1; seq <= view.count(); ++seq) {
    const imap_view_entry& v = view.at(seq);
    if (v.gone) continue;
    candidate c{seq, v.msg, account, view.folder(), std::nullopt};
    if (!matches(args.key, c, view)) continue;
    answer += ' ';
    answer += std::to_string(uid ? v.msg.uid : seq);
  }
  out.line(answer);
  return "OK SEARCH completed";
}
