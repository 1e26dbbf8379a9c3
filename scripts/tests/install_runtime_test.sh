#!/usr/bin/env bash
# The run script's runtime lives outside build/: installing twice, or after
# the build folder is gone and made again, keeps the tracks there.
set -euo pipefail
script="$1/scripts/install-runtime"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/build/runtime/local/lib" "$work/home"
echo v1 > "$work/build/runtime/local/module.py"
echo lib > "$work/build/runtime/local/lib/libm.so"

# The default root follows an absolute XDG_DATA_HOME, else ~/.local/share.
root="$(env -u ZORVELA_RUNTIME_ROOT HOME="$work/home" XDG_DATA_HOME="$work/xdg" bash "$script" "$work/build/runtime")"
[ "$root" = "$(cd "$work/xdg/Zorvela/Dariza/runtime" && pwd -P)" ] || fail "absolute XDG_DATA_HOME not used: $root"
root="$(env -u ZORVELA_RUNTIME_ROOT HOME="$work/home" XDG_DATA_HOME=relative bash "$script" "$work/build/runtime")"
[ "$root" = "$(cd "$work/home/.local/share/Zorvela/Dariza/runtime" && pwd -P)" ] || fail "relative XDG_DATA_HOME not ignored: $root"
[ "$(cat "$root/local/module.py")" = v1 ] || fail "module not installed"

# Results written by the desktop program under the root.
mkdir -p "$root/tracks/p1"
echo rows > "$root/tracks/p1/v1.track"

# The build folder removed and rebuilt with a changed module.
rm -rf "$work/build"
mkdir -p "$work/build/runtime/local"
echo v2 > "$work/build/runtime/local/module.py"
again="$(env -u ZORVELA_RUNTIME_ROOT HOME="$work/home" XDG_DATA_HOME= bash "$script" "$work/build/runtime")"
[ "$again" = "$root" ] || fail "root moved: $again"
[ "$(cat "$root/tracks/p1/v1.track")" = rows ] || fail "track lost"
[ "$(cat "$root/local/module.py")" = v2 ] || fail "module not replaced"
[ ! -e "$root/local/lib/libm.so" ] || fail "stale library kept"
[ ! -e "$root/local.new" ] && [ ! -e "$root/local.old" ] || fail "staging left behind"

# A build that is not there is refused and changes nothing.
if env -u ZORVELA_RUNTIME_ROOT HOME="$work/home" bash "$script" "$work/missing" 2>/dev/null; then fail "missing build accepted"; fi
[ "$(cat "$root/local/module.py")" = v2 ] || fail "refusal changed the runtime"
echo "install-runtime: ok"
