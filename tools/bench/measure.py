#!/usr/bin/env python3
"""Runs one command and prints one JSON line of what it cost.

Wall seconds, peak resident set (the kernel's own maxrss from wait4), the
peak number of threads (sampled from /proc/PID/status every millisecond or
so), the UDP receive-buffer drops of the network namespace during the run
(/proc/net/snmp, per namespace) and the exit status; with --stats --json
the tool's statistics object (its last line on standard error) is merged
in under "stats". With DNSR_MEASURE_LIMIT_S set, a command still running
after that many seconds is stopped (SIGTERM) and the line says
"stopped_after_s".
Usage: measure.py LABEL COMMAND...
"""
import json
import os
import subprocess
import sys
import time


def udp_rcvbuf_errors():
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def threads_of(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    label, command = sys.argv[1], sys.argv[2:]
    drops_before = udp_rcvbuf_errors()
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    limit = float(os.environ.get("DNSR_MEASURE_LIMIT_S", "0"))
    peak = 0
    stopped = False
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid != 0:
            break
        peak = max(peak, threads_of(child.pid))
        if limit > 0 and not stopped and time.monotonic() - start > limit:
            child.terminate()
            stopped = True
        time.sleep(0.001)
    wall = time.monotonic() - start
    err = child.stderr.read().decode(errors="replace")
    result = {
        "label": label,
        "wall_s": round(wall, 3),
        "peak_rss_kib": usage.ru_maxrss,
        "peak_threads": peak,
        "udp_drops": udp_rcvbuf_errors() - drops_before,
        "exit": os.waitstatus_to_exitcode(status),
    }
    if stopped:
        result["stopped_after_s"] = limit
    lines = [line for line in err.splitlines() if line.startswith("{")]
    if lines:
        result["stats"] = json.loads(lines[-1])
    print(json.dumps(result), flush=True)


main()
