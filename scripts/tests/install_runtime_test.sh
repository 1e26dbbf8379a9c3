#!/usr/bin/env bash
# The run script's runtime lives outside build/: installing twice, or after
# the build folder is gone and made again, keeps the tracks there.
set -euo pipefail
script="$1/scripts/install-runtime"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/build/runtime/local/lib" "$work/build/runtime/local/detectors" "$work/home"
echo v1 > "$work/build/runtime/local/module.py"
echo lib > "$work/build/runtime/local/lib/libm.so"
echo model > "$work/build/runtime/local/detectors/m.onnx"
# The build's fish/ beside its runtime: links into its local/ and a file of its own.
mkdir -p "$work/build/fish"
ln -s "$work/build/runtime/local/module.py" "$work/build/fish/tracker.py"
ln -s "$work/build/runtime/local/lib" "$work/build/fish/lib"
ln -s "$work/build/runtime/local/detectors" "$work/build/fish/detectors"
echo own > "$work/build/fish/note.txt"

# The default root follows an absolute XDG_DATA_HOME, else ~/.local/share.
root="$(env -u ZORVELA_RUNTIME_ROOT HOME="$work/home" XDG_DATA_HOME="$work/xdg" bash "$script" "$work/build/runtime")"
[ "$root" = "$(cd "$work/xdg/Zorvela/Dariza/runtime" && pwd -P)" ] || fail "absolute XDG_DATA_HOME not used: $root"
root="$(env -u ZORVELA_RUNTIME_ROOT HOME="$work/home" XDG_DATA_HOME=relative bash "$script" "$work/build/runtime")"
[ "$root" = "$(cd "$work/home/.local/share/Zorvela/Dariza/runtime" && pwd -P)" ] || fail "relative XDG_DATA_HOME not ignored: $root"
[ "$(cat "$root/local/module.py")" = v1 ] || fail "module not installed"

# The jobs look for fish/ beside the root; it leads into the installed local/.
fish="$(dirname "$root")/fish"
[ "$(readlink -f "$fish/tracker.py")" = "$root/local/module.py" ] || fail "tracker not linked into the root: $(readlink -f "$fish/tracker.py")"
[ "$(readlink -f "$fish/detectors")" = "$root/local/detectors" ] || fail "models not linked into the root"
[ "$(readlink -f "$fish/lib")" = "$root/local/lib" ] || fail "libraries not linked into the root"
[ "$(cat "$fish/note.txt")" = own ] && [ ! -L "$fish/note.txt" ] || fail "fish file not copied"

# Results written by the desktop program under the root.
mkdir -p "$root/tracks/p1"
echo rows > "$root/tracks/p1/v1.track"

# The build folder removed: every lane still finds its files.
rm -rf "$work/build"
[ "$(cat "$fish/tracker.py")" = v1 ] || fail "tracker lost with build/"
[ "$(cat "$fish/detectors/m.onnx")" = model ] || fail "model lost with build/"
[ "$(cat "$fish/lib/libm.so")" = lib ] || fail "library lost with build/"

# Rebuilt with a changed module.
mkdir -p "$work/build/runtime/local"
echo v2 > "$work/build/runtime/local/module.py"
again="$(env -u ZORVELA_RUNTIME_ROOT HOME="$work/home" XDG_DATA_HOME= bash "$script" "$work/build/runtime")"
[ "$again" = "$root" ] || fail "root moved: $again"
[ "$(cat "$root/tracks/p1/v1.track")" = rows ] || fail "track lost"
[ "$(cat "$root/local/module.py")" = v2 ] || fail "module not replaced"
[ ! -e "$root/local/lib/libm.so" ] || fail "stale library kept"
[ ! -e "$root/local.new" ] && [ ! -e "$root/local.old" ] || fail "staging left behind"
[ ! -e "$fish.new" ] && [ ! -e "$fish.old" ] || fail "fish staging left behind"
[ "$(cat "$fish/tracker.py")" = v2 ] || fail "tracker link does not follow the new module"

# A build that is not there is refused and changes nothing.
if env -u ZORVELA_RUNTIME_ROOT HOME="$work/home" bash "$script" "$work/missing" 2>/dev/null; then fail "missing build accepted"; fi
[ "$(cat "$root/local/module.py")" = v2 ] || fail "refusal changed the runtime"
echo "install-runtime: ok"
