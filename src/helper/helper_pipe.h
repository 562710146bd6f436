#pragma once
// The helper's pipe server (Windows): instances created with the pipe's
// security descriptor, remote clients refused, one request line per
// connection read within a bound, the caller identified from its token.

#include <functional>
#include <string>

#include "helper/helper_core.h"

namespace obrelin::helper {

// Builds the context for one connection; `caller` is filled from the pipe
// client's token.
using ContextFn = std::function<Context(const Caller& caller)>;

// Serves `pipe_name` until `stop_event` (a Win32 event handle) is set.
// Returns false when the pipe could not be created (its name is taken).
bool serve_pipe(const std::wstring& pipe_name, const ContextFn& context_for, void* stop_event);

// The largest request line accepted, and how long a client may take to send it.
inline constexpr std::size_t MAX_REQUEST_BYTES = 64 * 1024;
inline constexpr int REQUEST_TIMEOUT_MS = 10000;

}  // namespace obrelin::helper
