#pragma once
// The socket calls whose form differs between POSIX and Winsock: opening (not
// inherited by child processes), closing, the last error as an errno value,
// a non-blocking switch and a wait on one socket. Addresses and transfers use
// the common BSD calls directly.

namespace obrelin::sockets {

// -1 on failure; last_error() then says why. Starts Winsock where needed.
int open_socket(int family, int type, int protocol);
void close_socket(int fd);
bool set_nonblocking(int fd);
// errno, or the Winsock error of this thread as the errno value of the same
// meaning (ECONNREFUSED, EINPROGRESS, EINTR, ...), so callers test one set.
int last_error();
// Waits for `events` (POLLIN, POLLOUT) on one socket: > 0 ready (the returned
// events), 0 time-out, < 0 failure.
int poll_one(int fd, short events, int timeout_ms);

}  // namespace obrelin::sockets
