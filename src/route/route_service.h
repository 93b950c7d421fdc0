// route_service.h - the route service: answers nginx's auth_http requests with the instance
// of each account, from one loop that never waits for a single client, while route_monitor_t
// checks the instances in a thread of its own.
//
// Runs on the main thread of a daemon started as the route service; everything it owns ends
// with route_serve.
#pragma once

#include <string>
#include <string_view>

#include "altsocklib.h"
#include "route_counters.h"
#include "route_health.h"

// How the service runs. The times are in milliseconds of the shipped daemon's clock; the
// defaults use the test divisor of waits.h where a test needs them short.
struct route_config_t {
  ip_address_t address;
  unsigned short port = 0;
  std::string instances_file;
  std::string ready_prefix = "karvel";  // the ready line begins with it ("karvel 0.1.1")
  ip_address_t metrics_address;          // where /metrics is served
  unsigned short metrics_port = 0;       // 0: not served
  std::string version;                   // karvel_build_info's
};

// Seconds between two checks of the instances, and the time a check round may take.
inline constexpr long route_check_seconds = 5;
inline constexpr long route_check_timeout_ms = 3000;
// The time a client has to send its whole request.
inline constexpr long route_request_seconds = 10;
// Open connections at most; beyond them, newcomers wait in the listen queue.
inline constexpr std::size_t route_max_clients = 4096;
// What nginx is told to wait before it answers a refused client.
inline constexpr long route_wait_seconds = 3;

// The answer to one whole request header: routes the account over table (counting the outcome
// in counters), or refuses it.
std::string route_answer(std::string_view header, const route_table_t& table,
                         route_counters_t* counters);

// Serves listen_fd (a listening, non-blocking socket) until POPSERVER_WAKE_STOP comes through
// wake_fd; POPSERVER_WAKE_REOPEN reopens the log and reads instances_file again (a bad file is
// logged with its line and reason, and the old list stays in force).
void route_loop(int listen_fd, int wake_fd, route_monitor_t* monitor, route_counters_t* counters,
                const std::string& instances_file);

// Reads the instance file, binds the port, checks the instances, logs the ready line and runs
// route_loop. 0 after the stop; 1 when the file is bad (its line and reason on standard error
// and in the log). A port that cannot be bound ends the process, as the mail server's does.
int route_serve(const route_config_t& config, int wake_fd);
