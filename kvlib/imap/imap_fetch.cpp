// imap_fetch.cpp - FETCH and UID FETCH: every data item, from the session's view (UID,
// FLAGS, INTERNALDATE, RFC822.SIZE), the store's precomputed texts (ENVELOPE, BODY,
// BODYSTRUCTURE) and the spool file (BODY[section]<partial>, RFC822*).
//
// A message's answer is begun only once everything it needs is at hand, so a message the store
// lost is left out whole (and the command ends NO) while the others are served. A spool file
// found damaged is first mended by the account, which the answer waits for (imap_spool). Whole
// texts and byte ranges are streamed from the spool descriptor; only sections that need the MIME
// tree map the file. Items that need no more than header sections of the message are answered
// from the header the store keeps, read for a run of messages at once, without the spool file
// (which is read only for a message the store keeps no header of).
#include <algorithm>

#include "imap_mailbox.h"
#include "imap_output.h"
#include "imap_spool.h"

namespace {

bool sets_seen(const imap_fetch_att_t& a) {
  return a.item == IMAP_FETCH_RFC822 || a.item == IMAP_FETCH_RFC822_TEXT ||
         (a.item == IMAP_FETCH_BODY_SECTION && !a.peek);
}

bool needs_record(const imap_fetch_att_t& a) {
  return a.item == IMAP_FETCH_ENVELOPE || a.item == IMAP_FETCH_BODY ||
         a.item == IMAP_FETCH_BODYSTRUCTURE;
}

bool needs_spool(const imap_fetch_att_t& a) {
  return a.item == IMAP_FETCH_RFC822 || a.item == IMAP_FETCH_RFC822_HEADER ||
         a.item == IMAP_FETCH_RFC822_TEXT || a.item == IMAP_FETCH_BODY_SECTION;
}

// Whether the item looks into the body's parts, which needs the whole text mapped.
bool needs_map(const imap_fetch_att_t& a) {
  return a.item == IMAP_FETCH_BODY_SECTION && !a.section.part.empty();
}

// Whether the item is a header section of the message (HEADER, HEADER.FIELDS[.NOT],
// RFC822.HEADER): the header the store keeps is enough for it, without the spool file.
bool header_only(const imap_fetch_att_t& a) {
  return a.item == IMAP_FETCH_RFC822_HEADER ||
         (a.item == IMAP_FETCH_BODY_SECTION && a.section.part.empty() &&
          (a.section.text == IMAP_SECTION_HEADER || a.section.text == IMAP_SECTION_HEADER_FIELDS ||
           a.section.text == IMAP_SECTION_HEADER_FIELDS_NOT));
}

bool needs_text(const imap_fetch_att_t& a) {
  return needs_spool(a) && !header_only(a);
}

// Whether the item needs the message's header (HEADER*, TEXT and their RFC822 forms).
bool needs_header(const imap_fetch_att_t& a) {
  return a.item == IMAP_FETCH_RFC822_HEADER || a.item == IMAP_FETCH_RFC822_TEXT ||
         (a.item == IMAP_FETCH_BODY_SECTION && a.section.part.empty() &&
          a.section.text != IMAP_SECTION_ALL);
}

// The section as the answer names it, and as mime_section reads it: "1.2.HEADER.FIELDS (A B)".
std::string section_label(const imap_section_t& s) {
  std::string t;
  for (std::size_t i = 0; i < s.part.size(); ++i) {
    if (i > 0) t += '.';
    t += std::to_string(s.part[i]);
  }
  static const char* const names[] = {"",     "HEADER", "HEADER.FIELDS", "HEADER.FIELDS.NOT",
                                      "TEXT", "MIME"};
  if (s.text != IMAP_SECTION_ALL) {
    if (!t.empty()) t += '.';
    t += names[s.text];
  }
  if (s.text == IMAP_SECTION_HEADER_FIELDS || s.text == IMAP_SECTION_HEADER_FIELDS_NOT) {
    t += " (";
    for (std::size_t i = 0; i < s.fields.size(); ++i) {
      if (i > 0) t += ' ';
      t += imap_astring(s.fields[i]);
    }
    t += ')';
  }
  return t;
}

// Everything one message's answer needs, gathered before any of it is sent: the text in its
// spool file, or for header sections alone the header the store keeps.
struct message_parts {
  std::optional<store_message> record;
  std::optional<std::optional<imap_spool>> spool;  // set when the items need the text
  std::optional<std::string> header;               // the store's, when no spool is opened
  std::optional<mime_part_t> header_tree;          // of the header alone, once parsed

