"""`cmake --install` into a DESTDIR: exactly the listed files, and the
installed trell runs from there with an empty environment, finding its
libraries, its module and its configuration file by itself.  The Kubernetes
Job template: its secret private, its store on a claim, its shard from the
completion index, and trell taking its arguments as a pod would give them."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

import common
import installed


class InstalledTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.destdir = installed.install_tree()
        cls.root = os.path.join(cls.destdir, installed.PREFIX.lstrip("/"))
        cls.trell = os.path.join(cls.root, "bin", "trell")
        cls.config = os.path.join(cls.destdir, installed.SYSCONFDIR.lstrip("/"), "trell",
                                  "trell.conf")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.destdir, ignore_errors=True)

    def run_clean(self, *args, extra_env=None):
        """The installed trell with nothing in its environment (env -i)."""
        work = tempfile.mkdtemp(prefix="trell-installed-")
        self.addCleanup(shutil.rmtree, work, True)
        env = ["env", "-i"] + ["%s=%s" % kv for kv in (extra_env or {}).items()]
        # The installed configuration names system paths; these two win.
        return subprocess.run(env + [self.trell, "--out", os.path.join(work, "out"), "--log",
                                     os.path.join(work, "log")] + list(args),
                              capture_output=True, text=True, timeout=120), work

    def test_the_tree_holds_exactly_the_listed_files(self):
        expected = installed.manifest()
        found = installed.tree_files(self.destdir)
        self.assertEqual(sorted(found), sorted(expected))
        for path, mode in expected.items():
            with self.subTest(path=path):
                self.assertEqual(oct(found[path]), oct(mode))

    def test_no_installed_file_looks_in_the_build_directory(self):
        # The programs' search paths and the texts; debugging information
        # may name the sources, it is stripped in the package.
        build = os.path.realpath(common.BUILD)
        for path in installed.manifest():
            full = os.path.join(self.destdir, path)
            with open(full, "rb") as f:
                elf = f.read(4) == b"\x7fELF"
            with self.subTest(path=path):
                if elf:
                    text = subprocess.run(["readelf", "-d", full], capture_output=True,
                                          text=True, check=True).stdout
                elif path.endswith(".gz"):
                    text = subprocess.run(["zcat", full], capture_output=True, text=True,
                                          check=True).stdout
                else:
                    with open(full) as f:
                        text = f.read()
                self.assertFalse(build in text, "%s names %s" % (path, build))
                self.assertFalse("@TRELL_" in text and path.endswith((".service", ".timer", ".conf")),
                                 "%s keeps a placeholder" % path)

    def test_info_with_an_empty_environment(self):
        r, _ = self.run_clean("info")
        self.assertEqual(r.returncode, 0, r.stderr)
        built = subprocess.run([common.TRELL, "info"], capture_output=True, text=True)
        self.assertEqual(r.stdout, built.stdout)
        self.assertIn("FeatureName:", r.stdout)

    def test_libraries_and_module_come_from_the_tree(self):
        # The loader's record of every object it opened.
        r, _ = self.run_clean("info", extra_env={"LD_DEBUG": "libs"})
        self.assertEqual(r.returncode, 0, r.stderr)
        opened = {}
        for line in r.stderr.splitlines():
            if "calling init: " in line:
                path = line.split("calling init: ", 1)[1].strip()
                opened[os.path.basename(path)] = path
        for name, where in (("libtrelllog.so", "lib/trell"), ("libtrellcollect.so", "lib/trell"),
                            ("libtrellproto.so", "lib/trell"), ("Vorlan.so", "lib/vorlan")):
            with self.subTest(name=name):
                self.assertIn(name, opened, r.stderr[-3000:])
                self.assertEqual(os.path.realpath(opened[name]),
                                 os.path.realpath(os.path.join(self.root, where, name)))

    def test_collect_with_an_empty_environment(self):
        with common.agents.snmpsim_agent(common.RECORDINGS) as peer:
            work = tempfile.mkdtemp(prefix="trell-installed-")
            self.addCleanup(shutil.rmtree, work, True)
            community = common.community_file(work, "demo")
            r, mine = self.run_clean("collect", "--community-file", community, peer)
            built = common.trell("collect", "--community-file", community, peer)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(built.code, 0, built.stderr)
        paths = [p for p in r.stdout.splitlines() if p]
        self.assertEqual(len(paths), len(built.paths))
        self.assertGreater(len(paths), 0)
        for p in paths:
            self.assertTrue(p.startswith(os.path.join(mine, "out")), p)
            self.assertTrue(common.well_formed(p), p)
        # The same documents as the build tree's trell, the names aside.
        kinds = lambda ps: sorted(os.path.basename(p).split("-")[0] for p in ps)
        self.assertEqual(kinds(paths), kinds(built.paths))

    def test_the_installed_configuration_is_found_and_read(self):
        r = subprocess.run(["env", "-i", self.trell, "--print-config"], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        first = r.stdout.splitlines()[0]
        shown = first.split(": ", 1)[1]
        self.assertEqual(os.path.realpath(shown), os.path.realpath(self.config))
        # A readable path: no "bin/../etc".
        self.assertEqual(shown, os.path.normpath(shown))
        printed = installed.config_settings(r.stdout)
        with open(self.config) as f:
            written = installed.config_settings(f.read())
        self.assertGreater(len(written), 3)
        # The nightly collection: one dead array is no failed unit.
        self.assertEqual(printed["collect.allow-partial"], "true")
        for name, value in written.items():
            with self.subTest(setting=name):
                self.assertEqual(installed.unquote(printed[name]), installed.unquote(value))

    def test_systemd_accepts_the_units(self):
        # The units name the installed trell; here it lives under DESTDIR.
        units = tempfile.mkdtemp(prefix="trell-units-")
        self.addCleanup(shutil.rmtree, units, True)
        unit_dir = os.path.join(self.root, "lib", "systemd", "system")
        names = sorted(os.listdir(unit_dir))
        self.assertEqual(names, ["trell-collect.service", "trell-collect.timer",
                                 "trell-listen.service", "trell-prune.service",
                                 "trell-prune.timer", "trell-serve.service"])
        installed_trell = os.path.join(installed.PREFIX, "bin", "trell")
        for n in names:
            with open(os.path.join(unit_dir, n)) as f:
                text = f.read()
            with open(os.path.join(units, n), "w") as f:
                f.write(text.replace(installed_trell + " ", self.trell + " "))
        for n in names:
            with self.subTest(unit=n):
                r = subprocess.run(["systemd-analyze", "verify", "--man=no",
                                    os.path.join(units, n)], capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))


    def test_the_prune_timer_applies_the_installed_policy_daily(self):
        unit_dir = os.path.join(self.root, "lib", "systemd", "system")

        def settings(name):
            found = {}
            with open(os.path.join(unit_dir, name)) as f:
                for line in f:
                    line = line.strip()
                    if line and line[0] not in "#;[" and "=" in line:
                        key, value = line.split("=", 1)
                        found.setdefault(key, []).append(value)
            return found

        timer = settings("trell-prune.timer")
        self.assertEqual((timer["OnCalendar"], timer["Persistent"], timer["WantedBy"]),
                         (["daily"], ["true"], ["timers.target"]))
        service = settings("trell-prune.service")
        collect = settings("trell-collect.service")
        installed_trell = os.path.join(installed.PREFIX, "bin", "trell")
        self.assertEqual(service["ExecStart"], [
            "%s --config %s prune" % (installed_trell,
                                      os.path.join(installed.SYSCONFDIR, "trell", "trell.conf"))])
        self.assertEqual(service["LimitCORE"], ["0"])
        # Run as the store's user, sandboxed as the collection is.
        for key in ("User", "Group", "StateDirectory", "WorkingDirectory", "UMask",
                    "NoNewPrivileges", "ProtectSystem", "ProtectHome", "PrivateTmp",
                    "PrivateDevices", "CapabilityBoundingSet", "SystemCallFilter",
                    "MemoryDenyWriteExecute", "RestrictNamespaces"):
            with self.subTest(setting=key):
                self.assertEqual(service[key], collect[key])
        # The policy it applies is in the installed configuration file.
        r = subprocess.run(["env", "-i", self.trell, "--print-config"], capture_output=True,
                           text=True)
        self.assertEqual(installed.printed_settings(r.stdout)["prune.keep-days"], ("90", True))


TEMPLATE = os.path.join(common.SOURCE, "deploy", "kubernetes", "collect-cronjob.yaml")


def expand(text, env):
    """Kubernetes' expansion of $(NAME) in a container's args and
    subPathExpr: a name defined in env is replaced, $$ is a $."""
    return re.sub(r"\$\$|\$\(([A-Za-z_][A-Za-z0-9_]*)\)",
                  lambda m: "$" if m.group(0) == "$$" else env.get(m.group(1), m.group(0)),
                  text)


class KubernetesTemplateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(TEMPLATE) as f:
            docs = [d for d in yaml.safe_load_all(f) if d]
        cls.kinds = {d["kind"]: d for d in docs}
        cls.job = cls.kinds["CronJob"]["spec"]["jobTemplate"]
        cls.pod = cls.job["spec"]["template"]["spec"]
        cls.container = cls.pod["containers"][0]
        cls.volumes = {v["name"]: v for v in cls.pod["volumes"]}
        cls.mounts = {m["name"]: m for m in cls.container["volumeMounts"]}

    def test_the_secret_is_private_to_its_owner(self):
        # 0400 in YAML is octal: 256.  trell refuses a community file its
        # group or others can read; the init container copies the Secret's
        # files for trell's user, 0400 too, into memory.
        mode = self.volumes["secret"]["secret"]["defaultMode"]
        self.assertEqual(mode, 256)
        self.assertEqual(mode & 0o077, 0)
        (init,) = self.pod["initContainers"]
        self.assertIn("install -m 0400 -o 10001 -g 10001", init["command"][-1])
        self.assertEqual(self.volumes["communities"]["emptyDir"]["medium"], "Memory")
        self.assertTrue(self.mounts["communities"]["readOnly"])
        self.assertTrue(self.mounts["targets"]["readOnly"])

    def test_the_store_is_a_persistent_claim(self):
        self.assertEqual(sorted(self.kinds), ["CronJob", "PersistentVolumeClaim"])
        claim = self.kinds["PersistentVolumeClaim"]
        store = self.volumes[self.mounts["store"]["name"]]
        self.assertEqual(sorted(store), ["name", "persistentVolumeClaim"])
        self.assertEqual(store["persistentVolumeClaim"]["claimName"], claim["metadata"]["name"])
        # All the Job's pods mount it at once.
        self.assertIn("ReadWriteMany", claim["spec"]["accessModes"])

    def test_the_shard_comes_from_the_completion_index(self):
        spec = self.job["spec"]
        self.assertEqual(spec["completionMode"], "Indexed")
        self.assertEqual(spec["completions"], spec["parallelism"])
        args = self.container["args"]
        shard = args[args.index("--shard") + 1]
        self.assertEqual(shard, "$(JOB_COMPLETION_INDEX)/%d" % spec["completions"])
        # Defined in the container's environment, so that $(...) expands.
        env = {e["name"]: e for e in self.container["env"]}
        self.assertEqual(env["JOB_COMPLETION_INDEX"]["valueFrom"]["fieldRef"]["fieldPath"],
                         "metadata.annotations['batch.kubernetes.io/job-completion-index']")
        self.assertIn("$(JOB_COMPLETION_INDEX)", self.mounts["store"]["subPathExpr"])

    def test_trell_takes_the_arguments_each_pod_gets(self):
        # Every pod's command line as the kubelet makes it, run by the
        # built trell on files laid out as the pod sees them: the shards
        # split the targets without overlap, each into its own directory.
        work = tempfile.mkdtemp(prefix="trell-k8s-")
        self.addCleanup(shutil.rmtree, work, True)
        config = os.path.join(work, "etc-trell")
        secrets = os.path.join(work, "run-trell")
        os.makedirs(config)
        os.makedirs(secrets)
        names = ["array%02d" % i for i in range(12)]
        # The pod's /run/trell/community, where it stands here.
        community = os.path.join(secrets, "community")
        for path, text, mode in (
                (os.path.join(config, "targets"),
                 "".join("udp:127.0.0.1:9 name=%s community-file=%s\n" % (n, community)
                         for n in names), 0o444),
                (community, "public\n", 0o400)):
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, mode)
        self.assertEqual(self.container["command"], ["/usr/bin/trell"])
        count = self.job["spec"]["completions"]
        seen = []
        for index in range(count):
            env = {"JOB_COMPLETION_INDEX": str(index)}
            store = os.path.join(work, "store", expand(self.mounts["store"]["subPathExpr"], env))
            os.makedirs(store)
            mounts = {self.mounts["targets"]["mountPath"]: config,
                      self.mounts["communities"]["mountPath"]: secrets,
                      self.mounts["store"]["mountPath"]: store}
            args = []
            for a in self.container["args"]:
                a = expand(a, env)
                for inside, outside in mounts.items():
                    if a == inside or a.startswith(inside + "/"):
                        a = outside + a[len(inside):]
                args.append(a)
            with self.subTest(shard=index):
                r = subprocess.run([common.TRELL] + args + ["-t", "0.2", "-r", "0"],
                                   capture_output=True, text=True, timeout=120)
                # 1: the shard's arrays do not answer; never a usage error.
                self.assertIn(r.returncode, (0, 1), r.stderr)
                with open(os.path.join(store, "summary.json")) as f:
                    summary = json.load(f)
                seen += [t["name"] for t in summary["targets"]]
        self.assertEqual(sorted(seen), names)


if __name__ == "__main__":
    unittest.main()
