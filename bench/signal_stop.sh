#!/usr/bin/env bash
# How fast a stop ends the real agent when a reload comes with it. Each
# trial starts one agent whose plan service is a closed loopback port (every
# plan request fails at once, so the agent only cycles), waits for its first
# cycle, and then sends signals back to back:
#   hup-term    SIGHUP, then SIGTERM
#   fifo        the configuration path replaced by a FIFO with no writer,
#               SIGHUP, and SIGTERM as soon as "Re-read configs" shows (the
#               reload of the FIFO under way or just refused)
#   fifo-term   the same FIFO, then SIGTERM alone
# The figure is the time from the SIGTERM to the agent's exit, and how many
# trials ended with status 0 within the bar of 2 s.
#   bench/signal_stop.sh [--quick]
# Environment:
#   AGENT        agent binary (default: builds build/release and uses it)
#   STOP_PAIRS   trials of hup-term (default 20; --quick: 3)
#   STOP_FIFO    trials of each FIFO scenario (default 5; --quick: 1)
#   STOP_GIVEUP  seconds after the SIGTERM before a trial counts as lost and
#                the agent is killed (default 10)
#   BENCH_DIR    work directory, kept afterwards (default: a new one under
#                /var/tmp)
# Prints a Markdown summary, also left in $BENCH_DIR/summary.md. Every run
# fails (status 1) when a trial did not end with status 0 and "Exiting main
# loop" before STOP_GIVEUP; the 2 s bar is reported, and checked only
# outside --quick, whose figures mean nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/agent.sh
bench_require python3
bench_agent
quick=0
[ "${1:-}" = "--quick" ] && quick=1
if [ "$quick" = 1 ]; then
  pairs=${STOP_PAIRS:-3}
  fifos=${STOP_FIFO:-1}
else
  pairs=${STOP_PAIRS:-20}
  fifos=${STOP_FIFO:-5}
fi
work=${BENCH_DIR:-$(mktemp -d /var/tmp/agent-stop.XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")

python3 - "$agent" "$work" "$pairs" "$fifos" "${STOP_GIVEUP:-10}" "$quick" <<'PY'
import os, shutil, signal, subprocess, sys, time

agent, work, pairs, fifos, giveup, quick = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), \
    float(sys.argv[5]), sys.argv[6] == "1"
BAR = 2.0


def config(d):
    return ("[global]\ntype = bench\nloglevel = debug\ndatapath = %s/data\napi = 127.0.0.1:9\n"
            "[media]\nplans = %s/plans\nfiles = %s/files\n") % (d, d, d)


def wait_for(path, text, proc, bound=60.0):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            if text in f.read():
                return True
        if proc.poll() is not None:
            return False
        time.sleep(0.01)
    return False


def trial(name, n):
    d = os.path.join(work, "%s-%02d" % (name, n))
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    cfg = os.path.join(d, "agent.ini")
    with open(cfg, "w") as f:
        f.write(config(d))
    log_path = os.path.join(d, "agent.log")
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([agent, cfg], stdout=log, stderr=subprocess.STDOUT)
    try:
        if not wait_for(log_path, b'msg="Main running"', proc):
            return name, None, proc.poll(), False
        if name.startswith("fifo"):
            os.unlink(cfg)
            os.mkfifo(cfg)
        if name != "fifo-term":
            os.kill(proc.pid, signal.SIGHUP)
        if name == "fifo" and not wait_for(log_path, b'msg="Re-read configs"', proc):
            return name, None, proc.poll(), False
        sent = time.monotonic()
        os.kill(proc.pid, signal.SIGTERM)
        try:
            status = proc.wait(timeout=giveup)
            took = time.monotonic() - sent
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return name, None, None, False
        with open(log_path, "rb") as f:
            stopped = b'msg="Exiting main loop"' in f.read()
        return name, took, status, stopped
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


results = {}
for name, count in (("hup-term", pairs), ("fifo", fifos), ("fifo-term", fifos)):
    results[name] = [trial(name, n) for n in range(count)]

lines = ["| Scenario | Trials | Status 0 with \"Exiting main loop\" | Within %g s | Median | Slowest |" % BAR,
         "|---|---:|---:|---:|---:|---:|"]
failed = False
bar_missed = False
for name, rows in results.items():
    ended = [r for r in rows if r[1] is not None and r[2] == 0 and r[3]]
    within = [r for r in ended if r[1] <= BAR]
    times = sorted(r[1] for r in ended)
    median = "%.3f s" % times[(len(times) - 1) // 2] if times else "-"
    slowest = "%.3f s" % times[-1] if times else "-"
    lines.append("| %s | %d | %d | %d | %s | %s |" % (name, len(rows), len(ended), len(within), median, slowest))
    failed |= len(ended) != len(rows)
    bar_missed |= len(within) != len(rows)
    for r in rows:
        if r not in ended:
            sys.stderr.write("%s: %s\n" % (name, "still running %g s after SIGTERM" % giveup if r[1] is None
                                           else "status %s, stop logged: %s" % (r[2], r[3])))
summary = "\n".join(lines) + "\n"
sys.stdout.write(summary)
with open(os.path.join(work, "summary.md"), "w") as f:
    f.write(summary)
if failed or (bar_missed and not quick):
    sys.exit(1)
PY
