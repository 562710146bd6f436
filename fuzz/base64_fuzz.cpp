// Keys pasted by the user or read from files: decoding never fails hard, and
// what decodes re-encodes to text that decodes to the same bytes.

#include <cstdint>

#include "app/utils/base64.h"
#include "fuzz_support.h"

namespace b64 = obrelin::base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = obrelin::fuzz::as_text(data, size);
  const auto strict = b64::decode(text, b64::Mode::strict);
  const auto lenient = b64::decode(text, b64::Mode::lenient);
  // Whatever the strict reading accepts, the lenient one reads the same way.
  if (strict && (!lenient || *lenient != *strict)) __builtin_trap();
  if (lenient) {
    const auto again = b64::decode(b64::encode(*lenient), b64::Mode::strict);
    if (!again || *again != *lenient) __builtin_trap();
  }
  // Encoding takes any bytes.
  const auto encoded = b64::encode(text);
  const auto back = b64::decode(encoded, b64::Mode::strict);
  if (!back || back->size() != size) __builtin_trap();
  return 0;
}
