// The status refresh polls every 3 s on the interface thread: what one
// get_status_info costs on a live tunnel, against one bare `wg show` process
// (its floor, since it runs one), and the sysfs read of is_connected.
// Run inside a lab client namespace with the tunnel up: bench/run_lab_bench.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/core/wireguard.h"
#include "app/utils/process.h"

namespace {

using Clock = std::chrono::steady_clock;

obrelin::Config lab_config() {
  const char* home = std::getenv("HOME");
  return obrelin::Config(std::string(home ? home : ".") + "/.obrelin/config.json");
}

// Median and 99th percentile of the per-call times, in milliseconds, beside
// Google Benchmark's mean.
template <typename F>
void timed(benchmark::State& state, F&& call) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_GetStatusInfo(benchmark::State& state) {
  const auto cfg = lab_config();
  if (!obrelin::wireguard::is_connected(cfg)) {
    state.SkipWithError("tunnel down: run inside a lab with the tunnel up");
    return;
  }
  timed(state, [&] { benchmark::DoNotOptimize(obrelin::wireguard::get_status_info(cfg)); });
}

void BM_BareWgShow(benchmark::State& state) {
  const auto iface = lab_config().interface_name();
  timed(state, [&] { benchmark::DoNotOptimize(obrelin::process::run_command({"wg", "show", iface}, 10)); });
}

void BM_IsConnected(benchmark::State& state) {
  const auto cfg = lab_config();
  for (auto _ : state) benchmark::DoNotOptimize(obrelin::wireguard::is_connected(cfg));
}

}  // namespace

BENCHMARK(BM_GetStatusInfo)->Iterations(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWgShow)->Iterations(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsConnected)->Unit(benchmark::kMicrosecond);
