"""scripts/fleet: the command line."""

import argparse
import json
import os
import sys

from . import campaign, report, run, slurm


class Parser(argparse.ArgumentParser):
    """Refuses bad input with one line."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message}\n")


def non_negative(text):
    try:
        v = float(text)
    except ValueError:
        v = -1
    if not v >= 0:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of seconds")
    return v


def positive_ratio(text):
    try:
        v = float(text)
    except ValueError:
        v = 0
    if not v > 0:
        raise argparse.ArgumentTypeError(f"'{text}' is not a positive ratio")
    return v


def count(lo, hi):
    def check(text):
        if not text.isdigit() or not lo <= int(text) <= hi:
            raise argparse.ArgumentTypeError(f"'{text}' is not a whole number in {lo}-{hi}")
        return int(text)
    return check


def duration(text):
    try:
        run.parse_seconds(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))
    return text


def outage(text):
    at, sep, length = text.partition(":")
    try:
        if not sep:
            raise ValueError
        return run.parse_seconds(at), run.parse_seconds(length)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not AT:FOR (e.g. 120s:60s)")


def seeds(text):
    try:
        return campaign.parse_seeds(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def fleet_options(p):
    p.add_argument("--boards", type=count(1, 100000), required=True, help="number of boards (in all)")
    p.add_argument("--first", type=count(0, 999999), default=0, help="number of the first board (its IMEI serial)")
    p.add_argument("--seed", type=count(0, 2 ** 62), default=1, help="board N runs with seed SEED+N")
    p.add_argument("--duration", type=duration, default="10m", help="virtual time each board runs (90s, 10m, 1h)")
    p.add_argument("--realtime", type=positive_ratio, default=1.0, help="virtual seconds per wall second")


def campaign_options(p):
    p.add_argument("--seeds", type=seeds, required=True, help="seeds: 1-40, 7, 1,5,9-12")
    p.add_argument("--kind", choices=("soak", "board"), default="soak",
                   help="soak: the soak test per seed; board: board-sim --strict per seed")
    p.add_argument("--days", type=positive_ratio, help="soak: virtual days per seed (default 0.02)")
    p.add_argument("--soak-tests", help="soak: the soak test program (default: build/host/tests/soak_tests)")
    p.add_argument("--scenario", help="board: the scenario (default: the built-in one)")
    p.add_argument("--duration", type=duration, help="board: virtual time per seed (default 1h)")
    p.add_argument("--timeout", type=count(1, 86400), default=600, help="wall seconds per seed at most")


def campaign_plan(a, root, board_sim):
    mine = {"soak": ("days", "soak_tests"), "board": ("scenario", "duration")}
    for kind, names in mine.items():
        for name in names:
            if kind != a.kind and getattr(a, name) is not None:
                raise SystemExit(f"scripts/fleet: --{name.replace('_', '-')} is for --kind {kind}")
    a.days = a.days or 0.02
    a.duration = a.duration or "1h"
    if a.scenario and not os.path.isfile(a.scenario):
        raise SystemExit(f"scripts/fleet: no scenario {a.scenario}")
    soak = os.path.abspath(a.soak_tests or os.path.join(root, "build", "host", "tests", "soak_tests"))
    if a.kind == "soak" and not os.access(soak, os.X_OK):
        raise SystemExit(f"scripts/fleet: no soak test program at {soak} (build the host preset first)")
    return {"kind": "campaign", "campaign": a.kind, "seeds": a.seeds, "days": a.days, "duration": a.duration,
            "soak_tests": soak,
            "scenario": os.path.abspath(a.scenario) if a.scenario else None, "timeout": a.timeout, "root": root,
            "board_sim": board_sim}


def print_aggregate(agg):
    if agg["kind"] == "campaign":
        print(f"campaign: {agg['ran']} of {agg['seeds']} seeds ran, {agg['passed']} passed, "
              f"{len(agg['failing'])} failed, missing tasks {agg['missing_tasks'] or 'none'}")
        for f in agg["failing"]:
            print(f"  seed {f['seed']} (exit {f['exit']}): {f['command']}")
    else:
        t = agg["total"]
        print(f"fleet: {agg['boards']} boards, published {t.get('published', 0)}, arrived {t.get('arrived', 0)}, "
              f"lost {t.get('lost', 0)}, duplicated {t.get('duplicated', 0)}, sessions lost "
              f"{t.get('sessions_lost', 0)}, re-established {t.get('sessions_reestablished', 0)}, "
              f"missing tasks {agg['missing_tasks'] or 'none'}")
        for b in agg["failing_boards"]:
            print(f"  {b['board']} seed {b['seed']}: exit {b['exit']}, lost {b['lost']}, duplicated {b['duplicated']}")


def main(argv, root):
    ap = Parser(prog="scripts/fleet", description=__doc__)
    sub = ap.add_subparsers(dest="cmd", required=True)
    default_sim = run.board_sim_default(root)

    p = sub.add_parser("run", help="a fleet on this machine")
    fleet_options(p)
    p.add_argument("--outage", type=outage, help="AT:FOR: stop the broker AT wall seconds after the last board "
                                                 "started, for FOR seconds (e.g. 120s:60s)")
    p.add_argument("--start-over", type=non_negative, default=10.0, help="wall seconds over which the boards start")
    p.add_argument("--out", default=None, help="results directory (default: build/fleet/run)")
    p.add_argument("--board-sim", default=default_sim)
    p.add_argument("--per-board", action="store_true", help="print a line per board")

    p = sub.add_parser("campaign", help="seeded runs on this machine")
    campaign_options(p)
    p.add_argument("--out", default=None, help="results directory (default: build/fleet/campaign)")
    p.add_argument("--board-sim", default=default_sim)

    p = sub.add_parser("slurm", help="write (and submit) a Slurm job array")
    ssub = p.add_subparsers(dest="what", required=True)
    for what in ("fleet", "campaign"):
        q = ssub.add_parser(what)
        fleet_options(q) if what == "fleet" else campaign_options(q)
        q.add_argument("--tasks", type=count(1, 10000), required=True, help="array tasks")
        q.add_argument("--out", required=True, help="results directory every node sees")
        q.add_argument("--partition")
        q.add_argument("--time-limit", default="60", help="each task's Slurm time limit (minutes)")
        q.add_argument("--submit", action="store_true", help="submit it with sbatch")
        q.add_argument("--wait", type=count(1, 86400), help="with --submit: wait up to this many seconds, "
                                                            "then aggregate")
        q.add_argument("--board-sim", default=default_sim)

    p = sub.add_parser("task", help="(inside a job) run array task N of the plan in DIR")
    p.add_argument("dir")
    p.add_argument("task", type=count(0, 10000))

    p = sub.add_parser("aggregate", help="join the results of a Slurm job's tasks")
    p.add_argument("dir")
    p.add_argument("--json", action="store_true")

    a = ap.parse_args(argv)
    board_sim = os.path.abspath(getattr(a, "board_sim", default_sim))
    if a.cmd in ("run", "slurm", "campaign") and not os.access(board_sim, os.X_OK):
        if a.cmd != "campaign" or a.kind == "board":
            raise SystemExit(f"scripts/fleet: no board-sim at {board_sim} (build the host preset first)")

    if a.cmd == "run":
        out = a.out or os.path.join(root, "build", "fleet", "run")
        at, length = a.outage if a.outage else (None, None)
        rep = run.run_fleet(out, board_sim, a.boards, a.first, a.seed, a.duration, a.realtime, at, length,
                            a.start_over, progress=lambda s: print(s, file=sys.stderr, flush=True))
        if a.per_board:
            for b in rep["boards"]:
                print(json.dumps(b))
        for line in report.summary_lines(rep):
            print(line)
        t = rep["total"]
        return 0 if t["lost"] == 0 and t["duplicated"] == 0 and t["failed_runs"] == 0 else 1

    if a.cmd == "campaign":
        out = os.path.abspath(a.out or os.path.join(root, "build", "fleet", "campaign"))
        os.makedirs(out, exist_ok=True)
        plan = campaign_plan(a, root, board_sim)
        results = campaign.run_seeds(plan, plan["seeds"], os.path.join(out, "results.json"), a.timeout)
        bad = [r for r in results if not r["ok"]]
        print(f"campaign: {len(results)} seeds, {len(results) - len(bad)} passed, {len(bad)} failed")
        for r in bad:
            print(f"  seed {r['seed']} (exit {r['exit']}): {r['command']}")
        return 1 if bad else 0

    if a.cmd == "slurm":
        if a.wait and not a.submit:
            raise SystemExit("scripts/fleet: --wait needs --submit")
        if a.what == "fleet":
            if a.tasks > a.boards:
                raise SystemExit("scripts/fleet: more tasks than boards")
            plan = {"kind": "fleet", "boards": a.boards, "first": a.first, "seed_base": a.seed,
                    "duration": a.duration, "realtime": a.realtime, "root": root, "board_sim": board_sim,
                    "tasks": a.tasks}
        else:
            plan = campaign_plan(a, root, board_sim)
            plan["tasks"] = a.tasks
            if a.tasks > len(a.seeds):
                raise SystemExit("scripts/fleet: more tasks than seeds")
        script = slurm.write_job(a.out, plan, a.partition, a.time_limit)
        print(f"wrote {script}")
        if not a.submit:
            print(f"submit with: sbatch {script}; then: scripts/fleet aggregate {os.path.abspath(a.out)}")
            return 0
        job = slurm.submit(script, wait=bool(a.wait), timeout=a.wait)
        print(f"submitted job {job}")
        if not a.wait:
            return 0
        agg = slurm.aggregate(os.path.abspath(a.out))
        print_aggregate(agg)
        return aggregate_status(agg)

    if a.cmd == "task":
        return slurm.run_task(os.path.abspath(a.dir), a.task, progress=lambda s: print(s, flush=True))

    if a.cmd == "aggregate":
        if not os.path.isfile(os.path.join(a.dir, "plan.json")):
            raise SystemExit(f"scripts/fleet: no plan.json in {a.dir}")
        agg = slurm.aggregate(os.path.abspath(a.dir))
        if a.json:
            print(json.dumps(agg, indent=1))
        else:
            print_aggregate(agg)
        return aggregate_status(agg)
    return 2


def aggregate_status(agg):
    if agg["missing_tasks"]:
        return 1
    if agg["kind"] == "campaign":
        return 1 if agg["failing"] or agg["not_run"] else 0
    return 1 if agg["failing_boards"] else 0
