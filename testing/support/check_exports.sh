#!/bin/sh
# check_exports.sh LIBRARY REGEX: fails when LIBRARY exports a defined
# symbol whose name does not match REGEX (extended grep syntax).
lib="$1"
allowed="$2"
extra=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWiu]$/ {print $3}' | grep -v -E "$allowed")
if [ -n "$extra" ]; then
  echo "$lib exports symbols outside its API:"
  echo "$extra" | head -20
  exit 1
fi
echo "$lib exports only its API"
