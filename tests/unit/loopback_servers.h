#pragma once
// Small servers on 127.0.0.1 for the HTTP client tests: a programmable HTTP
// server (cpp-httplib) and raw sockets for what a well-behaved server never
// does (accept and stay silent, cut a body off, refuse).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

namespace obrelin::testing {

inline int bound_socket(const char* address, int port = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  return fd;
}

inline int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// An HTTP server on 127.0.0.1; register routes on `http` before start().
class HttpServer {
 public:
  httplib::Server http;

  ~HttpServer() { stop(); }
  void start() {
    port_ = http.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind_to_any_port");
    thread_ = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void stop() {
    if (thread_.joinable()) {
      http.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::thread thread_;
};

// A port where connections are refused: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(bound_socket("127.0.0.1")) {}
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_of(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  int fd_;
};

// Listens (so connections complete in the kernel) and never reads or answers.
class SilentServer {
 public:
  SilentServer() : fd_(bound_socket("127.0.0.1")) { ::listen(fd_, 16); }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_of(fd_)); }

 private:
  int fd_;
};

// Answers each connection with `reply(request_text)` written in full, then
// closes: lets a test send a head that promises more than the body holds.
class RawServer {
 public:
  explicit RawServer(std::function<std::string(const std::string&)> reply)
      : fd_(bound_socket("127.0.0.1")), reply_(std::move(reply)) {
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_of(fd_)); }

 private:
  void serve() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string out = reply_(request);
      size_t off = 0;
      while (off < out.size()) {
        const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_;
  std::function<std::string(const std::string&)> reply_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Sends `text` one byte every `pace` on each connection, as a server on a
// dying link (or a hostile one) might: bytes keep coming, the answer never
// completes in time.
class DripServer {
 public:
  DripServer(std::string text, std::chrono::milliseconds pace)
      : fd_(bound_socket("127.0.0.1")), text_(std::move(text)), pace_(pace) {
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~DripServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_of(fd_)); }

 private:
  void serve() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      for (size_t i = 0; i < text_.size() && !stopping_; ++i) {
        if (::send(c, text_.data() + i, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(pace_);
      }
      ::close(c);
    }
  }
  int fd_;
  std::string text_;
  std::chrono::milliseconds pace_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace obrelin::testing
