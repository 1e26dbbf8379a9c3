# Shared settings for the build scripts (sourced).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${ZORVELA_BUILD_DIR:-$ROOT/build}"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
JOBS="${ZORVELA_JOBS:-$(nproc)}"

# Further cache settings come as arguments.
zorvela_build() {
  bash "$ROOT/scripts/install-deps"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZORVELA_DEBUG_INFO="${ZORVELA_DEBUG_INFO:--g0}" -DPython_EXECUTABLE=/usr/bin/python3 "$@" >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS"
}
