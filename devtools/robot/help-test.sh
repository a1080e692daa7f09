#!/usr/bin/env bash
# The robot emulator's --help lists every option and behaviour, and what it lists is what the
# command line takes: each outcome and change it names starts the emulator, and a wrong action,
# delay or selector is refused with a line that says so.
#   help-test.sh <velmor-robot>
set -euo pipefail
robot=$1
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
help=$("$robot" --help) || fail "--help ended with status $?"

for option in --key --save-key --link --log --interactive --rule --help; do
  grep -q -- "^  $option\b" <<<"$help" || fail "--help does not list $option"
done
# The behaviours the README promises: refuse, stay silent, wrong key, bad signature, noise, delays.
section() { sed -n "/^$1:\$/,/^\$/p" <<<"$help" | sed -n 's/^  \([a-z_=A-Z]*\) .*/\1/p'; }
outcomes=$(section outcomes)
changes=$(section changes)
for word in approve deny silent key_error sign_error; do
  grep -qx "$word" <<<"$outcomes" || fail "--help does not list the outcome $word"
done
for word in wrongkey badsig extra stale noise split crlf upper delay=MS; do
  grep -qx "$word" <<<"$changes" || fail "--help does not list the change $word"
done

# Every listed action is taken: the emulator starts and names its port.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
starts() {  # rule...
  local args=() r out
  for r in "$@"; do args+=(--rule "$r"); done
  # The redirections below happen in the new process, some time after this shell goes on: the
  # last start's output must be gone first, or its lines would be read as this one's.
  rm -f "$tmp/out" "$tmp/err"
  "$robot" "${args[@]}" >"$tmp/out" 2>"$tmp/err" &
  local pid=$!
  # Up to 60 s: the emulator starts at once, but a machine busy with other builds can hold it.
  for _ in $(seq 1200); do
    grep -qs '^PUBLIC ' "$tmp/out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  out=$(cat "$tmp/out" 2>/dev/null || true)
  local status=0
  if grep -q '^PORT /' <<<"$out"; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return
  fi
  # It ended before naming its port: say how, so that a signal from outside is told apart
  # from a refusal of the rule.
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || status=$?
    fail "--rule $* did not start within 60 s (standard output: '$out', errors: '$(cat "$tmp/err" 2>/dev/null)')"
  fi
  wait "$pid" 2>/dev/null || status=$?
  fail "--rule $* did not start: it ended with status $status$([ "$status" -gt 128 ] && echo " (signal $((status - 128)))") (standard output: '$out', errors: '$(cat "$tmp/err" 2>/dev/null)')"
}
for word in $outcomes $changes; do
  starts "*:${word/=MS/=5}"
done
starts "op=list:deny,noise" "n=2:silent" "op=create:approve,delay=0,crlf,split"

# Wrong words are refused with status 2 and a line naming them.
refused() {  # expected text, arguments...
  local want=$1 status=0 err
  shift
  err=$(timeout 10 "$robot" "$@" 2>&1 >/dev/null) || status=$?
  [ "$status" = 2 ] || fail "$* ended with status $status, not 2"
  grep -qF -- "$want" <<<"$err" || fail "$* said \"$err\", not \"$want\""
}
refused "unknown action 'approved'" --rule '*:approved'
refused "delay=MS takes 0 to 600000 milliseconds, not 'delay=soon'" --rule '*:delay=soon'
refused "delay=MS takes 0 to 600000 milliseconds, not 'delay=-1'" --rule '*:delay=-1'
refused "n=NUMBER counts request lines from 1, not 'n=0'" --rule 'n=0:deny'
refused "n=NUMBER counts request lines from 1, not 'n=two'" --rule 'n=two:deny'
refused "unknown selector 'op'" --rule 'op:deny'
refused "a rule is SELECTOR:ACTIONS, not 'deny'" --rule deny
refused "unknown argument --rules" --rules '*:deny'
echo "velmor-robot --help: $(wc -w <<<"$outcomes $changes") behaviours listed and taken"
