// stringdb.h - the configuration strings that describe the web site (zarneo.cfg): fourteen
// required keys, and the optional MSGCOUNTREGEX, PAGEENDREGEX and UNREADREGEX.
//
// Loaded once by the main thread before the listener starts; only read afterwards, by any
// thread, without a lock.
#pragma once

#include <string>
#include <vector>

// The configuration file given with -c, or null.
extern const char* configfile;

// Finds, checks and loads the configuration file (the -c file alone when one was given, else
// the first of the places below); when it cannot, the reason goes to the log and to standard
// error, and the process ends with status 1.
void zarneo_init_string_db();

// The path of the configuration file that zarneo_init_string_db loaded (empty before).
const std::string& zarneo_config_path();

// The value of the key named s (never null); a name that is no key, or an optional key that is
// unset and has no default, is fatal.
const char* zarneo_search_string_db(const char* s);

// The value of the key named s: for an optional key the file lacks, its default (PAGEENDREGEX:
// "</html>") or null (MSGCOUNTREGEX, UNREADREGEX). A name that is no key is fatal.
const char* zarneo_search_optional_string(const char* s);

// The numeric value a * 10000 + b * 100 + c of a version text "a.b.c".
long str_to_num(const char* v);

// The places searched for the data file called name, in order: $HOME/.karvel/,
// /usr/share/karvel/, the working directory, then the data directory of the installation.
std::vector<std::string> zarneo_file_places(const std::string& name);

// Fuzzing only: end (instead of std::exit) ends start-up over a configuration mistake. A target
// makes it throw, so that a refusal returns to the target and the loader can run again.
void zarneo_string_db_on_refusal(void (*end)(int status));
