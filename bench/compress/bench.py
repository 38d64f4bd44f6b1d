#!/usr/bin/python3
"""compress_tier against ImageMagick, Pillow, the libvips command line and the bare codec.

For every photograph and capped tier the steps that compress_tier takes (first resize, each
encoding's quality and size) are read from `bench_compress_tool plan`, and every contender does
exactly those steps: decode, orientation, Lanczos-3 resize, 4:4:4 JPEG encodings at the same
qualities and sizes. The bare codec is the one-core floor: TurboJPEG decoding the source and
making the same encodings on one thread (its resized inputs are made beforehand, untimed).

The contenders take turns repetition by repetition, so that a change in the machine's load
touches them all alike. compress_tier runs in one headless host that stays up, as in the
application; Pillow and the bare codec stay up too; ImageMagick and the libvips command line
start their processes per run, as their command lines work. Every contender but those has one
warm-up run first. Ratios are taken per repetition (ours ÷ theirs, lower is better for us) and
shown as their median with the min-max over the repetitions as the noise.

  bench.py BUILD_DIR [--reps N] [--photos a.jpg,b.jpg] [--tiers standard,maximum]
                     [--compare-host OLD_HEADLESS]   also time another build's host
  bench.py BUILD_DIR --long N [--photos ..] [--compare-host H]
                                                     N calls through one host: memory flat?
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
PHOTOS = ["elephants-8mp.jpg", "elephants-24mp.jpg", "elephants-50mp.jpg"]
MIB = 1024 * 1024


# ---- measuring ----

def reset_peak(pid="self"):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def status_kb(field, pid="self"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def peak_kb(pid="self"):
    return status_kb("VmHWM", pid)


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


def run_processes(cmds, env=None):
    """Runs the commands one after the other: summed wall and CPU time, the largest peak RSS."""
    wall = cpu = 0.0
    rss = 0
    for cmd in cmds:
        w0 = time.perf_counter()
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        wall += time.perf_counter() - w0
        if status != 0:
            raise RuntimeError(f"failed: {' '.join(cmd)}")
        cpu += usage.ru_utime + usage.ru_stime
        rss = max(rss, usage.ru_maxrss)
    return {"wall": wall, "cpu": cpu, "rss_kb": rss}


# ---- the contenders ----

class Ours:
    """compress_tier through a headless host."""

    def __init__(self, host, src, tier, work, name="ours"):
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"))
        self.server = LineServer([host], env)
        self.args = {"srcPath": src, "destPath": os.path.join(work, f"{name}.jpg"), "tier": tier}
        self.calls = 0
        self.result = None

    def call(self, args):
        self.calls += 1
        answer = self.server.ask(json.dumps({"id": self.calls, "cmd": "compress_tier",
                                             "args": args}))
        if "ok" not in answer:
            raise RuntimeError(answer)
        return answer["ok"]

    def run(self):
        pid = self.server.proc.pid
        reset_peak(pid)
        c0, w0 = cpu_seconds(pid), time.perf_counter()
        self.result = self.call(self.args)
        w1, c1 = time.perf_counter(), cpu_seconds(pid)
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
        # Debian's policy caps ImageMagick at 256 MiB of pixel cache, which would send a 50 MP
        # photo to disk; the comparison is with ImageMagick working in memory.
        policy = os.path.join(work, "magick")
        os.makedirs(policy, exist_ok=True)
        with open(os.path.join(policy, "policy.xml"), "w") as f:
            f.write('<policymap>\n'
                    '  <policy domain="resource" name="memory" value="8GiB"/>\n'
                    '  <policy domain="resource" name="map" value="16GiB"/>\n'
                    '  <policy domain="resource" name="area" value="4GP"/>\n'
                    '  <policy domain="resource" name="disk" value="16GiB"/>\n'
                    '</policymap>\n')
        self.env = dict(os.environ, MAGICK_CONFIGURE_PATH=policy)

    def run(self):
        return run_processes([self.cmd], self.env)

    def close(self):
        pass


class VipsCommandLine:
    """The libvips command line, one command per step with images in between in its own format
    on a memory-backed folder: decode with orientation, resize, each encoding."""

    def __init__(self, src, plan, work):
        shm = "/dev/shm" if os.path.isdir("/dev/shm") else work
        self.scratch = tempfile.mkdtemp(prefix="bench-vips-", dir=shm)
        decoded = os.path.join(self.scratch, "decoded.v")
        cmds = [["vips", "copy", f"{src}[autorotate=true]", decoded]]
        current = decoded
        stored = plan["stored"]
        size = tuple(stored) if plan["orientation"] < 5 else (stored[1], stored[0])

        def resize(to, name):
            nonlocal current, size
            out = os.path.join(self.scratch, name)
            cmds.append(["vips", "resize", current, out, repr(to[0] / size[0]),
                         "--vscale", repr(to[1] / size[1]), "--kernel", "lanczos3", "--gap", "0"])
            current, size = out, tuple(to)

        if plan["resize"]:
            resize(plan["resize"], "resized.v")
        for i, (q, w, h, _) in enumerate(plan["encodes"]):
            if (w, h) != size:
                resize((w, h), f"shrunk{i}.v")
            cmds.append(["vips", "jpegsave", current, os.path.join(work, f"vips{i}.jpg"),
                         "--Q", str(q), "--subsample-mode", "off"])
        self.cmds = cmds

    def run(self):
        result = run_processes(self.cmds)
        for name in os.listdir(self.scratch):
            os.unlink(os.path.join(self.scratch, name))
        return result

    def close(self):
        os.rmdir(self.scratch)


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


# ---- one photo and tier ----

PEERS = {
    "imagemagick": "ImageMagick",
    "pillow": "Pillow",
    "vips": "libvips command line",
    "bare": "bare libjpeg-turbo (1 thread)",
    "today": "the compared host",
}


def bench_one(host, tool, src, tier, reps, work, compare_host=None):
    plan = json.loads(subprocess.run([tool, "plan", src, tier], check=True, capture_output=True,
                                     text=True).stdout)
    plan_text = json.dumps(plan)
    contenders = {
        "ours": Ours(host, src, tier, work),
        "imagemagick": ImageMagick(src, plan, work),
        "pillow": Served([sys.executable, __file__, "--pillow", src, plan_text]),
        "vips": VipsCommandLine(src, plan, work),
        "bare": Served([tool, "bare", src, plan_text]),
    }
    if compare_host:
        contenders["today"] = Ours(compare_host, src, tier, work, "today")
    samples = {name: [] for name in contenders}
    try:
        for name, c in contenders.items():
            if name not in ("imagemagick", "vips"):
                c.run()  # warm-up
        for rep in range(reps):
            # A different first contender in every repetition.
            names = list(contenders)
            names = names[rep % len(names):] + names[:rep % len(names)]
            for name in names:
                samples[name].append(contenders[name].run())
    finally:
        for c in contenders.values():
            c.close()
    result = contenders["ours"].result
    last = plan["encodes"][-1]
    if (result["width"], result["height"]) != (last[1], last[2]):
        raise RuntimeError(f"compress_tier and the plan differ: {result} {plan}")
    return plan, samples


def summary(values):
    return statistics.median(values), min(values), max(values)


def run_table(opts, host, tool, inputs):
    photos = [p for p in opts.photos.split(",") if p] or PHOTOS
    tiers = opts.tiers.split(",")
    print(f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; {opts.reps} interleaved runs")
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for photo in photos:
            for tier in tiers:
                src = os.path.join(inputs, photo)
                plan, samples = bench_one(host, tool, src, tier, opts.reps, work,
                                          opts.compare_host)
                steps = ", ".join(f"q{q} {w}x{h} {n / 1e6:.2f} MB"
                                  for q, w, h, n in plan["encodes"])
                w, h = plan["stored"]
                print(f"\n{photo} {w}x{h} (orientation {plan['orientation']}), {tier}: {steps}")
                print(f"  {'':<32}{'wall':>9} {'cpu':>9} {'peak RSS':>10}   (medians)")
                for name, s in samples.items():
                    m = {k: statistics.median(x[k] for x in s) for k in ("wall", "cpu", "rss_kb")}
                    print(f"  {PEERS.get(name, 'compress_tier'):<32}{m['wall']:7.3f} s"
                          f" {m['cpu']:7.3f} s {m['rss_kb'] / 1024:7.0f} MiB")
                ours = samples["ours"]
                ratios = {peer: summary([o["wall"] / p["wall"] for o, p in zip(ours, s)])
                          for peer, s in samples.items() if peer != "ours"}
                peak = summary([o["rss_kb"] / 1024 for o in ours])
                rows.append({"photo": photo, "tier": tier, "pixels": w * h, "ratios": ratios,
                             "peak": peak,
                             "today_peak": summary([t["rss_kb"] / 1024 for t in
                                                    samples["today"]]) if "today" in samples
                             else None})
    print_table(rows)


def print_table(rows):
    peers = [p for p in PEERS if p in rows[0]["ratios"]]
    head = ["photo, tier"] + [f"ours ÷ {PEERS[p]}" for p in peers] + ["our peak memory"]
    if rows[0]["today_peak"]:
        head.append("compared host's peak")
    head.append("memory bound")
    print("\nWall-time ratios: median (min-max over the repetitions); peak RSS median (min-max).")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    misses = []
    for r in rows:
        mp = round(r["pixels"] / 1e6)
        label = f"{mp} MP {r['tier']}"
        cells = [label]
        for p in peers:
            med, lo, hi = r["ratios"][p]
            cells.append(f"{med:.2f} ({lo:.2f}-{hi:.2f})")
        med, lo, hi = r["peak"]
        cells.append(f"{med:.0f} MiB ({lo:.0f}-{hi:.0f})")
        if r["today_peak"]:
            cells.append(f"{r['today_peak'][0]:.0f} MiB")
        # 1.5 times the decoded RGB image plus 64 MiB, the bound from 24 MP on.
        bound = (1.5 * r["pixels"] * 3 + 64 * MIB) / MIB
        cells.append(f"{bound:.0f} MiB")
        print("| " + " | ".join(cells) + " |")
        goals = [("pillow", 0.5), ("vips", 0.6)]
        if r["pixels"] >= 23e6:
            goals.append(("bare", 1.0))
            if med > bound:
                misses.append(f"{label}: peak {med:.0f} MiB above {bound:.0f} MiB")
        for peer, limit in goals:
            if peer in r["ratios"] and r["ratios"][peer][0] > limit:
                misses.append(f"{label}: ours ÷ {PEERS[peer]} {r['ratios'][peer][0]:.2f}"
                              f" above {limit}")
    print("\ngoals: ours ÷ Pillow <= 0.5, ours ÷ libvips command line <= 0.6 everywhere;"
          " ours ÷ bare <= 1.0 and peak <= 1.5 x RGB + 64 MiB from 24 MP on")
    print("  all met" if not misses else "  missed:\n    " + "\n    ".join(misses))


# ---- a long run ----

def run_long(opts, host, inputs):
    """Many calls through one host, all photos and tiers in turn: the resident set after each
    round should stop growing after the first few."""
    photos = [p for p in opts.photos.split(",") if p] or PHOTOS
    calls = [(p, t) for p in photos for t in TIERS]
    with tempfile.TemporaryDirectory() as work:
        ours = Ours(host, "", "", work)
        pid = ours.server.proc.pid
        marks = []
        for i in range(opts.long):
            photo, tier = calls[i % len(calls)]
            ours.call({"srcPath": os.path.join(inputs, photo),
                       "destPath": os.path.join(work, "long.jpg"), "tier": tier})
            if (i + 1) % len(calls) == 0 or i + 1 == opts.long:
                marks.append((i + 1, status_kb("VmRSS", pid) / 1024, peak_kb(pid) / 1024))
        ours.close()
    print(f"{opts.long} calls through one host ({len(calls)} photo and tier pairs in turn)")
    print("  calls   RSS after   peak so far")
    for n, rss, peak in marks:
        print(f"  {n:5d} {rss:8.0f} MiB {peak:8.0f} MiB")
    settled = marks[min(2, len(marks) - 1)]
    print(f"growth after call {settled[0]}: RSS {marks[-1][1] - settled[1]:+.0f} MiB,"
          f" peak {marks[-1][2] - settled[2]:+.0f} MiB")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--pillow":
        pillow_server(sys.argv[2], json.loads(sys.argv[3]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--photos", default="")
    ap.add_argument("--tiers", default=",".join(TIERS))
    ap.add_argument("--compare-host", default="")
    ap.add_argument("--long", type=int, default=0)
    opts = ap.parse_args()

    host = os.path.join(opts.build, "bin", "snapvale-headless")
    tool = os.path.join(opts.build, "bin", "bench_compress_tool")
    inputs = os.path.join(opts.build, "bench-compress-photos")
    if not os.path.exists(os.path.join(inputs, "elephants-50mp.jpg")):
        subprocess.run([tool, "make", inputs], check=True, stderr=subprocess.DEVNULL)
    if opts.long:
        run_long(opts, host, inputs)
        if opts.compare_host:
            print("\nthe compared host:")
            run_long(opts, opts.compare_host, inputs)
    else:
        run_table(opts, host, tool, inputs)


if __name__ == "__main__":
    main()
