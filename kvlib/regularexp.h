// regularexp.h - POSIX regular-expression search with the daemon's one set of options.
//
// Every pattern is extended, case-insensitive and newline-sensitive. Nothing is cached and
// nothing is shared, so any thread may search at any time.
#pragma once

#include <regex.h>

#include <optional>
#include <string>

// The first match of exp in from; both offsets -1 when there is none, when either argument is
// null, or when exp does not compile (logged as a debug message).
regmatch_t regfind(const char* from, const char* exp);

// The first match's start offset, or -1.
int regfind_start(const char* from, const char* exp);

// The first match's end offset, or -1.
int regfind_end(const char* from, const char* exp);

// The number of successive, non-overlapping matches; 0 when there is none. Each search starts
// where the previous match ended, as a new text. An empty match at that start is counted and
// ends the count (it would not move on).
int regfind_count(const char* from, const char* exp);

// Why exp does not compile with the options above (the system's error text); nothing when it
// does. Used to refuse a bad pattern before it is ever searched for.
std::optional<std::string> regfind_check(const char* exp);
