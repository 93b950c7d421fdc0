// mlmatch.cpp - the backtracking matcher: every answer of an expression on a page, and the
// texts that the get template keeps from each.
//
// One call owns its token arrays, stack and answers and writes into none of its three texts,
// so concurrent calls may share them. The result belongs to the caller.
//
// How it works
// ------------
// The page, the expression and the get template are each cut into token arrays (mlex.cpp).
// Concrete expression items (text, tag) must take exactly the next page token; dust items
// (optional text "[..]", optional tag "{..}") take it when they match, or are skipped.
//
// Every page token is tried as the start of an answer (matcher::answers), so answers may
// overlap. From one start, matcher::find walks page position P and expression position E
// together:
//
//   - at a dust item it first pushes a choice point onto its stack: "skip this item",
//     i.e. resume at the same P with the next E, with the count N of tokens taken so far and
//     a snapshot of every dust item's flag;
//   - it then compares; on a match both move on, N grows, and a dust item's flag becomes 1;
//   - on a mismatch it pops the newest choice point (depth first) and resumes from it,
//     restoring the flags from its snapshot. An empty stack ends the search.
//
// The search also ends when E runs off the expression (a full match) or P runs off the page
// (a partial match); both drop the choice points left over. The first path that gets there
// wins. The start gives an answer when N reaches the number of concrete items: a full path
// always does; a partial one does when enough dust items took tokens.
//
// The flags of the winning path are copied into the answer. Extraction (epurate) then walks
// the template beside the answer's page tokens: a template dust item whose flag is 0 took no
// token and is passed over; every other item consumes one page token, kept when the item's
// mark begins with "X". Nothing here recurses: stack depth does not grow with the page. The
// stack, the snapshots, the flags and the answers live in arrays that one call reuses, so the
// search allocates nothing per token or per answer once they have grown; mlmatch's list form
// of the result is built from them at the end.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deadline.h"
#include "log.h"
#include "mlex.h"
#include "regularexp.h"

namespace {

// One choice point: skipping a dust item. Its snapshot of every dust item's flag lies in the
// search's snapshot array, after those of the points below it.
struct back_t {
  std::size_t page;  // page token the dust item was tried on
  std::size_t item;  // the item after the dust item
  int len;           // page tokens taken before the dust item
};

// One answer of the search: where it starts, how many page tokens it covers; which dust items
// took a token lies in the answers' flag array at flags.
struct answer_t {
  std::size_t start;
  int len;
  std::size_t flags;
};

using chunk_t = mlmatch_chunk_t;

token_t* tok(list_t* n) {
  return static_cast<token_t*>(n->data);
}

// A kept text of the list form: plain malloc, as mlmatch_free_results releases it.
chunk_t* new_chunk(int start, int stop) {
  chunk_t* c = static_cast<chunk_t*>(std::malloc(sizeof(chunk_t)));
  if (c == nullptr) KV_FATAL("MLEX", "Unable to malloc\n");
  *c = chunk_t{start, stop};
  return c;
}

void free_sublist(void* chunks) {
  list_free(static_cast<list_t*>(chunks), std::free);
}

bool is_dust(const token_t& t) {
  return (t.tag & (2 | 4)) != 0;
}

// The number of concrete (non-dust) items.
int exp_min_len(const std::vector<token_t>& items) {
  int n = 0;
  for (const token_t& t : items) n += !is_dust(t);
  return n;
}

// One mlmatch call: the three texts, their tokens, the expression's compiled patterns and the
// search's working arrays, reused from one start token to the next so that the search itself
// allocates nothing once they have grown.
class matcher {
 public:
  matcher(const char* page, const char* exp, const char* get)
      : page_(page), exp_(exp), get_(get), tokens_(html_tokens(page)), items_(exp_tokens(exp)),
        gets_(exp_tokens(get)) {
    for (const token_t& item : items_) {
      dust_index_.push_back(is_dust(item) ? dusts_++ : -1);
      const std::string text(exp + item.start, static_cast<std::size_t>(item.stop - item.start));
      patterns_.push_back(regfind_compile(text.c_str()));
    }
    flags_.assign(dusts_, 0);
  }

  const std::vector<token_t>& items() const { return items_; }
  const std::vector<token_t>& gets() const { return gets_; }

  // Every start token whose search takes at least min_len tokens, in page order, with the
  // flags of each in flags. With cut_short, *cut_short becomes true and the search stops once
  // the thread's deadline has passed.
  std::vector<answer_t> answers(int min_len, std::vector<char>* flags, bool* cut_short);

