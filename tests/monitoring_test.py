"""The Prometheus rules and the Grafana dashboard in deploy/: promtool's
checks and rule tests, and every metric name they use is one that a
running kestreld exposes on its metrics listener."""

import json
import os
import re
import subprocess
import unittest

import yaml

from harness import SCHEMA, Kestreld, http, wait_for

DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "deploy")
RULES = os.path.join(DEPLOY, "prometheus", "kestreld-rules.yml")
RULE_TESTS = os.path.join(DEPLOY, "prometheus", "kestreld-rules.test.yml")
DASHBOARD = os.path.join(DEPLOY, "grafana", "kestreld.json")

# Words of PromQL that are not metric names.
KEYWORDS = {"and", "or", "unless", "by", "without", "on", "ignoring", "group_left", "group_right",
            "offset", "bool", "inf", "nan"}
# Metrics that Prometheus makes itself for every target.
SCRAPE_METRICS = {"up"}


def names_in(expr):
    """The metric names an expression selects: identifiers that are not
    functions, keywords, label names, label values, durations or Grafana
    variables."""
    expr = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)        # string literals
    expr = re.sub(r"\{[^}]*\}", "", expr)                    # label matchers
    expr = re.sub(r"\[[^\]]*\]", "", expr)                   # ranges
    expr = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", expr)
    expr = re.sub(r"\$\w+", "", expr)                        # $__rate_interval, $instance
    names = set()
    for m in re.finditer(r"[a-zA-Z_:][a-zA-Z0-9_:]*", expr):
        word = m.group(0)
        rest = expr[m.end():].lstrip()
        if rest.startswith("(") or word.lower() in KEYWORDS:
            continue
        if re.match(r"\d", expr[m.start() - 1:m.start()] or " "):  # 1e3, 5m
            continue
        names.add(word)
    return names


def rule_expressions():
    with open(RULES) as f:
        groups = yaml.safe_load(f)["groups"]
    recorded = {r["record"] for g in groups for r in g["rules"] if "record" in r}
    return [r["expr"] for g in groups for r in g["rules"]], recorded


def dashboard_expressions():
    with open(DASHBOARD) as f:
        board = json.load(f)
    exprs = [t["expr"] for p in board["panels"] for t in p.get("targets", [])]
    for v in board["templating"]["list"]:
        if v.get("type") == "query":
            exprs.append(re.sub(r"^label_values\((\w+),.*\)$", r"\1", v["definition"]))
    return exprs


def promtool(*args):
    return subprocess.run(["promtool", *args], capture_output=True, text=True, timeout=60)


class Rules(unittest.TestCase):
    def test_promtool_checks_the_rules(self):
        out = promtool("check", "rules", RULES)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    def test_promtool_rule_tests_pass(self):
        out = promtool("test", "rules", RULE_TESTS)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    def test_name_extraction(self):
        cases = [
            ('rate(a_b{job="x", y=~"z|w"}[5m]) / on (instance) c', {"a_b", "c"}),
            ("sum by (instance) (increase(d[1h])) > 1e3 and e offset 5m", {"d", "e"}),
            ('x:y:z > 0.8 unless absent(up{job="k"})', {"x:y:z", "up"}),
            ("rate(f[$__rate_interval]) * $g", {"f"}),
        ]
        for expr, want in cases:
            self.assertEqual(names_in(expr), want, expr)


class ExposedNames(unittest.TestCase):
    """Every name in the rules and the dashboard, against a live scrape."""

    @classmethod
    def setUpClass(cls):
        def config(k):
            # A schema that refuses large numbers, so that one push can make
            # the encoder's error series appear (its series start at first use).
            schema = os.path.join(k.path, "int.avsc")
            with open(schema, "w") as f:
                json.dump({"type": "record", "name": "E", "fields": [{"name": "aa", "type": "int"}]}, f)
            return k.default_config().replace(SCHEMA, schema)

        k = Kestreld(config_fn=config)
        cls.addClassCleanup(k.close)
        k.wait_listening()
        k.wait_listening(k.metrics_port)
        for body in (b'{"aa":1}', b'{"aa":4294967296}'):
            http("POST", k.url("/push"), body=body)

        def scrape():
            text = http("GET", k.metrics_url())[2].decode()
            # The running-tasks gauge has its first sample a second in.
            ready = "micro_service_running_tasks " in text and "avro_converter_avro_encode_errors " in text
            return text if ready else None

        text = wait_for(scrape, timeout=10, what="a complete scrape")
        cls.exposed = {re.match(r"[^{ ]+", line).group(0)
                       for line in text.splitlines() if line and not line.startswith("#")}

    def check(self, exprs, recorded=frozenset()):
        unknown = set()
        for e in exprs:
            unknown |= names_in(e) - self.exposed - recorded - SCRAPE_METRICS
        self.assertEqual(unknown, set(), "names that kestreld does not expose")

    def test_rules_use_exposed_names(self):
        exprs, recorded = rule_expressions()
        self.assertGreaterEqual(len(exprs), 10)
        self.check(exprs, recorded)

    def test_dashboard_uses_exposed_names(self):
        exprs = dashboard_expressions()
        self.assertGreaterEqual(len(exprs), 10)
        self.check(exprs)

    def test_buffer_gauges_follow_the_buffer(self):
        self.assertIn("circular_buffer_items", self.exposed)
        self.assertIn("circular_buffer_items_soft_limit", self.exposed)


if __name__ == "__main__":
    unittest.main()
