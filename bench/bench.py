#!/usr/bin/env python3
"""Measures the launcher against reference tools and prints one table.

scripts/bench builds the Release tree and calls this with its paths; see `--help` for the
options. Sections:
  [1] measuring: spawned processes, alternating series, statistics
  [2] the table
  [3] generated data and the servers (nginx, the delaying relay, Xvfb)
  [4] the rows: update check, installs, flushes, manifest reading, the window
  [5] the chunk store rows: a patch, a compressible tree, chunked installs, publishing
  [6] main
"""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

GIB = 1 << 30
MIB = 1 << 20
KIB = 1 << 10

# The rows' workloads; the targets say what the code must eventually meet.
CHECK_FILES = 10_000
CHECK_FILE_BYTES = 2 * GIB // CHECK_FILES
BIG_FILE_BYTES = 2 * GIB
SMALL_FILES = 2_000
SMALL_FILE_BYTES = 100 * KIB
ONE_WAY_DELAY_MS = 25
MANIFEST_SIZES = (10_000, 100_000, 1_000_000)
MANIFEST_JUDGED = 100_000
# The chunk store rows: a pack file patched in place (its size is --big-bytes) and a tree of
# compressible files (--tree-bytes).
PACK_BYTES = 2 * GIB
TREE_BYTES = 256 * MIB
CHUNK_THRESHOLD = 1 * MIB
FIRST_FRAME_TIMEOUT_S = 60
READY_TIMEOUT_S = 120
# The memory of both windows is read this long after the start, or one second after the
# launcher's update has finished if that comes later.
SETTLE_S = 5.0
POLL_S = 0.005


class BenchError(Exception):
    pass


# --- [1] measuring ------------------------------------------------------------------------


@dataclass
class Run:
    seconds: float
    peak_rss: int  # bytes, from the kernel's accounting of the process (wait4)


def spawn_wait(argv, *, cwd=None, env=None, stdout=None, stderr=None, what=None):
    """Runs one process to its end; its wall time on the monotonic clock and its peak RSS."""
    start = time.monotonic_ns()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=stdout or subprocess.DEVNULL,
                            stderr=stderr or subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    end = time.monotonic_ns()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise BenchError(f"{what or argv[0]} exited with status {proc.returncode}")
    return Run((end - start) / 1e9, usage.ru_maxrss * KIB)


def spawn_sequence(commands, **kwargs):
    """Runs commands one after another; wall time from the first start to the last end, and
    the largest peak RSS among them."""
    start = time.monotonic_ns()
    peak = 0
    for argv in commands:
        peak = max(peak, spawn_wait(argv, **kwargs).peak_rss)
    return Run((time.monotonic_ns() - start) / 1e9, peak)