  std::string_view header_text() { return header ? std::string_view(*header) : (**spool).header(); }
};

// What a body item answers: a byte range of the spool file (of the header, when no spool file
// is open), or a text made for it.
struct body_answer {
  bool built = false;
  std::uint64_t begin = 0, end = 0;
  std::string text;
};

// The answer of a section of the message, found without parsing more than it needs; the
// header's tree is parsed once for all the header sections of the message (p.header_tree).
body_answer resolve_section(message_parts& p, const imap_section_t& s, std::uint32_t uid,
                            imap_fetch_cache& cache) {
  body_answer a;
  mime_section_t m;
  const std::string label = section_label(s);
  if (s.part.empty() && s.text != IMAP_SECTION_ALL && s.text != IMAP_SECTION_TEXT) {
    // HEADER, HEADER.FIELDS, HEADER.FIELDS.NOT of the message: its header is enough.
    const std::string_view header = p.header_text();
    if (!p.header_tree && p.header) {
      // The store's header is the header alone, up to and with its empty line: these
      // sections need no more of its tree than where it ends.
      p.header_tree.emplace();
      p.header_tree->header_end = header.size();
    }
    if (!p.header_tree) p.header_tree = mime_parse(header);
    mime_section(header, *p.header_tree, label, &m);
  } else {
    imap_spool& spool = **p.spool;
    if (s.part.empty()) {
      a.begin = s.text == IMAP_SECTION_TEXT ? spool.header().size() : 0;
      a.end = spool.size();
      return a;
    }
    if (cache.uid == uid) spool.set_tree(cache.tree);
    mime_section(spool.bytes(), spool.tree(), label, &m);
    if (cache.uid != uid) cache = imap_fetch_cache{uid, spool.tree()};
  }
  if (!m.found) {
    a.built = true;
    return a;
  }
  a.built = m.built;
  a.text = std::move(m.text);
  a.begin = m.begin;
  a.end = m.end;
  return a;
}

// Sends the answer as an IMAP string, cut to the partial <offset.length> when given: a range
// from the spool file, or from the store's header when no spool file is open.
void send_body(imap_conn& out, message_parts& p, body_answer a,
               const std::optional<std::pair<std::uint32_t, std::uint32_t>>& partial) {
  std::uint64_t begin = a.built ? 0 : a.begin;
  std::uint64_t end = a.built ? a.text.size() : a.end;
  if (partial) {
    begin = std::min(end, begin + partial->first);
    end = std::min(end, begin + partial->second);
  }
  if (begin == end) {
    out.raw("\"\"");
    return;
  }
  out.raw("{");
  out.raw(std::to_string(end - begin));
  out.raw("}\r\n");
  if (a.built)
    out.raw(std::string_view(a.text).substr(begin, end - begin));
  else if (p.header)
    out.raw(std::string_view(*p.header).substr(begin, end - begin));
  else
    out.send_file((**p.spool).fd(), begin, end - begin);
}

// The headers the store keeps of the messages a FETCH answers, read for a run of them at a
// time rather than one by one.
class stored_headers {
 public:
  stored_headers(imap_store& store, const imap_view& view, const std::vector<std::uint32_t>& seqs)
      : store_(store), view_(view), seqs_(seqs) {}

  // The header of the message at seqs[i]; nullopt when the store keeps none.
  std::optional<std::string> take(std::size_t i) {
    if (i < begin_ || i >= end_) load(i);
    const std::uint32_t uid = uid_at(i);
    const auto it = std::lower_bound(run_.begin(), run_.end(), uid,
                                     [](const auto& h, std::uint32_t u) { return h.first < u; });
    if (it == run_.end() || it->first != uid) return std::nullopt;
    return std::move(it->second);  // each message comes once: seqs are disjoint ranges
  }

 private:
  static constexpr std::size_t kRun = 256;      // messages read together
  static constexpr std::uint32_t kSpan = 1024;  // at most this many UIDs apart

  std::uint32_t uid_at(std::size_t i) const { return view_.at(seqs_[i]).msg().uid; }

