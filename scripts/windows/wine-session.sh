#!/usr/bin/env bash
# Runs a command (ctest) beside a Wine session started first, in the
# environment of wine_env (scripts/windows/wine-prefix.sh): the Wine server
# and the programs every Wine session starts (services, the desktop's
# explorer.exe on a display) outlive the first Wine process and would keep
# its standard output open, so ctest would wait for them after that test
# ended. Started here, they hold nothing of the tests'.
# The desktop is started by the first program that asks for its window, and
# nothing the session starts is sure to (the menu builder does, when it
# runs): a program here asks for it.
wineserver -p >/dev/null 2>&1 </dev/null
wine cmd /c exit >/dev/null 2>&1 </dev/null
wine rundll32.exe user32.dll,GetDesktopWindow >/dev/null 2>&1 </dev/null
status=0
"$@" || status=$?
wineserver -k >/dev/null 2>&1
exit "$status"