def end_process(proc):
    """Asks a child to stop, and kills it if it has not within ten seconds."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def sync():
    subprocess.run(["sync"], check=True)


def alternate(runs, ours, reference, before_ours=None, before_reference=None):
    """ours, reference, ours, reference, … each `runs` times; the callables return a Run (or
    any value). The before_… callables prepare a run and are not timed."""
    ours_results, reference_results = [], []
    for _ in range(runs):
        if before_ours:
            before_ours()
        ours_results.append(ours())
        if reference is not None:
            if before_reference:
                before_reference()
            reference_results.append(reference())
    return ours_results, reference_results


def spread(values):
    return min(values), statistics.median(values), max(values)


# --- [2] the table ------------------------------------------------------------------------


def fmt_seconds(v):
    if v >= 100:
        return f"{v:.0f} s"
    if v >= 10:
        return f"{v:.1f} s"
    if v >= 1:
        return f"{v:.2f} s"
    return f"{v * 1000:.0f} ms" if v >= 0.1 else f"{v * 1000:.1f} ms"


def fmt_mib(v):
    return f"{v / MIB:.1f} MiB" if v < 100 * MIB else f"{v / MIB:.0f} MiB"


def fmt_plain(v):
    return f"{v:.3g}"


def fmt_count(v):
    return f"{v:.0f}"


def fmt_percent(v):
    return f"{v:.2f} %"


@dataclass
class Row:
    figure: str
    ours: list
    reference: list = None  # None: no reference tool ("—")
    fmt: object = fmt_seconds
    target: str = ""
    # Decides on the median: of the pairwise ratios when there is a reference, else of ours.
    meets: object = None
    note: str = ""


@dataclass
class Table:
    rows: list = field(default_factory=list)
    notes: list = field(default_factory=list)


def three(values, fmt):
    lo, mid, hi = spread(values)
    if lo == hi:
        return fmt(mid)
    return f"{fmt(lo)} / {fmt(mid)} / {fmt(hi)}"


def render(table, runs):
    header = ("figure", "ours", "reference", "ratio", "target", "verdict")
    lines = []
    for row in table.rows:
        if isinstance(row, str):  # rows that could not be measured
            lines.append(row)
            continue
        if isinstance(row, tuple):  # cells of a row whose own side failed
            lines.append(row)
            continue
        if row.reference:
            ratios = [o / r for o, r in zip(row.ours, row.reference)]
            ratio = three(ratios, lambda v: f"{v:.2f}")
            judged = statistics.median(ratios)
            reference = three(row.reference, row.fmt)
        else:
            ratio, reference = "—", "—"
            judged = statistics.median(row.ours)
        if row.meets is None:  # shown for how the cost grows, not judged
            verdict = "—"
        else:
            verdict = "meets" if row.meets(judged) else "misses"
        lines.append((row.figure, three(row.ours, row.fmt), reference, ratio,
                      row.target or "—", verdict))
    cells = [header] + [line for line in lines if not isinstance(line, str)]
    widths = [max(len(c[i]) for c in cells) for i in range(len(header))]

    def line_of(c):
        return "| " + " | ".join(c[i].ljust(widths[i]) for i in range(len(c))) + " |"

    out = [line_of(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    for line in lines:
        out.append(f"| {line}" if isinstance(line, str) else line_of(line))
    out.append("")
    out.append(f"Each cell: min / median / max over {runs} alternating runs (ours, reference,"
               " ours, …); ratio = ours ÷ reference of the same pair; the verdict reads the"
               " median.")
    out.extend(table.notes)
    return "\n".join(out) + "\n"


# --- [3] generated data and servers -------------------------------------------------------


class Bench:
    def __init__(self, args):
        self.args = args
        build = Path(args.build_dir).resolve()
        self.build = build
        self.data = build / "bench-data"  # generated once, kept between runs
        self.www = self.data / "www"
        self.work = build / "bench-work"  # emptied at every start
        self.tools = {
            "update": build / "tools/vxr-update/vxr-update",
            "manifest": build / "tools/vxr-manifest/vxr-manifest",
            "launcher": build / "launcher/vxr-launcher",
            "data": build / "bench/vxr-bench-data",
            "proxy": build / "bench/vxr-bench-proxy",
            "window": build / "bench/vxr-bench-window",
            "micro": build / "bench/vxr-bench-micro",
        }
        self.key = self.data / "signing.pem"
        self.public_key = subprocess.run([self.tools["manifest"], "pubkey", self.key],
                                         check=True, capture_output=True,
                                         text=True).stdout.strip()
        self.sent_log = self.work / "nginx" / "sent.log"
        self.children = []
        self.table = Table()
        self.log_count = 0

    # Processes that live for the whole run (servers) are stopped at the end, newest first.
    def start_server(self, argv, **kwargs):
        proc = subprocess.Popen(argv, **kwargs)
        self.children.append(proc)
        return proc

    def stop_servers(self):
        for proc in reversed(self.children):
            end_process(proc)

    def log(self, name):
        self.log_count += 1
        return open(self.work / f"{self.log_count:03d}-{name}.log", "wb")

    def url(self, release, port=None):
        return f"http://127.0.0.1:{port or self.args.port}/{release}"

    def fresh_dir(self, name):
        path = self.work / name
        if path.exists():
            shutil.rmtree(path)
        path.mkdir(parents=True)
        return path

    # A release: DIR/files/… and DIR/manifest.json signed with the bench's key.
    def publish(self, release_dir, version, *build_options):
        unsigned = release_dir / "unsigned.json"
        with open(unsigned, "wb") as out:
            subprocess.run([self.tools["manifest"], "build", release_dir / "files",
                            "--version", version, "--build-time", "2026-01-01T00:00:00Z",
                            "--expires", "never",  # the data is kept from run to run
                            *build_options], check=True, stdout=out)
        subprocess.run([self.tools["manifest"], "sign", self.key, unsigned,
                        release_dir / "manifest.json"], check=True)
        unsigned.unlink()

    def generated(self, name, parameters, make):
        """Makes data once: a stamp with its parameters says it is complete and current. The
        key is among them: a new key means new signatures."""
        stamp = self.data / f"{name}.stamp"
        parameters += self.public_key + "\n"
        if stamp.exists() and stamp.read_text() == parameters:
            return
        print(f"bench: generating {name} …", file=sys.stderr, flush=True)
        make()
        stamp.write_text(parameters)

    def release_of_files(self, name, count, size):
        release = self.www / name

        def make():
            if release.exists():
                shutil.rmtree(release)
            release.mkdir(parents=True)
            subprocess.run([self.tools["data"], "files", release / "files", str(count),
                            str(size)], check=True)
            self.publish(release, f"{name}-1")

        self.generated(name, f"{count} {size}\n", make)
        return release

    def subset_release(self, name, source, count):
        """The first `count` files of another release (hard links: it is only served)."""
        release = self.www / name

        def make():
            if release.exists():
                shutil.rmtree(release)
            files = sorted((source / "files").rglob("*.bin"))[:count]
            for f in files:
                target = release / "files" / f.relative_to(source / "files")
                target.parent.mkdir(parents=True, exist_ok=True)
                os.link(f, target)
            self.publish(release, f"{name}-1")

        self.generated(name, f"{source.name} {count}\n", make)
        return release

    def start_nginx(self):
        conf_dir = self.work / "nginx"
        (conf_dir / "tmp").mkdir(parents=True)
        user = "user root root;" if os.geteuid() == 0 else ""
        conf = conf_dir / "nginx.conf"
        conf.write_text(f"""# Generated by the benchmark: static files for the update rows.
{user}
daemon off;
worker_processes 2;
pid {conf_dir}/nginx.pid;
error_log {conf_dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path {conf_dir}/tmp/body;
  proxy_temp_path {conf_dir}/tmp/proxy;
  fastcgi_temp_path {conf_dir}/tmp/fastcgi;
  uwsgi_temp_path {conf_dir}/tmp/uwsgi;
  scgi_temp_path {conf_dir}/tmp/scgi;
  # The chunk store rows count the bytes each tool was sent, every request of it.
  log_format sent '$status $bytes_sent $request_uri';
  server {{
    listen 127.0.0.1:{self.args.port};
    root {self.www};
    location /cs/ {{ access_log {self.sent_log} sent; }}
  }}
}}
""")
        proc = self.start_server(["nginx", "-e", conf_dir / "error.log", "-p", conf_dir,
                                  "-c", conf], stdout=subprocess.DEVNULL,
                                 stderr=self.log("nginx"))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                break
            if port_listening(self.args.port):
                return
            time.sleep(0.05)
        raise BenchError(f"nginx did not start on 127.0.0.1:{self.args.port}: see {conf_dir}")

    def start_proxy(self):
        proc = self.start_server([self.tools["proxy"], "0", str(self.args.port),
                                  str(ONE_WAY_DELAY_MS)], stdout=subprocess.PIPE, text=True)
        line = proc.stdout.readline()
        match = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not match:
            raise BenchError("the delaying relay did not start")
        return int(match.group(1))

    def start_x(self):
        for number in range(140, 240):
            if not Path(f"/tmp/.X{number}-lock").exists() and \
                    not Path(f"/tmp/.X11-unix/X{number}").exists():
                break
        else:
            raise BenchError("no free X display number between :140 and :239")
        display = f":{number}"
        self.start_server(["Xvfb", display, "-screen", "0", "1600x900x24", "-nolisten", "tcp"],
                          stdout=subprocess.DEVNULL, stderr=self.log("xvfb"))
        for _ in range(100):
            if subprocess.run(["xdpyinfo", "-display", display], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                return display
            time.sleep(0.1)
        raise BenchError(f"Xvfb did not start on {display}")

    def update(self, install_dir, release, port=None, stderr_name="vxr-update"):
        with self.log(stderr_name) as err:
            return spawn_wait([self.tools["update"], "--install-dir", install_dir,
                               "--update-url", self.url(release, port),
                               "--public-key", self.public_key],
                              stderr=err, what=f"vxr-update ({err.name})")


def port_listening(port):
    out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True,
                         text=True).stdout
    return "LISTEN" in out


# --- [4] the rows -------------------------------------------------------------------------


def ratio_at_most(limit):
    return lambda v: v <= limit


def row_check(b):
    """Up-to-date check: vxr-update on an installation that matches the manifest, against one
    openssl process hashing the same files."""
    release = b.release_of_files("check", CHECK_FILES, CHECK_FILE_BYTES)
    install = b.data / "check-install"

    def make():
        if install.exists():
            shutil.rmtree(install)
        shutil.copytree(release / "files", install)

    b.generated("check-install", f"{CHECK_FILES} {CHECK_FILE_BYTES}\n", make)
    paths = sorted(str(p.relative_to(install)) for p in install.rglob("*.bin"))
    digest = ["openssl", "dgst", "-sha256", *paths]

    # Untimed first runs: the files in the page cache, and proof that nothing is fetched.
    b.update(install, "check", stderr_name="check-warmup")
    warm_log = sorted(b.work.glob("*-check-warmup.log"))[-1].read_text(errors="replace")
    if "Files to update" in warm_log:
        raise BenchError("the installation does not match the manifest: " + warm_log[-400:])
    spawn_wait(digest, cwd=install, what="openssl dgst")

    ours, ref = alternate(b.args.runs, lambda: b.update(install, "check", stderr_name="check"),
                          lambda: spawn_wait(digest, cwd=install, what="openssl dgst"))
    b.table.rows.append(Row("up-to-date check, 10,000 files / 2 GiB (cached): time",
                            [r.seconds for r in ours], [r.seconds for r in ref],
                            target="≤ 0.6", meets=ratio_at_most(0.6)))
    rate = micro(b, "sha256")["sha256"]["bytes_per_second"]
    cores = os.cpu_count() or 1
    total = CHECK_FILES * CHECK_FILE_BYTES
    floor = total / (rate * cores)
    b.table.notes.append(
        f"What bounds the check: SHA-256 runs at {rate / 1e9:.2f} GB/s on one core here (Google"
        f" Benchmark); hashing {total / GIB:.0f} GiB on all {cores} cores takes at least"
        f" {floor:.2f} s, {floor / statistics.median(r.seconds for r in ref):.2f} of the"
        " reference's median.")


def fresh_pair(b, name):
    """Empty destinations for ours and the reference, with earlier writes flushed, so no run
    pays for another's."""
    dirs = {}

    def before(which):
        def prepare():
            dirs[which] = b.fresh_dir(f"{name}-{which}")
            sync()
        return prepare

    return dirs, before("ours"), before("reference")