  void load(std::size_t i) {
    std::uint32_t lo = uid_at(i), hi = lo;
    std::size_t j = i + 1;
    for (; j < seqs_.size() && j - i < kRun; ++j) {
      const std::uint32_t u = uid_at(j);
      if (std::max(hi, u) - std::min(lo, u) >= kSpan) break;
      lo = std::min(lo, u);
      hi = std::max(hi, u);
    }
    begin_ = i;
    end_ = j;
    auto got = store_.headers(view_.folder(), lo, hi);
    run_ = got ? std::move(*got) : decltype(run_){};
  }

  imap_store& store_;
  const imap_view& view_;
  const std::vector<std::uint32_t>& seqs_;
  std::size_t begin_ = 0, end_ = 0;  // the indexes of seqs that run_ covers
  std::vector<std::pair<std::uint32_t, std::string>> run_;
};

// Whether the items read the message's text only for header sections of the message.
bool header_alone(const std::vector<imap_fetch_att_t>& items) {
  return std::any_of(items.begin(), items.end(), needs_spool) &&
         !std::any_of(items.begin(), items.end(), needs_text);
}

// stored: the store's header of the message, when the items need the header alone and the
// store keeps it; the spool file is opened otherwise.
bool gather(imap_account_t& account, store_folder_id folder,
            const std::vector<imap_fetch_att_t>& items, std::uint32_t uid,
            std::optional<std::string> stored, message_parts* p) {
  const bool record = std::any_of(items.begin(), items.end(), needs_record);
  const bool spool = std::any_of(items.begin(), items.end(), needs_spool);
  const bool mapped = std::any_of(items.begin(), items.end(), needs_map);
  const bool header = std::any_of(items.begin(), items.end(), needs_header);
  if (record && !(p->record = account.store().find(folder, uid))) return false;
  if (stored) {
    p->header = std::move(stored);
    return true;
  }
  if (spool) {
    p->spool.emplace(imap_spool::open(account, folder, uid));
    if (!*p->spool) return false;
    // What a section needs must be there before any of the answer is sent: the bytes mapped,
    // or the header read. The whole text goes out from the descriptor.
    imap_spool& s = **p->spool;
    if (mapped && s.size() > 0 && s.bytes().empty()) return false;
    if (header && s.size() > 0 && s.header().empty()) return false;
  }
  return true;
}

void send_item(imap_conn& out, const imap_fetch_att_t& a, const imap_view_entry& v,
               message_parts& p, imap_fetch_cache& cache) {
  const store_entry& e = v.msg();
  imap_section_t s;
  switch (a.item) {
    case IMAP_FETCH_UID:
      out.raw("UID " + std::to_string(e.uid));
      return;
    case IMAP_FETCH_FLAGS:
      out.raw("FLAGS " + imap_flags_text(e, v.recent));
      return;
    case IMAP_FETCH_INTERNALDATE:
      out.raw("INTERNALDATE " +
              imap_internaldate(static_cast<std::time_t>(e.internaldate), e.zone));
      return;
    case IMAP_FETCH_RFC822_SIZE:
      out.raw("RFC822.SIZE " + std::to_string(e.size));
      return;
    case IMAP_FETCH_ENVELOPE:
      out.raw("ENVELOPE " + p.record->envelope);
      return;
    case IMAP_FETCH_BODY:
      out.raw("BODY " + p.record->body);
      return;
    case IMAP_FETCH_BODYSTRUCTURE:
      out.raw("BODYSTRUCTURE " + p.record->bodystructure);
      return;
    case IMAP_FETCH_RFC822:
      out.raw("RFC822 ");
      break;
    case IMAP_FETCH_RFC822_HEADER:
      out.raw("RFC822.HEADER ");
      s.text = IMAP_SECTION_HEADER;
      break;
    case IMAP_FETCH_RFC822_TEXT:
      out.raw("RFC822.TEXT ");
      s.text = IMAP_SECTION_TEXT;
      break;
    case IMAP_FETCH_BODY_SECTION:
      s = a.section;
      out.raw("BODY[" + section_label(s) + "]");
      if (a.partial) {
        out.raw("<");
        out.raw(std::to_string(a.partial->first));
        out.raw(">");
      }
      out.raw(" ");
      send_body(out, p, resolve_section(p, s, e.uid, cache), a.partial);
      return;
  }
  send_body(out, p, resolve_section(p, s, e.uid, cache), std::nullopt);
}

// Sets \Seen on the messages of seqs that lack it, in one change; the UIDs newly seen.
std::vector<std::uint32_t> mark_seen(imap_view& view, imap_account_t& account,
                                     const std::vector<std::uint32_t>& seqs) {
  std::vector<std::uint32_t> uids;
  for (std::uint32_t seq : seqs) {
    const imap_view_entry& v = view.at(seq);
    if (!v.gone && !(v.msg().flags & STORE_SEEN)) uids.push_back(v.msg().uid);
  }
  if (uids.empty()) return uids;
  std::optional<std::vector<store_entry>> now =
      account.store().change_flags(view.folder(), uids, store_change::add, STORE_SEEN, {});
  if (!now) return {};
  uids.clear();
  for (const store_entry& e : *now) {
    view.set(e);
    uids.push_back(e.uid);
  }
  account.changed(false);
  return uids;
}

}  // namespace

