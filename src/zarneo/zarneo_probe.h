// zarneo_probe.h - checks the configuration keys (the fourteen required ones, MSGCOUNTREGEX and
// PAGEENDREGEX) against the real site, for the maintainer of a configuration after the site
// has changed its pages.
//
// Runs one session through the backend's own operations (PASS, STAT, TOP of the first message,
// never a deletion) on the calling thread, with the configuration and the HTTP settings
// already loaded.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "zarneo_engine.h"

// One line of the report.
struct probe_result_t {
  std::string key;
  std::string result;  // "ok", "failed" or "not tested"
  std::string why;
};

// Why each step of the session failed (empty: it did not fail, or no cause is known), as the
// HTTP client names it: what was asked and the cause.
struct probe_causes_t {
  std::string login;     // PASS
  std::string inbox;     // STAT
  std::string download;  // TOP of the first message
};

// What a probe session gave, judged key by key (in the configuration file's order).
// logged_in: PASS succeeded; head: the start of the first message as downloaded (none when
// the inbox is empty or the download failed); messages: the mailbox read. A key is "ok" only
// when the session showed that it works, and "failed" only when the site's answer shows that
// it does not; a failure on the way to the site leaves it "not tested", with the cause.
std::vector<probe_result_t> probe_judge(const zarneo_trace_t& trace, bool logged_in,
                                        const std::vector<mail_msg_t>& messages,
                                        const std::optional<std::string>& head,
                                        const probe_causes_t& causes);

// Logs in as user with password once, reads the inbox, downloads the head of the first
// message and prints the table to out, then, when the session stopped early for a reason that
// is no key's fault (a refused password, a site that cannot be reached), that reason. Returns 0
// when no key failed and the session ran to its end, else 1.
int zarneo_probe(const std::string& user, const std::string& password, std::FILE* out);
