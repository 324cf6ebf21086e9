#!/bin/sh
# A pause hook for the tests: appends what it was given to the file its
# first argument names, one field a line, then "end". Given "hang" next, it
# starts a child of its own, says both their ids, and waits for ever.
# Each run that ends leaves its process id in "<file>.pids".
rec=$1
shift
{
  printf 'event=%s\n' "$ORVANE_EVENT"
  printf 'reason=%s\n' "$ORVANE_REASON"
  printf 'detail=%s\n' "$ORVANE_DETAIL"
  printf 'config=%s\n' "$ORVANE_CONFIG"
  printf 'secret=%s\n' "${ORVANE_TEST_SECRET-unset}"
  if [ -e /proc/$$/fd/47 ]; then echo 'fd47=open'; else echo 'fd47=closed'; fi
  for a in "$@"; do printf 'arg=[%s]\n' "$a"; done
} >>"$rec"
if [ "$1" = hang ]; then
  sleep 1000 &
  printf 'pids=%s %s\n' "$$" "$!" >>"$rec"
  wait
fi
# Its id beside the record, so a test can wait for it to be reaped.
echo "$$" >>"$rec.pids"
echo end >>"$rec"
