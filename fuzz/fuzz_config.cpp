// fuzz_config.cpp - a configuration file as a user might write it, through the real loader with
// every check it makes at start-up. A refusal must be a clean refusal (here it returns instead
// of ending the process); a file that loads must give every key a value.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_quiet.h"
#include "log.h"
#include "stringdb.h"

namespace {

struct refused {};

[[noreturn]] void throw_refusal(int) {
  throw refused{};
}

const char* const kKeys[] = {
    "CGIURL",        "LOGINCMD",      "FIRSTPAGECMD",     "NEXTPAGECMD",      "SAVECMD",
    "DELETECMD",     "IDSTRINGREGEX", "NEWFILLMESGMLEXE", "NEWFILLMESGMLEXG", "NEXTPAGEREGEX",
    "LOGINERRREGEX", "TIMEOUTREGEX",  "UIDLREGEX",        "DELMSGCMD"};

// The file each input is written to, removed when the fuzzer exits.
struct scratch_file {
  std::string path;
  ~scratch_file() {
    if (!path.empty()) ::unlink(path.c_str());
  }
} scratch;
const std::string& path = scratch.path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_init("/dev/null", 0);
  char name[] = "/tmp/karvel-fuzz-cfg.XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) std::abort();
  ::close(fd);
  scratch.path = name;
  configfile = path.c_str();
  zarneo_string_db_on_refusal(throw_refusal);
  quiet_stderr();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    zarneo_init_string_db();
  } catch (const refused&) {
    return 0;
  }
  for (const char* key : kKeys)
    if (zarneo_search_string_db(key) == nullptr) std::abort();
  return 0;
}
