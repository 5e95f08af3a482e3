#!/usr/bin/python3
"""Parses a metrics file with the Prometheus client library's own parser
(Debian package python3-prometheus-client) and prints one line per sample:
"<family> <type> <sample name>{<labels>} <value>". Exits 1 when the file
does not parse, or when a family lacks help text or a declared type, so
that what the node exporter would take in is checked by a real reader.

Usage: check_exposition.py FILE
"""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as e:  # the parser raises ValueError and others
        print(f"parse error: {e}")
        return 1
    for family in families:
        if not family.documentation:
            print(f"no help text: {family.name}")
            return 1
        if family.type == "unknown":
            print(f"no type: {family.name}")
            return 1
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            print(f"{family.name} {family.type} {sample.name}{{{labels}}} {sample.value!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