def row_big_file(b):
    release = b.release_of_files("big", 1, BIG_FILE_BYTES)
    (key,) = [str(p.relative_to(release / "files")) for p in (release / "files").rglob("*.bin")]
    dirs, before_ours, before_ref = fresh_pair(b, "big")

    def reference():
        out = dirs["reference"] / "big.bin"
        return spawn_sequence([
            ["curl", "-sSf", "-o", out, f"{b.url('big')}/files/{key}"],
            ["sync"],
            ["openssl", "dgst", "-sha256", out],
        ], what="curl + sync + openssl")

    ours, ref = alternate(b.args.runs, lambda: b.update(dirs["ours"], "big", stderr_name="big"),
                          reference, before_ours, before_ref)
    b.fresh_dir("big-ours")
    b.fresh_dir("big-reference")
    b.table.rows.append(Row("fresh install, 1 file of 2 GiB: time", [r.seconds for r in ours],
                            [r.seconds for r in ref], target="≤ 1.2",
                            meets=ratio_at_most(1.2)))
    b.table.rows.append(Row("fresh install, 1 file of 2 GiB: peak RSS", [r.peak_rss for r in ours],
                            fmt=fmt_mib, target="< 64 MiB", meets=lambda v: v < 64 * MIB))


def curl_config(path, base_url, release, out_dir):
    """One curl configuration that fetches every file of the release into out_dir."""
    lines = []
    for f in sorted((release / "files").rglob("*.bin")):
        key = f.relative_to(release / "files")
        lines.append(f'url = "{base_url}/files/{key}"\noutput = "{out_dir / key}"\n')
    path.write_text("".join(lines))
    return path


def install_row(b, release_name, release, figure, port=None, parallel=False, target=1.5):
    dirs, before_ours, before_ref = fresh_pair(b, release_name)
    base = b.url(release_name, port)
    flags = ["-sSf", "--create-dirs"] + (["-Z"] if parallel else [])

    def reference():
        config = curl_config(b.work / f"{release_name}.curl", base, release, dirs["reference"])
        return spawn_sequence([["curl", *flags, "-K", config], ["sync"]], what="curl + sync")

    ours, ref = alternate(b.args.runs,
                          lambda: b.update(dirs["ours"], release_name, port,
                                           stderr_name=release_name),
                          reference, before_ours, before_ref)
    b.table.rows.append(Row(figure, [r.seconds for r in ours], [r.seconds for r in ref],
                            target=f"≤ {target}", meets=ratio_at_most(target)))


def row_small_files(b):
    release = b.release_of_files("small", SMALL_FILES, SMALL_FILE_BYTES)
    install_row(b, "small", release, "fresh install, 2,000 × 100 KiB: time")


def delayed_count(b):
    return min(b.args.delay_files, SMALL_FILES)


def row_delayed(b):
    source = b.release_of_files("small", SMALL_FILES, SMALL_FILE_BYTES)
    count = delayed_count(b)
    name = "small" if count == SMALL_FILES else f"small-{count}"
    release = source if count == SMALL_FILES else b.subset_release(name, source, count)
    port = b.start_proxy()
    install_row(b, name, release,
                f"fresh install, {count:,} × 100 KiB, 50 ms round trip: time",
                port=port, parallel=True)
    if count < SMALL_FILES:
        b.table.notes.append(
            f"The 50 ms row fetched the first {count:,} of the 2,000 files (--delay-files"
            f" {SMALL_FILES}, the default, fetches all of them).")


FLUSH_CALLS = ("fsync", "fdatasync", "syncfs", "sync")


