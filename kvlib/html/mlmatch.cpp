// mlmatch.cpp - the backtracking matcher: every answer of an expression on a page, and the
// texts that the get template keeps from each.
//
// One call owns its token lists, stack and answers; its search state lives in the expression
// items' dustlen fields and it writes temporary NULs into its three texts, so concurrent calls
// need their own copies of the texts. The result belongs to the caller.
//
// How it works
// ------------
// The page, the expression and the get template are each cut into token lists (mlex.cpp).
// Concrete expression items (text, tag) must take exactly the next page token; dust items
// (optional text "[..]", optional tag "{..}") take it when they match, or are skipped.
//
// Every page token is tried as the start of an answer (mlmatch_aux), so answers may overlap.
// From one start, mlmatch_find walks page position P and expression position E together:
//
//   - at a dust item it first pushes a choice point onto a heap stack: "skip this item",
//     i.e. resume at the same P with the next E, with the count N of tokens taken so far and
//     a snapshot of every dust item's dustlen flag;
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
// mark begins with "X". Nothing here recurses: stack depth does not grow with the page.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "deadline.h"
#include "log.h"
#include "mlex.h"
#include "regularexp.h"

namespace {

// One answer of the search: where it starts, how many page tokens it covers, and which dust
// items of the expression took a token (heap ints, 0 or 1, in expression order).
struct answer_t {
  list_t* start;
  int len;
  list_t* dust_lengths;
};

// One choice point: skipping a dust item.
struct back_t {
  list_t* dust_lengths;     // snapshot of every dust item's flag when the point was made
  list_t* position_stream;  // page token the dust item was tried on
  list_t* position_expr;    // the item after the dust item
  int len;                  // page tokens taken before the dust item
};

// One kept text: offsets into the page.
struct chunk_t {
  int start;
  int stop;
};

// The compiled pattern of every expression item, looked up by the item (an expression has a
// few dozen items at most, so a scan is cheap). Compiled once per call instead of once per
// comparison; null for a pattern that does not compile.
class item_patterns {
 public:
  item_patterns(list_t* exp, char* text) {
    for (; exp != nullptr; exp = exp->next) {
      const token_t* item = static_cast<token_t*>(exp->data);
      std::string pattern(text + item->start, static_cast<std::size_t>(item->stop - item->start));
      items_.emplace_back(item, regfind_compile(pattern.c_str()));
    }
  }
  const regfind_pattern* of(const token_t* item) const {
    for (const auto& [t, re] : items_)
      if (t == item) return re.get();
    return nullptr;
  }

