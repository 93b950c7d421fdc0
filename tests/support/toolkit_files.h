// toolkit_files.h - temporary directories and whole-file reads for the toolkit's tests.
//
// Each object belongs to one test; the directory and everything in it go when it is destroyed.
#pragma once

#include <string>

class toolkit_tempdir {
 public:
  toolkit_tempdir();
  ~toolkit_tempdir();
  toolkit_tempdir(const toolkit_tempdir&) = delete;
  toolkit_tempdir& operator=(const toolkit_tempdir&) = delete;

  const std::string& path() const { return path_; }
  // Writes content (bytes as given) to path()/name, making parent directories; returns the path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The whole content of a file, or "" when it cannot be read.
std::string toolkit_read_file(const std::string& path);
