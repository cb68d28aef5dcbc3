#!/bin/sh
# Checks that every C++ source git tracks is laid out as .clang-format says
# (clang-format 14, Debian's clang-format); with --fix, lays them out.
#   sh tools/check_format.sh [--fix]
set -eu
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
  echo "clang-format missing (Debian: apt-get install --no-install-recommends clang-format)"
  exit 2
fi
if [ "${1:-}" = "--fix" ]; then
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i --style=file
  exit 0
fi
if git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --style=file --dry-run --Werror; then
  echo "every C++ source is laid out as .clang-format says"
else
  echo "these files are not laid out as .clang-format says: sh tools/check_format.sh --fix"
  exit 1
fi
