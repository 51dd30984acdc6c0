#!/usr/bin/env python3
"""Soak test of the whole gateway under mixed load (not part of CI).

For --minutes (default 30) it runs, all at once: whole and streamed chat completions from
several clients, some of which leave mid-stream (closing or resetting); a candidate that stalls,
closes and resets at random (the mock's --faults); a phase change every second; polling of every
/metrics/* and /control/* path; and a capture log on a small tmpfs that a filler fills and frees
again every minute, rotated (rename, SIGHUP) before it fills the tmpfs by itself. It samples
the gateway's memory and open descriptors every 10 s, then stops the gateway with SIGTERM and
balances the books:

  - memory and descriptors level off (the last third's samples against the middle third's),
  - no sanitizer report in the gateway's output (build with -DTARVO_SANITIZE=ON for that),
  - "request complete" lines equal the answers the clients got from a backend,
  - captures read back from every log segment equal the "capture stored" lines.

  sudo python3 bench/soak.py [--minutes 30] [--build build] [--report soak-report.md]

Mounting the tmpfs needs root; without it the log goes to a plain directory (no filling).
Exits 1 when a check fails.
"""

import argparse
import http.client
import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = "soak-admin-token"


def start_mock(build, extra):
    proc = subprocess.Popen([os.path.join(build, "tarvo-mock-upstream"), "--port", "0"] + extra,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    return proc, int(line.rsplit(":", 1)[1])


def wait_ready(port, proc, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        if proc.poll() is not None:
            raise SystemExit("the gateway ended at start")
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/readyz")
            if c.getresponse().status == 200:
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise SystemExit("the gateway never became ready")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.sent = 0
        self.by_backend = 0
        self.failed = 0  # no head from a backend (a 502 of the gateway, or a cut connection)
        self.left = 0
        self.unexpected = []

    def add(self, **kw):
        with self.lock:
            for k, v in kw.items():
                setattr(self, k, getattr(self, k) + v)


def client(port, seed, stop, tally):
    rnd = random.Random(seed)
    i = 0
    while not stop.is_set():
        i += 1
        kind = rnd.choice(["whole", "stream", "leave"])
        body = {"model": "m-%d" % rnd.randrange(4),
                "messages": [{"role": "user", "content": "write to ann@example.com " + "x" * rnd.randrange(2000)}],
                "mock": {"chunks": rnd.randrange(1, 20), "delay_ms": rnd.choice([0, 0, 5, 50])}}
        if kind != "whole":
            body["stream"] = True
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            c.request("POST", "/v1/chat/completions", json.dumps(body),
                      {"content-type": "application/json", "x-request-id": "soak-%d-%d" % (seed, i)})
            tally.add(sent=1)
            r = c.getresponse()
            if r.getheader("x-tarvo-backend"):
                tally.add(by_backend=1)
            else:
                tally.add(failed=1)
            if kind == "leave":
                r.read(10)
                if rnd.random() < 0.5:  # leave with a reset
                    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                tally.add(left=1)
            else:
                r.read()
        except (OSError, http.client.HTTPException):
            pass  # a stream the candidate cut
        finally:
            c.close()


def operator(port, stop, tally):
    phases = [{"phase": "shadow"}, {"phase": "canary", "percent": 30},
              {"phase": "split", "to_candidate": True}, {"phase": "cut"}, {"phase": "off"}]
    i = 0
    while not stop.wait(1.0):
        change = dict(phase=phases[i % len(phases)], reason="soak", confirmed=True)
        i += 1
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("POST", "/control/phase", json.dumps(change),
                      {"content-type": "application/json", "authorization": "Bearer " + TOKEN})
            r = c.getresponse()
            r.read()
            if r.status != 200:
                tally.unexpected.append("phase change answered %d" % r.status)
        except OSError as e:
            tally.unexpected.append("phase change failed: %s" % e)


def poller(port, stop, tally):
    paths = ["/metrics/requests", "/metrics/mirrors", "/metrics/engine", "/control/phase",
             "/control/history", "/healthz", "/readyz", "/"]
    i = 0
    while not stop.wait(0.05):
        path = paths[i % len(paths)]
        i += 1
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("GET", path)
            r = c.getresponse()
            r.read()
            if r.status != 200:
                tally.unexpected.append("GET %s answered %d" % (path, r.status))
        except OSError as e:
            tally.unexpected.append("GET %s failed: %s" % (path, e))


def filler(directory, stop, events):
    """Fills the tmpfs for 10 s of every minute, then frees it."""
    path = os.path.join(directory, "filler")
    while not stop.wait(50):
        try:
            with open(path, "wb") as f:
                block = b"\0" * (1 << 20)
                while True:
                    f.write(block)
                    f.flush()
        except OSError:
            events.append("%s tmpfs full" % time.strftime("%H:%M:%S"))
        stop.wait(10)
        os.unlink(path)
        events.append("%s tmpfs freed" % time.strftime("%H:%M:%S"))


def rotator(log, gw, limit, segments, stop):
    """Renames the log and asks the gateway to reopen before the log alone fills the tmpfs."""
    n = 0
    while not stop.wait(1):
        try:
            if os.path.getsize(log) < limit:
                continue
        except OSError:
            continue
        n += 1
        rotated = "%s.%d" % (log, n)
        os.rename(log, rotated)
        gw.send_signal(signal.SIGHUP)
        time.sleep(2)  # appends in flight finish on the old file; later ones open the new one
        keep = os.path.join(segments, os.path.basename(rotated))
        shutil.move(rotated, keep)


def sample(pid):
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return rss // 1024, len(os.listdir("/proc/%d/fd" % pid))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--build", default="build")
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--tmpfs-mb", type=int, default=64)
    ap.add_argument("--report", default=None)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="tarvo-soak-")
    capdir = os.path.join(work, "caps")
    segments = os.path.join(work, "segments")
    os.makedirs(capdir)
    os.makedirs(segments)
    mounted = subprocess.call(["mount", "-t", "tmpfs", "-o", "size=%dm" % args.tmpfs_mb, "tmpfs", capdir],
                              stderr=subprocess.DEVNULL) == 0
    log = os.path.join(capdir, "c.log")
    key = os.path.join(work, "c.key")
    incumbent, inc_port = start_mock(build, [])
    candidate, cand_port = start_mock(build, ["--faults", "20"])
    port = free_port()
    env = dict(os.environ, TARVO_ADMIN_TOKEN=TOKEN, TARVO_LOG="warn,tarvo_gateway::proxy=debug",
               NO_COLOR="1")
    err_path = os.path.join(work, "gw.err")
    err = open(err_path, "w")
    gw = subprocess.Popen([os.path.join(build, "tarvo-gateway"), "--port", str(port),
                           "--upstream", "http://127.0.0.1:%d/v1" % inc_port,
                           "--candidate", "http://127.0.0.1:%d/v1" % cand_port,
                           "--capture", log, "--key", key],
                          stdout=subprocess.DEVNULL, stderr=err, env=env)
    wait_ready(port, gw)

    stop = threading.Event()
    tally = Tally()
    events = []
    threads = [threading.Thread(target=client, args=(port, s, stop, tally)) for s in range(args.clients)]
    threads += [threading.Thread(target=operator, args=(port, stop, tally)),
                threading.Thread(target=poller, args=(port, stop, tally)),
                threading.Thread(target=rotator, args=(log, gw, args.tmpfs_mb * (1 << 20) // 3, segments, stop))]
    if mounted:
        threads.append(threading.Thread(target=filler, args=(capdir, stop, events)))
    for t in threads:
        t.start()
    samples = []
    start = time.time()
    end = start + args.minutes * 60
    while time.time() < end:
        time.sleep(min(10, max(0, end - time.time())))
        rss, fds = sample(gw.pid)
        samples.append((round(time.time() - start), rss, fds))
        print("t=%4ds rss=%4d MiB fds=%4d sent=%d" % (samples[-1][0], rss, fds, tally.sent), flush=True)
    stop.set()
    for t in threads:
        t.join()
    time.sleep(5)  # mirrors and streams left early finish
    idle_rss, idle_fds = sample(gw.pid)
    gw.send_signal(signal.SIGTERM)
    status = gw.wait(timeout=120)
    err.close()
    incumbent.kill()
    candidate.kill()

    with open(err_path, errors="replace") as f:
        text = f.read()
    stored_lines = text.count("capture stored")
    not_stored = text.count("capture not stored")
    completes = text.count("request complete")
    reports = sum(text.count(s) for s in ["AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"])
    dropped = text.count("log lines dropped")
    read_back = 0
    reader_errors = []
    files = sorted(os.path.join(segments, f) for f in os.listdir(segments)) + ([log] if os.path.exists(log) else [])
    for path in files:
        r = subprocess.run([os.path.join(build, "tarvo-captures"), "--key", key, path],
                           capture_output=True, text=True)
        read_back += r.stdout.count("\n")
        if r.returncode != 0:
            reader_errors.append("%s: exit %d %s" % (os.path.basename(path), r.returncode, r.stderr.strip()[:300]))
    if mounted:
        subprocess.call(["umount", capdir])

    third = max(1, len(samples) // 3)
    mid = samples[third:2 * third] or samples
    last = samples[2 * third:] or samples
    checks = [
        ("gateway exit status 0 after SIGTERM", status == 0, str(status)),
        ("no sanitizer report", reports == 0, str(reports)),
        ("no log lines dropped", dropped == 0, str(dropped)),
        ("request complete lines = answers from a backend", completes == tally.by_backend,
         "%d vs %d" % (completes, tally.by_backend)),
        ("captures read back = capture stored lines", read_back == stored_lines,
         "%d vs %d (%d not stored, %d segments)" % (read_back, stored_lines, not_stored, len(files))),
        ("memory levels off (last third max <= middle third max + 10%)",
         max(s[1] for s in last) <= max(s[1] for s in mid) * 1.1 + 4,
         "middle max %d MiB, last max %d MiB" % (max(s[1] for s in mid), max(s[1] for s in last))),
        ("descriptors level off (last third max <= middle third max + 16)",
         max(s[2] for s in last) <= max(s[2] for s in mid) + 16,
         "middle max %d, last max %d" % (max(s[2] for s in mid), max(s[2] for s in last))),
        ("no unexpected control or metrics answers", not tally.unexpected, "; ".join(tally.unexpected[:5])),
        ("every log segment reads cleanly", not reader_errors, "; ".join(reader_errors[:3])),
    ]
    lines = ["# Soak report", "",
             "%.1f minutes, %d clients, tmpfs %s; %d requests sent, %d answered by a backend, %d failed or cut, "
             "%d clients left mid-stream; after the load: rss %d MiB, %d descriptors." %
             (args.minutes, args.clients, "%d MiB" % args.tmpfs_mb if mounted else "not mounted", tally.sent,
              tally.by_backend, tally.failed, tally.left, idle_rss, idle_fds),
             "", "| check | ok | figures |", "|---|---|---|"]
    lines += ["| %s | %s | %s |" % (name, "yes" if ok else "**NO**", fig) for name, ok, fig in checks]
    lines += ["", "Samples (s, RSS MiB, descriptors): " + " ".join("%d:%d/%d" % s for s in samples),
              "", "Filler: " + ", ".join(events)]
    report = "\n".join(lines) + "\n"
    print(report)
    if args.report:
        with open(args.report, "w") as f:
            f.write(report)
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if all(ok for _, ok, _ in checks) else 1)


if __name__ == "__main__":
    main()
