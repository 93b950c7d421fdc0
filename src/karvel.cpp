// karvel.cpp - placeholder entry until the command line lands.
#include "karvel.h"

#include <cstdio>

int karvel_main(int, char**) {
  std::fprintf(stderr, "karvel: no mail backend yet\n");
  return 1;
}
