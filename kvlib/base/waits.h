// waits.h - the daemon's long waits: HTTP time-outs and the pauses after failed logins.
//
// The shipped daemon waits the full durations. Test programs (and only they) call
// waits_shorten_for_tests at start-up, before any other thread exists, so that a 500-second
// pause or a 15-second time-out takes milliseconds.
#pragma once

// Divides every later wait by divisor (>= 1). Test-only hook; nothing in the daemon calls it.
void waits_shorten_for_tests(long divisor);

// A wait of the given number of seconds, in milliseconds, after the test divisor.
long waits_milliseconds(long seconds);

// Sleeps for the given number of seconds (after the test divisor).
void waits_pause(long seconds);