bool imap_view_select(const imap_view& view, const imap_seqset_t& set, bool uid,
                      std::vector<std::uint32_t>* seqs) {
  seqs->clear();
  if (!uid) {
    // "*" names the last message: in an empty view it names none (RFC 3501 seq-number).
    for (const imap_seq_range_t& r : set.ranges) {
      const std::uint32_t lo = r.lo == IMAP_STAR ? view.count() : r.lo;
      const std::uint32_t hi = r.hi == IMAP_STAR ? view.count() : r.hi;
      if (std::max(lo, hi) > view.count() || std::min(lo, hi) == 0) return false;
    }
    for (const imap_range_t& r : imap_seqset_resolve(set, view.count()))
      for (std::uint64_t n = r.first; n <= r.last; ++n)
        seqs->push_back(static_cast<std::uint32_t>(n));
    return true;
  }
  for (const imap_range_t& r : imap_seqset_resolve(set, view.highest_uid())) {
    // Walk the view from the first UID of the range: both are in ascending order.
    std::uint32_t lo = 1, hi = view.count();
    while (lo <= hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (view.at(mid).msg().uid < r.first)
        lo = mid + 1;
      else
        hi = mid - 1;
    }
    for (std::uint32_t seq = lo; seq <= view.count() && view.at(seq).msg().uid <= r.last; ++seq)
      seqs->push_back(seq);
  }
  return true;
}

std::string imap_fetch(imap_conn& out, imap_view& view, imap_account_t& account,
                       const imap_fetch_args_t& args, bool uid, bool read_only,
                       imap_fetch_cache& cache) {
  std::vector<std::uint32_t> seqs;
  if (!imap_view_select(view, args.set, uid, &seqs)) return "BAD Invalid message number";
  std::vector<imap_fetch_att_t> items = args.items;
  const auto has = [&items](imap_fetch_item_e i) {
    return std::any_of(items.begin(), items.end(), [i](auto& a) { return a.item == i; });
  };
  if (uid && !has(IMAP_FETCH_UID)) {
    imap_fetch_att_t u{};
    u.item = IMAP_FETCH_UID;
    items.insert(items.begin(), u);
  }
  std::vector<std::uint32_t> newly_seen;
  if (!read_only && std::any_of(items.begin(), items.end(), sets_seen))
    newly_seen = mark_seen(view, account, seqs);
  const bool flags_asked = has(IMAP_FETCH_FLAGS);

  bool missing = false;
  const bool alone = header_alone(items);
  stored_headers headers(account.store(), view, seqs);
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    const std::uint32_t seq = seqs[i];
    const imap_view_entry& v = view.at(seq);
    message_parts parts;
    if (v.gone || !gather(account, view.folder(), items, v.msg().uid,
                          alone ? headers.take(i) : std::nullopt, &parts)) {
      missing = true;
      continue;
    }
    out.raw("* " + std::to_string(seq) + " FETCH (");
    for (std::size_t i = 0; i < items.size() && !out.broken(); ++i) {
      if (i > 0) out.raw(" ");
      send_item(out, items[i], v, parts, cache);
    }
    if (!flags_asked && std::binary_search(newly_seen.begin(), newly_seen.end(), v.msg().uid))
      out.raw(" FLAGS " + imap_flags_text(v.msg(), v.recent));
    out.raw(")\r\n");
    if (out.broken()) break;
  }
  if (missing) return "NO Some messages are no longer available; the others were sent";
  return "OK FETCH completed";
}
