#!/usr/bin/env python3
"""The fleet benchmark's driver, started by bench/fleet.sh once nginx runs.

It writes the plan documents and media into <work>/www, one directory and
configuration per device under <work>/devices, starts the agents, runs the
scenarios and prints the summary. Everything it waits for is bounded in
time; the whole run ends by itself.

Sources of the figures:
- nginx's access log, one line per request: "$msec $connection
  $connection_requests $status $bytes_sent $request_length $request_uri
  $sent_http_retry_after" (the last is "-" for an answer without one).
  Requests per second are counted in whole-second windows of $msec; a
  connection serial number seen for the first time is a new TCP connection
  and so one TLS handshake; bytes are $bytes_sent + $request_length (the
  HTTP bytes both ways, without the TLS records' own overhead).
- `ss -tnH state established` on the service's port, sampled every second.
- /proc/<pid>/task/*/schedstat (CPU time in ns, all threads) of nginx's one
  worker and of every agent; VmRSS from /proc/<pid>/status and Pss from
  /proc/<pid>/smaps_rollup of every agent.
- The subplan files in each device's plans directory: their modification
  time is when the agent renamed them into place.
"""

import argparse
import datetime
import hashlib
import json
import math
import os
import re
import signal
import subprocess
import sys
import time

CYCLE = 10.0  # the agent's pause between polls, seconds
PLAN_A = {"id": 1, "created": 1760000000, "tag": "a"}
PLAN_B = {"id": 2, "created": 1760000600, "tag": "b"}
MEDIA_SIZE = 48 * 1024  # "small" media: a few dozen KiB each
DEVICE_URI = re.compile(r"^/d(\d+)/mediaplan$")


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---- the plan service's documents ------------------------------------------

def write_atomic(path, data):
    tmp = path + ".new"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


def publish(www, base_url, plan):
    """Writes the plan's 3 media and its advert list, then the plan itself,
    each file renamed into place, so a device never reads half a document
    nor a plan whose adverts are not yet there."""
    adverts = []
    for i in range(1, 4):
        name = "%s%d.bin" % (plan["tag"], i)
        data = os.urandom(MEDIA_SIZE + i)
        write_atomic(os.path.join(www, "media", name), data)
        adverts.append({"ID": plan["id"] * 100 + i, "campaign": 4242,
                        "hash": hashlib.sha512(data).hexdigest(),
                        "url": "%s/media/%s" % (base_url, name),
                        "media": {"name": name}})
    ids = [a["ID"] for a in adverts]
    created = plan["created"]
    document = {"ID": plan["id"], "created": created, "entries": [
        {"start": created + 3600, "entries": ids[:1]},
        {"start": created + 7200, "entries": ids[1:2]},
        {"start": created + 10800, "entries": ids}]}
    write_atomic(os.path.join(www, "adverts"), json.dumps({"adverts": adverts}).encode())
    write_atomic(os.path.join(www, "mediaplan"), json.dumps(document).encode())
    return len(document["entries"])


# ---- the devices -------------------------------------------------------------

