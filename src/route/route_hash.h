// route_hash.h - rendezvous (highest random weight) hashing of accounts over instances.
//
// Each instance scores an account -weight / ln(u), u the account's and the instance's hash
// mapped into (0, 1); the account goes to the instance with the highest score that is up.
// Adding an instance moves only the accounts that it now wins; leaving one out moves only its
// own, each to the next instance in its own order. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "route_instances.h"

// The stable 64-bit hash of the account key and the instance name: the first 8 bytes of
// SHA-256 over key, a NUL byte and name, read big-endian.
std::uint64_t route_hash(std::string_view key, std::string_view name);

// The instance's score for the account (higher wins).
double route_score(std::string_view key, const route_instance_t& instance);

// The indices of instances in the account's rendezvous order, best first (equal scores: by
// name).
std::vector<std::size_t> route_order(std::string_view key,
                                     const std::vector<route_instance_t>& instances);

// The index of the instance that serves the account: the best of those whose up[i] is true;
// -1 when none is up. up has one entry per instance.
int route_pick(std::string_view key, const std::vector<route_instance_t>& instances,
               const std::vector<bool>& up);
