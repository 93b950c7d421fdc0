// libhttp_failure.cpp - why the last failed fetch of a thread failed, in words for the log.
//
// A fetch names what it asks for when it starts (http_failure_begin) and the cause where it
// is detected (http_failure_note); a later success forgets it. A page-fetch thread hands its
// cause to the consumer through the channel. Every piece of state here is the thread's own.
#include <string>
#include <utility>

#include "libhttp_internal.h"

namespace {

thread_local std::string asked;    // "http://host/ through proxy p:port" of the current fetch
thread_local std::string failure;  // what was asked and why it failed; empty: nothing failed

}  // namespace

void http_failure_begin(std::string what) {
  asked = std::move(what);
}

const std::string& http_failure_asked() {
  return asked;
}

void http_failure_note(const std::string& cause) {
  failure = asked.empty() ? cause : asked + ": " + cause;
}

void http_failure_set(std::string text) {
  failure = std::move(text);
}

void http_failure_clear() {
  failure.clear();
}

void http_failure_found(const std::string& cause) {
  failure = cause;
}

std::string http_take_failure() {
  return std::exchange(failure, {});
}
