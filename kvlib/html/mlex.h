// mlex.h - HTML tokenizers, the pattern language and the backtracking matcher.
//
// The comparisons of single tokens (token_match and the like) and the prints write temporary
// NUL characters into their texts, so each call needs its own writable copies; the matcher
// (mlmatch, mlmatch_rows) writes into none of its texts and keeps its search state to itself.
// With that, any number of threads may match at once.
#pragma once

#include <regex.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "list.h"

class regfind_pattern;

// One token of a page or one item of a pattern: text offsets [start, stop).
struct token_t {
  int start = 0;
  int stop = 0;
  short tag = 0;    // 0 text, 1 tag, 3 optional tag, 4 optional text
  int dustlen = 0;  // optional items: 1 while the item has taken a token on the search path
};

list_t* tokenize_html(char* t);
list_t* tokenize_exp(char* t);
// The same tokens in an array (token_t values, dustlen 0): the matcher's own form.
std::vector<token_t> html_tokens(const char* t);
std::vector<token_t> exp_tokens(const char* t);
void regexec_my(const char* s, regmatch_t* p);
void regexec_myext(const char* s, regmatch_t* p);
regmatch_t token_match(token_t* t, char* s, const char* exp);
int token_match_token(token_t* t, char* s, token_t* t1, char* s1);
// token_match_token with the item's pattern compiled beforehand (regfind_compile of its text):
// the same result. A null re stands for a pattern that does not compile, which is then
// compiled and reported again as token_match_token does.
int token_match_compiled(token_t* t, char* s, token_t* t1, char* s1, const regfind_pattern* re);
int is_a_keep(const token_t* x, const char* str);
token_t* new_token(int start, int stop, short tag);
void print_token(token_t* t, char* s);
void print_toklist(list_t* l, char* s, int n);
void print_toklistn(list_t* l, char* s, int n);

// One kept text of an answer: offsets [start, stop) into the page.
struct mlmatch_chunk_t {
  int start;
  int stop;
};

// Every answer of an expression on a page, in page order, by the offsets of its kept texts:
// those of answer k are chunks[begin[k]] up to chunks[begin[k + 1]] (begin has one more entry
// than there are answers, or none when there is no answer).
struct mlmatch_rows_t {
  std::vector<std::size_t> begin;
  std::vector<mlmatch_chunk_t> chunks;

  std::size_t size() const { return begin.empty() ? 0 : begin.size() - 1; }
  // Kept text x (from 0) of answer k, as a view of the page; nothing when it has none.
  std::optional<std::string_view> kept(std::size_t answer, std::size_t x, const char* page) const;
};

// The answers that mlmatch gives, in arrays, without writing into the three texts (each a C
// string that stays as it is while the call runs): a few allocations however many answers.
// With cut_short given, as mlmatch: no answer and *cut_short true once the deadline passed.
mlmatch_rows_t mlmatch_rows(const char* str, const char* exp, const char* get,
                            bool* cut_short = nullptr);

// Every answer of the expression exp on the page str, each a list of the kept chunks that
// the get template marks with "X"; null when there is none. Shape errors between exp and get
// are fatal. Free with mlmatch_free_results.
// With cut_short given, the search also stops once this thread's deadline (deadline.h) has
// passed: the result is then null and *cut_short true (false otherwise).
list_t* mlmatch(char* str, char* exp, char* get, bool* cut_short = nullptr);

// The text of kept chunk x of answer y (both from 0), or nothing when there is none. Finding
// answer y walks the list: to read every answer, walk it with mlmatch_answer_result instead.
std::optional<std::string> mlmatch_get_result(int x, int y, list_t* res, char* s);

// The text of kept chunk x (from 0) of the answer at node answer of a result list (the result
// itself or any node after it), or nothing when it has no such chunk.
std::optional<std::string> mlmatch_answer_result(int x, const list_t* answer, const char* s);

void mlmatch_free_results(list_t* res);
// One debug line in the log with the page offsets of every answer's kept texts; the page's
// text itself is never written (it holds the web session id).
void mlmatch_print_results(list_t* res, char* str);

// Why an expression and its get template cannot be matched: which of the two is at fault and
// a short text for the person who wrote them.
struct mlmatch_fault_t {
  bool in_template;  // false: the expression
  std::string why;
};

// Checks, with the tokenizer that mlmatch uses, what mlmatch relies on: an expression with at
// least one item, every expression item compiling as a regular expression, a template with
// the expression's items kind for kind, and template marks that begin with "X" or "O" (or are
// empty). Nothing when the two can be matched.
std::optional<mlmatch_fault_t> mlmatch_check(const char* exp, const char* get);
