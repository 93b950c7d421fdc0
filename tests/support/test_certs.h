// test_certs.h - the throw-away certificates of tests/support/make_test_certs.sh, made afresh
// in a temporary directory that goes with the object. See the script for the files made.
#pragma once

#include <memory>
#include <string>

#include "tls.h"

class test_certs {
 public:
  test_certs();  // fails the calling test (ADD_FAILURE) when the script fails
  ~test_certs();
  test_certs(const test_certs&) = delete;
  test_certs& operator=(const test_certs&) = delete;

  bool ok() const { return ok_; }
  // The path of a file made by the script, e.g. path("ca.pem").
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// The certificates with the two contexts a TLS test needs: a server's (site.pem, site.key) and
// a client's that trusts the tests' CA (ca.pem). Either is null when it cannot be made.
struct test_tls {
  test_tls();
  test_certs certs;
  std::unique_ptr<tls_context> server;
  std::unique_ptr<tls_context> client;
};
