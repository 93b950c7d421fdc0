// toolkit_files.cpp - temporary directories and whole-file reads for the toolkit's tests.
#include "toolkit_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Gives a test a uniquely named directory that it can fill with files and that is removed at the
// end. mkdtemp rewrites the X's of templ in place, so path_ is copied only afterwards.
toolkit_tempdir::toolkit_tempdir() {
  std::string templ = (std::filesystem::temp_directory_path() / "kvtoolkit.XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

toolkit_tempdir::~toolkit_tempdir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string toolkit_tempdir::write(const std::string& name, const std::string& content) const {
  // name must be relative: operator/ drops path_ before an absolute one.
  std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p.string();
}

std::string toolkit_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}
