#pragma once
// The exit guard: one restoration routine (take the tunnel down, or clean up
// what a dead tunnel left behind) hooked onto every way the program can end,
// and run at most once per arming however many of those ways fire.
//
// install() puts in place, on its first call: an exit handler ("atexit"), a
// terminate handler ("exception non rattrapée", the default report follows),
// and SIGINT/SIGTERM/SIGHUP handlers. A signal handler only writes the signal
// number to a pipe; a watcher thread restores the network, resets the
// signal's default disposition and ends the process with 128 + the number.
// The Qt-bound hooks (aboutToQuit, the heartbeat timer) are in
// app/ui/exit_hooks.h.
//
// The configuration store given to install() is used by reference until the
// process ends: keep it alive that long (the exit handler reads it).

#include <functional>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/core/types.h"

namespace obrelin::shutdown {

// Receives (message, kind); at start-up this is log::log_event.
using ReportFn = std::function<void(const std::string& message, const std::string& kind)>;

// Stores the store and the report function (every call); puts the hooks in
// place (first call only).
void install(Config& cfg, ReportFn report = {});

// Under the lock: return at once (empty) when restoration already ran since
// the last arming or nothing was installed. Otherwise takes the tunnel down
// when it is up, else runs the forced clean-up, and reports what it did.
// Never throws. Returns the action texts.
std::vector<std::string> restore_network(const std::string& reason = "");

// Lets the next exit restore again (called before every connection attempt).
void arm();

// Receives a terminating signal on the watcher thread. Returning true means
// an event loop took it over: it follows its own quit path (workers waited
// for, history closed, network restored) and ends the process with 128 + n.
// Returning false (or no sink) restores on the watcher thread and ends there.
using SignalSink = std::function<bool(int signal_number)>;
void set_signal_sink(SignalSink sink);

namespace detail {

// The three tunnel calls the restoration makes; empty members use the real
// wireguard:: functions.
struct TunnelOps {
  std::function<bool(const Config&)> is_connected;
  std::function<OpResult(const Config&)> disconnect;
  std::function<std::vector<std::string>(const Config&)> force_cleanup;
};

// Tests only.
void set_tunnel_ops(TunnelOps ops);
// Tests only: back to the unarmed state (no store, no report function, not
// restored). The hooks themselves stay in place.
void reset();
bool hooks_installed();

// Blocks while a restoration runs on another thread. Exit paths call it before
// ending the process, so that a restoration begun elsewhere is not cut short.
void wait_for_restoration();

// The hooks' bodies, callable by tests without ending the process.
void on_exit();
void on_signal_received(int signal_number);  // restores; does not exit

}  // namespace detail
}  // namespace obrelin::shutdown