  // The kept chunks of one answer, appended to chunks in page order.
  void epurate(const answer_t& a, const std::vector<char>& flags, std::vector<chunk_t>* chunks) const;

 private:
  bool token_matches(const token_t& t, std::size_t item);
  int find(std::size_t start);

  const char* page_;
  const char* exp_;
  const char* get_;
  std::vector<token_t> tokens_, items_, gets_;
  std::vector<int> dust_index_;  // each item's place among the dust items, or -1
  std::size_t dusts_ = 0;
  std::vector<std::shared_ptr<const regfind_pattern>> patterns_;  // null: does not compile
  std::vector<char> flags_;   // whether each dust item took a token on the current path
  std::vector<back_t> stack_;
  std::vector<char> snapshots_;
};

// Whether page token t matches expression item number item: kinds alike (text or tag), and
// the item's pattern found in the token's text. An empty item matches every token of its
// kind; a pattern that does not compile matches none, and is reported at each comparison.
bool matcher::token_matches(const token_t& t, std::size_t item) {
  const token_t& e = items_[item];
  if ((t.tag & 1) != (e.tag & 1)) return false;
  if (e.start >= e.stop) return true;
  const regfind_pattern* re = patterns_[item].get();
  if (re == nullptr) {
    const std::string text(exp_ + e.start, static_cast<std::size_t>(e.stop - e.start));
    regfind("", text.c_str());  // logs why it does not compile
    return false;
  }
  // The token's text alone, by its bounds: the page stays as it is and nothing is copied.
  const std::string_view text(page_ + t.start, static_cast<std::size_t>(t.stop - t.start));
  return regfind_span(text, re).rm_so >= 0;
}

// The backtracking search from the page token start: the number of page tokens taken by the
// first path that reaches the end of the expression or of the page, or by the last path
// tried when every alternative fails. The flags of that path are left in flags_.
int matcher::find(std::size_t start) {
  std::size_t p = start, e = 0;
  int n = 0;
  stack_.clear();
  snapshots_.clear();
  for (;;) {
    if (e == items_.size() || p == tokens_.size()) return n;
    const int dust = dust_index_[e];
    if (dust >= 0) {
      stack_.push_back(back_t{p, e + 1, n});
      snapshots_.insert(snapshots_.end(), flags_.begin(), flags_.end());
    }
    if (token_matches(tokens_[p], e)) {
      if (dust >= 0) flags_[static_cast<std::size_t>(dust)] = 1;
      ++p, ++e, ++n;
      continue;
    }
    if (stack_.empty()) return n;
    const back_t b = stack_.back();
    stack_.pop_back();
    const auto snapshot = snapshots_.end() - static_cast<std::ptrdiff_t>(dusts_);
    std::copy(snapshot, snapshots_.end(), flags_.begin());
    snapshots_.erase(snapshot, snapshots_.end());
    p = b.page, e = b.item, n = b.len;
  }
}

// How many start tokens are tried between two looks at the deadline.
constexpr int kStartsPerDeadlineLook = 4096;

std::vector<answer_t> matcher::answers(int min_len, std::vector<char>* flags, bool* cut_short) {
  std::vector<answer_t> found;
  int starts = 0;
  for (std::size_t start = 0; start < tokens_.size(); ++start) {
    if (cut_short != nullptr && ++starts % kStartsPerDeadlineLook == 0 && deadline_passed()) {
      *cut_short = true;
      break;
    }
    const int n = find(start);
    if (n >= min_len) {
      found.push_back(answer_t{start, n, flags->size()});
      flags->insert(flags->end(), flags_.begin(), flags_.end());
    }
    std::fill(flags_.begin(), flags_.end(), 0);
  }
  return found;
}

[[noreturn]] void shape_mismatch() {
  KV_FATAL("MLEX", "internal error: len(ans) != len(get)\n");
}

void matcher::epurate(const answer_t& a, const std::vector<char>& flags,
                      std::vector<chunk_t>* chunks) const {
  std::size_t p = a.start, g = 0;
  std::size_t flag = a.flags;
  const std::size_t flags_end = a.flags + dusts_;
  for (int remaining = a.len; remaining > 0 && (p < tokens_.size() || g < gets_.size());) {
    if (g < gets_.size() && is_dust(gets_[g])) {
      if (flag == flags_end) shape_mismatch();  // more dust items in the template than in exp
      if (flags[flag++] == 0) {
        ++g;
        continue;
      }
    }
    if (p == tokens_.size() || g == gets_.size()) shape_mismatch();
    if (is_a_keep(&gets_[g], get_)) chunks->push_back(chunk_t{tokens_[p].start, tokens_[p].stop});
    ++p, ++g;
    --remaining;
  }
}

void wrong_position(int asked) {
  KV_DEBUG("MLEX", "you are asking for %d\n", asked);
  KV_ERROR("MLEX", "Internal: wrong position\n");
}

// The node of the pos-th element of l, or null after the messages of a wrong position.
list_t* nth(list_t* l, int pos) {
  for (int i = 0; l != nullptr && i < pos; ++i) l = l->next;
  if (pos < 0 || l == nullptr) {
    wrong_position(pos);
    return nullptr;
  }
  return l;
}

list_t* mlmatch_get_y(int y, list_t* res) {
  return nth(res, y);
}

chunk_t* mlmatch_get_x(int x, list_t* chunks) {
  list_t* n = nth(chunks, x);
  return n == nullptr ? nullptr : static_cast<chunk_t*>(n->data);
}

std::string mlmatch_get(const chunk_t* c, const char* s) {
  return std::string(s + c->start, static_cast<std::size_t>(c->stop - c->start));
}

// The longest description of the results that one log line carries (the log cuts a message
// at 999 characters).
constexpr std::size_t kResultsLine = 900;

// "{start-stop,...}" for every answer's kept chunks, cut to about kResultsLine characters.
std::string describe_results(list_t* res) {
  std::string text;
  for (list_t* a = res; a != nullptr; a = a->next) {
    if (text.size() > kResultsLine) {
      text += " ...";
      break;
    }
    if (a != res) text += ",";
    text += "{";
    for (list_t* c = static_cast<list_t*>(a->data); c != nullptr; c = c->next) {
      const chunk_t* k = static_cast<chunk_t*>(c->data);
      if (c != a->data) text += ",";
      text += std::to_string(k->start) + "-" + std::to_string(k->stop);
    }
    text += "}";
  }
  return text;
}

}  // namespace