class Device:
    def __init__(self, work, n, port):
        self.n = n
        self.dir = os.path.join(work, "devices", "d%d" % n)
        self.plans = os.path.join(self.dir, "plans")
        self.ini = os.path.join(self.dir, "agent.ini")
        self.log = os.path.join(self.dir, "agent.log")
        self.tmp = os.path.join(self.dir, "tmp")
        self.proc = None
        os.makedirs(self.tmp)
        with open(self.ini, "w") as f:
            f.write("[global]\ntype = fleet\nloglevel = info\n"
                    "datapath = %s/data\napi = 127.0.0.1:%d/d%d\n\n"
                    "[media]\nplans = %s\nfiles = %s/files\n"
                    % (self.dir, port, n, self.plans, self.dir))

    def start(self, agent, env, gate):
        """Starts a shell that waits for its line on the gate pipe and then
        becomes the agent, so that the whole fleet can be released at once
        however long it takes to spawn it. A gate closed without a line
        (the driver died) ends the shell instead."""
        script = 'read _ <&%d || exit 1; exec %d<&-; exec "$0" "$1"' % (gate, gate)
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(["/bin/sh", "-c", script, agent, self.ini],
                                         stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT,
                                         env=dict(env, TMPDIR=self.tmp), close_fds=False)

    def started_at(self):
        """The wall-clock time of the agent's first log line, or None."""
        try:
            with open(self.log) as f:
                first = f.readline()
        except FileNotFoundError:
            return None
        m = re.match(r"time=(\S+)", first)
        return datetime.datetime.fromisoformat(m.group(1)).timestamp() if m else None

    def plan_time(self, created, entries):
        """When the device's plans directory last received a file of the plan
        created at `created`, once all `entries` of its files are there;
        None before that."""
        prefix = "%d." % created
        try:
            names = [e for e in os.scandir(self.plans)
                     if e.name.startswith(prefix) and e.name.endswith(".mediaplan")]
        except FileNotFoundError:
            return None
        if len(names) < entries:
            return None
        return max(e.stat().st_mtime_ns for e in names) / 1e9


def schedstat_ns(pid):
    total = 0
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
    except (FileNotFoundError, ProcessLookupError):
        pass  # a thread that ended between the listing and the read
    return total


def memory_kib(pid):
    """(VmRSS, Pss) of a process in KiB."""
    rss = pss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


# ---- what the plan service saw ------------------------------------------------

