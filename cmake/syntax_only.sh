#!/bin/sh
# Compiler launcher of the alone checks (MIVO_TEST_ALONE_CHECK): runs the compile, which makes no
# object (-fsyntax-only), then leaves an empty one in its place so that the next build sees the
# check done instead of running it again.
"$@" || exit
while [ $# -gt 1 ]; do
  if [ "$1" = -o ]; then
    : >"$2"
    exit
  fi
  shift
done
