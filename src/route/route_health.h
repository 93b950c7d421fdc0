// route_health.h - whether the instances are up: each instance's POP3 and IMAP port must take
// a connection and greet ("+OK", "* OK") within a short time.
//
// route_monitor_t owns the checking thread and the table in force (the list and which of its
// instances are up); the service's loop reads the table from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "route_counters.h"
#include "route_instances.h"

// Whether a greeting line shows the port's service alive. An instance whose every slot is
// taken greets with its busy line ("-ERR [SYS/TEMP]", "* BYE [UNAVAILABLE]"): it is up, and
// its accounts stay with it, since their sessions there still hold their mailboxes.
bool route_greeting_up(bool imap, std::string_view line);

// Checks both ports of every instance at once, within timeout_ms in all. For each instance:
// nothing when it is up, else why not ("POP3 port 2001: connection refused").
std::vector<std::optional<std::string>> route_check_instances(
    const std::vector<route_instance_t>& instances, long timeout_ms);

// The list in force and which of its instances are up (one entry each).
struct route_table_t {
  std::vector<route_instance_t> instances;
  std::vector<bool> up;
};

class route_monitor_t {
 public:
  // Checks list once (so that the first table is known), then every interval_ms in a thread
  // of its own; each change of an instance's state is logged. counters may be null.
  route_monitor_t(std::vector<route_instance_t> list, long interval_ms, long timeout_ms,
                  route_counters_t* counters);
  ~route_monitor_t();  // stops the thread
  route_monitor_t(const route_monitor_t&) = delete;
  route_monitor_t& operator=(const route_monitor_t&) = delete;

  // The table in force; never null.
  std::shared_ptr<const route_table_t> table() const;

  // Puts list in force once it has been checked (the old list serves until then).
  void replace(std::vector<route_instance_t> list);

 private:
  void run();
  void check_and_publish(std::vector<route_instance_t> list);

  const long interval_ms_;
  const long timeout_ms_;
  route_counters_t* counters_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::shared_ptr<const route_table_t> table_;
  std::optional<std::vector<route_instance_t>> pending_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above is set
};
