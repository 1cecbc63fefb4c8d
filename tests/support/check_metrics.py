#!/usr/bin/python3
"""Checks a text in the Prometheus text exposition format, read from standard
input, with the parser of the Prometheus client library (python3-prometheus-
client), and what that lenient parser leaves to its callers: every family has
a HELP and a TYPE line and appears once, and every per-peer sample carries the
labels network, peer and public_key. Prints one line per family, "NAME TYPE SAMPLES",
with NAME as the text spells it (counters keep their _total), and exits 1 with
the reason on standard error when the text is not valid."""
import re
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = sys.stdin.read()
    if not text.endswith("\n"):
        sys.exit("the text does not end with a line feed")
    typed = re.findall(r"^# TYPE (\S+) ", text, re.M)
    helped = re.findall(r"^# HELP (\S+) ", text, re.M)
    if len(set(typed)) != len(typed):
        sys.exit("a family is typed twice: %s" % typed)
    if helped != typed:
        sys.exit("HELP lines %s do not match TYPE lines %s" % (helped, typed))
    try:
        families = list(text_string_to_metric_families(text))
    except ValueError as e:
        sys.exit("the parser refused the text: %s" % e)
    if len(families) != len(typed):
        sys.exit("the parser read %d families, the text types %d (samples outside their family?)"
                 % (len(families), len(typed)))
    for family, name in zip(families, typed):
        if family.type == "untyped" or not family.documentation:
            sys.exit("%s has no TYPE or no HELP" % name)
        for sample in family.samples:
            if sample.name != name:
                sys.exit("sample %s in family %s" % (sample.name, name))
            if name.startswith("vexo_peer_") and set(sample.labels) != {"network", "peer", "public_key"}:
                sys.exit("%s has labels %s" % (name, sorted(sample.labels)))
        print(name, family.type, len(family.samples))


main()
