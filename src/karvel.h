// karvel.h - the daemon's entry: command line, start-up, then the POP3 listener.
#pragma once

// Runs the daemon. Returns 0 after -V or -h; ends the process with status 1 on a usage
// error; otherwise never returns.
int karvel_main(int argc, char** argv);
