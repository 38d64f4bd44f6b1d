#!/usr/bin/python3
"""compress_tier against ImageMagick, Pillow, the libvips + TurboJPEG floor and the bare codec.

For every photograph and capped tier the steps that compress_tier takes (first resize, each
encoding's quality and size) are read from `bench_compress_tool plan`, and every contender does
exactly those steps: decode, orientation, Lanczos-3 resize, 4:4:4 JPEG encodings at the same
qualities and sizes. The contenders take turns repetition by repetition, so that a change in the
machine's load touches them all alike; all but ImageMagick (one process per run, as its command
line works) stay up between repetitions and have one warm-up run first. Wall time, CPU time and
peak resident set are medians over the repetitions.

  bench.py BUILD_DIR [--reps N] [--photos a.jpg,b.jpg] [--tiers standard,high_resolution,maximum]
"""
import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

TIERS = ["standard", "high_resolution", "maximum"]


# ---- measuring ----

def reset_peak(pid="self"):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def peak_kb(pid="self"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class LineServer:
    """A process that runs one repetition per line it reads and answers one JSON line."""

    def __init__(self, cmd, env=None):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1, env=env)

    def ask(self, line="go"):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise RuntimeError(f"{self.proc.args[0]} ended early")
        return json.loads(answer)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# ---- the contenders ----

class Ours:
    """compress_tier through the headless host."""

    def __init__(self, host, src, tier, work):
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"))
        self.server = LineServer([host], env)
        self.args = {"srcPath": src, "destPath": os.path.join(work, "ours.jpg"), "tier": tier}
        self.calls = 0
        self.result = None

    def run(self):
        pid = self.server.proc.pid
        self.calls += 1
        reset_peak(pid)
        c0, w0 = cpu_seconds(pid), time.perf_counter()
        answer = self.server.ask(json.dumps(
            {"id": self.calls, "cmd": "compress_tier", "args": self.args}))
        w1, c1 = time.perf_counter(), cpu_seconds(pid)
        if "ok" not in answer:
            raise RuntimeError(answer)
        self.result = answer["ok"]
        return {"wall": w1 - w0, "cpu": c1 - c0, "rss_kb": peak_kb(pid)}

    def close(self):
        self.server.close()


class Served:
    """A contender that measures itself, one repetition per request."""

    def __init__(self, cmd):
        self.server = LineServer(cmd)

    def run(self):
        return self.server.ask()

    def close(self):
        self.server.close()


class ImageMagick:
    def __init__(self, src, plan, work):
        cmd = ["convert", src, "-auto-orient", "-filter", "Lanczos"]
        size = None
        if plan["resize"]:
            size = tuple(plan["resize"])
            cmd += ["-resize", f"{size[0]}x{size[1]}!"]
        cmd += ["-sampling-factor", "1x1"]
        for i, (q, w, h, _) in enumerate(plan["encodes"]):
            if size is not None and (w, h) != size:
                cmd += ["-resize", f"{w}x{h}!"]
            size = (w, h)
            out = os.path.join(work, f"magick{i}.jpg")
            last = i + 1 == len(plan["encodes"])
            cmd += ["-quality", str(q)] + ([out] if last else ["-write", out])
        self.cmd = cmd

    def run(self):
        w0 = time.perf_counter()
        proc = subprocess.Popen(self.cmd)
        _, status, usage = os.wait4(proc.pid, 0)
        w1 = time.perf_counter()
        if status != 0:
            raise RuntimeError(f"convert failed: {self.cmd}")
        return {"wall": w1 - w0, "cpu": usage.ru_utime + usage.ru_stime, "rss_kb": usage.ru_maxrss}

    def close(self):
        pass


def pillow_server(src, plan):
    """Runs in its own process: Pillow from Debian doing the plan's steps per line read."""
    from PIL import Image, ImageOps
    for _ in sys.stdin:
        reset_peak()
        w0, c0 = time.perf_counter(), time.process_time()
        with Image.open(src) as opened:
            image = ImageOps.exif_transpose(opened).convert("RGB")
            if plan["resize"]:
                image = image.resize(tuple(plan["resize"]), Image.LANCZOS)
            for q, w, h, _ in plan["encodes"]:
                if image.size != (w, h):
                    image = image.resize((w, h), Image.LANCZOS)
                image.save(io.BytesIO(), "JPEG", quality=q, subsampling=0)
        w1, c1 = time.perf_counter(), time.process_time()
        print(json.dumps({"wall": w1 - w0, "cpu": c1 - c0, "rss_kb": peak_kb()}), flush=True)


