// mlex.cpp - the HTML page tokenizer, the pattern tokenizer, token comparison and keep marks.
//
// Tokens hold offsets into the text they were cut from. Comparisons and prints write a
// temporary NUL into their texts, so a text belongs to one call at a time; nothing else is
// shared, and any thread may tokenize and compare its own texts.
#include "mlex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "regularexp.h"

namespace {

// Ends text at stop for the lifetime of the object, then puts the character back.
class nul_at {
 public:
  nul_at(char* s, int stop) : at_(s + stop), saved_(*at_) { *at_ = '\0'; }
  ~nul_at() { *at_ = saved_; }
  nul_at(const nul_at&) = delete;
  nul_at& operator=(const nul_at&) = delete;

 private:
  char* at_;
  char saved_;
};

}  // namespace

token_t* new_token(int start, int stop, short tag) {
  // Plain malloc: token lists are released with list_free(l, free).
  token_t* t = static_cast<token_t*>(std::malloc(sizeof(token_t)));
  if (t == nullptr) KV_FATAL("MLEX", "Unable to malloc\n");
  *t = token_t{start, stop, tag, 0};
  return t;
}

void regexec_my(const char* s, regmatch_t* p) {
  p->rm_so = p->rm_eo = -1;
  const char* open = std::strchr(s, '<');
  if (open == nullptr) return;
  enum { PLAIN, COMMENT, SCRIPT } mode = PLAIN;
  if (std::strncmp(open, "<script", 7) == 0 || std::strncmp(open, "<SCRIPT", 7) == 0)
    mode = SCRIPT;
  else if (std::strncmp(open, "<!--", 4) == 0)
    mode = COMMENT;

  int depth = 0;
  for (const char* c = open; *c != '\0'; ++c) {
    bool closed = false;
    if (*c == '<') {
      ++depth;
    } else if (*c == '>') {
      const long seen = c - open + 1;  // characters from the tag's "<" up to this ">"
      switch (mode) {
        case PLAIN:
          closed = --depth == 0;
          break;
        case COMMENT:
          closed = seen >= 3 && c[-1] == '-' && c[-2] == '-';
          break;
        case SCRIPT:
          closed = seen >= 9 && (std::strncmp(c - 8, "</script>", 9) == 0 ||
                                 std::strncmp(c - 8, "</SCRIPT>", 9) == 0);
          break;
      }
    }
    if (closed) {
      p->rm_so = static_cast<regoff_t>(open - s);
      p->rm_eo = static_cast<regoff_t>(c + 1 - s);
      return;
    }
  }
}

void regexec_myext(const char* s, regmatch_t* p) {
  p->rm_so = p->rm_eo = -1;
  const char* open = std::strpbrk(s, "<{");
  if (open == nullptr) return;
  const char* close = std::strpbrk(open + 1, ">}");
  if (close == nullptr) return;
  p->rm_so = static_cast<regoff_t>(open - s);
  p->rm_eo = static_cast<regoff_t>(close + 1 - s);
}

namespace {

// Every token of a page, in order, each given to add(start, stop, tag).
template <typename Add>
void cut_html(const char* t, Add&& add) {
  const int len = static_cast<int>(std::strlen(t));
  int pos = 0;
  while (pos < len) {
    regmatch_t m;
    regexec_my(t + pos, &m);
    if (m.rm_so < 0) break;
    const int open = pos + m.rm_so, close = pos + m.rm_eo - 1;  // the "<" and the ">"
    add(pos, open, 0);
    if (close - open > 1) add(open + 1, close, 1);
    pos = close + 1;
  }
}

// Every item of a pattern, in order, each given to add(start, stop, tag).
template <typename Add>
void cut_exp(const char* t, Add&& add) {
  int pos = 0;
  for (;;) {
    regmatch_t m;
    regexec_myext(t + pos, &m);
    if (m.rm_so < 0) break;
    const int open = pos + m.rm_so, close = pos + m.rm_eo - 1;  // opener and closer
    if (t[pos] == '[') {
      // "[...]": drop the run's first and last characters. A lone "[" gives an empty item.
      const int stop = open - 1 > pos + 1 ? open - 1 : pos + 1;
      add(pos + 1, stop, 4);
    } else {
      add(pos, open, 0);
    }
    if (close - open > 1) add(open + 1, close, t[open] == '{' ? 3 : 1);
    pos = close + 1;
  }
}

}  // namespace