class Service:
    """The access log read as it grows, and the sampled connection count."""

    def __init__(self, work, port, nginx_pid):
        self.path = os.path.join(work, "nginx", "access.log")
        self.port = port
        self.nginx_pid = nginx_pid
        self.offset = 0
        self.requests = []  # (time, connection, status, bytes, device or None, is plan)
        self.retry_after = {}  # Retry-After value (or "-") -> answers 503 with it
        self.seen = set()
        self.new_connections = []  # times of first requests on new connections
        self.connections = []  # (time, established connections)

    def read(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self.offset += end
        for line in data[:end].decode(errors="replace").splitlines():
            parts = line.split(" ")
            if len(parts) != 8:
                continue
            t, conn, status = float(parts[0]), int(parts[1]), int(parts[3])
            size = int(parts[4]) + int(parts[5])
            m = DEVICE_URI.match(parts[6])
            device = int(m.group(1)) if m else None
            self.requests.append((t, conn, status, size, device, m is not None))
            if status == 503:
                self.retry_after[parts[7]] = self.retry_after.get(parts[7], 0) + 1
            if conn not in self.seen:
                self.seen.add(conn)
                self.new_connections.append(t)

    def sample(self):
        out = subprocess.run(["ss", "-tnH", "state", "established",
                              "( sport = :%d )" % self.port],
                             capture_output=True, text=True, check=True).stdout
        self.connections.append((time.time(), len(out.splitlines())))
        self.read()

    def cpu_ns(self):
        return schedstat_ns(self.nginx_pid)

    def window(self, t0, t1):
        return [r for r in self.requests if t0 <= r[0] < t1]


def per_second(times, t0, t1):
    """Counts per one-second window from t0 to t1; a last window cut short by
    t1 counts what it holds."""
    seconds = math.ceil(t1 - t0)
    counts = [0] * seconds
    for t in times:
        i = int(t - t0)
        if 0 <= i < seconds:
            counts[i] += 1
    return counts


def load(service, t0, t1):
    """The plan service's load between t0 and t1."""
    reqs = service.window(t0, t1)
    span = max(t1 - t0, 1e-9)
    plan = per_second([r[0] for r in reqs if r[5]], t0, t1)
    every = per_second([r[0] for r in reqs], t0, t1)
    hand = per_second([t for t in service.new_connections if t0 <= t < t1], t0, t1)
    byte_windows = [0] * math.ceil(t1 - t0)
    for r in reqs:
        i = int(r[0] - t0)
        if 0 <= i < len(byte_windows):
            byte_windows[i] += r[3]
    conns = [c for t, c in service.connections if t0 <= t < t1]
    return {
        "seconds": round(span, 1),
        "plan_requests": sum(1 for r in reqs if r[5]),
        "plan_rps_mean": sum(1 for r in reqs if r[5]) / span,
        "plan_rps_peak": max(plan, default=0),
        "rps_mean": len(reqs) / span,
        "rps_peak": max(every, default=0),
        "bytes_per_s_mean": sum(r[3] for r in reqs) / span,
        "bytes_per_s_peak": max(byte_windows, default=0),
        "handshakes": sum(hand),
        "handshakes_per_s_mean": sum(hand) / span,
        "handshakes_per_s_peak": max(hand, default=0),
        "connections_mean": sum(conns) / len(conns) if conns else 0,
        "connections_max": max(conns, default=0),
        "connections_min": min(conns, default=0),
        "status": sorted({r[2] for r in reqs}),
    }


def quantiles(delays, total):
    """Seconds until 50 %, 95 % and 100 % of `total` devices; None for a
    share never reached."""
    delays = sorted(delays)
    out = []
    for share in (0.5, 0.95, 1.0):
        need = max(1, -(-int(total * share * 100) // 100))
        out.append(round(delays[need - 1], 1) if len(delays) >= need else None)
    return out


# ---- the run -------------------------------------------------------------------

class Run:
    def __init__(self, a):
        self.a = a
        self.www = os.path.join(a.work, "www")
        self.base = "https://127.0.0.1:%d" % a.port
        self.service = Service(a.work, a.port, a.nginx_pid)
        self.devices = [Device(a.work, n, a.port) for n in range(1, a.agents + 1)]
        self.results = {"agents": a.agents, "quick": a.quick}
        self.failures = []
        self.deadline = time.time() + a.budget

    def tick(self, pause=1.0):
        """One pass of the sampler: connections and the new log lines. Ends
        the run when the overall budget is spent."""
        if time.time() > self.deadline:
            raise SystemExit("fleet: the run took longer than its budget of %d s" % self.a.budget)
        self.service.sample()
        time.sleep(pause)

    def read_late_lines(self):
        """nginx writes its buffered log lines at least once a second: waits
        for that and reads them, so a phase's last requests are counted."""
        time.sleep(1.5)
        self.service.sample()

    def wait_plan(self, plan, entries, since, bound):
        """Waits (bounded) until every device holds the plan's subplan files;
        returns each device's delay from `since` and the time waiting ended."""
        done = {}
        end = time.time() + bound
        while len(done) < len(self.devices) and time.time() < end:
            for d in self.devices:
                if d.n not in done:
                    t = d.plan_time(plan["created"], entries)
                    if t is not None:
                        done[d.n] = t
            self.tick(0.5)
        if len(done) < len(self.devices):
            self.failures.append("%d of %d devices never got plan %d within %d s"
                                 % (len(self.devices) - len(done), len(self.devices), plan["id"], bound))
        return [max(0.0, t - since) for t in done.values()], time.time()

    def alive(self):
        dead = [d.n for d in self.devices if d.proc.poll() is not None]
        if dead:
            self.failures.append("agents ended by themselves: %s" % dead[:10])
        return not dead

    def agents_cpu_ns(self):
        return [schedstat_ns(d.proc.pid) for d in self.devices]

    # -- scenarios --

    def start(self):
        entries = publish(self.www, self.base, PLAN_A)
        # The devices trust the benchmark's CA alone. SSL_CERT_DIR in
        # particular stays out: the agent reads every file of such a
        # directory for each new connection, which would make the start of
        # a fleet a benchmark of certificate parsing.
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("https_proxy", "http_proxy", "no_proxy", "all_proxy",
                                    "ssl_cert_dir")}
        env["SSL_CERT_FILE"] = self.a.ca
        gate_read, gate_write = os.pipe()
        os.set_inheritable(gate_read, True)
        spawn0 = time.time()
        for d in self.devices:
            d.start(self.a.agent, env, gate_read)
        os.close(gate_read)
        t0 = time.time()
        os.write(gate_write, b"\n" * len(self.devices))  # the fleet's power returns
        os.close(gate_write)
        delays, t_done = self.wait_plan(PLAN_A, entries, t0, self.a.start_bound)
        self.read_late_lines()
        r = load(self.service, t0, t_done)
        starts = [t for t in (d.started_at() for d in self.devices) if t is not None]
        r["spawn_seconds"] = round(t0 - spawn0, 2)
        r["launch_span"] = round(max(starts) - min(starts), 3) if starts else None
        r["devices_with_plan"] = len(delays)
        r["to_50_95_100"] = quantiles(delays, len(self.devices))
        self.results["start"] = r
        self.alive()

    def steady(self):
        # Every device has polled once more since it got the plan, and the
        # burst of the start is over.
        settle_end = time.time() + CYCLE + 2
        while time.time() < settle_end:
            self.tick()
        t0 = time.time()
        cpu0, ngx0 = self.agents_cpu_ns(), self.service.cpu_ns()
        while time.time() < t0 + self.a.steady:
            self.tick()
        t1 = time.time()
        cpu1, ngx1 = self.agents_cpu_ns(), self.service.cpu_ns()
        self.read_late_lines()
        r = load(self.service, t0, t1)
        span = t1 - t0
        mem = [memory_kib(d.proc.pid) for d in self.devices if d.proc.poll() is None]
        agent_cpu = [(b - a) / 1e6 for a, b in zip(cpu0, cpu1)]
        r["nginx_cpu_share"] = (ngx1 - ngx0) / 1e9 / span
        r["nginx_cpu_share_per_1000"] = r["nginx_cpu_share"] * 1000 / len(self.devices)
        r["nginx_cpu_us_per_request"] = ((ngx1 - ngx0) / 1e3 / r["plan_requests"]) if r["plan_requests"] else None
        r["agent_cpu_ms_per_cycle_mean"] = sum(agent_cpu) / len(agent_cpu) / (span / CYCLE)
        r["agent_cpu_ms_per_cycle_max"] = max(agent_cpu) / (span / CYCLE)
        r["agent_rss_kib_mean"] = sum(m[0] for m in mem) / len(mem)
        r["agent_rss_kib_max"] = max(m[0] for m in mem)
        r["agent_pss_kib_mean"] = sum(m[1] for m in mem) / len(mem)
        r["fleet_pss_mib"] = sum(m[1] for m in mem) / 1024
        r["plan_peak_over_mean"] = (r["plan_rps_peak"] / r["plan_rps_mean"]) if r["plan_rps_mean"] else None
        self.results["steady"] = r
        self.alive()

    def plan(self):
        entries = publish(self.www, self.base, PLAN_B)
        t0 = time.time()
        delays, t_done = self.wait_plan(PLAN_B, entries, t0, self.a.plan_bound)
        self.read_late_lines()
        r = load(self.service, t0, t_done)
        r["devices_with_plan"] = len(delays)
        r["to_50_95_100"] = quantiles(delays, len(self.devices))
        self.results["plan"] = r
        self.alive()

    def outage(self, name, flag):
        path = os.path.join(self.a.work, "flags", flag)
        before = dict(self.service.retry_after)
        with open(path, "w"):
            pass
        t0 = time.time()
        while time.time() < t0 + self.a.outage:
            self.tick()
        os.remove(path)
        t_back = time.time()
        # Bounded wait until every device has had a plan answer from the
        # service that is back (a plan request after t_back that was not
        # answered 503).
        polled = {}
        end = t_back + self.a.recover_bound
        while len(polled) < len(self.devices) and time.time() < end:
            self.tick(0.5)
            for t, _, status, _, device, is_plan in self.service.window(t_back, time.time() + 1):
                if is_plan and status != 503 and device not in polled:
                    polled[device] = t - t_back
        if len(polled) < len(self.devices):
            self.failures.append("%s: %d of %d devices did not poll within %d s after the service came back"
                                 % (name, len(self.devices) - len(polled), len(self.devices), self.a.recover_bound))
        t_end = max(time.time(), t_back + 10)
        while time.time() < t_back + 10:
            self.tick()
        self.read_late_lines()
        during = load(self.service, t0, t_back)
        # The most plan requests one device made in any 30 s of the outage.
        per_device = {}
        for t, _, status, _, device, is_plan in self.service.window(t0, t_back):
            if is_plan:
                per_device.setdefault(device, []).append(t)
        most = 0
        for times in per_device.values():
            times.sort()
            j = 0
            for i in range(len(times)):
                while times[i] - times[j] >= 30:
                    j += 1
                most = max(most, i - j + 1)
        after = load(self.service, t_back, t_back + 10)
        r = {
            "outage_seconds": round(t_back - t0, 1),
            # Answers 503 of this outage by their Retry-After ("-": none).
            "answers_503": {k: v - before.get(k, 0) for k, v in self.service.retry_after.items()
                            if v > before.get(k, 0)},
            "during": during,
            "most_plan_requests_per_device_per_30s": most,
            "first_10s_after": after,
            "devices_polled": len(polled),
            "until_all_polled": round(max(polled.values()), 1) if polled else None,
            "to_50_95_100": quantiles(list(polled.values()), len(self.devices)),
            "recovery": load(self.service, t_back, t_end),
        }
        steady = self.results.get("steady", {}).get("plan_rps_mean")
        r["peak_after_over_steady_mean"] = (after["plan_rps_peak"] / steady) if steady else None
        self.results[name] = r
        self.alive()

    def stop(self):
        t0 = time.time()
        for d in self.devices:
            if d.proc.poll() is None:
                d.proc.send_signal(signal.SIGTERM)
        end = t0 + self.a.stop_bound
        while time.time() < end and any(d.proc.poll() is None for d in self.devices):
            time.sleep(0.1)
        t1 = time.time()
        left = [d for d in self.devices if d.proc.poll() is None]
        for d in left:
            d.proc.kill()
            d.proc.wait()
        clean = sum(1 for d in self.devices if d.proc.returncode == 0)
        self.results["stop"] = {"seconds_until_all_ended": round(t1 - t0, 1), "exit_0": clean,
                                "killed": len(left)}
        if clean != len(self.devices):
            self.failures.append("%d of %d agents did not stop with status 0 within %d s"
                                 % (len(self.devices) - clean, len(self.devices), self.a.stop_bound))

    def kill_all(self):
        for d in self.devices:
            if d.proc is not None and d.proc.poll() is None:
                d.proc.kill()
                d.proc.wait()


# ---- the summary -----------------------------------------------------------------

def fmt(v, digits=1):
    if v is None:
        return "none"
    if isinstance(v, float):
        return "%.*f" % (digits, v)
    return str(v)


def summary(res, failures):
    n = res["agents"]
    lines = ["## Fleet of %d agents%s" % (n, " (quick mode: figures mean nothing)" if res["quick"] else ""), ""]
    s = res.get("steady")

    def load_rows(title, r):
        return [
            "| %s: plan requests/s, mean / peak in 1 s | %s / %d |" % (title, fmt(r["plan_rps_mean"]), r["plan_rps_peak"]),
            "| %s: all requests/s, mean / peak in 1 s | %s / %d |" % (title, fmt(r["rps_mean"]), r["rps_peak"]),
            "| %s: HTTP bytes/s both ways, mean / peak in 1 s | %s / %d |" % (title, fmt(r["bytes_per_s_mean"], 0), r["bytes_per_s_peak"]),
            "| %s: new TLS connections, total / peak in 1 s | %d / %d |" % (title, r["handshakes"], r["handshakes_per_s_peak"]),
            "| %s: established connections, min / mean / max | %d / %s / %d |" % (title, r["connections_min"], fmt(r["connections_mean"]), r["connections_max"]),
        ]

    rows = ["| Figure | Value |", "|---|---:|"]
    if "start" in res:
        r = res["start"]
        rows.append("| start: agents started within (first log lines) | %s s |" % fmt(r["launch_span"], 3))
        rows.append("| start: seconds until 50 / 95 / 100 %% of devices hold the plan | %s |" % " / ".join(fmt(x) for x in r["to_50_95_100"]))
        rows += load_rows("start", r)
    if s:
        rows += load_rows("steady", s)
        rows.append("| steady: plan requests peak / mean | %s |" % fmt(s["plan_peak_over_mean"], 2))
        rows.append("| steady: nginx CPU, share of one core (per 1000 devices) | %s (%s) |" % (fmt(s["nginx_cpu_share"], 4), fmt(s["nginx_cpu_share_per_1000"], 4)))
        rows.append("| steady: nginx CPU per plan request | %s us |" % fmt(s["nginx_cpu_us_per_request"], 0))
        rows.append("| steady: agent CPU per cycle, mean / max | %s / %s ms |" % (fmt(s["agent_cpu_ms_per_cycle_mean"], 3), fmt(s["agent_cpu_ms_per_cycle_max"], 3)))
        rows.append("| steady: agent RSS mean / max, PSS mean | %s / %s / %s MiB |" % (fmt(s["agent_rss_kib_mean"] / 1024, 1), fmt(s["agent_rss_kib_max"] / 1024, 1), fmt(s["agent_pss_kib_mean"] / 1024, 2)))
        rows.append("| steady: PSS of the whole fleet | %s MiB |" % fmt(s["fleet_pss_mib"], 0))
    if "plan" in res:
        r = res["plan"]
        rows.append("| plan: seconds until 50 / 95 / 100 %% of devices hold the new plan | %s |" % " / ".join(fmt(x) for x in r["to_50_95_100"]))
        rows += load_rows("plan", r)
    for name in ("outage", "outage-ra"):
        if name not in res:
            continue
        r = res[name]
        d = r["during"]
        rows.append("| %s: %s s of 503; plan requests/s during it, mean / peak | %s / %d |" % (name, fmt(r["outage_seconds"]), fmt(d["plan_rps_mean"]), d["plan_rps_peak"]))
        rows.append("| %s: most plan requests of one device in 30 s of it | %d |" % (name, r["most_plan_requests_per_device_per_30s"]))
        rows.append("| %s: first 10 s back: plan requests/s peak (/ steady mean) | %d (%s) |" % (name, r["first_10s_after"]["plan_rps_peak"], fmt(r["peak_after_over_steady_mean"], 2)))
        rows.append("| %s: seconds until 50 / 95 / 100 %% of devices polled again | %s |" % (name, " / ".join(fmt(x) for x in r["to_50_95_100"])))
        rows.append("| %s: first 10 s back: new TLS connections, total / peak in 1 s | %d / %d |" % (name, r["first_10s_after"]["handshakes"], r["first_10s_after"]["handshakes_per_s_peak"]))
    if "stop" in res:
        r = res["stop"]
        rows.append("| stop: seconds until every agent ended on SIGTERM; status 0 | %s; %d of %d |" % (fmt(r["seconds_until_all_ended"]), r["exit_0"], n))
    lines += rows
    if s:
        lines += ["", "Bars (printed, not enforced):", ""]
        bar = lambda text, ok: lines.append("- %s: %s" % (text, "met" if ok else "**not met**"))
        bar("steady plan requests peak / mean at most 1.5 (%s)" % fmt(s["plan_peak_over_mean"], 2),
            s["plan_peak_over_mean"] is not None and s["plan_peak_over_mean"] <= 1.5)
        if "outage-ra" in res:
            r = res["outage-ra"]
            bar("with Retry-After: at most one plan request per device per 30 s (%d)" % r["most_plan_requests_per_device_per_30s"],
                r["most_plan_requests_per_device_per_30s"] <= 1)
            bar("with Retry-After: peak in the first 10 s back at most 2 x steady mean (%s)" % fmt(r["peak_after_over_steady_mean"], 2),
                r["peak_after_over_steady_mean"] is not None and r["peak_after_over_steady_mean"] <= 2)
            bar("with Retry-After: every device polled within 60 s (%s s)" % fmt(r["until_all_polled"]),
                r["until_all_polled"] is not None and r["until_all_polled"] <= 60)
        if "plan" in res:
            p95 = res["plan"]["to_50_95_100"][1]
            bar("new plan at 95 %% of devices within 20 s (%s s)" % fmt(p95), p95 is not None and p95 <= 20)
        per_device = s["connections_mean"] / n
        bar("an idle device holds one connection (%s per device)" % fmt(per_device, 2), per_device <= 1.05)
    if failures:
        lines += ["", "Harness failures:", ""] + ["- " + f for f in failures]
    return "\n".join(lines) + "\n"


def check_figures(res, failures, retry_after):
    """Every phase produced figures, and each outage answered as it should."""
    s = res.get("steady", {})
    if not s.get("plan_requests"):
        failures.append("no plan request was logged in the steady state")
    if not s.get("connections_max"):
        failures.append("no established connection was sampled in the steady state")
    if not s.get("agent_rss_kib_mean") or s.get("nginx_cpu_share") is None:
        failures.append("no memory or CPU figure in the steady state")
    for name in ("outage", "outage-ra"):
        if name not in res:
            continue
        if not res[name]["during"]["plan_requests"]:
            failures.append("%s: no plan request was logged during the outage" % name)
        want = str(retry_after) if name == "outage-ra" else "-"
        if list(res[name]["answers_503"]) != [want]:
            failures.append("%s: answers 503 by Retry-After %s, expected only %s"
                            % (name, res[name]["answers_503"], want))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--work", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--agent", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--nginx-pid", type=int, required=True)
    p.add_argument("--agents", type=int, default=1000)
    p.add_argument("--steady", type=int, default=120)
    p.add_argument("--outage", type=int, default=60)
    p.add_argument("--retry-after", type=int, default=30)
    p.add_argument("--quick", action="store_true")
    p.add_argument("scenarios", nargs="*")
    a = p.parse_args()
    # Bounds of every wait: the start allows for one agent's start-up CPU
    # times the fleet on two cores; a recovery for the longest pause a
    # device may take (a Retry-After, two cycles) plus the fleet's own lag.
    a.start_bound = 60 + a.agents // 10
    a.plan_bound = 60 + a.agents // 20
    a.recover_bound = max(90, a.retry_after + 3 * int(CYCLE) + a.agents // 20)
    a.stop_bound = 30 + a.agents // 50
    a.budget = (a.start_bound + a.steady + 2 * CYCLE + a.plan_bound
                + 2 * (a.outage + a.recover_bound + 20) + 60)
    run = Run(a)
    try:
        run.start()
        run.steady()
        for name in a.scenarios:
            if name == "plan":
                run.plan()
            elif name == "outage":
                run.outage("outage", "outage")
            elif name == "outage-ra":
                run.outage("outage-ra", "outage-ra")
        run.stop()
    except BaseException as e:  # the agents never outlive the driver
        run.kill_all()
        if isinstance(e, KeyboardInterrupt):
            raise
        if isinstance(e, SystemExit):
            run.failures.append(str(e))
        else:
            raise
    check_figures(run.results, run.failures, a.retry_after)
    text = summary(run.results, run.failures)
    with open(os.path.join(a.work, "fleet.json"), "w") as f:
        json.dump(run.results, f, indent=1)
    with open(os.path.join(a.work, "summary.md"), "w") as f:
        f.write(text)
    sys.stdout.write(text)
    return 1 if run.failures else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("fleet: terminated"))
    sys.exit(main())