 private:
  std::vector<std::pair<const token_t*, std::shared_ptr<const regfind_pattern>>> items_;
};

// The texts of one mlmatch call, which the token offsets refer to, and the expression's
// compiled patterns.
struct texts_t {
  char* page;
  char* exp;
  char* get;
  const item_patterns* patterns;
};

token_t* tok(list_t* n) {
  return static_cast<token_t*>(n->data);
}

bool is_dust(const token_t* t) {
  return (t->tag & (2 | 4)) != 0;
}

template <typename T>
T* new_record(const T& value) {
  T* p = static_cast<T*>(std::malloc(sizeof(T)));
  if (p == nullptr) KV_FATAL("MLEX", "Unable to malloc\n");
  *p = value;
  return p;
}

int* new_int(int value) {
  return new_record(value);
}

chunk_t* new_chunk(int start, int stop) {
  return new_record(chunk_t{start, stop});
}

// The number of concrete (non-dust) items.
int exp_min_len(list_t* l) {
  int n = 0;
  for (; l != nullptr; l = l->next) n += !is_dust(tok(l));
  return n;
}

list_t* copy_dusts(list_t* exp) {
  list_t* out = nullptr;
  list_t* tail = nullptr;
  for (; exp != nullptr; exp = exp->next)
    if (is_dust(tok(exp))) out = list_add_fast(out, &tail, new_int(tok(exp)->dustlen));
  return out;
}

void restore_dusts(list_t* exp, list_t* snapshot) {
  for (; exp != nullptr && snapshot != nullptr; exp = exp->next) {
    if (!is_dust(tok(exp))) continue;
    tok(exp)->dustlen = *static_cast<int*>(snapshot->data);
    snapshot = snapshot->next;
  }
}

void reset_dustlen(list_t* l) {
  for (; l != nullptr; l = l->next) tok(l)->dustlen = 0;
}

// The flags of every dust item, in order; each flag is set back to 0 as it is copied.
list_t* new_dust_lengths(list_t* exp) {
  list_t* out = copy_dusts(exp);
  reset_dustlen(exp);
  return out;
}

void free_back(back_t* b) {
  list_free(b->dust_lengths, std::free);
  std::free(b);
}

list_t* clean_stack(list_t* stack) {
  while (stack != nullptr) {
    free_back(static_cast<back_t*>(list_head(stack)));
    stack = list_pop(stack);
  }
  return nullptr;
}

answer_t* new_answer(list_t* start, int len, list_t* dust_lengths) {
  return new_record(answer_t{start, len, dust_lengths});
}

void free_answer(void* a) {
  list_free(static_cast<answer_t*>(a)->dust_lengths, std::free);
  std::free(a);
}

void free_sublist(void* chunks) {
  list_free(static_cast<list_t*>(chunks), std::free);
}

// The backtracking search from the page token start: the number of page tokens taken by the
// first path that reaches the end of the expression or of the page, or by the last path
// tried when every alternative fails.
int mlmatch_find(list_t* start, list_t* exp, const texts_t& t) {
  list_t* p = start;
  list_t* e = exp;
  int n = 0;
  list_t* stack = nullptr;
  for (;;) {
    if (e == nullptr || p == nullptr) {
      clean_stack(stack);
      return n;
    }
    token_t* item = tok(e);
    if (is_dust(item)) stack = list_push(stack, new_record(back_t{copy_dusts(exp), p, e->next, n}));
    if (token_match_compiled(tok(p), t.page, item, t.exp, t.patterns->of(item))) {
      if (is_dust(item)) item->dustlen = 1;
      p = p->next;
      e = e->next;
      ++n;
      continue;
    }
    if (stack == nullptr) return n;
    back_t* b = static_cast<back_t*>(list_head(stack));
    stack = list_pop(stack);
    restore_dusts(exp, b->dust_lengths);
    p = b->position_stream;
    e = b->position_expr;
    n = b->len;
    free_back(b);
  }
}

// How many start tokens are tried between two looks at the deadline.
constexpr int kStartsPerDeadlineLook = 4096;

// Every start token whose search takes at least min_len tokens, in page order. With cut_short,
// *cut_short becomes true and the search stops once the thread's deadline has passed.
list_t* mlmatch_aux(list_t* page, list_t* exp, int min_len, const texts_t& t, bool* cut_short) {
  list_t* answers = nullptr;
  list_t* tail = nullptr;
  int starts = 0;
  for (list_t* start = page; start != nullptr; start = start->next) {
    if (cut_short != nullptr && ++starts % kStartsPerDeadlineLook == 0 && deadline_passed()) {
      *cut_short = true;
      break;
    }
    int n = mlmatch_find(start, exp, t);
    if (n >= min_len)
      answers = list_add_fast(answers, &tail, new_answer(start, n, new_dust_lengths(exp)));
    reset_dustlen(exp);
  }
  return answers;
}

[[noreturn]] void shape_mismatch() {
  KV_FATAL("MLEX", "internal error: len(ans) != len(get)\n");
}

// The chunks that the template keeps from one answer, in page order.
list_t* epurate(const answer_t* a, list_t* get, const texts_t& t) {
  list_t* chunks = nullptr;
  list_t* tail = nullptr;
  list_t* p = a->start;
  list_t* g = get;
  list_t* flag = a->dust_lengths;
  for (int remaining = a->len; remaining > 0 && (p != nullptr || g != nullptr);) {
    if (g != nullptr && is_dust(tok(g))) {
      if (flag == nullptr) shape_mismatch();  // more dust items in the template than in exp
      const int took = *static_cast<int*>(flag->data);
      flag = flag->next;
      if (took == 0) {
        g = g->next;
        continue;
      }
    }
    if (p == nullptr || g == nullptr) shape_mismatch();
    if (is_a_keep(tok(g), t.get))
      chunks = list_add_fast(chunks, &tail, new_chunk(tok(p)->start, tok(p)->stop));
    p = p->next;
    g = g->next;
    --remaining;
  }
  return chunks;
}

list_t* mlmatch_epurate(list_t* answers, list_t* get, const texts_t& t) {
  list_t* res = nullptr;
  list_t* tail = nullptr;
  for (list_t* a = answers; a != nullptr; a = a->next)
    res = list_add_fast(res, &tail, epurate(static_cast<answer_t*>(a->data), get, t));
  return res;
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

// Debug print of the page tokens that every answer covers.
void print_anslist(list_t* answers, char* page) {
  for (; answers != nullptr; answers = answers->next) {
    const answer_t* a = static_cast<answer_t*>(answers->data);
    print_toklistn(a->start, page, a->len);
  }
}

list_t* mlmatch(char* str, char* exp, char* get, bool* cut_short) {
  if (cut_short != nullptr) *cut_short = false;
  list_t* page = tokenize_html(str);
  list_t* r = tokenize_exp(exp);
  list_t* g = tokenize_exp(get);

  const int len_r = list_len(r), len_g = list_len(g);
  const int min_r = exp_min_len(r), min_g = exp_min_len(g);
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

  const item_patterns patterns(r, exp);
  const texts_t t{str, exp, get, &patterns};
  list_t* answers = mlmatch_aux(page, r, min_r, t, cut_short);
  list_t* res = cut_short != nullptr && *cut_short ? nullptr : mlmatch_epurate(answers, g, t);

  list_free(answers, free_answer);
  list_free(page, std::free);
  list_free(r, std::free);
  list_free(g, std::free);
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
