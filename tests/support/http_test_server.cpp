// http_test_server.cpp - see http_test_server.h.
#include "http_test_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Runs a scripted Python HTTP server as a child process and talks to it over two pipes, one line
// each way per command. The builder functions return JSON answer objects as text, some of them
// embedding others, for queue() and set_default() to send. Raw bytes travel as hex in both
// directions, so quotes, newlines and binary data cannot upset the JSON or the line protocol. The
// constructor waits for the server to announce its port before a test can use it.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes are escaped, so s must hold no control characters.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string http_raw(const std::string& bytes) {
  return "{\"raw\":\"" + hex(bytes) + "\"}";
}
std::string http_trickle(const std::string& bytes, std::size_t step, int pause_ms) {
  return "{\"raw\":\"" + hex(bytes) + "\",\"step\":" + std::to_string(step) +
         ",\"pause\":" + std::to_string(pause_ms) + "}";
}
std::string http_hang() {
  return "{\"hang\":true}";
}
std::string http_auth(const std::string& credentials, const std::string& ok,
                      const std::string& deny) {
  return "{\"auth\":" + json_text(credentials) + ",\"ok\":" + ok + ",\"deny\":" + deny + "}";
}
std::string http_generate(long long length, const std::string& framing) {
  return "{\"generate\":" + std::to_string(length) + ",\"framing\":" + json_text(framing) + "}";
}

std::string http_cut(const std::string& answer) {
  return answer.substr(0, answer.size() - 1) + ",\"cut\":true}";
}
std::string http_keep(const std::string& answer) {
  return answer.substr(0, answer.size() - 1) + ",\"keep\":true}";
}
std::string http_connect(const std::string& reply, const std::string& then) {
  return "{\"connect\":\"" + hex(reply) + "\",\"then\":" + then + "}";
}

http_test_server::http_test_server(const std::vector<std::string>& args) {
  for (const auto& a : args) ipv6_ = ipv6_ || a == "--ipv6";
  const char* src = std::getenv("KV_SOURCE_DIR");
  std::string script = std::string(src ? src : ".") + "/tests/support/http_test_server.py";
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    std::vector<const char*> argv = {"python3", script.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execvp("python3", const_cast<char* const*>(argv.data()));
    // Reached only when exec fails. _exit() keeps the forked copy from running the test program's
    // exit handlers or flushing its buffers a second time.
    _exit(127);
  }
  // The parent gives up the child's ends; with out[1] still open here, a read would never see end
  // of file after the child died.
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
  // Sends nothing and blocks for the greeting, for example "PORT 40123", from which the port is
  // cut at offset 5.
  std::string line = command("");
  if (line.rfind("PORT ", 0) != 0) {
    ADD_FAILURE() << "test server did not start: " << line;
    return;
  }
  port_ = static_cast<unsigned short>(std::stoi(line.substr(5)));
}

http_test_server::~http_test_server() {
  if (to_ >= 0) close(to_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the child, so that no zombie is left behind for each test.
    waitpid(pid_, nullptr, 0);
  }
  if (from_ >= 0) close(from_);
}

std::string http_test_server::proxy() const {
  return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

// Sends one command line (none when json is empty) and returns the next line of output.
std::string http_test_server::command(const std::string& json) {
  if (!json.empty()) {
    std::string line = json + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return std::string();
  }
  for (;;) {
    // One read may bring part of a line or several lines; what follows the newline stays in
    // pending_ for the next call.
    std::size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    char buf[65536];
    ssize_t n = read(from_, buf, sizeof buf);
    // End of file and a read error both give an empty string, which the callers' checks for "ok"
    // or "PORT " then report.
    if (n <= 0) return std::string();
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void http_test_server::queue(const std::vector<std::string>& answers) {
  std::string json = "{\"cmd\":\"queue\",\"answers\":[";
  for (std::size_t i = 0; i < answers.size(); ++i) json += (i ? "," : "") + answers[i];
  EXPECT_EQ("ok", command(json + "]}"));
}

void http_test_server::set_default(const std::string& answer) {
  EXPECT_EQ("ok", command("{\"cmd\":\"default\",\"answer\":" + answer + "}"));
}

int http_test_server::connections() {
  return std::atoi(command("{\"cmd\":\"connections\"}").c_str());
}

std::vector<std::string> http_test_server::requests() {
  std::string line = command("{\"cmd\":\"requests\"}");
  std::vector<std::string> out;
  // Hex text holds no quotes, so each pair of quotes encloses exactly one request: ["4745","54"]
  // yields "GE" and "T".
  for (std::size_t i = 0; (i = line.find('"', i)) != std::string::npos;) {
    std::size_t j = line.find('"', i + 1);
    out.push_back(unhex(line.substr(i + 1, j - i - 1)));
    i = j + 1;
  }
  return out;
}
