"""Campaigns of seeded runs: each seed one run of the soak (random mains
outages and key presses) or of board-sim on a scenario with random faults;
a run passes when it exits 0. Every failing seed keeps the command that
reproduces it."""

import json
import os
import shlex
import subprocess
import time


def parse_seeds(text):
    """'1-40', '7', '1,5,9-12' -> sorted list."""
    seeds = set()
    for part in text.split(","):
        lo, _, hi = part.strip().partition("-")
        if not lo.isdigit() or (hi and not hi.isdigit()):
            raise ValueError(f"'{text}' is not a list of seeds (1-40, 7, 1,5,9-12)")
        a, b = int(lo), int(hi or lo)
        if b < a or b - a > 10 ** 6:
            raise ValueError(f"'{part}' is not a range of seeds")
        seeds.update(range(a, b + 1))
    return sorted(seeds)


def seed_command(plan, seed):
    """(environment additions, argv) of one seed's run."""
    if plan["campaign"] == "soak":
        return ({"SOAK_SEED": str(seed), "SOAK_DAYS": str(plan["days"])},
                [plan["soak_tests"], "--gtest_brief=1"])
    argv = [plan["board_sim"], "--seed", str(seed), "--duration", plan["duration"], "--strict", "--quiet-sources",
            "LED,SLEEP,LCD,POWER"]
    if plan.get("scenario"):
        argv[1:1] = ["--scenario", plan["scenario"]]
    return {}, argv


def shell_line(env, argv):
    return " ".join([f"{k}={shlex.quote(v)}" for k, v in env.items()] + [shlex.quote(a) for a in argv])


def run_seeds(plan, seeds, out_path, timeout):
    """Runs the seeds one after another; each at most `timeout` wall seconds."""
    results = []
    for seed in seeds:
        env, argv = seed_command(plan, seed)
        t = time.time()
        try:
            r = subprocess.run(argv, env={**os.environ, **env}, capture_output=True, text=True, timeout=timeout)
            code, text = r.returncode, (r.stdout + r.stderr)
        except subprocess.TimeoutExpired:
            code, text = "timeout", f"stopped after {timeout} s"
        results.append({"seed": seed, "exit": code, "ok": code == 0, "seconds": round(time.time() - t, 2),
                        "command": shell_line(env, argv),
                        "tail": "" if code == 0 else "\n".join(text.strip().splitlines()[-5:])})
    with open(out_path, "w") as f:
        json.dump({"kind": "campaign", "results": results}, f, indent=1)
    return results