def count_flushes(b, release_name):
    install = b.fresh_dir(f"flush-{release_name}")
    counts = b.work / f"strace-{release_name}.txt"
    with b.log(f"flush-{release_name}") as err:
        spawn_wait(["strace", "-f", "-c", "-o", counts, "-e", "trace=" + ",".join(FLUSH_CALLS),
                    b.tools["update"], "--install-dir", install, "--update-url",
                    b.url(release_name), "--public-key", b.public_key],
                   stderr=err, what=f"strace vxr-update ({err.name})")
    total = 0
    for line in counts.read_text().splitlines():
        words = line.split()
        if words and words[-1] in FLUSH_CALLS and words[3].isdigit():
            total += int(words[3])
    return total


def row_flushes(b):
    source = b.release_of_files("small", SMALL_FILES, SMALL_FILE_BYTES)
    count = min(200, delayed_count(b))
    subset = f"small-{count}"
    b.subset_release(subset, source, count)
    # A count, not a time: one run of each size says it.
    full = [count_flushes(b, "small")]
    few = [count_flushes(b, subset)]
    b.table.rows.append(Row("flush calls, install of 2,000 files", full, fmt=fmt_count,
                            target="≤ 8, constant", meets=lambda v: v <= 8))
    b.table.rows.append(Row(f"flush calls, install of {count:,} files", few, fmt=fmt_count,
                            target="≤ 8, constant", meets=lambda v: v <= 8))
    b.table.notes.append(
        f"Flushes: fsync, fdatasync, syncfs and sync calls of one install each, counted by"
        f" strace -f -c: {full[0]} for 2,000 files and {few[0]} for {count:,}"
        f" ({'the same' if full == few else 'they grow with the file count'}).")


PYTHON_JSON = 'import json,sys; json.load(open(sys.argv[1],"rb"))'


def signed_manifest(b, entries):
    """A signed manifest of `entries` generated entries. The generator writes the canonical
    form beside the document and openssl signs it, so even a manifest larger than the
    publisher tool accepts can be made; on the smallest size the tool's own canonical form
    must be the same bytes."""
    path = b.data / f"manifest-{entries}.json"

    def make():
        unsigned, canonical, signature = (b.data / f"manifest-{n}" for n in
                                          ("unsigned.json", "canonical.json", "signature.bin"))
        subprocess.run([b.tools["data"], "manifest", str(entries), unsigned, canonical],
                       check=True)
        if entries == MANIFEST_SIZES[0]:
            tool = subprocess.run([b.tools["manifest"], "canonical", unsigned],
                                  capture_output=True, check=True).stdout
            if tool != canonical.read_bytes():
                raise BenchError("the generated canonical form differs from vxr-manifest's")
        subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", b.key, "-rawin", "-in",
                        canonical, "-out", signature], check=True)
        text = base64.b64encode(signature.read_bytes()).decode()
        with open(unsigned, "rb") as src, open(path, "wb") as dst:
            if src.read(2) != b"{\n":
                raise BenchError(f"unexpected start of {unsigned}")
            dst.write(f'{{\n  "signature": "{text}",\n'.encode())
            shutil.copyfileobj(src, dst)
        for f in (unsigned, canonical, signature):
            f.unlink()

    b.generated(f"manifest-{entries}", f"{entries}\n", make)
    return path


def micro(b, pattern, *manifest):
    """Google Benchmark results of vxr-bench-micro, by name."""
    out = b.work / f"micro-{pattern}.json"
    with b.log(f"micro-{pattern}") as err:
        spawn_wait([b.tools["micro"], f"--benchmark_filter={pattern}",
                    f"--benchmark_out={out}", "--benchmark_out_format=json",
                    "--benchmark_min_time=1", *manifest], stderr=err,
                   what=f"vxr-bench-micro ({err.name})")
    return {r["name"].split("/")[0]: r for r in json.loads(out.read_text())["benchmarks"]}


def row_manifests(b):
    per_entry = []
    for entries in MANIFEST_SIZES:
        path = signed_manifest(b, entries)
        size = path.stat().st_size
        verify = [b.tools["manifest"], "verify", b.public_key, path]
        python = ["/usr/bin/python3", "-c", PYTHON_JSON, path]
        label = f"{entries:,} entries ({size / MIB:.0f} MiB)"

        def ours():
            with b.log(f"verify-{entries}") as err:
                try:
                    return spawn_wait(verify, stderr=err, what="vxr-manifest verify")
                except BenchError as e:
                    lines = Path(err.name).read_text(errors="replace").strip().splitlines()
                    raise BenchError(f"{e}: {lines[-1] if lines else 'no message'}") from None

        try:
            ours()  # untimed: the file in the page cache, and proof that it verifies
        except BenchError as e:
            b.table.rows.append((f"manifest verify + parse, {label}: time", "fails",
                                 "not run", "—", "≤ 0.5", "misses"))
            b.table.notes.append(f"Manifest of {entries:,} entries: {e}.")
            continue
        ours_runs, ref = alternate(b.args.runs, ours,
                                   lambda: spawn_wait(python, what="python3 json.load"))
        # The targets are set for 100,000 entries; the other sizes show how the cost grows.
        judged = entries == MANIFEST_JUDGED
        b.table.rows.append(Row(f"manifest verify + parse, {label}: time",
                                [r.seconds for r in ours_runs], [r.seconds for r in ref],
                                target="≤ 0.5" if judged else "",
                                meets=ratio_at_most(0.5) if judged else None))
        b.table.rows.append(Row(f"manifest verify + parse, {label}: peak RSS ÷ file size",
                                [r.peak_rss / size for r in ours_runs], fmt=fmt_plain,
                                target="≤ 4" if judged else "",
                                meets=(lambda v: v <= 4) if judged else None))
        per_entry.append((entries, statistics.median(r.seconds for r in ours_runs),
                          statistics.median(r.seconds for r in ref)))
    text = ", ".join(f"{n:,}: {o / n * 1e6:.2f} µs (python {p / n * 1e6:.2f} µs)"
                     for n, o, p in per_entry)
    b.table.notes.append(f"Manifest time per entry (medians; flat means linear growth): {text}.")
    if per_entry:
        parts = micro(b, "canonical_form|manifest_record|verify_manifest", b.public_key,
                      signed_manifest(b, MANIFEST_JUDGED))
        ms = {name: r["real_time"] for name, r in parts.items()}  # in milliseconds
        b.table.notes.append(
            f"Manifest of {MANIFEST_JUDGED:,} entries read from memory (Google Benchmark): the"
            f" signed bytes {ms['canonical_form']:.0f} ms and the record"
            f" {ms['manifest_record']:.0f} ms, each on one core; verification, which runs the"
            f" two on two cores and checks the signature, {ms['verify_manifest']:.0f} ms.")


