// unique_file.h - owns one stdio stream and closes it when destroyed.
#pragma once

#include <cstdio>
#include <memory>

struct file_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

using unique_file = std::unique_ptr<std::FILE, file_closer>;
