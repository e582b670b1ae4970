"""Traffic mirror benchmark: what mirroring every intercepted flow costs.

One nginx origin (TLS), one vrx with 2 workers, reached through dovsim, in
four set-ups measured in one run: mirroring off (the plugin disabled), and
every flow mirrored to one end of a veth pair (its peer in a namespace of the
benchmark's own, where the frames are dropped) through the pcap device and
through the quarn device. Figures: one intercepted flow's throughput (median
of --repeat downloads of --big-mb MiB, each right after a direct download)
and HTTP/1.1 requests per second over 64 kept-alive connections (h2load),
printed as ratios against mirroring off."""

import json
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "tls"))

from benchlib import bench_args, reserved_port, run_bench, start_vrx, vrx_workdir, wait_for  # noqa: E402
from tls_bench import download, keepalive_rps, make_pki, sh, start_nginx  # noqa: E402

TARGET_MAC = "02:aa:00:00:00:01"


class Veth:
    """The mirror device: one end here, its peer in a namespace of its own."""

    def __init__(self):
        tag = os.getpid() % 100000
        self.ns, self.device, self.peer = f"vrxmb-{tag}", f"vmb{tag}a", f"vmb{tag}b"
        sh(["ip", "netns", "add", self.ns])
        sh(["ip", "link", "add", self.device, "type", "veth", "peer", "name", self.peer, "netns", self.ns])
        sh(["sysctl", "-qw", f"net.ipv6.conf.{self.device}.disable_ipv6=1"])
        sh(["ip", "link", "set", self.device, "up"])
        sh(["ip", "-n", self.ns, "link", "set", self.peer, "up"])

    def close(self):
        subprocess.run(["ip", "netns", "del", self.ns], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "link", "del", self.device], stderr=subprocess.DEVNULL)


def mirror_rules(d):
    """Every shipped security policy mirrors to profile 5 (one MAC target)."""
    path = os.path.join(d, "resource", "nork", "static_rules.json")
    rules = json.load(open(path))
    for row in rules["tables"]["ZTQ_SECURITY_COMPILE"]:
        row[6]["decrypt_mirror"] = {"enable": 1, "mirror_profile": 5}
    rules["tables"]["PXY_PROFILE_TRAFFIC_MIRROR"] = [[5, "bench", {"mac": [TARGET_MAC]}, 1]]
    json.dump(rules, open(path, "w"))


class Vrx:
    def __init__(self, a, procs, work, pki, origin_port, tag, mirror_type, device):
        self.procs = procs
        d = os.path.join(work, f"vrx-{tag}")
        keys = {
            ("system", "nr_worker_threads"): 2,
            ("STAT", "statsd_set_prometheus_port"): 0,
            ("dov", "scm_socket_file"): "./run/scm.sock",
            ("dov", "send_switch"): 0,
            ("dov", "watchdog_switch"): 0,
            ("ssl", "trusted_cert_file"): pki["origin_ca"],
            ("key_keeper", "key_type"): "ec",
            ("key_keeper", "key_pool_size"): 16,
        }
        if mirror_type is not None:
            keys.update({("traffic_mirror", "enable"): 1, ("traffic_mirror", "device"): device,
                         ("traffic_mirror", "type"): mirror_type})
        vrx_workdir(d, keys)
        mirror_rules(d)
        self.ca = os.path.join(d, "gateway-ca.crt")
        sh(["openssl", "x509", "-in", os.path.join(d, "resource", "vrx", "vexolab-ca.pem"), "-out", self.ca])
        self.proc = start_vrx(procs, f"vrx-{tag}", os.path.join(a.build_dir, "platform", "vrx"), d, 60, d)
        dlog = os.path.join(work, f"dovsim-{tag}.log")
        self.dov = procs.start(f"dovsim-{tag}", [
            os.path.join(a.build_dir, "tools", "dovsim", "dovsim"), "--scm-socket", "./run/scm.sock", "--no-cmsg",
            "--protocol", "tls", "--output", "/dev/null", "--listen", f"127.0.0.1:0=127.0.0.1:{origin_port}"],
            cwd=d)
        wait_for(lambda: "dovsim: ready" in open(dlog).read(), 10, "dovsim")
        self.port = int(re.search(r"listening on 127\.0\.0\.1:(\d+)", open(dlog).read()).group(1))

    def stop(self):
        self.procs.stop(self.dov)
        self.procs.stop(self.proc)


def main():
    ap = bench_args(workers=False)
    ap.add_argument("--big-mb", type=int, default=512)
    ap.add_argument("--repeat", type=int, default=5)
    run_bench(ap.parse_args(), "mirror", run)


def run(a, work, procs, results):
    veth = Veth()
    try:
        pki = make_pki(os.path.join(work, "pki"))
        origin = reserved_port()
        start_nginx(procs, work, pki, origin, a.big_mb, None)
        direct_runs = []
        for tag, mirror_type in (("off", None), ("pcap", 0), ("quarn", 1)):
            v = Vrx(a, procs, work, pki, origin, tag, mirror_type, veth.device)
            runs = []
            for _ in range(a.repeat):
                direct_runs.append(download(a, origin, pki["origin_ca"], None))
                runs.append(download(a, v.port, v.ca, None))
            rps = keepalive_rps(a, v.port, None)
            results[tag] = {"gbit_s": statistics.median(runs), "req_s": rps}
            print(f"mirror {tag:5}: one flow {results[tag]['gbit_s']:.2f} Gbit/s, keep-alive {rps:,.0f} req/s",
                  flush=True)
            v.stop()
        direct = statistics.median(direct_runs)
        print(f"direct     : one flow {direct:.2f} Gbit/s")
        for tag in ("pcap", "quarn"):
            print(f"{tag:5} / off: throughput {results[tag]['gbit_s'] / results['off']['gbit_s']:.2f}, "
                  f"requests {results[tag]['req_s'] / results['off']['req_s']:.2f} (target: throughput >= 0.7)")
        results["direct_gbit_s"] = direct
    finally:
        veth.close()


if __name__ == "__main__":
    main()
