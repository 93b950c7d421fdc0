// stringdb.h - the fourteen configuration strings that describe the web site (zarneo.cfg).
//
// Loaded once by the main thread before the listener starts; only read afterwards, by any
// thread, without a lock.
#pragma once

// The configuration file given with -c, or null.
extern const char* configfile;

// Finds, checks and loads the configuration file; ends the process when it cannot.
void zarneo_init_string_db();

// The value of the key named s (never null); a name that is no key is fatal.
const char* zarneo_search_string_db(const char* s);

// The numeric value a * 10000 + b * 100 + c of a version text "a.b.c".
long str_to_num(const char* v);
