#!/usr/bin/env bash
# Runs the document service in the foreground for `cmake --workflow --preset example`:
#
#   run-docsvc.sh DOCSVC
#
# with the service's options taken from the environment variable DOCSVC_ARGS, split at
# spaces (DOCSVC_ARGS='-p 8081 -v'). At a terminal, monitor mode gives the service a process
# group of its own and the terminal with it, so Ctrl-C reaches the service alone: it stops
# and exits 0, and make and cmake above it end quietly instead of reporting an interrupt.
# Without a controlling terminal the service stays in the build's process group, so that a signal to
# the whole group still reaches it.
if (: </dev/tty) 2>/dev/null; then
    set -m
fi
# shellcheck disable=SC2086
"$1" ${DOCSVC_ARGS-}
