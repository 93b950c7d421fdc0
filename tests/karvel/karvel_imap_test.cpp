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

// A backend that refuses every login: enough to see the worker serve a session.
class refusing_backend : public imap_backend_t {
 public:
  imap_login_t login(std::string_view, std::string_view) override {
    return {imap_login_e::refused, nullptr, "test"};
  }
};

// The worker runs an IMAP session on the connection: greeting, the login's answer, LOGOUT.
TEST(ImapWorker, ServesASessionToItsEnd) {
  refusing_backend backend;
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  const std::string commands = "a LOGIN demo demo\r\nb LOGOUT\r\n";
  ASSERT_EQ(static_cast<ssize_t>(commands.size()), ::write(sv[1], commands.data(), commands.size()));
  karvel_imap_worker(&backend, nullptr)(sock_adopt(sv[0], 1024, nullptr), false);
  std::string got;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(sv[1]);
  EXPECT_TRUE(got.starts_with("* OK")) << got;
  EXPECT_NE(std::string::npos, got.find("\r\na NO [AUTHENTICATIONFAILED]")) << got;
  EXPECT_NE(std::string::npos, got.find("\r\n* BYE")) << got;
  EXPECT_NE(std::string::npos, got.find("\r\nb OK")) << got;
}

}  // namespace
