// The daemon's IMAP side: the state directory made at start-up, and the worker that answers
// an IMAP connection while the session is not part of the daemon.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "karvel.h"
#include "toolkit_files.h"

namespace {

// The mode bits of path, or -1 when it does not exist.
int mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Missing folders are made private (parents too); one that exists is taken as it is; a file in
// the way is refused with the reason.
TEST(StateDir, IsMadePrivateOrRefusedWithTheReason) {
  toolkit_tempdir tmp;
  const std::string root = tmp.path();
  tmp.write("file", "x");
  ASSERT_EQ(0, ::mkdir((root + "/open").c_str(), 0755));
  static const struct {
    const char* dir;  // under the temporary folder
    bool ok;
    const char* why;  // after the full path
  } cases[] = {
      {"/state", true, ""},
      {"/a/b/state", true, ""},
      {"/a/b/state/", true, ""},  // a final slash names the same folder
      {"/open", true, ""},        // an existing folder keeps its mode
      {"/file", false, ": it is not a directory"},
      {"/file/state", false, ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = root + c.dir;
    std::string why;
    EXPECT_EQ(c.ok, karvel_state_dir_ready(dir, &why));
    if (!c.ok) {
      EXPECT_NE(std::string::npos, why.find(c.why)) << why;
      EXPECT_NE(std::string::npos, why.find(root)) << why;
    }
  }
  for (const char* made : {"/state", "/a", "/a/b", "/a/b/state"}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(0700, mode_of(root + made));
  }
  EXPECT_EQ(0755, mode_of(root + "/open"));
  std::string why;
  EXPECT_FALSE(karvel_state_dir_ready("", &why));
  EXPECT_EQ("Invalid state directory: the name is empty", why);
}

// One line, then an orderly close, on either port.
TEST(ImapConnection, SaysItIsNotBuiltAndCloses) {
  for (bool implicit_tls : {false, true}) {
    SCOPED_TRACE(implicit_tls);
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    karvel_imap_connection(sock_adopt(sv[0], 1024, nullptr), implicit_tls);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(sv[1]);
    EXPECT_EQ(0, n);
    EXPECT_EQ("* BYE [UNAVAILABLE] IMAP is not built yet\r\n", got);
  }
}

}  // namespace
