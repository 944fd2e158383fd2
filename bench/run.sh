#!/usr/bin/env bash
# Measures the library's step calls and modelhost's run loop and prints one table.
#
#   bench/run.sh            build the bench preset (and the win32 preset for the Wine row), measure
#   BENCH_QUICK=1 bench/run.sh   fewer repetitions, shorter runs (a smoke run, figures are rough)
#   BENCH_CONFIGURE_ARGS="-D..."  extra cmake arguments for the bench preset
#
# Rows:
#   ns/call      Google Benchmark median of repetitions, CPU time per call
#   instr/call   callgrind: (Ir(N2) - Ir(N1)) / (N2 - N1), the call and its share of the calling loop
#   ticks/s      modelhost run, wall clock of the whole process, best of the repetitions
#   peak RSS     /usr/bin/time -v, maximum resident set size of a 10-million-tick recorded run
#   per process  bench/peak_memory.py: VmHWM of modelhost and of its worker, each, and their sum
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

quick=${BENCH_QUICK:-0}
jobs=${BENCH_JOBS:-8}
bench_dir=$root/build/bench
win32_dir=${BENCH_WIN32_DIR:-$root/build/win32}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
results=$work/results.tsv
: >"$results"
note() { printf '%s\n' "$*" >&2; }
put() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$results"; } # section, what, figure, goal

note "bench: building the bench preset in $bench_dir"
cmake --preset bench ${BENCH_CONFIGURE_ARGS:-} >/dev/null
cmake --build "$bench_dir" -j "$jobs" >/dev/null
lib=$bench_dir/bin/libBrenvik.so

# --- step calls: time -------------------------------------------------------------------------
reps=10; min_time=0.2
((quick)) && { reps=3; min_time=0.05; }
note "bench: step calls, $reps repetitions"
"$bench_dir/bin/brenvik_bench" --library="$lib" --benchmark_repetitions=$reps \
  --benchmark_min_time=$min_time --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$work/steps.json" 2>/dev/null
