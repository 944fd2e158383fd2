"""Ctrl-C (SIGINT) and runs: a run it cuts short always raises, whatever SIGINT's disposition,
one during a run's set-up stops it before its first tick; and the interpreter's end with a
thread still in a run."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import modelhost
from test_sweep import workers_of

DECIMATE = 10**5

# How the interpreter takes SIGINT: (what the script does first, a preexec_fn for its start).
DISPOSITIONS = {
    "default": ("", None),
    "ignored from the start (a background job)": ("", lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)),
    "ignored by the script": ("signal.signal(signal.SIGINT, signal.SIG_IGN)", None),
    "a handler that returns": ("signal.signal(signal.SIGINT, lambda *_: None)", None),
}


@pytest.mark.parametrize("disposition", list(DISPOSITIONS))
def test_a_run_that_sigint_cut_short_raises_whatever_the_disposition(brenvik, disposition):
    first, preexec = DISPOSITIONS[disposition]
    script = textwrap.dedent(f"""
        import signal, modelhost
        {first}
        m = modelhost.Model({brenvik!r})
        print("ready", flush=True)
        try:
            trace = m.run(10**10, record="regulator", decimate={DECIMATE})
            print("returned", m.tick, len(trace))
        except KeyboardInterrupt as interrupt:
            print("interrupted", m.tick, len(interrupt.trace))
    """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, preexec_fn=preexec)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    outcome, tick, rows = out.split()
    assert outcome == "interrupted"
    assert 0 < int(tick) < 10**10
    assert int(rows) == -(-int(tick) // DECIMATE)


def test_ctrl_c_while_the_worker_sets_the_run_up_stops_it_before_its_first_tick(brenvik):
    with modelhost.Model(brenvik) as m:
        [worker] = workers_of(os.getpid())
        os.kill(worker, signal.SIGSTOP)  # the run's set-up waits for the worker's answers

        def interrupt_during_the_set_up():
            time.sleep(0.5)
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.2)
            os.kill(worker, signal.SIGCONT)

        threading.Thread(target=interrupt_during_the_set_up, daemon=True).start()
        with pytest.raises(KeyboardInterrupt) as caught:
            m.run(10**8, inputs={"Singal": "sine(1,1)"}, record="regulator", decimate=1000)
        assert m.tick == 0
        assert len(caught.value.trace) == 0


def test_ctrl_c_early_in_a_long_run_does_not_wait_for_its_memory(brenvik):
    # 400 million rows of 4 columns: 6.4 GB of the trace's memory, which the run fills as it goes.
    script = textwrap.dedent(f"""
        import modelhost
        print("ready", flush=True)
        try:
            modelhost.run({brenvik!r}, 400_000_000)
            print("returned")
        except KeyboardInterrupt as interrupt:
            print("interrupted", len(getattr(interrupt, "trace", ())))
    """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(0.3)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    outcome, rows = out.split()
    assert outcome == "interrupted"
    assert int(rows) < 400_000_000


@pytest.mark.parametrize("in_process", [True, False], ids=["in process", "worker"])
def test_the_interpreter_ends_cleanly_while_a_daemon_thread_runs_a_model(brenvik, in_process):
    # The thread's runs keep ending while the interpreter ends: none may come back into it.
    script = textwrap.dedent(f"""
        import threading, time, modelhost
        m = modelhost.Model({brenvik!r}, in_process={in_process})
        def work():
            while True:
                m.step(2000)
        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.3)
        print("exiting", flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")
