#!/usr/bin/env bash
# The README's script example, run as it stands: its first sh block, pasted
# into a shell whose home holds a runtime laid out by scripts/install-runtime,
# tracks the clip and reads the track with pandas.
set -euo pipefail
source_dir="$1"
built="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

block="$work/example.sh"
/usr/bin/python3 - "$source_dir/README.md" "$block" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read()
heading = text.index("## Tracking a video from a script\n")
start = text.index("```sh\n", heading) + len("```sh\n")
end = text.index("\n```\n", start)
open(sys.argv[2], "w", encoding="utf-8").write(text[start:end] + "\n")
PY

mkdir -p "$work/home"
clean=(env -u ZORVELA_RUNTIME_ROOT -u XDG_DATA_HOME HOME="$work/home" TMPDIR="$work")
root="$("${clean[@]}" bash "$source_dir/scripts/install-runtime" "$built")"
[ "$root" = "$(cd "$work/home/.local/share/Zorvela/Dariza/runtime" && pwd -P)" ] || fail "runtime not in the home: $root"

out="$(cd "$work" && "${clean[@]}" bash -e "$block" 2>&1)" || fail "example failed: $out"
grep -q "^completed 100 frames$" <<<"$out" || fail "no completed run: $out"
grep -Eq "^ +num +time +x +y +detection$" <<<"$out" && grep -Eq "^4 +4 +0\.16 " <<<"$out" || fail "no track rows read: $out"
[ -s "$root/tracks/script/demo.track" ] || fail "no track in the runtime root"
echo "readme example: ok"
