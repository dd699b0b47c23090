#!/usr/bin/env bash
# Runs `gate-sim serve --type out` in the background, looks at its live view's page and event
# stream, and drives it the way the operators' tools and the vision detector do, through the
# gate's own local API only: a vehicle seen by the camera on loop 1, its plate and its parking
# rate with a QRIS code set from outside, the barrier opened for the paid exit, the vehicle
# through loop 2, and the barrier closing behind it. Then a vehicle on loop 1 through the
# simulator's control surface, an intercom call answered, and a SIGTERM that must end the
# simulator with status 0 in a few seconds.
#
#   serve_smoke.sh <path of gate-sim>
#
# Waits are the simulator's own (its printed URLs, its /wait route); nothing sleeps. Only
# 127.0.0.1 is spoken to.
set -euo pipefail

sim=$1
work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- timeline ---" >&2
  cat "$work/timeline" >&2 || true
  echo "--- stderr ---" >&2
  cat "$work/err" >&2 || true
  exit 1
}

# The simulator writes into a pipe read here: its first lines name the URLs, the rest of the
# timeline is kept for the report.
mkfifo "$work/out"
"$sim" serve --type out >"$work/out" 2>"$work/err" &
pid=$!
exec {rd}<"$work/out"
api= control= view=
while IFS= read -r -t 60 -u "$rd" line; do
  echo "$line" >>"$work/timeline"
  case $line in
    GATE_API_URL=*) api=${line#*=} ;;
    CONTROL_URL=*) control=${line#*=} ;;
    VIEW_URL=*) view=${line#*=}; break ;;
  esac
done
[[ -n $api && -n $control && -n $view ]] || fail "gate-sim printed no URLs"
[[ $api == http://127.0.0.1:* && $control == http://127.0.0.1:* && $view == http://127.0.0.1:*/ ]] ||
  fail "URLs: $api $control $view"
cat <&"$rd" >>"$work/timeline" &
drain=$!

# POST to the gate's API; the answer must report success.
gate() {
  local route=$1 body=$2 answer
  answer=$(curl -sS --max-time 20 -X POST -H 'Content-Type: application/json' -d "$body" \
    "$api/api/v1/gate/$route") || fail "$route: no answer"
  [[ $answer == *'"status":true'* ]] || fail "$route $body answered: $answer"
}
# The number of timeline events so far: later waits look only at what comes after it.
mark() {
  curl -sS --max-time 5 "$control/state" | grep -o '"events":[0-9]*' | cut -d: -f2
}
# Waits for a timeline event after a mark, with a part of its text (url-encoded) when given.
await() {
  local event=$1 after=$2 text=${3:-}
  curl -sSf --max-time 30 "$control/wait?event=$event&after=$after&timeout=20&text=$text" \
    >/dev/null || fail "no $event event ($text) after event $after"
}
state() { curl -sS --max-time 5 "$control/state"; }

# The live view serves its page and starts its event stream with the timeline so far and the
# state (the stream stays open: curl is cut off after a moment).
page=$(curl -sS --max-time 5 "$view") || fail "no live view page"
[[ $page == *'<title>gate-sim live view</title>'* ]] || fail "live view page: ${page:0:200}"
events=$(curl -sS -N --max-time 2 "${view}events" 2>/dev/null || true)
[[ $events == *'event: line'* && $events == *'event: state'* ]] || fail "live view events: $events"

in_date=$(date -d '-2 hours' '+%Y-%m-%d %H:%M:%S')
out_date=$(date '+%Y-%m-%d %H:%M:%S')
plate="B 4321 CV"

# The camera sees a vehicle arrive on loop 1; the operator's tools set its plate and its charge,
# with a QRIS code made elsewhere.
gate cv_loop_event '{"loop_status":"fall","loop_type":"loop1"}'
gate set_lpr "{\"transaction_id\":\"TRX-API-1\",\"plate_number\":\"$plate\",\"lpr_data\":\"LPR-API-1\",\"lpr_detected\":1}"
m=$(mark)
gate set_parking_rate "{\"transaction_id\":\"TRX-API-1\",\"parking_rate\":\"5000\",\"amount_fine\":\"0\",\"qris_value\":\"00020101021226570014ID.DEMO.PARKIR6304ABCD\",\"in_date\":\"$in_date\",\"out_date\":\"$out_date\",\"plate_number\":\"$plate\",\"generate_qris\":false}"
await /payment "$m"

# The backend learnt of the QRIS payment: it opens the barrier.
m=$(mark)
gate set_state "{\"state\":\"open\",\"reason\":\"QRIS\",\"plate_number\":\"$plate\",\"in_date\":\"$in_date\",\"out_date\":\"$out_date\"}"
await /gate_out "$m"
# The driver moves once the gate has seen its barrier open (and reported it).
await /api/v2/gate/log/tracking "$m" 'tracking+step+3'

# The vehicle drives under the barrier, off loop 1, and off loop 2: the barrier closes.
m=$(mark)
gate cv_loop_event '{"loop_status":"fall","loop_type":"loop2"}'
gate cv_loop_event '{"loop_status":"rise","loop_type":"loop1"}'
gate cv_loop_event '{"loop_status":"rise","loop_type":"loop2"}'
await close "$m"
position=$(curl -sS --max-time 5 "$api/api/v1/gate/get_gate_state")
[[ $position == *'"position":"closing"'* || $position == *'"position":"closed"'* ]] ||
  fail "the gate does not report its barrier closing: $position"
s=$(state)
[[ $s == *'"barrier":"lowering"'* || $s == *'"barrier":"down"'* ]] || fail "barrier not closing: $s"
await barrier-down "$m"
await /standby "$m"
[[ $(state) == *'"barrier":"down"'* ]] || fail "barrier not down: $(state)"

# A vehicle on loop 1 through the control surface: the gate reads its plate and asks it to pay.
m=$(mark)
answer=$(curl -sS --max-time 10 -X POST -d '{"plate":"B 1 SMOKE"}' "$control/loop1/on")
[[ $answer == *'"ok":true'* ]] || fail "loop1/on answered: $answer"
[[ $(state) == *'"loop1":true'* ]] || fail "loop 1 not occupied: $(state)"
await /api/v2/gate/out/check-lpr "$m"
await /alert "$m"

# An operator's console calls: the gate answers with its own SDP, its candidates on loopback only,
# and refuses a second console while the first call lasts. (The console of this script goes no
# further than the offer; the intercom tests make whole calls.)
offer=$(base64 -w0 "$(dirname "$0")/../data/console_offer.sdp")
call() {
  curl -sS --max-time 20 -X POST -H 'Content-Type: application/json' -d "{\"sdp\":\"$offer\"}" \
    "$api/api/v1/intercom/signaling"
}
answer=$(call) || fail "intercom/signaling: no answer"
[[ $answer == *'"code":200'* && $answer == *'"message":"Local Success Connect to Manless"'* ]] ||
  fail "the call was not answered: $answer"
sdp=$(sed -n 's/.*"sdp":"\([^"]*\)".*/\1/p' <<<"$answer" | base64 -d) || fail "answer not Base64: $answer"
[[ $sdp == *"a=candidate:"*" 127.0.0.1 "* ]] || fail "no loopback candidate in the answer: $sdp"
if grep -a 'a=candidate:' <<<"$sdp" | grep -qv ' 127\.0\.0\.1 '; then
  fail "a candidate off loopback: $sdp"
fi
busy=$(call)
[[ $busy == '{"sdp":"","code":500,"message":"Internal Server Error: client busy"}' ]] ||
  fail "a second console during the call: $busy"

# SIGTERM ends it, promptly and with status 0: it must not outlast a generous guard.
kill -TERM "$pid"
sleep 15 >/dev/null 2>&1 &
guard=$!
status=0
wait -n -p ended "$pid" "$guard" || status=$?
if [[ $ended == "$guard" ]]; then
  fail "gate-sim still runs 15 s after SIGTERM"
fi
pid=
kill "$guard" 2>/dev/null || true
wait "$drain" || true
[[ $status -eq 0 ]] || fail "gate-sim ended with status $status after SIGTERM"
grep -q 'SIM      stopping: SIGTERM' "$work/timeline" || fail "no stop line in the timeline"
grep -q "alert 411: .*B 1 SMOKE" "$work/timeline" || fail "no payment request for B 1 SMOKE"
echo "gate-sim serve: passage through the local API, intercom answer and shutdown OK"
