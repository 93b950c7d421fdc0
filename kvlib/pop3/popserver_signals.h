// popserver_signals.h - the daemon's stop and log-rotation signals, turned into bytes in the
// POP3 listener's wake pipe (see popserver_start).
//
// SIGTERM and SIGINT write POPSERVER_WAKE_STOP, SIGHUP POPSERVER_WAKE_REOPEN; the handler does
// nothing else (write(2) is async-signal-safe, and it keeps errno). The pipe's write end is the
// one piece of process-wide state, set before the handlers are installed.
#pragma once

// Makes the wake pipe (both ends close-on-exec and non-blocking) and installs the handlers.
// Called once, on the main thread, before any worker exists. The pipe's read end for
// popserver_start, or -1 (the signals keep their default actions) when no pipe can be made.
int popserver_wake_on_signals();
