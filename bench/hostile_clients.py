#!/usr/bin/env python3
"""hostile_clients.py BUILD_DIR [--scenario readers|heads|idle] [--servers N]

pellor (BUILD_DIR/pellor, a release build) against clients that hold its
resources, one scenario per run, each in a fresh process with 2,000 servers
(3.9 MB text body) probing a pellor-mailsink that delivers into one shared
Maildir, interval 60s. Prints VmRSS before and after, how long a scrape took
meanwhile, and the probes' outcome:

  readers  50 clients that send GET /metrics and never read, 150 ms apart
  heads    100 clients that send 1 MiB of an unfinished request head
  idle     1,100 idle connections, under the systemd default descriptor
           limits (soft 1,024, hard 524,288), for 15 s of probing

Needs root or unprivileged user namespaces (scripts/with-probe-config).
"""
import argparse, os, select, socket, subprocess, sys, tempfile, time, urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_mib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def scrape(port, timeout=30):
    start = time.monotonic()
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=timeout) as r:
            body = r.read().decode()
            return r.status, time.monotonic() - start, body
    except Exception as e:  # noqa: BLE001 - a bench reports whatever happened
        return str(e), time.monotonic() - start, ""


def outcome(body):
    delivered = sum(1 for l in body.splitlines() if l.startswith("mail_deliver_success{") and l.endswith(" 1"))
    fails = sum(float(l.rsplit(" ", 1)[1]) for l in body.splitlines() if l.startswith("mail_send_fails_total{"))
    return delivered, int(fails)


def connect(port, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--scenario", default="readers", choices=["readers", "heads", "idle"])
    ap.add_argument("--servers", type=int, default=2000)
    ap.add_argument("--pellor", help="the binary (default BUILD/pellor)")
    a = ap.parse_args()
    pellor = a.pellor or os.path.join(a.build, "pellor")
    sink = os.path.join(a.build, "pellor-mailsink")
    work = tempfile.mkdtemp(prefix="pellor-hostile.")
    md = os.path.join(work, "Maildir")
    sink_port, port = free_port(), free_port()
    sinkp = subprocess.Popen([sink, "--maildir", md, "--port", str(sink_port), "--max-connections", "256"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(work, "pellor.yaml"), "w") as f:
        f.write(f"address: 127.0.0.1\nport: {port}\nlog:\n  level: error\n  log_path: {work}/pellor.log\n")
        f.write("interval: 60s\ntimeout: 20s\nservers:\n")
        for i in range(a.servers):
            f.write(f"  - name: mx{i:05d}.bench.example\n    smtp_host: 127.0.0.1\n    smtp_port: {sink_port}\n"
                    f"    from: probe@bench.example\n    to: probe@bench.example\n    maildir_path: {md}\n")
    cmd = [os.path.join(HERE, "..", "scripts", "with-probe-config"), os.path.join(work, "pellor.yaml"), pellor,
           "--config", os.path.join(work, "pellor.yaml")]
    if a.scenario == "idle":
        cmd = ["prlimit", "--nofile=1024:524288"] + cmd
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "err"), "w"))
    held = []
    try:
        deadline = time.monotonic() + 60
        while scrape(port, 2)[0] != 200:
            if time.monotonic() > deadline:
                sys.exit("pellor did not come up: " + open(os.path.join(work, "err")).read())
            time.sleep(0.2)
        pid = proc.pid  # with-probe-config and prlimit exec the binary
        time.sleep(2)
        status, took, body = scrape(port)
        before = rss_mib(pid)
        print(f"{a.scenario}: {a.servers} servers, body {len(body) / 1e6:.1f} MB, VmRSS before {before:.1f} MiB")
        if a.scenario == "readers":
            for _ in range(50):
                s = connect(port, rcvbuf=4096)
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n")
                held.append(s)
                time.sleep(0.15)
        elif a.scenario == "heads":
            for _ in range(100):
                s = connect(port)
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: h\r\nX-Big: " + b"x" * (1 << 20))
                held.append(s)
        else:
            for _ in range(1100):
                held.append(connect(port))
            time.sleep(15)
        after = rss_mib(pid)
        status, took, body = scrape(port)
        delivered, fails = outcome(body)
        print(f"{a.scenario}: VmRSS after {after:.1f} MiB; a scrape meanwhile: {status} in {took * 1000:.0f} ms; "
              f"servers delivered {delivered}, failed sends {fails}")
        err = open(os.path.join(work, "err")).read().splitlines()
        print(f"{a.scenario}: {sum('cannot connect' in l for l in err)} 'cannot connect' lines on stderr; log:")
        for line in open(os.path.join(work, "pellor.log")).read().splitlines()[-3:]:
            print("   ", line[:200])
    finally:
        for s in held:
            s.close()
        proc.kill()
        proc.wait()
        sinkp.kill()
        sinkp.wait()
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main()
