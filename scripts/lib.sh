# Shared by scripts/test and scripts/demo: installs what the build needs on
# Debian 12 and builds the tree. Source it; do not run it.
set -euo pipefail

TL_SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TL_BUILD="${TL_BUILD:-$TL_SRC/build}"
TL_JOBS="${TL_JOBS:-$(nproc)}"
# Compiler cache hits wherever the tree lies (a CI clone, a work tree):
# paths inside it are hashed relative to it, and the build folder is not.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$TL_SRC}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"

tl_log() { printf '[tolvane] %s\n' "$*"; }

# The packages are listed once, in scripts/deps.
tl_install() {
  "$TL_SRC/scripts/deps" install
}

# Builds the tree, or only the targets named in TL_TARGETS (and what they
# depend on).
tl_build() {
  local launcher=() targets=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  [ -n "${TL_TARGETS:-}" ] && read -r -a targets <<<"--target $TL_TARGETS"
  cmake -S "$TL_SRC" -B "$TL_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
  cmake --build "$TL_BUILD" -j "$TL_JOBS" "${targets[@]}"
}

tl_build_fuzz() {
  local dir="$TL_SRC/build-fuzz"
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  CC=clang CXX=clang++ cmake -S "$TL_SRC" -B "$dir" -DTL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
  cmake --build "$dir" -j "$TL_JOBS" --target fuzzers
}

# The whole tree built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (shared runtime), in build-sanitize.
tl_build_sanitize() {
  local dir="$TL_SRC/build-sanitize"
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  CC=clang CXX=clang++ cmake -S "$TL_SRC" -B "$dir" -DTL_SANITIZE=ON -DTL_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
  cmake --build "$dir" -j "$TL_JOBS"
}

# Every test of the sanitizer build, end-to-end ones included, with
# LeakSanitizer on; any report fails the test that caused it. Leaks of system
# libraries that cannot be ours are listed in scripts/lsan.supp.
# intercept_tls_get_addr=0: this runtime (clang 14) keeps the thread-local
# blocks of dlopen'ed libraries (the card modules') wrongly under this glibc,
# and LeakSanitizer's scan now and then crashes on one ("Tracer caught signal
# 11"); without the interception those blocks are not scanned. No card module
# holds the only pointer to an allocation in a thread-local.
tl_test_sanitize() {
  local dir="$TL_SRC/build-sanitize"
  (cd "$dir" &&
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    LSAN_OPTIONS="suppressions=$TL_SRC/scripts/lsan.supp:print_suppressions=0" \
    ctest --output-on-failure -j "$TL_JOBS" --timeout 900)
}
