// The server's version announcement: version texts and the manifest.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "app/core/updater.h"
#include "fuzz_support.h"

namespace detail = obrelin::updater::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::string current = fdp.ConsumeRandomLengthString(64);
  const std::string rest = fdp.ConsumeRemainingBytesAsString();

  (void)detail::parse_version(rest);
  // A version is never newer than itself, and never newer both ways.
  if (detail::version_newer(rest, rest)) __builtin_trap();
  if (detail::version_newer(rest, current) && detail::version_newer(current, rest)) __builtin_trap();

  const auto manifest = obrelin::Json::parse(rest, nullptr, /*allow_exceptions=*/false);
  if (!manifest.is_discarded()) {
    if (const auto update = detail::read_manifest(manifest, current)) {
      if (update->size < 0 || update->sha256.size() != 64 || update->filename.empty()) __builtin_trap();
    }
  }
  return 0;
}
