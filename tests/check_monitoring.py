#!/usr/bin/env python3
"""The shipped alerting rules and dashboard name only metrics trell
exports: each trell_* name in their expressions must be a metric name
written in the sources (collect/run_record.cc, listen/listen_metrics.cc, ...), so that a
renamed metric cannot leave an alert that never fires.  The dashboard must
be JSON with an expression in each panel's targets."""
import glob
import json
import os
import re
import sys
import unittest

SOURCE = os.environ.get("TRELL_SOURCE",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..")))
RULES = os.path.join(SOURCE, "packaging", "prometheus", "trell-alerts.yml")
DASHBOARD = os.path.join(SOURCE, "packaging", "grafana", "trell-dashboard.json")
NAME = re.compile(r"\btrell_[a-z_]+\b")


def exported():
    names = set()
    for path in glob.glob(os.path.join(SOURCE, "platform", "trell", "**", "*.cc"), recursive=True):
        with open(path, encoding="utf-8") as f:
            names.update(re.findall(r'"(trell_[a-z_]+)"', f.read()))
    return names


def rule_expressions():
    with open(RULES, encoding="utf-8") as f:
        return [m.group(1) for m in re.finditer(r"^\s*expr: (.*)$", f.read(), re.M)]


class MonitoringTest(unittest.TestCase):
    def test_rules_name_exported_metrics(self):
        known = exported()
        expressions = rule_expressions()
        self.assertGreater(len(expressions), 0)
        for expr in expressions:
            for name in NAME.findall(expr):
                self.assertIn(name, known, "rule %r" % expr)

    def test_dashboard_names_exported_metrics(self):
        known = exported()
        with open(DASHBOARD, encoding="utf-8") as f:
            dash = json.load(f)
        self.assertTrue(dash["panels"])
        for panel in dash["panels"]:
            self.assertTrue(panel["targets"], panel["title"])
            for t in panel["targets"]:
                self.assertTrue(t["expr"], panel["title"])
                for name in NAME.findall(t["expr"]):
                    self.assertIn(name, known, "panel %r: %r" % (panel["title"], t["expr"]))

    def test_every_metric_name_is_seen(self):
        # The check above must see the names it checks: the sources hold
        # the health and collection metrics.
        known = exported()
        for name in ("trell_array_health", "trell_component_health", "trell_collect_up",
                     "trell_listen_traps_rejected_total", "trell_listen_publish_pending"):
            self.assertIn(name, known)


if __name__ == "__main__":
    unittest.main()
