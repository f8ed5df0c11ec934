"""A fleet run on this machine: the CA, the broker, the subscriber, N boards
paced at a ratio of real time, an optional broker outage, and the report."""

import json
import os
import resource
import shutil
import time

from . import bounded
from .boards import Board, wait_all
from .broker import Broker, Subscriber
from .pki import Pki
from .report import fleet_report


def parse_seconds(text):
    """'90s', '15m', '1h', '250ms' or a plain number of seconds."""
    units = {"ms": 0.001, "s": 1, "m": 60, "h": 3600}
    for u in ("ms", "s", "m", "h"):
        if text.endswith(u) and text[: -len(u)].replace(".", "", 1).isdigit():
            return float(text[: -len(u)]) * units[u]
    if text.replace(".", "", 1).isdigit():
        return float(text)
    raise ValueError(f"'{text}' is not a duration (90s, 15m, 1h, 250ms)")


def run_fleet(out, board_sim, boards, first=0, seed_base=1, duration="10m", realtime=1.0, outage_at=None,
              outage_for=None, start_over=10.0, pki_dir=None, drain=30.0, progress=print):
    """Runs boards first..first+boards-1; writes out/report.json and returns
    the report. The outage times are wall seconds from the last board's start."""
    out = os.path.abspath(out)
    # A run's results stand alone: what an earlier run left here goes (the
    # CA stays, it may be the job's).
    for old in ("boards", "broker", "arrived.jsonl", "report.json"):
        path = os.path.join(out, old)
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.remove(path)
    os.makedirs(out, exist_ok=True)
    progress(f"fleet: {boards} boards, {duration} virtual at {realtime:g}x real time, in {out}")
    pki = Pki(pki_dir or os.path.join(out, "pki")).make()
    fleet = [Board(first + i, seed_base + first + i, os.path.join(out, "boards", f"{first + i:06d}"))
             for i in range(boards)]
    t0 = time.time()
    pki.boards([b.name for b in fleet])
    for b in fleet:
        b.prepare(pki)
    progress(f"fleet: certificates and scenarios in {time.time() - t0:.1f} s")

    # Ports are picked free, then bound by mosquitto: another fleet on the
    # machine may take one in between, so a failed start picks again.
    for attempt in range(3):
        broker = Broker(os.path.join(out, "broker"), pki)
        try:
            broker.start()
            break
        except RuntimeError:
            broker.stop()
            if attempt == 2:
                raise
    sub = Subscriber(broker, os.path.join(out, "arrived.jsonl"))
    try:
        sub.start()
        run_wall = parse_seconds(duration) / realtime
        # Starts spread over a few seconds, as boards in the field are never
        # switched on together.
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.time()
        for i, b in enumerate(fleet):
            time.sleep(max(0.0, started + start_over * i / max(1, len(fleet)) - time.time()))
            b.start(b.command(board_sim, broker.address, duration, realtime))
        all_started = time.time()
        progress(f"fleet: all started in {all_started - started:.1f} s")
        outage = None
        # Memory is taken once the boards are in their cycles (mid-run, or
        # before an outage).
        sample_at = all_started + (min(outage_at, run_wall / 2) if outage_at is not None else run_wall / 2)
        time.sleep(max(0.0, sample_at - time.time()))
        memory = memory_sample(fleet)
        progress(f"fleet: PSS per board {memory.get('pss_kb_median')} kB")
        if outage_at is not None:
            time.sleep(max(0.0, all_started + outage_at - time.time()))
            broker.stop()
            progress(f"fleet: broker stopped for {outage_for:g} s")
            time.sleep(outage_for)
            broker.start()
            outage = {"stopped": broker.stops[-1], "restarted": broker.starts[-1]}
            progress("fleet: broker back")
        # Every run ends by itself; a run far past its time is stopped.
        late = wait_all(fleet, max(0.0, all_started + run_wall - time.time()) + 60 + run_wall * 0.5)
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        boards_wall = time.time() - started
        published = sum(len(b.published()) for b in fleet)
        # The last messages on their way to the subscriber.
        bounded.wait_for(lambda: sub.lines() >= published, drain, step=0.2)
    finally:
        for b in fleet:
            b.kill()
        sub.stop()
        broker.stop()
    report = fleet_report(fleet, sub.path, broker, outage, late=[b.name for b in late],
                          meta={"boards": boards, "first": first, "seed_base": seed_base, "duration": duration,
                                "realtime": realtime, "outage_at": outage_at, "outage_for": outage_for,
                                "board_sim": os.path.abspath(board_sim), "wall_seconds": round(time.time() - t0, 1)})
    # The boards' processor time, and how many would keep one core busy at
    # real time.
    cpu = usage.ru_utime + usage.ru_stime - before.ru_utime - before.ru_stime
    report["load"] = {"cpu_s": round(cpu, 1), "boards_wall_s": round(boards_wall, 1),
                      "cores_busy": round(cpu / boards_wall, 2),
                      "boards_per_core_at_real_time":
                          round(boards * realtime / (cpu / boards_wall), 1) if cpu else None,
                      **memory}
    with open(os.path.join(out, "report.json"), "w") as f:
        json.dump(report, f, indent=1)
    return report


def memory_sample(fleet):
    """Proportional set size of the running boards (shared file pages split
    between them), from /proc."""
    pss, anon = [], []
    for b in fleet:
        try:
            with open(f"/proc/{b.proc.pid}/smaps_rollup") as f:
                fields = dict(line.split(":", 1) for line in f if line.split(" ", 1)[0].endswith(":"))
            pss.append(int(fields["Pss"].split()[0]))
            anon.append(int(fields.get("Pss_Anon", "0 kB").split()[0]))
        except (OSError, KeyError, ValueError, AttributeError):
            continue
    if not pss:
        return {}
    pss.sort()
    anon.sort()
    return {"sampled": len(pss), "pss_kb_median": pss[len(pss) // 2], "pss_anon_kb_median": anon[len(anon) // 2],
            "pss_mb_total": round(sum(pss) / 1024, 1)}


def board_sim_default(root):
    return os.path.join(root, "build", "host", "board-sim-fleet")
