// test_certs.cpp - see test_certs.h.
#include "test_certs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

// Makes a temporary directory, has a script fill it with certificates, and removes it with the
// object; test_tls loads its two TLS contexts from those files.
test_certs::test_certs() {
  char templ[] = "/tmp/kvcerts-XXXXXX";
  if (::mkdtemp(templ) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = templ;
  const char* src = std::getenv("KV_SOURCE_DIR");
  std::string cmd =
      "bash '" + std::string(src ? src : ".") + "/tests/support/make_test_certs.sh' '" + dir_ + "'";
  ok_ = std::system(cmd.c_str()) == 0;
  if (!ok_) ADD_FAILURE() << "make_test_certs.sh failed: " << cmd;
}

test_certs::~test_certs() {
  std::error_code ec;
  // dir_ is empty when mkdtemp failed; passing ec keeps a failed removal from throwing out of the
  // destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

test_tls::test_tls() {
  std::string why;
  server = tls_context::server(certs.path("site.pem").c_str(), certs.path("site.key").c_str(), &why);
  client = tls_context::client(certs.path("ca.pem").c_str(), &why);
}
