// useragent.h - the browser identity, chosen at random from a list file at start-up.
#pragma once

#include <optional>
#include <string>

// One identity from file (or "./browsers_linux.txt" when file cannot be opened); nothing when
// neither can be opened.
std::optional<std::string> get_useragent(const char* file);
