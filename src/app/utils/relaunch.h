#pragma once
// Starting the program again after an update has replaced its executable.
// The new process must not meet this one: while this one still runs it holds
// the single-instance name (the newcomer would knock and end at once) and may
// still be taking the tunnel down. So the new process is prepared now but
// loads its image only once this process has ended.

#include <filesystem>
#include <string>
#include <vector>

namespace obrelin::relaunch {

// Starts `program` with `args` in a session of its own, standard input,
// output and error on the null device, as soon as the calling process has
// ended. Returns an empty text when it is under way, else why not (French).
std::string start_after_exit(const std::filesystem::path& program, const std::vector<std::string>& args = {});

}  // namespace obrelin::relaunch