# The windowed rows share one series of runs: each start gives the first frame, the peak
# RSS after start-up and, for the launcher, the idle CPU on the ready screen.


@dataclass
class WindowRun:
    first_frame: float
    peak_rss: int
    settled_at: float
    idle_percent: float = None


def read_status_kib(pid, field_name):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field_name + ":"):
            return int(line.split()[1])
    raise BenchError(f"no {field_name} for process {pid}")


def cpu_seconds(pid):
    # Fields after the command name; utime and stime are the 14th and 15th of the line.
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for(predicate, timeout, what, proc):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        if proc.poll() is not None:
            raise BenchError(f"{what}: the process ended with status {proc.returncode}")
        time.sleep(POLL_S)
    raise BenchError(f"{what}: not within {timeout} s")


def read_stamp(path):
    try:
        text = path.read_text()
    except FileNotFoundError:
        return None
    return int(text) if text.endswith("\n") else None


class Windows:
    def __init__(self, b):
        self.b = b
        self.display = b.start_x()
        release = b.www / "update"

        def make():
            if release.exists():
                shutil.rmtree(release)
            (release / "files/data").mkdir(parents=True)
            (release / "news.txt").write_text("Benchmark release\nNothing new\n")
            for i in range(3):
                (release / f"files/data/part{i}.dat").write_bytes(os.urandom(64 * KIB))
            b.publish(release, "window-1")

        b.generated("update", "3\n", make)
        self.home = b.fresh_dir("home")
        self.count = 0

    def env(self, stamp):
        env = {k: v for k, v in os.environ.items() if k != "VXR_DEV"}
        env.update(DISPLAY=self.display, HOME=str(self.home),
                   XDG_STATE_HOME=str(self.home / "state"), VXR_BENCH_FIRST_FRAME=str(stamp))
        return env

    def start(self, program, argv_prefix=()):
        """Starts a window program in a session keyring of its own (the launcher must find no
        stored sign-in); its first frame relative to the spawn, and the process."""
        self.count += 1
        stamp = self.b.work / f"first-frame-{self.count}"
        err = self.b.log(f"window-{Path(program).name}")
        start = time.monotonic_ns()
        proc = subprocess.Popen([*argv_prefix, "keyctl", "session", "-", program],
                                env=self.env(stamp), stdout=subprocess.DEVNULL, stderr=err)
        shown = wait_for(lambda: read_stamp(stamp), FIRST_FRAME_TIMEOUT_S,
                         f"first frame of {Path(program).name} ({err.name})", proc)
        return proc, err, (shown - start) / 1e9, start

    def stop(self, proc, err):
        end_process(proc)
        err.close()

    def launcher(self, measure_idle):
        install = self.b.fresh_dir("launcher-install")
        shutil.copy2(self.b.tools["launcher"], install / "vxr-launcher")
        proc, err, first_frame, start = self.start(install / "vxr-launcher")
        try:
            log = Path(err.name)
            wait_for(lambda: "saving version.json" in log.read_text(errors="replace"),
                     READY_TIMEOUT_S, f"the launcher's update ({err.name})", proc)
            ready = (time.monotonic_ns() - start) / 1e9
            settled_at = max(SETTLE_S, ready + 1.0)
            time.sleep(max(0.0, start / 1e9 + settled_at - time.monotonic()))
            run = WindowRun(first_frame, read_status_kib(proc.pid, "VmHWM") * KIB, settled_at)
            if measure_idle:
                before, t0 = cpu_seconds(proc.pid), time.monotonic()
                time.sleep(self.b.args.idle_seconds)
                spent, elapsed = cpu_seconds(proc.pid) - before, time.monotonic() - t0
                run.idle_percent = 100.0 * spent / elapsed
            return run
        finally:
            self.stop(proc, err)

    def minimal(self, settled_at):
        proc, err, first_frame, start = self.start(self.b.tools["window"])
        try:
            time.sleep(max(0.0, start / 1e9 + settled_at - time.monotonic()))
            return WindowRun(first_frame, read_status_kib(proc.pid, "VmHWM") * KIB, settled_at)
        finally:
            self.stop(proc, err)

    def profile(self):
        """One launcher start under perf, until its first frame: where the CPU time goes."""
        install = self.b.fresh_dir("launcher-install")
        shutil.copy2(self.b.tools["launcher"], install / "vxr-launcher")
        data = self.b.work / "first-frame.perf"
        self.count += 1
        stamp = self.b.work / f"first-frame-{self.count}"
        frequency = 1000
        with self.b.log("perf") as err:
            proc = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F",
                                     str(frequency), "-o", data, "--", "keyctl", "session", "-",
                                     install / "vxr-launcher"], env=self.env(stamp),
                                    stdout=subprocess.DEVNULL, stderr=err,
                                    start_new_session=True)
            try:
                wait_for(lambda: read_stamp(stamp), FIRST_FRAME_TIMEOUT_S,
                         "first frame under perf", proc)
            finally:
                os.killpg(proc.pid, signal.SIGINT)
                proc.wait()
        def top(sort, count):
            report = subprocess.run(["perf", "report", "-i", data, "--no-children", "-n",
                                     "--stdio", "-q", "--sort", sort],
                                    capture_output=True, text=True).stdout
            rows = []
            for line in report.splitlines():
                m = re.match(r"\s*([\d.]+)%\s+(\d+)\s+(.+?)\s*$", line)
                if m:
                    name = " ".join(w for w in m.group(3).split() if w not in ("[.]", "[k]"))
                    rows.append((int(m.group(2)), name))
            total_ms = sum(n for n, _ in rows) * 1000 / frequency
            text = ", ".join(f"{name} {n * 1000 / frequency:.0f} ms" for n, name in rows[:count])
            return total_ms, text

        total_ms, by_library = top("dso", 8)
        _, by_function = top("dso,sym", 8)
        return total_ms, by_library, by_function


