#pragma once
// The Qt-bound part of the exit guard: restoration when the event loop ends
// (aboutToQuit), a heartbeat timer that keeps an idle event loop waking at
// least every 400 ms, and the hand-over of terminating signals to the event
// loop while it runs. The restoration itself is obrelin::shutdown.

#include <QCoreApplication>

#include <functional>
#include <string>

#include "app/core/shutdown.h"

namespace obrelin::exit_hooks {

inline constexpr int HEARTBEAT_MS = 400;

// shutdown::install(cfg, report), then, once per application object, the
// aboutToQuit connection, the heartbeat timer (owned by `app`) and the signal
// hand-over: a signal that arrives while the event loop runs is handled on
// the interface thread by the quit handler (below, or a plain restoration
// when none is set), and the loop then ends with 128 + the signal number.
void install(Config& cfg, shutdown::ReportFn report = {}, QCoreApplication* app = nullptr);

// The window's quit path, given the restoration's reason ("signal 15").
using QuitHandler = std::function<void(const std::string& reason)>;
void set_quit_handler(QuitHandler handler);

// True while the application's event loop runs (from its first turn to aboutToQuit).
bool loop_running();

}  // namespace obrelin::exit_hooks