list_t* tokenize_html(char* t) {
  list_t* l = nullptr;
  list_t* tail = nullptr;
  cut_html(t, [&](int start, int stop, short tag) {
    l = list_add_fast(l, &tail, new_token(start, stop, tag));
  });
  return l;
}

list_t* tokenize_exp(char* t) {
  list_t* l = nullptr;
  list_t* tail = nullptr;
  cut_exp(t, [&](int start, int stop, short tag) {
    l = list_add_fast(l, &tail, new_token(start, stop, tag));
  });
  return l;
}

std::vector<token_t> html_tokens(const char* t) {
  std::vector<token_t> v;
  cut_html(t, [&](int start, int stop, short tag) { v.push_back(token_t{start, stop, tag, 0}); });
  return v;
}

std::vector<token_t> exp_tokens(const char* t) {
  std::vector<token_t> v;
  cut_exp(t, [&](int start, int stop, short tag) { v.push_back(token_t{start, stop, tag, 0}); });
  return v;
}

regmatch_t token_match(token_t* t, char* s, const char* exp) {
  nul_at end(s, t->stop);
  return regfind(s + t->start, exp);
}

int token_match_token(token_t* t, char* s, token_t* t1, char* s1) {
  if ((t->tag & 1) != (t1->tag & 1)) return 0;
  nul_at end(s1, t1->stop);
  return token_match(t, s, s1 + t1->start).rm_so >= 0 ? 1 : 0;
}

int token_match_compiled(token_t* t, char* s, token_t* t1, char* s1, const regfind_pattern* re) {
  if ((t->tag & 1) != (t1->tag & 1)) return 0;
  if (t1->start >= t1->stop) return 1;  // an empty pattern matches every token
  if (re == nullptr) return token_match_token(t, s, t1, s1);  // reports the bad pattern
  nul_at end(s, t->stop);
  return regfind_compiled(s + t->start, re).rm_so >= 0 ? 1 : 0;
}

int is_a_keep(const token_t* x, const char* str) {
  if (x->start >= x->stop) return 0;
  const char mark = str[x->start];
  if (mark == 'X') return 1;
  if (mark == 'O') return 0;
  KV_DEBUG("MLEX", "we got a '%c'\n", mark);
  KV_DEBUG("MLEX", "string was '%s'\n", str + x->start);
  KV_FATAL("MLEX", "Internal error : not X nor O\n");
}

void print_token(token_t* t, char* s) {
  nul_at end(s, t->stop);
  const char* text = s + t->start;
  switch (t->tag) {
    case 3:
      std::printf(t->dustlen ? "{%s}*" : "{%s}", text);
      break;
    case 4:
      if (t->dustlen)
        std::printf("[%s]*%d", text, t->dustlen);
      else
        std::printf("[%s]", text);
      break;
    case 1:
      std::printf("<%s>", text);
      break;
    default:
      std::printf("'%s'", text);
      break;
  }
}

void print_toklist(list_t* l, char* s, int n) {
  for (; l != nullptr; l = l->next, ++n) {
    print_token(static_cast<token_t*>(l->data), s);
    if (l->next != nullptr) std::printf(" (%d),", n);
  }
  std::printf("\n\n");
}

void print_toklistn(list_t* l, char* s, int n) {
  for (int i = 0; l != nullptr && i < n; l = l->next, ++i) {
    if (i > 0) std::printf(",");
    print_token(static_cast<token_t*>(l->data), s);
  }
  std::printf("\n\n");
}