# ---- the report ----

def median_row(samples):
    return {k: statistics.median(s[k] for s in samples) for k in ("wall", "cpu", "rss_kb")}


def ratio(a, b):
    return a / b if b else float("nan")


def bench_one(host, tool, src, tier, reps, work):
    plan = json.loads(subprocess.run([tool, "plan", src, tier], check=True, capture_output=True,
                                     text=True).stdout)
    plan_text = json.dumps(plan)
    contenders = {
        "compress_tier": Ours(host, src, tier, work),
        "imagemagick": ImageMagick(src, plan, work),
        "pillow": Served([sys.executable, __file__, "--pillow", src, plan_text]),
        "floor (vips+tj)": Served([tool, "floor", src, plan_text]),
        "bare codec (tj, 1 thr)": Served([tool, "bare", src, plan_text]),
    }
    samples = {name: [] for name in contenders}
    try:
        for name, c in contenders.items():
            if name != "imagemagick":
                c.run()  # warm-up
        for _ in range(reps):
            for name, c in contenders.items():
                samples[name].append(c.run())
    finally:
        for c in contenders.values():
            c.close()
    result = contenders["compress_tier"].result
    last = plan["encodes"][-1]
    if (result["width"], result["height"]) != (last[1], last[2]):
        raise RuntimeError(f"compress_tier and the plan differ: {result} {plan}")
    return plan, {name: median_row(s) for name, s in samples.items()}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--pillow":
        pillow_server(sys.argv[2], json.loads(sys.argv[3]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--photos", default="")
    ap.add_argument("--tiers", default=",".join(TIERS))
    opts = ap.parse_args()

    host = os.path.join(opts.build, "bin", "snapvale-headless")
    tool = os.path.join(opts.build, "bin", "bench_compress_tool")
    inputs = os.path.join(opts.build, "bench-compress-photos")
    if not os.path.exists(os.path.join(inputs, "cups-14mp.jpg")):
        subprocess.run([tool, "make", inputs], check=True, stderr=subprocess.DEVNULL)
    photos = [p for p in opts.photos.split(",") if p] or sorted(os.listdir(inputs))
    print(f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; medians of {opts.reps} runs")
    print(f"  {'':<24}{'wall':>9} {'cpu':>9} {'peak RSS':>10}")

    summary = []
    with tempfile.TemporaryDirectory() as work:
        for photo in photos:
            for tier in opts.tiers.split(","):
                plan, rows = bench_one(host, tool, os.path.join(inputs, photo), tier, opts.reps,
                                       work)
                steps = ", ".join(f"q{q} {w}x{h}" for q, w, h, _ in plan["encodes"])
                print(f"\n{photo} {plan['stored'][0]}x{plan['stored'][1]}"
                      f" (orientation {plan['orientation']}), {tier}: {steps}")
                for name, m in rows.items():
                    print(f"  {name:<24}{m['wall']:7.3f} s {m['cpu']:7.3f} s"
                          f" {m['rss_kb'] / 1024:7.0f} MB")
                o = rows["compress_tier"]
                r = {
                    "imagemagick/ours": ratio(rows["imagemagick"]["wall"], o["wall"]),
                    "pillow/ours": ratio(rows["pillow"]["wall"], o["wall"]),
                    "ours/floor": ratio(o["wall"], rows["floor (vips+tj)"]["wall"]),
                    "ours/bare": ratio(o["wall"], rows["bare codec (tj, 1 thr)"]["wall"]),
                    "rss ours/floor": ratio(o["rss_kb"], rows["floor (vips+tj)"]["rss_kb"]),
                }
                summary.append((photo, tier, r))
                print("  ratios: " + ", ".join(f"{k} {v:.2f}" for k, v in r.items()))

    print(f"\nload {os.getloadavg()[0]:.1f}. goals: imagemagick/ours >= 2, pillow/ours >= 2,"
          " ours/floor <= 1.1, ours/bare <= 1.5 (stretch), rss ours/floor <= 1")
    for key in summary[0][2]:
        for tier in opts.tiers.split(","):
            values = [r[key] for _, t, r in summary if t == tier]
            print(f"  {key:<17} {tier:<16} median {statistics.median(values):.2f}"
                  f"  range {min(values):.2f} .. {max(values):.2f}")


if __name__ == "__main__":
    main()
