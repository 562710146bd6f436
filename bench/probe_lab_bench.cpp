// What a handshake probe costs beyond the network it crosses: the probe's
// whole duration against the lab's round trip, measured side by side in the
// same run. The round trip is a 148-byte datagram answered with 92 bytes by
// a user-space echo on the server's veth address, the same path and the same
// sizes as an initiation and its response, without the cryptography.
// Run inside a lab client namespace, tunnel down: bench/run_probe_lab_bench.sh.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/core/wg_handshake.h"

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> lab_env() {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("OBRELIN_LAB_ENV");
  if (path == nullptr) return env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A UDP echo living in the server namespace. A thread may join another
// network namespace on its own (setns changes only the calling thread), so
// the echo sits where the WireGuard server sits without a second program.
class ServerEcho {
 public:
  ServerEcho(const std::string& server_ns, const std::string& address) {
    std::atomic<int> ready{0};
    thread_ = std::thread([&, server_ns, address] {
      const int ns = ::open(("/var/run/netns/" + server_ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        if (ns >= 0) ::close(ns);
        ready = -1;
        return;
      }
      ::close(ns);
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      socklen_t len = sizeof a;
      if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ready = -1;
        return;
      }
      port_ = ntohs(a.sin_port);
      ready = 1;
      std::array<std::uint8_t, 1024> buf{};
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        if (::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len) > 0)
          ::sendto(fd_, buf.data(), 92, 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    });
    while (ready == 0) std::this_thread::yield();
    ok_ = ready == 1;
  }
  ~ServerEcho() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// One 148-byte datagram to the echo and its 92-byte answer, from a fresh
// socket as the probe does; milliseconds, or a negative value on failure.
double echo_round_trip(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  std::array<std::uint8_t, 148> out{};
  std::array<std::uint8_t, 1024> in{};
  const auto t0 = Clock::now();
  double ms = -1;
  if (::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 148) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) == 1 && ::recv(fd, in.data(), in.size(), 0) == 92) ms = ms_since(t0);
  }
  ::close(fd);
  return ms;
}

struct Lab {
  std::map<std::string, std::string> env = lab_env();
  bool ok() const { return env.count("LAB_NS_SERVER") != 0; }
  const std::string& server() { return env["LAB_SERVER_VETH4"]; }
};

void BM_LabUdpRoundTrip(benchmark::State& state) {
  Lab lab;
  if (!lab.ok()) return state.SkipWithError("OBRELIN_LAB_ENV absent: run through bench/run_probe_lab_bench.sh");
  ServerEcho echo(lab.env["LAB_NS_SERVER"], lab.server());
  if (!echo.ok()) return state.SkipWithError("echo in the server namespace failed");
  std::vector<double> ms;
  for (auto _ : state) {
    const double rtt = echo_round_trip(lab.server(), echo.port());
    if (rtt < 0) return state.SkipWithError("echo did not answer");
    ms.push_back(rtt);
    state.SetIterationTime(rtt / 1000);
  }
  state.counters["p50_ms"] = median(ms);
}
BENCHMARK(BM_LabUdpRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// Each iteration: one echo round trip, then one probe of the healthy peer,
// so that both see the same machine load. wireguard-go ignores a peer's
// initiations that come less than 20 ms apart, hence the pause between
// probes (outside the measured time).
void BM_ProbeOkAgainstRoundTrip(benchmark::State& state) {
  Lab lab;
  if (!lab.ok()) return state.SkipWithError("OBRELIN_LAB_ENV absent: run through bench/run_probe_lab_bench.sh");
  ServerEcho echo(lab.env["LAB_NS_SERVER"], lab.server());
  if (!echo.ok()) return state.SkipWithError("echo in the server namespace failed");
  const int port = std::atoi(lab.env["LAB_WG_PORT"].c_str());
  std::vector<double> rtts, probes, excess;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const double rtt = echo_round_trip(lab.server(), echo.port());
    const auto t0 = Clock::now();
    const auto r = obrelin::wg_handshake::probe_handshake(lab.server(), port, lab.env["LAB_SERVER_PUBKEY"],
                                                          lab.env["LAB_CLIENT_PRIVKEY"], "", 1.0, 1);
    const double probe = ms_since(t0);
    if (r.code != obrelin::wg_handshake::OK_NO_PSK || rtt < 0)
      return state.SkipWithError(("probe did not complete: " + r.code + " " + r.message).c_str());
    rtts.push_back(rtt);
    probes.push_back(probe);
    excess.push_back(probe - rtt);
    state.SetIterationTime(probe / 1000);
  }
  state.counters["rtt_p50_ms"] = median(rtts);
  state.counters["probe_p50_ms"] = median(probes);
  state.counters["excess_p50_ms"] = median(excess);
  state.counters["excess_max_ms"] = excess.empty() ? 0 : *std::max_element(excess.begin(), excess.end());
}
BENCHMARK(BM_ProbeOkAgainstRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace
