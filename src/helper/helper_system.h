#pragma once
// What the helper service asks of Windows itself for updates: a folder that
// only the machine's administrators and the service can touch, the
// settings file's owner, and an installer started on its own.

#include <filesystem>
#include <string>
#include <vector>

namespace obrelin::helper {

// The descriptor of the service's private folders, in SDDL: owned by SYSTEM,
// full control for SYSTEM and administrators, nothing inherited and nothing
// for anyone else. A user who could write there could swap an installer
// between its check and its start.
inline constexpr const wchar_t* PRIVATE_FOLDER_SDDL = L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Creates `dir` with that descriptor, or puts the descriptor back on the
// folder already there. Refuses (std::runtime_error, French) a link or a
// junction in its place or as its parent, or a file.
void ensure_private_folder(const std::filesystem::path& dir);

// True when `file` is a plain file (no link) owned by SYSTEM or by the
// Administrators group, which owns what an elevated administrator creates.
// Anything else could have been written by any user of the machine.
bool owned_by_administrators(const std::filesystem::path& file);

// Starts `argv` (program, then its arguments) without a window and without
// waiting for it. Throws std::runtime_error (French) when it cannot start.
void start_detached(const std::vector<std::string>& argv);

// The system folder (System32), where msiexec lives.
std::filesystem::path system_folder();

}  // namespace obrelin::helper
