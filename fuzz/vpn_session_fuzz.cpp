// Bodies of the access server's answers: the end of access as a date text
// and the reason given in an error answer.

#include <cstdint>
#include <string>

#include "app/core/vpn_session.h"
#include "fuzz_support.h"

namespace detail = obrelin::vpn_session::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(obrelin::fuzz::as_text(data, size));
  if (const auto until = detail::parse_until(obrelin::Json(text))) (void)detail::format_local(*until);
  (void)detail::error_detail(text);

  // The whole body as the server sends it: whatever "access_until" holds.
  const auto body = obrelin::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!body.is_discarded() && body.is_object()) {
    const auto it = body.find("access_until");
    if (it != body.end()) {
      if (const auto until = detail::parse_until(*it)) (void)detail::format_local(*until);
    }
  }
  return 0;
}
