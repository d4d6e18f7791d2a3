#!/bin/sh
# check_exports.sh LIBRARY REGEX: fails when LIBRARY exports a defined
# symbol whose name does not match REGEX (extended grep syntax).
lib="$1"
allowed="$2"
# The type information of function types (_ZTIF..., _ZTSF...) is what
# UndefinedBehaviorSanitizer's function check emits in a sanitizer build;
# it is the compiler's, never part of an API.
# Under AddressSanitizer clang also emits out-of-line copies of libstdc++'s
# templates (namespace std), which carry libstdc++'s default visibility.
compiler='^_ZT[IS]F'
nm -D --undefined-only "$lib" | grep -q ' __asan_init' && compiler="$compiler|^_ZN?K?St|^_ZSt"
extra=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWiu]$/ {print $3}' | grep -v -E "$allowed" |
        grep -v -E "$compiler")
if [ -n "$extra" ]; then
  echo "$lib exports symbols outside its API:"
  echo "$extra" | head -20
  exit 1
fi
echo "$lib exports only its API"