ns() { python3 -c 'import json,sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["name"] == sys.argv[2] + "_median": print("%.2f" % b["cpu_time"])' "$work/steps.json" "$1"; }
model_ns=$(ns BM_Model_StepWrapper); floor_f_ns=$(ns BM_Floor_Filter)
model1_ns=$(ns BM_Model1_StepWrapper); floor_p_ns=$(ns BM_Floor_PIDtest)
ratio() { python3 -c 'import sys; print("%.2fx" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }

# --- step calls: instructions ------------------------------------------------------------------
instructions() { # mode -> instructions per call
  local n1=100000 n2=1100000 a b
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.1" "$bench_dir/bin/brenvik_step_driver" "$lib" "$1" $n1 2>/dev/null
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.2" "$bench_dir/bin/brenvik_step_driver" "$lib" "$1" $n2 2>/dev/null
  a=$(awk '/^summary:/ {print $2}' "$work/cg.1"); b=$(awk '/^summary:/ {print $2}' "$work/cg.2")
  python3 -c 'import sys; print("%.1f" % ((int(sys.argv[2]) - int(sys.argv[1])) / int(sys.argv[3])))' "$a" "$b" $((n2 - n1))
}
note "bench: instruction counts under callgrind"
model_ir=$(instructions Model); floor_f_ir=$(instructions floor-Filter)
model1_ir=$(instructions Model1); floor_p_ir=$(instructions floor-PIDtest)

put step "Model_StepWrapper via table" "$model_ns ns, $model_ir instr ($(ratio "$model_ns" "$floor_f_ns") of floor)" "<= 40 instr, <= 1.5x floor"
put step "floor: Filter inlined" "$floor_f_ns ns, $floor_f_ir instr" ""
put step "Model1_StepWrapper via table" "$model1_ns ns, $model1_ir instr ($(ratio "$model1_ns" "$floor_p_ns") of floor)" "<= 40 instr, <= 1.5x floor"
put step "floor: PIDtest inlined" "$floor_p_ns ns, $floor_p_ir instr" ""

# --- snapshots -------------------------------------------------------------------------------
note "bench: snapshots, $reps repetitions"
"$bench_dir/bin/brenvik_snapshot_bench" --library="$lib" --benchmark_repetitions=$reps \
  --benchmark_min_time=$min_time --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$work/snapshots.json" 2>/dev/null
snap() { python3 -c 'import json,sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["name"] == sys.argv[2] + "_median": print("%.3g" % (b["cpu_time"] * {"ns": 1e-3, "us": 1}[b["time_unit"]]))' "$work/snapshots.json" "$1"; }
put snapshot "take a snapshot (Session::snapshot)" "$(snap BM_Snapshot) us" "<= 10 us"
put snapshot "restore it into the same session" "$(snap BM_RestoreSameSession) us" "<= 10 us"
put snapshot "restore it into another instance" "$(snap BM_RestoreAnotherInstance) us" "<= 10 us"
cold=$(snap BM_SweepCase/0); warm=$(snap BM_SweepCase/1)
put snapshot "sweep of 256 cases after a 60 s warm-up: cold / warm" "$(python3 -c 'import sys; c, w = float(sys.argv[1]), float(sys.argv[2]); print("%.0f ms / %.0f ms, %.2fx" % (256 * c / 1e3, 256 * w / 1e3, c / w))' "$cold" "$warm")" ""

# --- modelhost run loop ------------------------------------------------------------------------
bare_ns=$(ns BM_BothSteps_BareLoop)
put run "bare loop: both step pointers per tick" "$(python3 -c 'import sys; print("%.1f M ticks/s" % (1e3 / float(sys.argv[1])))' "$bare_ns")" ""

ticks=10000000; runs=3
((quick)) && { ticks=1000000; runs=1; }
stimuli=(--set 'Singal=step(0.5,0,1)' --set Gain=2 --set 'Command1=square(1,2)' --set 'Feedback=ramp(0,0.1)')
# timed_run LABEL CMD...: best wall time of $runs runs and the peak RSS of the best one, as "seconds KB".
timed_run() {
  local best="" i line
  for ((i = 0; i < runs; ++i)); do
    /usr/bin/time -o "$work/time.txt" -f '%e %M' "$@" >/dev/null 2>"$work/stderr.txt" || { note "bench: failed: $* ($(head -c 300 "$work/stderr.txt"))"; return 1; }
    line=$(tail -1 "$work/time.txt")
    [[ $line =~ ^[0-9.]+\ [0-9]+$ ]] || { note "bench: failed: $*"; return 1; }
    if [[ -z $best ]] || python3 -c 'import sys; sys.exit(float(sys.argv[1].split()[0]) >= float(sys.argv[2].split()[0]))' "$line" "$best"; then
      best=$line
    fi
  done
  echo "$best"
}
rate() { python3 -c 'import sys; t = max(float(sys.argv[1]), 0.01); print("%.2f M ticks/s" % (int(sys.argv[2]) / t / 1e6))' "$1" "$2"; }
mib() { python3 -c 'import sys; print("%.1f MiB" % (int(sys.argv[1]) / 1024))' "$1"; }

host=$bench_dir/bin/modelhost
note "bench: modelhost run, $ticks ticks, best of $runs"
read -r t_csv m_csv < <(timed_run "$host" run "$lib" --ticks $ticks "${stimuli[@]}" --quiet -o "$work/trace.csv")
noise=(--set 'Singal=uniform(-1,1,1)' --set 'Gain=uniform(0,2,2)' --set 'Command1=uniform(-1,1,3)' --set 'Feedback=uniform(-1,1,4)')
read -r t_noise m_noise < <(timed_run "$host" run "$lib" --ticks $ticks "${noise[@]}" --quiet -o "$work/trace.csv")
read -r t_hex m_hex < <(timed_run "$host" run "$lib" --ticks $ticks "${stimuli[@]}" --hex --quiet -o "$work/trace.csv")
read -r t_none m_none < <(timed_run "$host" run "$lib" --ticks $ticks "${stimuli[@]}" --decimate $ticks --quiet -o "$work/trace.csv")
demo=(--set 'Singal=step(0.1,0,1)' --set Gain=2 --set 'Command1=step(0.2,0,1)' --set 'Feedback=step(1,0,0.5)')
read -r t_inproc m_inproc < <(timed_run "$host" run "$lib" --ticks $ticks "${stimuli[@]}" --in-process --quiet -o "$work/trace.csv")
# The unrecorded runs are short: best of more runs.
read -r t_demo m_demo < <(runs=$((runs + 4)) timed_run "$host" run "$lib" --ticks $ticks "${demo[@]}" --decimate $ticks --quiet -o "$work/trace.csv")
read -r t_demo_in m_demo_in < <(runs=$((runs + 4)) timed_run "$host" run "$lib" --ticks $ticks "${demo[@]}" --decimate $ticks --in-process --quiet -o "$work/trace.csv")
read -r t_short m_short < <(runs=1 timed_run "$host" run "$lib" --ticks $((ticks / 10)) "${stimuli[@]}" --quiet -o "$work/trace.csv")
rm -f "$work/trace.csv"
put run "modelhost run, CSV of outputs and signals" "$(rate "$t_csv" $ticks)" ">= 10 M ticks/s (worker process)"
put run "modelhost run, same, --in-process"  "$(rate "$t_inproc" $ticks)" ""
put run "modelhost run, same, every input uniform noise" "$(rate "$t_noise" $ticks)" ">= 5 M ticks/s"
put run "modelhost run, same with --hex" "$(rate "$t_hex" $ticks)" ""
# Whole process against the bare loop: seconds per tick over the bare loop's ns per tick.
of_bare() { python3 -c 'import sys; print("%.2fx of the bare loop" % (float(sys.argv[1]) * 1e9 / int(sys.argv[2]) / float(sys.argv[3])))' "$1" "$2" "$bare_ns"; }
put run "modelhost run, not recording (one row)" "$(rate "$t_none" $ticks), $(of_bare "$t_none" $ticks)" ""
put run "modelhost run, not recording, demo's stimuli" "$(rate "$t_demo" $ticks), $(of_bare "$t_demo" $ticks)" "within 1.25x of the bare loop"
put run "modelhost run, the same, --in-process" "$(rate "$t_demo_in" $ticks), $(of_bare "$t_demo_in" $ticks)" "within 1.5x of the bare loop"
# One tick and four port reads through a model instance, as an interactive front end steps.
"$bench_dir/bin/instance_bench" --benchmark_repetitions=$reps --benchmark_min_time=$min_time \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/instance.json" 2>/dev/null
instance_ns() { python3 -c 'import json,sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["name"] == sys.argv[2] + "_median": print("%.2f" % b["real_time"])' "$work/instance.json" "$1"; }
put instance "a tick and four port reads, local instance" "$(instance_ns BM_StepAndFourReads_Local) ns" ""
put instance "the same, worker instance" "$(instance_ns BM_StepAndFourReads_Worker/real_time) ns" "<= 5 us"
put instance "the same with an input set first, worker instance" "$(instance_ns BM_SetStepAndFourReads_Worker/real_time) ns" "<= 5 us"
put memory "peak RSS, $ticks-tick run recorded to CSV" "$(mib "$m_csv") ($(mib "$m_short") at $((ticks / 10)) ticks)" "flat in run length"
# Both processes of a run, each on its own: time -v shows only the larger.
for format in csv mat; do
  put memory "peak RSS per process, $ticks-tick run to ${format^^}" \
    "$(python3 "$root/bench/peak_memory.py" "$host" run "$lib" --ticks $ticks "${stimuli[@]}" --quiet -o "$work/trace.$format")" ""
  rm -f "$work/trace.$format"
done

# The same on the Windows build under Wine, for the record.
win_dir=$root/build/bench-win32
if command -v wine >/dev/null; then
  note "bench: the Windows build under Wine ($win_dir)"
  cmake --preset win32 -B "$win_dir" -DBRENVIK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$win_dir" -j "$jobs" --target Brenvik modelhost >/dev/null
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  winlib=$(winepath -w "$win_dir/bin/Brenvik.dll" 2>/dev/null)
  read -r w_csv wm_csv < <(runs=1 timed_run wine "$win_dir/bin/modelhost.exe" run "$winlib" --ticks $ticks "${stimuli[@]}" --quiet \
    -o "$(winepath -w "$work/trace.csv")")
  read -r w_none wm_none < <(runs=1 timed_run wine "$win_dir/bin/modelhost.exe" run "$winlib" --ticks $ticks "${stimuli[@]}" \
    --decimate $ticks --quiet -o "$(winepath -w "$work/trace.csv")")
  rm -f "$work/trace.csv"
  put wine "modelhost.exe run, CSV of outputs and signals" "$(rate "$w_csv" $ticks), peak RSS $(mib "$wm_csv")" ""
  put wine "modelhost.exe run, not recording (one row)" "$(rate "$w_none" $ticks)" ""
else
  note "bench: no wine: the Windows rows are left out"
fi

# --- the table ---------------------------------------------------------------------------------
cpu=$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -1)
cores=$(nproc)
python3 - "$results" "$cpu" "$cores" <<'PY'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
print(f"Machine: {sys.argv[2]}, {sys.argv[3]} cores; library and modelhost built with the bench preset (x86-64, -O2)")
head = ("", "measurement", "figure", "goal")
w = [max(len(r[i]) for r in rows + [head]) for i in range(4)]
line = lambda r: "| " + " | ".join(c.ljust(w[i]) for i, c in enumerate(r)) + " |"
print(line(head)); print("|" + "|".join("-" * (x + 2) for x in w) + "|")
for r in rows: print(line(r))
PY
