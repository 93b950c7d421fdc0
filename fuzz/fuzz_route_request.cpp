// fuzz_route_request.cpp - a request to the route service as any client might send it. The
// header end is found only at a line end within the bytes; a request that parses has a login
// that is not empty and holds no control byte; every answer is one the service can give, so it
// carries nothing of the request, its password least of all.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "log.h"
#include "route_request.h"
#include "route_service.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_route_request: %s\n", what);
  std::abort();
}

route_table_t table() {
  route_table_t t;
  for (int i = 0; i < 3; ++i) {
    route_instance_t in;
    in.name = "k" + std::to_string(i);
    in.address = "127.0.0." + std::to_string(i + 1);
    in.pop3_port = static_cast<unsigned short>(2000 + i);
    in.imap_port = static_cast<unsigned short>(3000 + i);
    t.instances.push_back(in);
    t.up.push_back(i != 1);
  }
  return t;
}

std::set<std::string> possible_answers(const route_table_t& t) {
  std::set<std::string> all;
  for (const char* status : {route_status_invalid, route_status_too_large, route_status_protocol,
                             route_status_method, route_status_login, route_status_unavailable})
    all.insert(route_answer_refused(status, route_wait_seconds));
  for (const route_instance_t& in : t.instances)
    for (unsigned short port : {in.pop3_port, in.imap_port})
      all.insert(route_answer_ok(in.address, port));
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const route_table_t instances = table();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t end = route_header_end(text);
  check(end == std::string_view::npos || (end <= size && text[end - 1] == '\n'),
        "header end not after a line end");
  const std::string_view header = end == std::string_view::npos ? text : text.substr(0, end);
  route_request_t r;
  const char* status = nullptr;
  if (route_parse_request(header, &r, &status)) {
    check(!r.user.empty(), "empty login accepted");
    for (unsigned char c : r.user) check(c >= 0x20 && c != 0x7f, "control byte in the login");
    check(r.method == "plain" || r.method == "login", "method other than plain or login");
  } else {
    check(status != nullptr, "refusal without a status");
  }
  // Every answer is one of the few the service can give, so nothing of the request (its
  // password least of all) comes back in it.
  static const std::set<std::string> answers = possible_answers(instances);
  check(answers.count(route_answer(header, instances, nullptr)) == 1, "an answer of no known shape");
  return 0;
}