def rows_window(b, rows):
    w = Windows(b)
    measure_idle = 9 in rows
    launcher_runs, minimal_runs = [], []
    for _ in range(b.args.runs):
        run = w.launcher(measure_idle)
        launcher_runs.append(run)
        minimal_runs.append(w.minimal(run.settled_at))
    if 7 in rows:
        b.table.rows.append(Row("first painted frame after exec: time",
                                [r.first_frame for r in launcher_runs],
                                [r.first_frame for r in minimal_runs], target="≤ 1.5",
                                meets=ratio_at_most(1.5)))
        try:
            total_ms, by_library, by_function = w.profile()
            b.table.notes.append(
                f"Start-up of the launcher to its first frame (perf, one run, {total_ms:.0f} ms"
                f" on CPU in all threads).\n  By library: {by_library}.\n"
                f"  By function: {by_function}.")
        except (BenchError, OSError) as e:
            b.table.notes.append(f"No start-up profile: {e}.")
    if 8 in rows:
        b.table.rows.append(Row("peak RSS after start-up (VmHWM at the ready screen)",
                                [r.peak_rss for r in launcher_runs],
                                [r.peak_rss for r in minimal_runs], fmt=fmt_mib, target="≤ 1.2",
                                meets=ratio_at_most(1.2)))
    if measure_idle:
        b.table.rows.append(Row(f"idle on the ready screen: CPU over {b.args.idle_seconds:g} s",
                                [r.idle_percent for r in launcher_runs], fmt=fmt_percent,
                                target="≤ 1 %", meets=lambda v: v <= 1.0))


# --- [5] the chunk store rows -------------------------------------------------------------


def sent_mark(b):
    return b.sent_log.stat().st_size if b.sent_log.exists() else 0


def sent_since(b, mark):
    """Bytes nginx sent since `mark` (an offset in its log), over all requests (answers to
    optional files that are absent, such as news, count too), and their count. nginx writes a line when a request ends, which may be just after the client has
    ended: read until the log has stopped growing."""
    size, stable_since = sent_mark(b), time.monotonic()
    while time.monotonic() - stable_since < 0.2:
        time.sleep(0.02)
        now = sent_mark(b)
        if now != size:
            size, stable_since = now, time.monotonic()
    with open(b.sent_log, "rb") as f:
        f.seek(mark)
        lines = f.read(size - mark).decode().splitlines()
    return sum(int(line.split()[1]) for line in lines), len(lines)


def fmt_bytes(v):
    if v >= 10 * MIB:
        return fmt_mib(v)
    return f"{v / KIB:.0f} KiB" if v >= 10 * KIB else f"{v:.0f} B"


def size_label(n):
    return f"{n / GIB:g} GiB" if n >= GIB else f"{n / MIB:g} MiB"


def chunk_options(b):
    level = [] if b.args.zstd_level is None else ["--zstd-level", str(b.args.zstd_level)]
    return ["--chunk-threshold", str(CHUNK_THRESHOLD), *level]


def store_parameters(b, n):
    """What a published chunk store depends on: the size, the level, and the publisher itself
    (a new chunker or format makes other objects), by the digest of its executable."""
    with open(b.tools["manifest"], "rb") as f:
        publisher = hashlib.sha256(f.read()).hexdigest()
    return f"{n} {b.args.zstd_level} {publisher}\n"


def level_tag(b):
    return "" if b.args.zstd_level is None else f"-z{b.args.zstd_level}"


def publish_chunked(b, release, version):
    store = release / "chunks"
    if store.exists():
        shutil.rmtree(store)
    b.publish(release, version, "--chunk-store", store, *chunk_options(b))


def pack_pair(b):
    """Release A of the pack and release B, A patched; both only files, not served."""
    n = b.args.big_bytes
    folder = b.data / f"pack-{n}"

    def make():
        folder.mkdir(parents=True, exist_ok=True)
        subprocess.run([b.tools["data"], "pack", folder / "a.bin", str(n), "11"], check=True)
        subprocess.run([b.tools["data"], "edit", folder / "a.bin", folder / "b.bin"], check=True)

    b.generated(f"pack-{n}", f"{n}\n", make)
    return folder / "a.bin", folder / "b.bin"


def patch_release(b):
    """Release B published three ways beside each other: with our chunk store, as a casync
    index and store, and as a zsync control file."""
    n = b.args.big_bytes
    name = f"cs/patch-{n}{level_tag(b)}"
    release = b.www / name
    _, new = pack_pair(b)

    def make():
        if release.exists():
            shutil.rmtree(release)
        (release / "files").mkdir(parents=True)
        os.link(new, release / "files/pack.bin")
        publish_chunked(b, release, "patch-b")
        (release / "casync").mkdir()
        subprocess.run(["casync", "make", f"--store={release / 'casync/store.castr'}",
                        release / "casync/pack.caibx", new], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["zsyncmake", "-u", "files/pack.bin", "-o", release / "pack.zsync",
                        new], check=True, stdout=subprocess.DEVNULL, cwd=release)

    b.generated(name.replace("/", "-"), store_parameters(b, n), make)
    return name


@dataclass
class Fetch:
    run: Run
    sent: int
    requests: int


def counted(b, what):
    mark = sent_mark(b)
    run = what()
    return Fetch(run, *sent_since(b, mark))


