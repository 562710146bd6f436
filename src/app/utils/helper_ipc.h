#pragma once
// Client of the privileged helper service's pipe: one JSON request line out,
// one JSON reply line back. Best effort by contract: every failure (no
// service, busy, silent, malformed) is the same "no answer", and each caller
// has its own fallback.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace obrelin {
using Json = nlohmann::ordered_json;
}

namespace obrelin::helper_ipc {

inline constexpr std::string_view PIPE_NAME = R"(\\.\pipe\ObrelinHelper)";

// timeout_ms bounds the wait for a free pipe instance; the wait for the reply
// has its own bound chosen by the request (detail::reply_limit_ms).
std::optional<Json> call_helper(const Json& request, int timeout_ms = 1500);

// "ok" read the lenient way the service's replies need: any truthy value.
bool reply_ok(const Json& reply);
// "message" as text; empty when absent or null.
std::string reply_message(const Json& reply);

namespace detail {

inline constexpr std::size_t READ_CHUNK = 4096;
// A reply line longer than this is not a reply of this service.
inline constexpr std::size_t MAX_REPLY_BYTES = 1024 * 1024;

// How long a request may keep the caller waiting for its reply line.
int reply_limit_ms(const Json& request, int wait_ms);

// The request as one pure-ASCII line: ", " and ": " separators, every
// non-ASCII character as a \u escape, a final "\n".
std::string encode_request(const Json& request);
// The bytes up to the first "\n" as a JSON object; anything else is nothing.
std::optional<Json> decode_reply(std::string_view bytes);

// Accumulates reply chunks until the line is complete or too long.
class LineReader {
 public:
  enum class State { more, complete, overflow };
  State feed(std::string_view chunk);
  const std::string& bytes() const { return buffer_; }

 private:
  std::string buffer_;
  State state_ = State::more;
};

// The exchange over an open stream descriptor (a socket in tests): writes the
// line, reads the reply within reply_ms. nullopt on write failure, time-out,
// an oversized reply or an empty one.
std::optional<std::string> exchange_over_fd(int fd, const std::string& request_line, int reply_ms);

}  // namespace detail
}  // namespace obrelin::helper_ipc