mlmatch_rows_t mlmatch_rows(const char* str, const char* exp, const char* get, bool* cut_short) {
  if (cut_short != nullptr) *cut_short = false;
  matcher m(str, exp, get);
  const int len_r = static_cast<int>(m.items().size()), len_g = static_cast<int>(m.gets().size());
  const int min_r = exp_min_len(m.items()), min_g = exp_min_len(m.gets());
  if (len_r != len_g) {
    KV_DEBUG("MLEX", "Internal: len(exp)=%d != len(get)=%d\n", len_r, len_g);
    KV_FATAL("MLEX", "list_len(g) != list_len(r)\n");
  }
  if (min_r != min_g) {
    KV_DEBUG("MLEX", "Internal: min_len(exp)=%d != min_len(get)=%d\n", min_r, min_g);
    KV_FATAL("MLEX", "exp_min_len(g) != exp_min_len(r)\n");
  }
  if (len_g > 2 * min_r) {
    KV_DEBUG("MLEX", "Internal: ambiguous match, too many optional tags\n");
    KV_DEBUG("MLEX", "Internal: concrete tags are %d, while optionals are %d\n", min_r,
             len_g - min_g);
  }

  mlmatch_rows_t rows;
  std::vector<char> flags;
  const std::vector<answer_t> answers = m.answers(min_r, &flags, cut_short);
  if (cut_short != nullptr && *cut_short) return rows;
  rows.begin.reserve(answers.size() + 1);
  for (const answer_t& a : answers) {
    rows.begin.push_back(rows.chunks.size());
    m.epurate(a, flags, &rows.chunks);
  }
  rows.begin.push_back(rows.chunks.size());
  return rows;
}

std::optional<std::string_view> mlmatch_rows_t::kept(std::size_t answer, std::size_t x,
                                                     const char* page) const {
  if (answer + 1 >= begin.size() || begin[answer] + x >= begin[answer + 1]) return std::nullopt;
  const mlmatch_chunk_t& c = chunks[begin[answer] + x];
  return std::string_view(page + c.start, static_cast<std::size_t>(c.stop - c.start));
}

