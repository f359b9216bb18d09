"""trell serve on a store made by real collections from snmpsimd (an array
collected twice with a change between, one whose chassis holds markup, one
nobody answers) and a trap-log fixture: the pages in headless Chromium,
the JSON endpoints against the store read independently, methods other
than GET refused, and HTTP Basic authentication outside loopback."""
import base64
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import warnings

import common
import edited_recordings as edited

sys.path.insert(0, os.path.join(common.SOURCE, "sim"))
import make_recordings  # noqa: E402

try:
    from selenium import webdriver
    from selenium.webdriver.common.by import By
except ImportError:  # Debian's python3-selenium, under another interpreter
    sys.path.append("/usr/lib/python3/dist-packages")
    from selenium import webdriver
    from selenium.webdriver.common.by import By

ARRAY = "arr"
MARKUP = "<script>alert(1)</script>"
CHASSIS = "1.3.6.1.4.1.232.8.2.2.1.1.4.1"  # the chassis name of box 1 in demo
TRAPS = os.path.join(common.SOURCE, "tests", "data", "traps.jsonl")


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_serve(out, *args):
    """trell serve on `out`; (proc, watchdog, base URL) once it listens."""
    proc, watchdog = common.agents.start(
        [common.TRELL, "--out", out, "serve"] + list(args),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    m = re.match(r"listening on (http://\S+/)$", line.strip())
    if not m:
        proc.kill()
        proc.wait()
        common.agents.release(watchdog)
        error = proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()
        raise AssertionError("serve did not start: %r %s" % (line, error))
    return proc, watchdog, m.group(1)


def stop(proc, watchdog):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    common.agents.release(watchdog)
    for stream in (proc.stdout, proc.stderr):
        if stream:
            stream.close()


def get(url, method="GET", auth=None):
    """(status, headers, body text) of one request."""
    req = urllib.request.Request(url, method=method, data=b"x" if method == "POST" else None)
    if auth:
        req.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.headers, r.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode("utf-8", "replace")


def get_from(source, url, auth):
    """(status, headers) of one GET of `url` on a connection from the
    loopback address `source`."""
    parts = urllib.parse.urlsplit(url)
    c = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30,
                                   source_address=(source, 0))
    try:
        headers = {}
        if auth is not None:
            headers["Authorization"] = "Basic " + base64.b64encode(auth.encode()).decode()
        c.request("GET", parts.path or "/", headers=headers)
        r = c.getresponse()
        r.read()
        return r.status, r.headers
    finally:
        c.close()




class ServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trell-serve-")
        data = os.path.join(cls.work, "recordings")
        os.makedirs(data)
        edited.write_all(data)
        records = edited.read(os.path.join(common.RECORDINGS, "demo.snmprec"))
        assert CHASSIS in records, "demo lost its chassis name"
        records[CHASSIS] = ("4", MARKUP)
        make_recordings.write(os.path.join(data, "mark.snmprec"), records)
        cls.agent = common.agents.snmpsim_agent(data, probe_community="boxes")
        cls.peer = cls.agent.__enter__()
        cls.servers = []
        try:
            cls.prepare()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def prepare(cls):
        for community in list(edited.VERSIONS) + ["mark"]:
            subprocess.run(["snmpget", "-v2c", "-c", community, "-t", "5", "-r", "1", cls.peer,
                            ".1.3.6.1.4.1.232.16.1.3.0"], capture_output=True, check=True)
        cls.array_community = os.path.join(cls.work, "array-community")
        mark = common.community_file(cls.work, "mark")
        silent = "127.0.0.1:%d" % common.agents.free_udp_port()
        cls.targets = os.path.join(cls.work, "targets")
        with open(cls.targets, "w") as f:
            f.write("%s name=%s community-file=%s\n" % (cls.peer, ARRAY, cls.array_community))
            f.write("%s name=marked community-file=%s\n" % (cls.peer, mark))
            f.write("%s name=silent community-file=%s\n" % (silent, mark))
        cls.out = os.path.join(cls.work, "out")
        for community in ("boxes", "boxe2"):
            with open(cls.array_community, "w") as f:
                f.write(community + "\n")
            os.chmod(cls.array_community, 0o600)
            r = common.trell("collect", "--targets", cls.targets, "-t", "2", "-r", "1",
                             work=cls.work)
            assert r.code == 1, r.stderr  # silent fails
        shutil.copy(TRAPS, os.path.join(cls.out, "traps.jsonl"))
        proc, watchdog, cls.base = start_serve(cls.out, "--listen", "127.0.0.1:0")
        cls.servers.append((proc, watchdog))

    @classmethod
    def tearDownClass(cls):
        for proc, watchdog in cls.servers:
            stop(proc, watchdog)
        cls.agent.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    def api(self, path):
        status, headers, body = get(self.base + "api/" + path)
        self.assertEqual(status, 200, path + ": " + body)
        self.assertEqual(headers["Content-Type"], "application/json", path)
        return json.loads(body)

    # ---- JSON against the store read here

    def test_fleet_json_matches_health_file(self):
        with open(os.path.join(self.out, "health.json"), encoding="utf-8") as f:
            health = json.load(f)
        j = self.api("fleet")
        names = [t["target"] for t in j["targets"]]
        self.assertEqual(names[0], "silent", "failing targets first")
        self.assertEqual(sorted(names), sorted(["silent", "marked", ARRAY]))
        text = json.dumps(health)
        for t in j["targets"]:
            self.assertIn(t["target"], text, t)
            self.assertEqual(t["state"], "failing" if t["target"] == "silent" else "ok", t)
        silent = [t for t in j["targets"] if t["target"] == "silent"][0]
        self.assertTrue(silent["last_failure_reason"], silent)
        self.assertIsNone(silent["last_success"])

    def test_array_json_matches_newest_documents(self):
        j = self.api("array?target=" + ARRAY)
        newest = {}
        for e in common.index_lines(self.out):
            if e.get("name") == ARRAY:
                newest[e["tag"]] = e["path"]
        self.assertEqual({d["tag"]: d["path"] for d in j["documents"]}, newest)
        for d in j["documents"]:
            doc = subprocess.run([common.TRELL, "show", "--json",
                                  os.path.join(self.out, d["path"])],
                                 capture_output=True, text=True, check=True).stdout
            shown = json.loads(doc)
            blocks = shown["blocks"] if isinstance(shown, dict) and "blocks" in shown else shown
            names = [b["name"] for b in d["blocks"]]
            self.assertTrue(names, d["path"])
            self.assertIn(d["blocks"][0]["name"], json.dumps(blocks), d["path"])
            status, headers, body = get(self.base + d["download"].lstrip("/"))
            self.assertEqual(status, 200, d["download"])
            with open(os.path.join(self.out, d["path"]), encoding="utf-8") as f:
                self.assertEqual(body, f.read(), d["download"])
            self.assertIn("attachment", headers["Content-Disposition"])

    def test_history_json_is_trell_diff(self):
        j = self.api("history?target=" + ARRAY)
        self.assertEqual(len(j["runs"]), 2)
        self.assertEqual((j["old"], j["new"], j["all"]), (0, 1, False))
        r = subprocess.run([common.TRELL, "--out", self.out, "diff", "--latest", ARRAY, "--json"],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(j["diff"], json.loads(r.stdout))
        every = self.api("history?target=%s&old=0&new=1&all=1" % ARRAY)
        r = subprocess.run([common.TRELL, "--out", self.out, "diff", "--latest", ARRAY, "--json",
                            "--all"], capture_output=True, text=True)
        self.assertEqual(every["diff"], json.loads(r.stdout))
        self.assertGreater(len(json.dumps(every["diff"])), len(json.dumps(j["diff"])))

    def test_history_lists_the_collection_attempts_newest_first(self):
        with open(os.path.join(self.out, "runs.jsonl"), encoding="utf-8") as f:
            runs = [json.loads(line) for line in f]
        for target in (ARRAY, "marked"):
            with self.subTest(target=target):
                mine = [r for r in runs if r["target"] == target]
                self.assertEqual(len(mine), 2, runs)
                j = self.api("history?target=" + target)
                self.assertEqual([(a["time"], a["result"], a["requests"]) for a in j["attempts"]],
                                 [(r["time"], r["result"], r["requests"]) for r in reversed(mine)])
                self.assertFalse(j["more_attempts"])
                status, _, body = get(self.base + "history?target=" + target)
                self.assertEqual(status, 200, body)
                table = body[body.index('<table id="attempts">'):]
                table = table[:table.index("</table>")]
                self.assertEqual(table.count("<tr><td>"), 2, table)
                for r in mine:
                    self.assertIn("<td>%s</td>" % r["time"], table)

    def test_traps_json_newest_first_and_filtered(self):
        lines = []
        with open(TRAPS, encoding="utf-8") as f:
            for line in f:
                try:
                    lines.append(json.loads(line))
                except ValueError:
                    pass
        j = self.api("traps")
        self.assertEqual([t["time"] for t in j["traps"]], [t["time"] for t in reversed(lines)])
        self.assertTrue(any(t["unknown"] for t in j["traps"]))
        cases = [("sender=192.0.2.10", lambda t: t["sender"] == "192.0.2.10"),
                 ("trap=.1.3.6.1.4.1.9999.0.7", lambda t: t["trap_oid"] == ".1.3.6.1.4.1.9999.0.7"),
                 ("sender=192.0.2.10&trap=.1.3.6.1.4.1.232.0.11002",
                  lambda t: t["sender"] == "192.0.2.10" and t["trap_oid"].endswith("11002")),
                 ("sender=192.0.2.99", lambda t: False)]
        for query, keep in cases:
            got = self.api("traps?" + query)
            self.assertEqual([t["time"] for t in got["traps"]],
                             [t["time"] for t in reversed(lines) if keep(t)], query)

    def test_unknown_target_is_404(self):
        for path in ("api/array?target=nobody", "api/history?target=nobody", "array?target=nobody",
                     "document?path=health.json", "document?path=../etc/passwd", "nothing"):
            self.assertEqual(get(self.base + path)[0], 404, path)

    def test_trap_documents_in_the_store_are_of_no_array(self):
        # The same store with a listener's traps from 127.0.0.1 in it.
        shared = os.path.join(tempfile.mkdtemp(dir=self.work), "out")
        shutil.copytree(self.out, shared, symlinks=True)
        common.listen_traps(shared, 3, shared + ".log")
        traps = [e for e in common.index_lines(shared) if e["kind"] == "trap"]
        self.assertEqual(len(traps), 3)
        proc, watchdog, base = start_serve(shared, "--listen", "127.0.0.1:0")
        self.addCleanup(stop, proc, watchdog)
        # Each reader of the arrays answers as on the store without them.
        for path in ("array?target=" + ARRAY, "history?target=" + ARRAY,
                     "history?target=%s&old=0&new=1&all=1" % ARRAY,
                     "array?target=marked", "history?target=marked", "fleet"):
            with self.subTest(path=path):
                status, _, body = get(base + "api/" + path)
                self.assertEqual(status, 200, body)
                # Paths in the store named as in the other.
                mine = json.loads(body.replace(json.dumps(shared)[1:-1],
                                               json.dumps(self.out)[1:-1]))
                theirs = self.api(path)
                if "now" in mine:
                    mine["now"] = theirs["now"]
                self.assertEqual(mine, theirs)
        # The traps' sender is no array; its documents are still served.
        for path, code in (("api/history?target=127.0.0.1", 404),
                           ("api/array?target=127.0.0.1", 404),
                           ("array?target=127.0.0.1", 404),
                           ("document?path=" + urllib.parse.quote(traps[0]["path"]), 200)):
            with self.subTest(path=path):
                self.assertEqual(get(base + path)[0], code, path)

    def test_no_write_method(self):
        for method in ("POST", "PUT", "DELETE", "PATCH"):
            for path in ("", "api/fleet", "traps"):
                status, headers, _ = get(self.base + path, method=method)
                self.assertEqual(status, 405, method + " " + path)
                self.assertEqual(headers["Allow"], "GET, HEAD", method)

    def test_no_external_url_in_any_page(self):
        pages = ["", "array?target=" + ARRAY, "array?target=marked", "history?target=" + ARRAY,
                 "traps", "static/trell.css", "static/trell.js"]
        for page in pages:
            status, _, body = get(self.base + page)
            self.assertEqual(status, 200, page)
            for url in re.findall(r"""(?:src|href|action)\s*=\s*["']([^"']*)""", body):
                self.assertTrue(url.startswith("/") and not url.startswith("//"), (page, url))
            self.assertNotRegex(body, r"(?i)(https?:)?//[a-z0-9]", page)

    # ---- the pages in a real browser

    def browser(self):
        port = free_tcp_port()
        driver_proc, watchdog = common.agents.start(
            ["chromedriver", "--port=%d" % port], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (driver_proc.kill(), driver_proc.wait(),
                                 common.agents.release(watchdog)))
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.work)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--user-data-dir=" + profile):
            options.add_argument(a)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        deadline = time.monotonic() + 60
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            driver = webdriver.Remote(command_executor="http://127.0.0.1:%d" % port,
                                      options=options)
        self.addCleanup(driver.quit)
        return driver

    def test_pages_in_chromium(self):
        b = self.browser()
        b.get(self.base)
        rows = b.find_elements(By.CSS_SELECTOR, "#fleet tbody tr")
        self.assertEqual([r.find_elements(By.TAG_NAME, "td")[0].text for r in rows][0], "silent")
        states = {r.find_elements(By.TAG_NAME, "td")[0].text: r.find_elements(By.TAG_NAME, "td")[2].text
                  for r in rows}
        self.assertEqual(states, {"silent": "failing", "marked": "ok", ARRAY: "ok"})
        # Sorting by the target column with a click (the script).
        b.find_elements(By.CSS_SELECTOR, "#fleet th")[0].click()
        rows = b.find_elements(By.CSS_SELECTOR, "#fleet tbody tr")
        self.assertEqual([r.find_elements(By.TAG_NAME, "td")[0].text for r in rows],
                         sorted(states))

        b.get(self.base + "array?target=" + ARRAY)
        tables = b.find_elements(By.CSS_SELECTOR, "table.block")
        self.assertGreater(len(tables), 3)
        headings = [th.text for th in b.find_elements(By.CSS_SELECTOR, "table.block th")]
        self.assertIn("kivFcaCntlrFWRev", headings)
        self.assertIn(edited.NEW_FIRMWARE, b.page_source)
        self.assertTrue(b.find_elements(By.LINK_TEXT, "download"))

        b.get(self.base + "array?target=marked")
        self.assertEqual(b.find_elements(By.TAG_NAME, "script")[0].get_attribute("src"),
                         self.base + "static/trell.js")
        self.assertEqual(len(b.find_elements(By.TAG_NAME, "script")), 1, "markup became a script")
        cells = [td.text for td in b.find_elements(By.CSS_SELECTOR, "table.block td")]
        self.assertIn(MARKUP, cells)

        b.get(self.base + "history?target=" + ARRAY)
        self.assertEqual(len(b.find_elements(By.CSS_SELECTOR, "#runs tbody tr")), 2)
        diff = b.find_element(By.ID, "diff").text
        self.assertIn(edited.FIRMWARE_LINE, diff)
        self.assertIn(edited.DISK_LINE, diff)
        self.assertFalse(any(name in diff for name in edited.VOLATILE), diff)
        b.find_element(By.LINK_TEXT, "Show volatile attributes").click()
        diff = b.find_element(By.ID, "diff").text
        self.assertTrue(any(name in diff for name in edited.VOLATILE), diff)

        b.get(self.base + "traps")
        rows = b.find_elements(By.CSS_SELECTOR, "#traps tbody tr")
        self.assertEqual(len(rows), 3)
        self.assertIn("2026-03-01T10:10:00.000Z", rows[0].text)
        self.assertIn("unknown trap", b.find_element(By.ID, "traps").text)
        self.assertIn("<script>alert('trap')</script>", b.find_element(By.ID, "traps").text)
        self.assertEqual(len(b.find_elements(By.TAG_NAME, "script")), 1)
        b.get(self.base + "traps?sender=192.0.2.20")
        self.assertEqual(len(b.find_elements(By.CSS_SELECTOR, "#traps tbody tr")), 1)

    # ---- where it listens and who may read

    def test_outside_loopback_needs_auth_file(self):
        r = subprocess.run([common.TRELL, "--out", self.out, "serve", "--listen",
                            "0.0.0.0:%d" % free_tcp_port()], capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("--auth-file", r.stderr)

    def test_auth_file_refused_when_others_read_it(self):
        path = os.path.join(self.work, "open-users")
        with open(path, "w") as f:
            f.write("admin:$2b$04$6XVRjPSAuPaWraG8iDVcK.pvnFGbZ5T/PmbAIdzDaZYifNiRlIU9W\n")
        os.chmod(path, 0o644)
        r = subprocess.run([common.TRELL, "--out", self.out, "serve", "--listen", "0.0.0.0:0",
                            "--auth-file", path], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2, r.stderr)

    def test_basic_auth(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            import crypt
        path = os.path.join(self.work, "users")
        with open(path, "w") as f:
            f.write("# who may read\nadmin:%s\n" % crypt.crypt(
                "right horse", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)))
            f.write("other:%s\n" % crypt.crypt("other", crypt.mksalt(crypt.METHOD_SHA512)))
        os.chmod(path, 0o600)
        proc, watchdog, base = start_serve(self.out, "--listen", "0.0.0.0:0", "--auth-file", path)
        self.addCleanup(stop, proc, watchdog)
        base = base.replace("0.0.0.0", "127.0.0.1")
        cases = [(None, 401), ("admin:wrong", 401), ("admin:right horse", 200),
                 ("other:right horse", 401), ("nobody:right horse", 401), ("other:other", 200),
                 ("admin:", 401), ("admin", 401)]
        for n, (auth, expected) in enumerate(cases):
            # Each case from a loopback address of its own: failed logins
            # are counted per address, and a few are free.
            for page in ("", "api/fleet"):
                status, headers = get_from("127.0.7.%d" % (n + 1), base + page, auth)
                self.assertEqual(status, expected, (auth, page))
                if expected == 401:
                    self.assertIn("Basic", headers["WWW-Authenticate"], auth)


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class TrapPagesTest(unittest.TestCase):
    """The trap log a page at a time from the catalogue: pages that join up
    to the whole log, filters and word searches across pages, lines
    appended while serve runs, and a catalogue spoiled while it was away."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trell-e2e-pages-")
        self.out = os.path.join(self.work, "out")
        os.makedirs(self.out)
        self.servers = []

    def tearDown(self):
        for proc, watchdog in self.servers:
            stop(proc, watchdog)
        shutil.rmtree(self.work, ignore_errors=True)

    def write_traps(self, first, count):
        with open(os.path.join(self.out, "traps.jsonl"), "a", encoding="utf-8") as f:
            for i in range(first, first + count):
                f.write(json.dumps({
                    "id": "p-%d" % i, "time": "2026-03-01T10:%02d:%02d.000Z" % (i // 60 % 60, i % 60),
                    "sender": "192.0.2.%d" % (i % 3), "port": 162, "version": "2c",
                    "community": "****", "trap_oid": ".1.3.6.1.6.3.1.1.5.%d" % (i % 2 + 3),
                    "uptime": i, "bindings": [{"oid": ".1.3.6.1.2.1.2.2.1.1.%d" % i,
                                               "type": "OCTET STRING",
                                               "value": "port %d %s" % (i, "down" if i % 10 == 0 else "up")}],
                    "unknown": True}) + "\n")
                if i % 50 == 0:
                    f.write(json.dumps({"time": "2026-03-01T11:00:00.000Z", "repeat_of": "p-%d" % i,
                                        "repeats": 4}) + "\n")
                if i == first:
                    f.write("not a trap line\n")

    def serve(self):
        proc, watchdog, base = start_serve(self.out, "--listen", "127.0.0.1:0")
        self.servers.append((proc, watchdog))
        return proc, base

    def walk(self, base, query):
        """Every page of /api/traps?QUERY: the ids, the page sizes."""
        ids, sizes, before = [], [], None
        for _ in range(1000):
            url = base + "api/traps?" + query + ("&before=%d" % before if before else "")
            status, _, body = get(url)
            self.assertEqual(status, 200, url + ": " + body)
            page = json.loads(body)
            ids += [int(t["bindings"][0]["oid"].rsplit(".", 1)[1]) for t in page["traps"]]
            sizes.append(len(page["traps"]))
            before = page["next_before"]
            if before is None:
                return ids, sizes
        self.fail("pages never ended: " + query)

    def test_pages_join_up_to_the_whole_log(self):
        self.write_traps(1, 250)
        _, base = self.serve()
        everything = list(range(250, 0, -1))
        cases = [  # (query, ids expected newest first, page sizes)
            ("", everything, [100, 100, 50]),
            ("limit=7", everything, [7] * 35 + [5]),
            ("limit=250", everything, [250]),
            ("sender=192.0.2.1&limit=30", [i for i in everything if i % 3 == 1], [30, 30, 24]),
            ("trap=.1.3.6.1.6.3.1.1.5.3&limit=100", [i for i in everything if i % 2 == 0], [100, 25]),
            ("q=down&limit=10", [i for i in everything if i % 10 == 0], [10, 10, 5]),
            ("q=port+down&sender=192.0.2.0&limit=3", [i for i in everything if i % 30 == 0], [3, 3, 2]),
            ("sender=192.0.2.99", [], [0]),
        ]
        for query, ids, sizes in cases:
            got_ids, got_sizes = self.walk(base, query)
            self.assertEqual(got_ids, ids, query)
            self.assertEqual(got_sizes, sizes, query)
        for query in ("limit=x", "before=-1", "q=%22"):
            self.assertEqual(get(base + "api/traps?" + query)[0], 400, query)
        html = get(base + "traps?limit=100")[2]
        self.assertIn('href="/traps?before=', html)

    def test_lines_appended_while_serving_are_in_the_next_page(self):
        self.write_traps(1, 20)
        _, base = self.serve()
        self.assertEqual(self.walk(base, "")[0], list(range(20, 0, -1)))
        self.write_traps(21, 5)
        self.assertEqual(self.walk(base, "")[0], list(range(25, 0, -1)))
        # A log rewritten shorter (as prune rewrites it) is read again.
        with open(os.path.join(self.out, "traps.jsonl"), encoding="utf-8") as f:
            lines = f.readlines()
        kept = [l for l in lines if '"p-1"' not in l and '"p-2"' not in l]
        with open(os.path.join(self.out, "traps.jsonl.new"), "w", encoding="utf-8") as f:
            f.writelines(kept)
        os.rename(os.path.join(self.out, "traps.jsonl.new"), os.path.join(self.out, "traps.jsonl"))
        self.assertEqual(self.walk(base, "")[0], list(range(25, 2, -1)))

    def test_a_spoiled_catalogue_is_made_again_with_one_warning(self):
        self.write_traps(1, 120)
        proc, base = self.serve()
        before = self.walk(base, "limit=40")
        stop(*self.servers.pop())
        catalogue = os.path.join(self.out, "catalogue.sqlite")
        cases = [  # (what, harm, warnings expected on stderr)
            ("deleted", lambda: [os.unlink(p) for p in (catalogue, catalogue + "-wal", catalogue + "-shm")
                                 if os.path.exists(p)], 0),
            ("overwritten", lambda: write_text(catalogue, "x" * 10000), 1),
        ]
        for what, harm, warnings in cases:
            for p in (catalogue + "-wal", catalogue + "-shm"):
                if os.path.exists(p):
                    os.unlink(p)
            harm()
            proc, base = self.serve()
            self.assertEqual(self.walk(base, "limit=40"), before, what)
            proc.terminate()
            proc.wait(10)
            err = proc.stderr.read()
            stop(*self.servers.pop())
            self.assertEqual(err.count("catalogue.sqlite is corrupt: made again"), warnings, what + ": " + err)


if __name__ == "__main__":
    unittest.main()
