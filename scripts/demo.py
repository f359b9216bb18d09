#!/usr/bin/env python3
"""The demo: the module's identity, a request without parameters, a
configuration collection from the built-in simulated array, and a few traps
translated by `trell listen`.

Usage: demo.py [--build DIR]
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import agents  # noqa: E402


def banner(text):
    print("\n=== %s ===" % text, flush=True)


def show(cmd):
    print("$ " + " ".join(cmd), flush=True)


def run(cmd):
    show(cmd)
    return subprocess.run(cmd)


def show_documents(paths):
    for path in paths:
        print("--- %s" % path)
        with open(path, encoding="utf-8") as f:
            sys.stdout.write(f.read())
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    build = os.path.abspath(parser.parse_args().build)
    trell = os.path.join(build, "trell")
    work = tempfile.mkdtemp(prefix="trell-demo-")
    out = os.path.join(work, "collected")
    log = os.path.join(work, "trell.log")
    base = [trell, "--out", out, "--log", log]

    banner("The module's identity")
    run([trell, "info"])

    banner("A request without its parameters fails before any SNMP traffic")
    run(base + ["collect", "address=127.0.0.1"])

    banner("Collecting the simulated array (two boxes, controllers of model 3 and 9)")
    community = os.path.join(work, "community")
    with open(community, "w") as f:
        f.write("demo\n")  # the recording the simulator serves for this community
    os.chmod(community, 0o600)
    with agents.snmpsim_agent(os.path.join(SOURCE, "sim", "recordings")) as peer:
        print("agent simulator answering at %s" % peer)
        cmd = base + ["collect", "--community-file", community, peer]
        show(cmd)
        r = subprocess.run(cmd, stdout=subprocess.PIPE, text=True)
    paths = [p for p in r.stdout.splitlines() if p]
    print("exit code %d, %d documents committed" % (r.returncode, len(paths)))
    show_documents(paths)
    if r.returncode != 0:
        return r.returncode

    banner("Translating traps with trell listen")
    accept = os.path.join(work, "accept")
    with open(accept, "w") as f:
        f.write("public\n")
    os.chmod(accept, 0o600)
    traps = os.path.join(work, "traps")
    port = agents.free_udp_port()
    peer = "127.0.0.1:%d" % port
    cmd = [trell, "--out", traps, "--log", log, "listen", "--accept-community", accept,
           "udp:" + peer]
    show(cmd)
    listener = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    print(listener.stderr.readline().strip())
    link = ".1.3.6.1.2.1.2.2.1"
    sends = [
        ["-v", "2c", "-c", "public", peer, "", ".1.3.6.1.6.3.1.1.5.3", link + ".1.7", "i", "7",
         link + ".7.7", "i", "1", link + ".8.7", "i", "2", ".1.3.6.1.4.1.9.9.289.1.1.2.1.7.7",
         "i", "5"],
        ["-v", "1", "-c", "public", peer, ".1.3.6.1.3.94", "10.1.1.1", "6", "1", "",
         ".1.3.6.1.3.94.1.6.1.6.42", "i", "3", ".1.3.6.1.3.94.1.6.1.5.42", "i", "2"],
        ["-v", "2c", "-c", "public", peer, "", ".1.3.6.1.6.3.1.1.5.1"],
        ["-v", "2c", "-c", "public", peer, "", ".1.3.6.1.4.1.99999.0.1"],
    ]
    for args in sends:
        run(["snmptrap"] + args)
    time.sleep(0.5)
    listener.send_signal(signal.SIGTERM)
    out_text, err_text = listener.communicate(timeout=30)
    print(err_text.strip())
    show_documents([p for p in out_text.splitlines() if p])
    print("\nThe log of both runs: %s" % log)
    return 0


if __name__ == "__main__":
    sys.exit(main())
