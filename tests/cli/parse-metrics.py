#!/usr/bin/python3
"""Parses a Prometheus text exposition file with prometheus_client's parser
(as a scraper would) and prints it as JSON: per family its type, help and
samples. Exits 77 when the parser is not installed, 1 when the file does not
parse."""
import json
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    sys.exit(77)

with open(sys.argv[1], encoding="utf-8") as source:
    text = source.read()
try:
    families = {
        family.name: {
            "type": family.type,
            "help": family.documentation,
            "samples": [{"name": s.name, "labels": s.labels, "value": s.value} for s in family.samples],
        }
        for family in text_string_to_metric_families(text)
    }
except ValueError as error:
    print(error, file=sys.stderr)
    sys.exit(1)
json.dump(families, sys.stdout)
