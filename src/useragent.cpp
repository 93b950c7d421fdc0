// useragent.cpp - chooses the browser identity (User-Agent) at random from a list file.
//
// Called once by the main thread at start-up, after the random generator has been seeded and
// the log started; it keeps no state.
#include "useragent.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log.h"
#include "unique_file.h"

namespace {

// Lines are read in units of at most 99 characters, as the list format promises.
constexpr int kLineUnit = 100;

// The offset where the choice starts: (random + time + pid) as a signed 32-bit value, made
// positive, modulo (length - 100). A list of 100 bytes or less starts at 0, so its second line
// (or the only one) is taken.
long choice_offset(long length) {
  if (length <= 100) return 0;
  const auto sum = static_cast<std::int64_t>(std::rand()) +
                   static_cast<std::int64_t>(std::time(nullptr)) +
                   static_cast<std::int64_t>(::getpid());
  // Wrap to 32 bits as the sum would in a 32-bit int; take the magnitude in 64 bits so that
  // the most negative value does not stay negative.
  const auto wrapped = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum));
  const std::int64_t magnitude = wrapped < 0 ? -static_cast<std::int64_t>(wrapped) : wrapped;
  return static_cast<long>(magnitude % (length - 100));
}

}  // namespace

std::optional<std::string> get_useragent(const char* file) {
  unique_file f(file ? std::fopen(file, "r") : nullptr);
  if (!f) f.reset(std::fopen("./browsers_linux.txt", "r"));
  if (!f) return std::nullopt;

  long length = 0;
  if (std::fseek(f.get(), 0, SEEK_END) == 0) length = std::ftell(f.get());
  std::rewind(f.get());
  if (length < 0) length = 0;

  const long offset = choice_offset(length);
  std::fseek(f.get(), offset, SEEK_SET);

  char line[kLineUnit] = {};
  // The rest of the line in which the offset falls is thrown away; at the end of the file the
  // next read leaves the buffer as it is.
  std::fgets(line, kLineUnit, f.get());
  std::fgets(line, kLineUnit, f.get());

  std::size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
  // A list with CR LF line ends reads the same: a CR in a User-Agent line would make the site
  // refuse every request.
  if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';

  KV_DEBUG("INTERNAL", "We have choosed to be %ld -> '%s'\n", offset, line);
  return std::string(line, n);
}
