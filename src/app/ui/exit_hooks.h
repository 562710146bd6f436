#pragma once
// The Qt-bound part of the exit guard: restoration when the event loop ends
// (aboutToQuit), and a heartbeat timer that keeps an idle event loop waking at
// least every 400 ms. The restoration itself is obrelin::shutdown.

#include <QCoreApplication>

#include "app/core/shutdown.h"

namespace obrelin::exit_hooks {

inline constexpr int HEARTBEAT_MS = 400;

// shutdown::install(cfg, report), then, once per application object, the
// aboutToQuit connection and the heartbeat timer (owned by `app`).
void install(Config& cfg, shutdown::ReportFn report = {}, QCoreApplication* app = nullptr);

}  // namespace obrelin::exit_hooks
