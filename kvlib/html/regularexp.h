// regularexp.h - POSIX regular-expression search with the daemon's one set of options.
//
// Every pattern is extended, case-insensitive and newline-sensitive. Compiled patterns are
// kept in one process-wide cache (bounded, safe for many threads), so any thread may search at
// any time and a pattern is compiled once, however often it is searched for. A pattern whose
// every match begins with a literal text is searched for from that text's first place on, and
// one that is a literal text alone is found without the library's search.
#pragma once

#include <regex.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// A compiled pattern of the cache (opaque).
class regfind_pattern;

// The first match of exp in from; both offsets -1 when there is none, when either argument is
// null, or when exp does not compile (logged as a debug message at every such search).
regmatch_t regfind(const char* from, const char* exp);

// The first group of exp's first match in from: its offsets, both -1 when nothing matches or
// the group took no part in the match.
regmatch_t regfind_group(const char* from, const char* exp);

// The number of groups in exp, or -1 when it does not compile.
int regfind_groups(const char* exp);

// The first match's start offset, or -1.
int regfind_start(const char* from, const char* exp);

// The first match's end offset, or -1.
int regfind_end(const char* from, const char* exp);

// The number of successive, non-overlapping matches; 0 when there is none. Each search starts
// where the previous match ended, as a new text. An empty match at that start is counted and
// ends the count (it would not move on).
int regfind_count(const char* from, const char* exp);

// The compiled form of exp from the cache, for a caller that searches for one pattern many
// times; it stays valid while held, also if the cache is emptied meanwhile. Null when exp is
// null or does not compile; nothing is logged (regfind reports a pattern that does not compile).
std::shared_ptr<const regfind_pattern> regfind_compile(const char* exp);

// The first match of the compiled pattern re in from, as regfind gives it.
regmatch_t regfind_compiled(const char* from, const regfind_pattern* re);

// The same over a text given by its length, which must hold no NUL byte (a search stops at
// none): a page can be searched where it lies, without a copy to end it. A NUL must follow it
// somewhere (a view of a std::string or of a part of one): the sanitizers' check of the
// library's search reads up to there. The first group's
// offsets with regfind_group_span (both -1 without a match, a group or its part in it).
regmatch_t regfind_span(std::string_view text, const regfind_pattern* re);
regmatch_t regfind_group_span(std::string_view text, const regfind_pattern* re);

// The number of compiled patterns in the cache (for tests and diagnosis).
std::size_t regfind_cache_size();

// Why exp does not compile with the options above (the system's error text); nothing when it
// does. Used to refuse a bad pattern before it is ever searched for.
std::optional<std::string> regfind_check(const char* exp);
