// Reply bytes from the helper service's pipe, whole and in arbitrary chunks.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "app/utils/helper_ipc.h"
#include "fuzz_support.h"

namespace ipc = obrelin::helper_ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto whole = obrelin::fuzz::as_text(data, size);
  if (const auto reply = ipc::detail::decode_reply(whole)) {
    if (!reply->is_object()) __builtin_trap();
    (void)ipc::reply_ok(*reply);
    (void)ipc::reply_message(*reply);
  }

  // The same bytes as a stream cut at places the input chooses.
  FuzzedDataProvider fdp(data, size);
  ipc::detail::LineReader reader;
  auto state = ipc::detail::LineReader::State::more;
  while (fdp.remaining_bytes() > 0 && state == ipc::detail::LineReader::State::more) {
    const std::string chunk = fdp.ConsumeRandomLengthString(ipc::detail::READ_CHUNK);
    state = reader.feed(chunk);
  }
  if (reader.bytes().size() > ipc::detail::MAX_REPLY_BYTES + ipc::detail::READ_CHUNK) __builtin_trap();
  if (state == ipc::detail::LineReader::State::complete) (void)ipc::detail::decode_reply(reader.bytes());
  return 0;
}