def rows_patch(b, rows):
    old, _ = pack_pair(b)
    name = patch_release(b)
    base = b.url(name)
    label = f"patch of a {size_label(b.args.big_bytes)} pack (16 × 64 KiB rewritten, 4 KiB" \
            " inserted)"

    def seeded(which):
        folder = b.fresh_dir(f"patch-{which}")
        shutil.copyfile(old, folder / "pack.bin")
        if which != "ours":
            (folder / "out").mkdir()
        sync()
        return folder

    def ours():
        folder = seeded("ours")
        return counted(b, lambda: b.update(folder, name, stderr_name="patch"))

    def casync():
        folder = seeded("casync")
        return counted(b, lambda: spawn_sequence([
            ["casync", "extract", f"--store={base}/casync/store.castr",
             f"--seed={folder / 'pack.bin'}", f"{base}/casync/pack.caibx",
             folder / "out/pack.bin"],
            ["sync"]], what="casync extract"))

    def zsync():
        folder = seeded("zsync")
        return counted(b, lambda: spawn_sequence([
            ["zsync", "-q", "-i", folder / "pack.bin", "-o", folder / "out/pack.bin",
             f"{base}/pack.zsync"],
            ["sync"]], what="zsync", cwd=folder / "out"))

    results = {"ours": [], "casync": [], "zsync": []}
    for _ in range(b.args.runs):
        for which, run in (("ours", ours), ("casync", casync), ("zsync", zsync)):
            results[which].append(run())
    log = sorted(b.work.glob("*-patch.log"))[-1].read_text(errors="replace")
    if "Files to update" not in log:
        raise BenchError("vxr-update found nothing to patch: " + log[-400:])
    o, c, z = results["ours"], results["casync"], results["zsync"]
    if 10 in rows:
        b.table.rows.append(Row(f"{label}: bytes fetched vs casync", [r.sent for r in o],
                                [r.sent for r in c], fmt=fmt_bytes, target="≤ 1.0",
                                meets=ratio_at_most(1.0)))
        b.table.rows.append(Row(f"{label}: bytes fetched vs zsync (moonshot)",
                                [r.sent for r in o], [r.sent for r in z], fmt=fmt_bytes,
                                target="≤ 1.0", meets=ratio_at_most(1.0)))
        b.table.notes.append(
            f"Patch: bytes nginx sent (all requests: manifest, lists, index, chunks) — ours"
            f" {o[0].sent:,} in {o[0].requests} requests, casync {c[0].sent:,} in"
            f" {c[0].requests}, zsync {z[0].sent:,} in {z[0].requests}; the edits themselves"
            f" are {16 * 64 + 4} KiB.")
    if 11 in rows:
        b.table.rows.append(Row(f"{label}: time vs casync extract --seed",
                                [r.run.seconds for r in o], [r.run.seconds for r in c],
                                target="≤ 1.0", meets=ratio_at_most(1.0)))
        b.table.notes.append(
            "Patch time, medians: zsync"
            f" {fmt_seconds(statistics.median(r.run.seconds for r in z))}; each side ends with"
            " its output flushed (vxr-update by its own flushes, the references by sync).")
    if 12 in rows:
        b.table.rows.append(Row(f"{label}: peak RSS", [r.run.peak_rss for r in o], fmt=fmt_mib,
                                target="< 64 MiB", meets=lambda v: v < 64 * MIB))


def tree_release(b):
    n = b.args.tree_bytes
    name = f"cs/tree-{n}{level_tag(b)}"
    release = b.www / name
    source = b.data / f"tree-{n}"

    def make_source():
        if source.exists():
            shutil.rmtree(source)
        subprocess.run([b.tools["data"], "tree", source, str(n)], check=True)

    b.generated(f"tree-{n}", f"{n}\n", make_source)

    def make():
        if release.exists():
            shutil.rmtree(release)
        shutil.copytree(source, release / "files", copy_function=os.link)
        publish_chunked(b, release, "tree-1")

    b.generated(name.replace("/", "-"), store_parameters(b, n), make)
    return name, source


def zstd_size(path):
    with open(path, "rb") as f:
        out = subprocess.run(["zstd", "-3", "-q", "-c"], stdin=f, capture_output=True,
                             check=True).stdout
    return len(out)


def row_tree(b):
    name, source = tree_release(b)
    files = sorted(p for p in source.rglob("*") if p.is_file())
    sizes = {p: p.stat().st_size for p in files}
    packed = {p: zstd_size(p) for p in files}
    small = [p for p in files if sizes[p] < CHUNK_THRESHOLD]
    # Bytes are the same at every run: one of each says it.
    install = b.fresh_dir("tree-ours")
    fetch = counted(b, lambda: b.update(install, name, stderr_name="tree"))
    reference = sum(packed.values())
    total = sum(sizes.values())
    b.table.rows.append(Row(f"fresh install of a compressible tree ({size_label(total)},"
                            f" {len(files)} files): bytes fetched vs zstd -3 of each file",
                            [fetch.sent], [reference], fmt=fmt_bytes, target="≤ 1.05",
                            meets=ratio_at_most(1.05)))
    b.table.notes.append(
        f"Tree: {len(files)} files, {len(small)} under the {CHUNK_THRESHOLD // MIB} MiB chunk"
        f" threshold holding {sum(sizes[p] for p in small):,} of {total:,} bytes (zstd -3:"
        f" {sum(packed[p] for p in small):,}); zstd -3 of the rest"
        f" {reference - sum(packed[p] for p in small):,}; vxr-update was sent"
        f" {fetch.sent:,} bytes in {fetch.requests} requests.")


def incompressible_file(b):
    n = b.args.big_bytes
    folder = b.data / f"incompressible-{n}"

    def make():
        folder.mkdir(parents=True, exist_ok=True)
        subprocess.run([b.tools["data"], "pack", folder / "big.bin", str(n), "23"], check=True)

    b.generated(f"incompressible-{n}", f"{n}\n", make)
    return folder / "big.bin"


def incompressible_release(b, chunked):
    n = b.args.big_bytes
    name = f"cs/{'chunked' if chunked else 'whole'}-{n}{level_tag(b) if chunked else ''}"
    release = b.www / name
    source = incompressible_file(b)

    def make():
        if release.exists():
            shutil.rmtree(release)
        (release / "files").mkdir(parents=True)
        os.link(source, release / "files/big.bin")
        if chunked:
            publish_chunked(b, release, "chunked-1")
        else:
            b.publish(release, "whole-1")

    b.generated(name.replace("/", "-"), store_parameters(b, n) if chunked else f"{n}\n", make)
    return name


def row_chunked_install(b):
    chunked = incompressible_release(b, True)
    whole = incompressible_release(b, False)
    dirs, before_ours, before_ref = fresh_pair(b, "chunked")
    fetched = []

    def ours():
        fetch = counted(b, lambda: b.update(dirs["ours"], chunked, stderr_name="chunked"))
        fetched.append(fetch)
        return fetch.run

    ours_runs, ref = alternate(
        b.args.runs, ours, lambda: b.update(dirs["reference"], whole, stderr_name="whole"),
        before_ours, before_ref)
    b.fresh_dir("chunked-ours")
    b.fresh_dir("chunked-reference")
    label = size_label(b.args.big_bytes)
    b.table.rows.append(Row(f"fresh install, {label} incompressible with a chunk store: time vs"
                            " the same without one", [r.seconds for r in ours_runs],
                            [r.seconds for r in ref], target="≤ 1.1", meets=ratio_at_most(1.1)))
    b.table.notes.append(
        f"Incompressible install with a chunk store: vxr-update was sent {fetched[0].sent:,}"
        f" bytes in {fetched[0].requests} requests for a file of {b.args.big_bytes:,}.")


