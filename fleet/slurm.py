"""Fleets and campaigns as a Slurm job array. The runner writes a plan and a
batch script into a results directory that every node sees; each array task
runs its share (its boards against a broker on its own node's loopback, or
its seeds) and writes results/task-N.json there; `aggregate` joins them."""

import glob
import json
import os
import subprocess

from .campaign import run_seeds
from .pki import Pki
from .boards import board_name
from .run import run_fleet


def share(count, tasks, task):
    """The slice of range(count) array task `task` of `tasks` runs."""
    base, extra = divmod(count, tasks)
    start = task * base + min(task, extra)
    return start, start + base + (1 if task < extra else 0)


def write_job(out, plan, partition=None, time_limit="60"):
    """The plan and the batch script; the certificates of a fleet made once,
    here, from its own CA."""
    out = os.path.abspath(out)
    os.makedirs(os.path.join(out, "results"), exist_ok=True)
    os.makedirs(os.path.join(out, "logs"), exist_ok=True)
    if plan["kind"] == "fleet":
        pki = Pki(os.path.join(out, "pki")).make()
        pki.boards([board_name(n) for n in range(plan["first"], plan["first"] + plan["boards"])])
    with open(os.path.join(out, "plan.json"), "w") as f:
        json.dump(plan, f, indent=1)
    script = os.path.join(out, "job.sh")
    lines = ["#!/bin/bash",
             f"#SBATCH --job-name=fleet-{plan['kind']}",
             f"#SBATCH --array=0-{plan['tasks'] - 1}",
             f"#SBATCH --output={out}/logs/task-%a.out",
             f"#SBATCH --time={time_limit}",
             "#SBATCH --cpus-per-task=1"]
    if partition:
        lines.append(f"#SBATCH --partition={partition}")
    lines += ["set -eu", f"exec python3 {plan['root']}/scripts/fleet task {out} \"$SLURM_ARRAY_TASK_ID\"", ""]
    with open(script, "w") as f:
        f.write("\n".join(lines))
    os.chmod(script, 0o755)
    return script


def submit(script, wait=False, timeout=None):
    """sbatch; the job id. With wait, returns once every task has ended."""
    cmd = ["sbatch", "--parsable"] + (["--wait"] if wait else []) + [script]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0 and not (wait and r.stdout.strip()):
        raise RuntimeError("sbatch: " + (r.stderr.strip() or "failed"))
    return r.stdout.strip().split(";")[0]


def run_task(out, task, progress=print):
    with open(os.path.join(out, "plan.json")) as f:
        plan = json.load(f)
    result = os.path.join(out, "results", f"task-{task}.json")
    if plan["kind"] == "campaign":
        lo, hi = share(len(plan["seeds"]), plan["tasks"], task)
        run_seeds(plan, plan["seeds"][lo:hi], result, plan.get("timeout", 600))
        return 0
    lo, hi = share(plan["boards"], plan["tasks"], task)
    work = os.path.join(out, "work", f"task-{task}")
    report = run_fleet(work, plan["board_sim"], hi - lo, first=plan["first"] + lo, seed_base=plan["seed_base"],
                       duration=plan["duration"], realtime=plan["realtime"], pki_dir=os.path.join(out, "pki"),
                       progress=progress)
    report["kind"] = "fleet"
    report["task"] = task
    with open(result, "w") as f:
        json.dump(report, f)
    return 0


def aggregate(out):
    """The tasks' results joined: totals of a fleet, or the failing seeds
    of a campaign with the command that reproduces each."""
    with open(os.path.join(out, "plan.json")) as f:
        plan = json.load(f)
    found = {}
    for path in glob.glob(os.path.join(out, "results", "task-*.json")):
        with open(path) as f:
            found[int(os.path.basename(path)[5:-5])] = json.load(f)
    missing = sorted(set(range(plan["tasks"])) - set(found))
    agg = {"kind": plan["kind"], "tasks": plan["tasks"], "missing_tasks": missing}
    if plan["kind"] == "campaign":
        results = sorted((r for t in found.values() for r in t["results"]), key=lambda r: r["seed"])
        ran = {r["seed"] for r in results}
        agg.update({"seeds": len(plan["seeds"]), "ran": len(results), "passed": sum(r["ok"] for r in results),
                    "not_run": [s for s in plan["seeds"] if s not in ran],
                    "failing": [{"seed": r["seed"], "exit": r["exit"], "command": r["command"], "tail": r["tail"]}
                                for r in results if not r["ok"]]})
    else:
        totals = {}
        boards = []
        for t in sorted(found):
            for k, v in found[t]["total"].items():
                if isinstance(v, (int, float)):
                    totals[k] = totals.get(k, 0) + v
            boards += found[t]["boards"]
        agg.update({"boards": len(boards), "total": totals,
                    "failing_boards": [b for b in boards if b["exit"] != 0 or b["lost"] or b["duplicated"]]})
    with open(os.path.join(out, "aggregate.json"), "w") as f:
        json.dump(agg, f, indent=1)
    return agg
