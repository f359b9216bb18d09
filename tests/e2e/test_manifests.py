"""The Kubernetes manifests of deploy/kubernetes and the image's build file:
each object valid against the API's definitions of the fields it uses
(tests/data/kubernetes, a strict subset), every container non-root (the
init containers aside, root only to copy a Secret, with CAP_CHOWN alone),
a read-only root filesystem, no privilege escalation, every capability
dropped and none added but where a port below 1024 needs it, requests and
limits, probes on what runs long, the Secrets mounted 0400, and each
command line one the built trell accepts."""
import json
import os
import re
import subprocess
import unittest

import yaml

import common

DEPLOY = os.path.join(common.SOURCE, "deploy", "kubernetes")
CONTAINERFILE = os.path.join(common.SOURCE, "deploy", "container", "Containerfile")
SCHEMA = os.path.join(common.SOURCE, "tests", "data", "kubernetes", "objects.schema.json")
# What a container that is not an init container may add, by the lowest
# port it listens on: only a port below 1024 needs NET_BIND_SERVICE.
INIT_CAPABILITIES = {"CHOWN"}
KINDS = {"CronJob", "Deployment", "Service", "PersistentVolumeClaim"}


def documents():
    """[(file name, object)] of every manifest."""
    out = []
    for name in sorted(os.listdir(DEPLOY)):
        if name.endswith(".yaml"):
            with open(os.path.join(DEPLOY, name)) as f:
                out += [(name, d) for d in yaml.safe_load_all(f) if d is not None]
    return out


def pod_template(obj):
    """The pod template of a workload, or None."""
    if obj["kind"] == "CronJob":
        return obj["spec"]["jobTemplate"]["spec"]["template"]
    if obj["kind"] in ("Deployment", "Job"):
        return obj["spec"]["template"]
    return None


class ManifestsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.docs = documents()

    def workloads(self):
        return [(n, d, pod_template(d)) for n, d in self.docs if pod_template(d) is not None]

    def test_every_object_is_valid_against_the_schema(self):
        try:
            import jsonschema
        except ImportError:
            self.skipTest("no jsonschema module (Debian: python3-jsonschema)")
        with open(SCHEMA) as f:
            schema = json.load(f)
        validator = jsonschema.Draft7Validator(schema)
        self.assertEqual({d["kind"] for _, d in self.docs}, KINDS)
        for name, d in self.docs:
            with self.subTest(file=name, kind=d["kind"], name=d["metadata"]["name"]):
                errors = [e.message for e in validator.iter_errors(d)]
                self.assertEqual(errors, [])
        # The schema refuses what it should: a misspelt field, a wrong type.
        name, cron = next((n, d) for n, d in self.docs if d["kind"] == "CronJob")
        bad = json.loads(json.dumps(cron))
        pod_template(bad)["spec"]["containers"][0]["securityContext"][
            "readOnlyRootFileSystem"] = True
        self.assertFalse(validator.is_valid(bad))
        bad = json.loads(json.dumps(cron))
        bad["spec"]["jobTemplate"]["spec"]["completions"] = "4"
        self.assertFalse(validator.is_valid(bad))

    def test_every_container_is_locked_down(self):
        self.assertEqual(len(self.workloads()), 3)
        for name, d, template in self.workloads():
            spec = template["spec"]
            pod = spec.get("securityContext", {})
            self.assertTrue(pod.get("runAsNonRoot"), name)
            self.assertNotEqual(pod.get("runAsUser", 0), 0, name)
            self.assertEqual(pod.get("seccompProfile", {}).get("type"), "RuntimeDefault", name)
            self.assertIs(spec.get("automountServiceAccountToken"), False, name)
            for init in (False, True):
                for c in spec.get("initContainers" if init else "containers", []):
                    with self.subTest(file=name, container=c["name"]):
                        sc = c.get("securityContext", {})
                        self.assertIs(sc.get("allowPrivilegeEscalation"), False)
                        self.assertIs(sc.get("readOnlyRootFilesystem"), True)
                        self.assertNotIn("privileged", sc)
                        self.assertEqual(sc.get("capabilities", {}).get("drop"), ["ALL"])
                        added = set(sc.get("capabilities", {}).get("add", []))
                        ports = [p["containerPort"] for p in c.get("ports", [])]
                        if init:
                            self.assertLessEqual(added, INIT_CAPABILITIES)
                            self.assertEqual(ports, [])
                        else:
                            # Non-root as the pod says, and a capability
                            # only for a privileged port.
                            self.assertNotIn("runAsUser", sc)
                            self.assertNotIn("runAsNonRoot", sc)
                            wanted = {"NET_BIND_SERVICE"} if any(p < 1024 for p in ports) \
                                else set()
                            self.assertEqual(added, wanted)
                        for kind in ("requests", "limits"):
                            self.assertEqual(sorted(c.get("resources", {}).get(kind, {})),
                                             ["cpu", "memory"], kind)
                        self.assertRegex(c["image"], r"^trell:\d")

    def test_long_running_containers_have_probes_on_their_own_ports(self):
        for name, d, template in self.workloads():
            if d["kind"] != "Deployment":
                continue
            for c in template["spec"]["containers"]:
                with self.subTest(file=name, container=c["name"]):
                    names = {p.get("name") for p in c["ports"]} | \
                        {p["containerPort"] for p in c["ports"]}
                    for probe in ("readinessProbe", "livenessProbe"):
                        self.assertIn(probe, c)
                        action = c[probe].get("httpGet") or c[probe].get("tcpSocket")
                        self.assertIsNotNone(action, probe)
                        self.assertIn(action["port"], names, probe)

    def test_volumes_secrets_0400_and_every_mount_defined(self):
        secrets = 0
        for name, d, template in self.workloads():
            spec = template["spec"]
            volumes = {v["name"]: v for v in spec.get("volumes", [])}
            for v in volumes.values():
                if "secret" in v:
                    secrets += 1
                    with self.subTest(file=name, volume=v["name"]):
                        self.assertEqual(v["secret"].get("defaultMode"), 0o400)
                        # Only an init container reads the Secret itself.
                        readers = [c["name"] for c in spec["containers"]
                                   for m in c.get("volumeMounts", []) if m["name"] == v["name"]]
                        self.assertEqual(readers, [])
            for c in spec.get("initContainers", []) + spec["containers"]:
                for m in c.get("volumeMounts", []):
                    with self.subTest(file=name, container=c["name"], mount=m["name"]):
                        self.assertIn(m["name"], volumes)
                        # What the root filesystem cannot take: only
                        # volumes are written.
        self.assertEqual(secrets, 3)

    def test_services_select_their_pods_and_name_their_ports(self):
        pods = {d["metadata"]["name"]: t for _, d, t in self.workloads()}
        services = [(n, d) for n, d in self.docs if d["kind"] == "Service"]
        self.assertEqual({d["metadata"]["name"] for _, d in services},
                         {"trell-listen", "trell-serve"})
        for name, svc in services:
            with self.subTest(service=svc["metadata"]["name"]):
                template = pods[svc["metadata"]["name"]]
                labels = template["metadata"]["labels"]
                self.assertTrue(svc["spec"]["selector"].items() <= labels.items())
                ports = {(p.get("name"), p.get("protocol", "TCP")) for c in
                         template["spec"]["containers"] for p in c.get("ports", [])}
                for p in svc["spec"]["ports"]:
                    self.assertIn((p["targetPort"], p.get("protocol", "TCP")), ports)
        listen = dict(services)["listen.yaml"]
        self.assertEqual([(p["port"], p["protocol"]) for p in listen["spec"]["ports"]],
                         [(162, "UDP")])

    def test_the_collection_is_an_indexed_cron_job_of_shards_that_allows_partial(self):
        (cron,) = [d for _, d in self.docs if d["kind"] == "CronJob"]
        job = cron["spec"]["jobTemplate"]["spec"]
        self.assertEqual(job["completionMode"], "Indexed")
        self.assertEqual(job["completions"], job["parallelism"])
        self.assertGreater(job["activeDeadlineSeconds"], 0)
        self.assertGreater(job["ttlSecondsAfterFinished"], 0)
        self.assertEqual(cron["spec"]["concurrencyPolicy"], "Forbid")
        (c,) = job["template"]["spec"]["containers"]
        args = c["args"]
        self.assertIn("--allow-partial", args)
        shard = args[args.index("--shard") + 1]
        self.assertEqual(shard, "$(JOB_COMPLETION_INDEX)/%d" % job["completions"])

    def test_the_built_trell_takes_every_command_line(self):
        for name, d, template in self.workloads():
            for c in template["spec"]["containers"]:
                with self.subTest(file=name, container=c["name"]):
                    self.assertEqual(c["command"], ["/usr/bin/trell"])
                    args = [a.replace("$(JOB_COMPLETION_INDEX)", "0") for a in c["args"]]
                    r = subprocess.run([common.TRELL, "--print-config"] + args,
                                       capture_output=True, text=True, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, "")

    def test_the_image_is_built_in_two_stages_on_debian_12_slim(self):
        with open(CONTAINERFILE) as f:
            text = f.read()
        stages = re.findall(r"^FROM (\S+)", text, re.M)
        self.assertEqual(stages, ["debian:12-slim", "debian:12-slim"])
        # The last stage runs as the user the manifests name.
        users = {t["spec"]["securityContext"]["runAsUser"] for _, _, t in self.workloads()}
        self.assertEqual(users, {10001})
        self.assertEqual(re.findall(r"^USER (\S+)", text, re.M), ["10001:10001"])
        self.assertIn("--uid 10001", text)
        # The package this tree builds, with its Depends, nothing of the build.
        self.assertIn("cpack -G DEB", text)
        self.assertIn("COPY --from=build /trell.deb", text)


if __name__ == "__main__":
    unittest.main()
