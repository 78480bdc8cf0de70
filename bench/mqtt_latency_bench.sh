#!/usr/bin/env bash
# qm4170d publishing to a broker on loopback: one bus of eight instruments
# paced at 38 400 baud, a subscriber stamping each message's arrival; the
# latency from a reading's time stamp to its arrival, p50 and p99, against
# the bus's poll round. A watcher of the store notes when each round's
# readings become visible there (every 2 ms), which splits the latency into
# the wait for the round's commit and the sink's share from the commit to the
# subscriber, and measures each reading against the round it was taken in
# (from the commit before to its own). With OUTAGE, the broker is away for that many seconds
# in the middle of the run, and the catch-up is the time from its return until
# the subscriber holds every reading committed by then.
#
#   bench/mqtt_latency_bench.sh BUILD_DIR [SECONDS [OUTAGE]]
set -euo pipefail
build=$(realpath "${1:?usage: mqtt_latency_bench.sh BUILD_DIR [SECONDS]}")
seconds=${2:-20}
outage=${3:-0}
work=$(mktemp -d)
pids=()
broker=
trap 'kill "${pids[@]}" $broker 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\n%s\n' "$port" "$([ "$(id -u)" = 0 ] && echo 'user root')" > broker.conf
/usr/sbin/mosquitto -c broker.conf > broker.log 2>&1 &
broker=$!
"$build/sim/qm4170-sim" --link ./com1 --pace --baud 38400 --instruments 0:1,0:2,0:3,0:4,0:5,0:6,0:7,0:8 > /dev/null & pids+=($!)
until [ -e ./com1 ]; do sleep 0.1; done
{
  printf 'site = "bench"\n[store]\npath = "./store.db"\n[[bus]]\nname = "b"\ndevice = "./com1"\nbaud = 38400\n'
  for i in 1 2 3 4 5 6 7 8; do printf '[[bus.instrument]]\nname = "i%s"\naddress = "0:%s"\ninterval = "0.05s"\n' $i $i; done
  printf '[[sink]]\nname = "broker"\ntype = "mqtt"\nport = %s\n' "$port"
} > qm4170d.toml
subscribe() { mosquitto_sub -p "$port" -t 'qm4170/bench/+/+/+' -F '%U %p' >> arrivals.txt & pids+=($!); }
subscribe
sleep 0.5
"$build/service/qm4170d" --config qm4170d.toml 2> service.log > /dev/null &
service=$!
python3 - > commits.txt <<'PY' & pids+=($!)
import os, sqlite3, sys, time
while not os.path.exists("store.db"):
    time.sleep(0.002)
store, newest = sqlite3.connect("file:store.db?mode=ro", uri=True), 0
while True:
    seq = store.execute("select max(seq) from readings").fetchone()[0] or 0
    if seq != newest:
        newest = seq
        print(time.time(), seq, flush=True)
    time.sleep(0.002)
PY
if [ "$outage" -gt 0 ]; then
  sleep "$((seconds / 2))"
  kill "$broker"
  wait "$broker" || true
  sleep "$outage"
  /usr/sbin/mosquitto -c broker.conf >> broker.log 2>&1 &
  broker=$!
  until mosquitto_sub -p "$port" -t none -W 1 -E 2> /dev/null; do sleep 0.01; done
  subscribe
  date +%s.%N > returned.txt
  python3 -c 'import sqlite3; print(sqlite3.connect("file:store.db?mode=ro", uri=True).execute("select max(seq) from readings").fetchone()[0])' > committed.txt
  sleep "$((seconds / 2))"
else
  sleep "$seconds"
fi
kill "$service"
wait "$service" || true
sleep 0.5
python3 - <<'PY'
import datetime, json, os
def stamped_at(reading):
    stamped = datetime.datetime.strptime(reading["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
    return stamped.replace(tzinfo=datetime.timezone.utc).timestamp()
latencies, times, arrival_of = [], [], {}
for line in open("arrivals.txt"):
    arrived, payload = line.split(" ", 1)
    if not payload.startswith("{"):
        continue
    reading = json.loads(payload)
    stamped = stamped_at(reading)
    latencies.append((float(arrived) - stamped) * 1000)
    times.append(stamped)
    arrival_of.setdefault(reading["seq"], float(arrived))
latencies.sort()
n = len(latencies)
round_ms = (max(times) - min(times)) * 1000 / (n / 8) if n > 8 else float("nan")
print(f"{n} readings; latency p50 {latencies[n // 2]:.0f} ms, p99 {latencies[int(n * 0.99)]:.0f} ms, "
      f"max {latencies[-1]:.0f} ms; a poll round of the eight {round_ms:.0f} ms")

# The commits as the watcher saw them: (time, newest seq). A reading's commit is the first that holds its
# seq; its round runs from the commit before. Readings of the first commit have no round before them.
commits = [tuple(map(float, line.split())) for line in open("commits.txt")]
def percentiles(values):
    values = sorted(values)
    return f"p50 {values[len(values) // 2]:.1f} ms, p99 {values[int(len(values) * 0.99)]:.1f} ms"
latencies, waits, shares, beyond, rounds = [], [], [], [], []
for line in open("arrivals.txt"):
    arrived, payload = line.split(" ", 1)
    if not payload.startswith("{"):
        continue
    reading = json.loads(payload)
    k = next((k for k, (_, seq) in enumerate(commits) if seq >= reading["seq"]), None)
    if k is None or k == 0 or arrival_of[reading["seq"]] != float(arrived):
        continue  # not seen committed, the first commit, or a repeat
    stamped = stamped_at(reading)
    round_s = commits[k][0] - commits[k - 1][0]
    latencies.append((float(arrived) - stamped) * 1000)
    waits.append((commits[k][0] - stamped) * 1000)
    shares.append((float(arrived) - commits[k][0]) * 1000)
    beyond.append((float(arrived) - stamped - round_s) * 1000)
    rounds.append(round_s * 1000)
if waits:
    print(f"after the first commit (whose round opens the instruments), {len(latencies)} readings: latency "
          f"{percentiles(latencies)}, of which the wait for the round's commit {percentiles(waits)} and from "
          f"the commit to the subscriber {percentiles(shares)}; the rounds {percentiles(rounds)}; a reading's latency beyond its own round "
          f"{percentiles(beyond)} (the watcher sees a commit up to 2 ms late)")
if os.path.exists("returned.txt"):
    returned = float(open("returned.txt").read())
    committed = int(open("committed.txt").read())
    held = max(arrival_of[seq] for seq in range(1, committed + 1) if seq in arrival_of)
    missing = [seq for seq in range(1, committed + 1) if seq not in arrival_of]
    print(f"after the broker's outage: {committed} readings committed by its return, every one held by the "
          f"subscriber {held - returned:.2f} s after it" if not missing else f"{len(missing)} readings never arrived")
PY
