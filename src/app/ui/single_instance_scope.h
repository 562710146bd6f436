#pragma once
// Where this user's single-instance name lives, one file per system:
// single_instance_posix.cpp, single_instance_windows.cpp.

#include <QString>

namespace obrelin::single_instance_scope {

// The local-server name for `name`, scoped to the current user so another
// account can neither take it first nor answer a knock on it. Empty: no
// such name can be made, and the program runs unguarded.
QString server_path(const QString& name);

}  // namespace obrelin::single_instance_scope