list_t* mlmatch(char* str, char* exp, char* get, bool* cut_short) {
  const mlmatch_rows_t rows = mlmatch_rows(str, exp, get, cut_short);
  list_t* res = nullptr;
  list_t* tail = nullptr;
  for (std::size_t a = 0; a < rows.size(); ++a) {
    list_t* kept = nullptr;
    list_t* kept_tail = nullptr;
    for (std::size_t i = rows.begin[a]; i < rows.begin[a + 1]; ++i)
      kept = list_add_fast(kept, &kept_tail, new_chunk(rows.chunks[i].start, rows.chunks[i].stop));
    res = list_add_fast(res, &tail, kept);
  }
  return res;
}

std::optional<std::string> mlmatch_get_result(int x, int y, list_t* res, char* s) {
  list_t* answer = mlmatch_get_y(y, res);
  const chunk_t* c =
      mlmatch_get_x(x, answer == nullptr ? nullptr : static_cast<list_t*>(answer->data));
  if (c != nullptr) return mlmatch_get(c, s);
  KV_DEBUG("MLEX", "you are asking for %d %d here :\n", x, y);
  mlmatch_print_results(res, s);
  return std::nullopt;
}

std::optional<std::string> mlmatch_answer_result(int x, const list_t* answer, const char* s) {
  if (answer == nullptr) return std::nullopt;
  const list_t* c = static_cast<const list_t*>(answer->data);
  for (int i = 0; c != nullptr && i < x; ++i) c = c->next;
  if (x < 0 || c == nullptr) return std::nullopt;
  return mlmatch_get(static_cast<const chunk_t*>(c->data), s);
}

void mlmatch_free_results(list_t* res) {
  list_free(res, free_sublist);
}

void mlmatch_print_results(list_t* res, char* /*str*/) {
  if (verbose_output <= 1) return;
  KV_DEBUG("MLEX", "results: %d answers, kept texts at offsets %s\n", list_len(res),
           describe_results(res).c_str());
}

namespace {

// An item as a pattern writes it, with its number from 1, for the messages of mlmatch_check.
std::string item_shown(int number, const token_t* t, const std::string& text) {
  std::string body = text.substr(t->start, t->stop - t->start);
  const char* open = t->tag == 1 ? "<" : t->tag == 3 ? "{" : t->tag == 4 ? "[" : "\"";
  const char* close = t->tag == 1 ? ">" : t->tag == 3 ? "}" : t->tag == 4 ? "]" : "\"";
  return "item " + std::to_string(number) + " " + open + body + close;
}

const char* kind_name(short tag) {
  switch (tag) {
    case 1:
      return "a tag";
    case 3:
      return "an optional tag";
    case 4:
      return "an optional text";
    default:
      return "a text";
  }
}

std::optional<mlmatch_fault_t> check_lists(list_t* r, const std::string& exp, list_t* g,
                                           const std::string& get) {
  if (r == nullptr) return mlmatch_fault_t{false, "holds no item"};
  int number = 1;
  for (list_t* a = r; a != nullptr; a = a->next, ++number) {
    const token_t* t = tok(a);
    const std::string re = exp.substr(t->start, t->stop - t->start);
    if (auto error = regfind_check(re.c_str()))
      return mlmatch_fault_t{false, item_shown(number, t, exp) + " does not compile: " + *error};
  }
  const int len_r = list_len(r), len_g = list_len(g);
  if (len_r != len_g)
    return mlmatch_fault_t{true, "has " + std::to_string(len_g) +
                                     " items where the expression has " + std::to_string(len_r)};
  number = 1;
  for (list_t *a = r, *b = g; a != nullptr; a = a->next, b = b->next, ++number) {
    const token_t* x = tok(a);
    const token_t* y = tok(b);
    if (x->tag != y->tag)
      return mlmatch_fault_t{true, item_shown(number, y, get) + " is " + kind_name(y->tag) +
                                       " where the expression has " + kind_name(x->tag)};
    if (y->start < y->stop && get[y->start] != 'X' && get[y->start] != 'O')
      return mlmatch_fault_t{true, item_shown(number, y, get) + " begins with neither X nor O"};
  }
  return std::nullopt;
}

}  // namespace

std::optional<mlmatch_fault_t> mlmatch_check(const char* exp, const char* get) {
  std::string e = exp, g = get;  // the tokenizer wants writable texts
  list_t* r = tokenize_exp(e.data());
  list_t* t = tokenize_exp(g.data());
  std::optional<mlmatch_fault_t> fault = check_lists(r, e, t, g);
  list_free(r, std::free);
  list_free(t, std::free);
  return fault;
}
