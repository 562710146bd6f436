# Sourced by the scripts that run Wine.
#
# wine_env PREFIX exports what every Wine command here runs with: no debug
# output, no .NET or Gecko installer prompts, and a home of Wine's own inside
# the prefix (PREFIX/home). Wine works from the home it is given: a new
# prefix's user folders (Desktop, Documents...) are links to it, and the menu
# builder, which every Wine session starts, copies Start-menu entries, their
# icons and file types into its XDG folders, and Mesa keeps the shaders of
# Wine's Direct3D (which Qt's Direct2D draws with) in its cache folder. With
# the real home, an installer's shortcut, a session's menus and the shaders
# would land in the user's ~/.local/share, ~/.config and ~/.cache.
wine_env() {
  local home="$1/home"
  export WINEPREFIX="$1" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" HOME="$home" \
    XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
  mkdir -p "$home"
}

# Whether a user folder of the prefix is a link out of its home (a prefix
# made with another home, the real one before Wine had its own).
wine_prefix_leads_out() {
  local home link
  home="$(realpath -m "$HOME")"
  while IFS= read -r -d '' link; do
    case "$(realpath -m "$link")" in "$home" | "$home"/*) ;; *) return 0 ;; esac
  done < <(find "$WINEPREFIX/drive_c/users" -type l -print0 2>/dev/null)
  return 1
}

# wine_prefix_ready PREFIX CACHE makes a Wine prefix once (the tests', the
# screenshots'), with the monochrome emoji font of the cache (build-deps.sh)
# among its fonts, and exports the environment of wine_env.
wine_prefix_ready() {
  wine_env "$1"
  if [ -f "$WINEPREFIX/system.reg" ] && wine_prefix_leads_out; then
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$HOME"
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    nice -n 19 wineboot --init >/dev/null 2>&1 || true
    wineserver -w || true
  fi
  # A crash prints its backtrace and ends the process: no dialog to wait on.
  if [ ! -f "$WINEPREFIX/.obrelin-no-crash-dialog" ]; then
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 &&
      touch "$WINEPREFIX/.obrelin-no-crash-dialog"
    wineserver -w || true
  fi
  local font="$2/fonts/Symbola_hint.ttf" fonts="$WINEPREFIX/drive_c/windows/Fonts"
  if [ -f "$font" ] && [ ! -f "$fonts/Symbola_hint.ttf" ]; then
    mkdir -p "$fonts"
    cp "$font" "$fonts/"
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\Fonts' /v 'Symbola (TrueType)' \
      /d Symbola_hint.ttf /f >/dev/null 2>&1 || true
    wineserver -w || true
  fi
}
