#!/usr/bin/env bash
# Real-time pacing against the system's own wake-up: cyclictest (rt-tests) and
# `modelhost run --realtime` side by side, at the same time, at 100 Hz for TICKS ticks, at
# normal priority and at SCHED_FIFO 80 (cyclictest -p 80 -m, modelhost --priority 80), on an
# idle machine and under a load this script starts and stops itself (LOAD busy loops, by
# default two per CPU). Prints lateness median / p99 / max of both in one table per round
# (ROUNDS rounds of the four conditions, default 1), each with the machine's load average
# before it, then which rounds modelhost's p99 was no worse than cyclictest's in.
#
#   bench/realtime.sh [MODELHOST [LIBRARY]]      TICKS=500 LOAD=N ROUNDS=3 bench/realtime.sh
set -euo pipefail
cd "$(dirname "$0")/.."

modelhost=${1:-build/native/bin/modelhost}
library=${2:-build/native/bin/libBrenvik.so}
ticks=${TICKS:-500}
load=${LOAD:-$(($(nproc) * 2))}
rounds=${ROUNDS:-1}
python=/usr/bin/python3

[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "realtime.sh: ROUNDS=$rounds: expected a whole number of rounds, 1 or more" >&2; exit 2; }
for tool in "$modelhost" "$library"; do
  [[ -e "$tool" ]] || { echo "realtime.sh: $tool not found (build the native preset first)" >&2; exit 1; }
done
command -v cyclictest >/dev/null || { echo "realtime.sh: cyclictest not found: apt-get install rt-tests" >&2; exit 1; }

scratch=$(mktemp -d)
loaders=()
stop_load() {
  for pid in "${loaders[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loaders[@]}"; do wait "$pid" 2>/dev/null || true; done
  loaders=()
}
trap 'stop_load; rm -rf "$scratch"' EXIT

start_load() {
  for ((i = 0; i < load; i++)); do
    sh -c 'while :; do :; done' &
    loaders+=($!)
  done
  sleep 1
}

# One condition: both measurements at once, so they see the same machine.
measure() {
  local name=$round-$1 priority=$2
  local cyclic=(cyclictest -t1 -i 10000 -l "$ticks" -q -v -N)
  local paced=("$modelhost" run "$library" --ticks "$ticks" --realtime -o "$scratch/run.csv"
               --summary "$scratch/$name.json" --quiet)
  if ((priority)); then
    cyclic+=(-p 80 -m)
    paced+=(--priority 80)
  fi
  "${cyclic[@]}" >"$scratch/$name.cyclictest" 2>"$scratch/$name.cyclictest.err" &
  local cyclic_pid=$!
  "${paced[@]}" 2>"$scratch/$name.modelhost.err" || { cat "$scratch/$name.modelhost.err" >&2; exit 1; }
  wait "$cyclic_pid" || { cat "$scratch/$name.cyclictest.err" >&2; exit 1; }
}

for ((round = 1; round <= rounds; round++)); do
  # The machine's own load before the round: "load average: 0.12, 0.30, 0.25".
  uptime | sed 's/.*load average: *//' >"$scratch/$round.uptime"
  measure idle-normal 0
  measure idle-fifo80 1
  start_load
  measure load-normal 0
  measure load-fifo80 1
  stop_load
done

echo "Real time at 100 Hz, $ticks ticks; load: $load busy loops on $(nproc) CPUs; lateness in microseconds"
"$python" - "$scratch" "$rounds" <<'EOF'
import json, math, os, re, sys

scratch = sys.argv[1]
rounds = int(sys.argv[2])

def quantile(values, q):
    # The value at rank ceil(q * n), as modelhost's report takes it.
    ordered = sorted(values)
    return ordered[max(1, math.ceil(q * len(ordered))) - 1]

def cyclictest(name):
    values = []
    with open(os.path.join(scratch, name + ".cyclictest")) as handle:
        for line in handle:
            match = re.match(r"\s*\d+:\s*\d+:\s*(\d+)\s*$", line)
            if match:
                values.append(int(match.group(1)) / 1000)  # -N: nanoseconds
    return quantile(values, 0.5), quantile(values, 0.99), max(values), len(values)

def modelhost(name):
    with open(os.path.join(scratch, name + ".json")) as handle:
        rt = json.load(handle)["realtime"]
    lateness = rt["latenessNs"]
    return lateness["median"] / 1000, lateness["p99"] / 1000, lateness["max"] / 1000, rt["ticks"], rt["wakeMarginNs"] / 1000

conditions = (("idle-normal", "idle, normal priority"), ("idle-fifo80", "idle, SCHED_FIFO 80"),
              ("load-normal", "under load, normal priority"), ("load-fifo80", "under load, SCHED_FIFO 80"))
held = {name: [] for name, _ in conditions}  # per condition: the rounds whose p99 was no worse
for round in range(1, rounds + 1):
    with open(os.path.join(scratch, f"{round}.uptime")) as handle:
        before = handle.read().strip()
    print()
    print(f"Round {round} of {rounds} (load average before it: {before})")
    print()
    print("| condition | cyclictest median / p99 / max | modelhost median / p99 / max | modelhost wake margin |")
    print("|---|---|---|---|")
    for name, label in conditions:
        c = cyclictest(f"{round}-{name}")
        m = modelhost(f"{round}-{name}")
        if m[1] <= c[1]:
            held[name].append(round)
        print(f"| {label} | {c[0]:.1f} / {c[1]:.1f} / {c[2]:.1f} | {m[0]:.1f} / {m[1]:.1f} / {m[2]:.1f} | {m[4]:.0f} |")
print()
print("modelhost's p99 no worse than cyclictest's:")
for name, label in conditions:
    print(f"  {label}: {len(held[name])} of {rounds} rounds" +
          (f" ({', '.join(map(str, held[name]))})" if 0 < len(held[name]) < rounds else ""))
EOF