def row_publish(b):
    source = incompressible_file(b)
    files = b.data / f"incompressible-{b.args.big_bytes}"
    stores = {}

    def before(which):
        def prepare():
            stores[which] = b.fresh_dir(f"publish-{which}")
            sync()
        return prepare

    def ours():
        with b.log("publish") as err:
            return spawn_sequence([
                [b.tools["manifest"], "build", files, "--version", "publish-1",
                 "--chunk-store", stores["ours"] / "chunks", *chunk_options(b)],
                ["sync"]], stderr=err, what=f"vxr-manifest build ({err.name})")

    def casync():
        return spawn_sequence([
            ["casync", "make", f"--store={stores['reference'] / 'store.castr'}",
             stores["reference"] / "big.caibx", source],
            ["sync"]], what="casync make")

    ours_runs, ref = alternate(b.args.runs, ours, casync, before("ours"), before("reference"))
    sizes = {which: sum(p.stat().st_size for p in stores[which].rglob("*") if p.is_file())
             for which in stores}
    b.fresh_dir("publish-ours")
    b.fresh_dir("publish-reference")
    level = "the default" if b.args.zstd_level is None else str(b.args.zstd_level)
    b.table.rows.append(Row(f"publish {size_label(b.args.big_bytes)} with a chunk store (zstd"
                            f" level {level}): time vs casync make",
                            [r.seconds for r in ours_runs], [r.seconds for r in ref],
                            target="≤ 1.0", meets=ratio_at_most(1.0)))
    b.table.notes.append(
        f"Publishing: our store {sizes['ours']:,} bytes, casync's {sizes['reference']:,};"
        " each side ends with sync.")


# --- [6] main -----------------------------------------------------------------------------


LAST_ROW = 15


def parse_size(text):
    units = {"K": KIB, "M": MIB, "G": GIB}
    number, unit = (text[:-1], units[text[-1].upper()]) if text[-1:].upper() in units else \
        (text, 1)
    try:
        value = int(number) * unit
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text}") from None
    if value < 4 * MIB:
        raise argparse.ArgumentTypeError("sizes start at 4M")
    return value


def parse_rows(text):
    rows = set()
    for part in text.split(","):
        if "-" in part:
            lo, hi = part.split("-", 1)
            rows.update(range(int(lo), int(hi) + 1))
        else:
            rows.add(int(part))
    if not rows <= set(range(1, LAST_ROW + 1)):
        raise argparse.ArgumentTypeError(f"rows are numbered 1 to {LAST_ROW}")
    return rows


def main():
    parser = argparse.ArgumentParser(
        prog="scripts/bench", description="Measures the launcher against reference tools.",
        epilog="Rows: 1 up-to-date check, 2 one 2 GiB file, 3 2,000 small files, 4 the same "
               "with 50 ms round trips, 5 flush calls, 6 manifest reading, 7 first frame, "
               "8 memory after start-up, 9 idle CPU; with a chunk store: 10 bytes, 11 time and "
               "12 memory of a patch, 13 bytes of a compressible tree, 14 time of an "
               "incompressible install, 15 publishing.")
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--rows", type=parse_rows, default=set(range(1, LAST_ROW + 1)),
                        help="rows to run, e.g. 1,3 or 7-9 (default: all)")
    parser.add_argument("--runs", type=int, default=5, help="runs of each side (default 5)")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--delay-files", type=int, default=SMALL_FILES,
                        help="files fetched in the 50 ms row (default and most: all 2000)")
    parser.add_argument("--idle-seconds", type=float, default=10.0)
    parser.add_argument("--big-bytes", type=parse_size, default=PACK_BYTES,
                        help="size of the pack and file of rows 10-12, 14, 15 (default 2G)")
    parser.add_argument("--tree-bytes", type=parse_size, default=TREE_BYTES,
                        help="size of the compressible tree of row 13 (default 256M)")
    parser.add_argument("--zstd-level", type=int, default=None,
                        help="zstd level of the chunk stores published (default: the tool's)")
    args = parser.parse_args()
    if args.runs < 1 or args.delay_files < 1:
        parser.error("--runs and --delay-files must be at least 1")

    bench = Bench(args)
    if bench.work.exists():
        shutil.rmtree(bench.work)
    bench.work.mkdir(parents=True)
    bench.www.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    steps = [
        (1, row_check), (2, row_big_file), (3, row_small_files), (4, row_delayed),
        (5, row_flushes), (6, row_manifests), (13, row_tree), (14, row_chunked_install),
        (15, row_publish),
    ]
    try:
        bench.start_nginx()
        window_rows = args.rows & {7, 8, 9}
        if window_rows:
            steps.append((min(window_rows), lambda b: rows_window(b, window_rows)))
        patch_rows = args.rows & {10, 11, 12}
        if patch_rows:
            steps.append((min(patch_rows), lambda b: rows_patch(b, patch_rows)))
        steps.sort(key=lambda step: step[0])
        partial = bench.work / "table.txt"
        for number, step in steps:
            if number not in args.rows:
                continue
            group = window_rows if number in window_rows else \
                patch_rows if number in patch_rows else {number}
            name = ("rows " if len(group) > 1 else "row ") + ", ".join(map(str, sorted(group)))
            print(f"bench: {name} …", file=sys.stderr, flush=True)
            try:
                step(bench)
            except (BenchError, OSError, subprocess.CalledProcessError) as e:
                bench.table.rows.append(f"{name} could not be measured: {e}")
            # What is measured so far survives a failure or an interruption of later rows.
            partial.write_text(render(bench.table, args.runs))
    finally:
        bench.stop_servers()
    print()
    print(render(bench.table, args.runs), end="")
    print(f"Measured in {time.monotonic() - started:.0f} s; logs in {bench.work}.")


if __name__ == "__main__":
    try:
        main()
    except (BenchError, subprocess.CalledProcessError) as e:
        print(f"bench: {e}", file=sys.stderr)
        sys.exit(1)
