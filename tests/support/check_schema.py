#!/usr/bin/python3
"""Checks JSON documents against a JSON Schema: check_schema.py SCHEMA FILE...

Each FILE holds one JSON document. Prints each document that does not fit,
with why, and exits 1 when any does not; 0 when all fit."""
import json
import sys

import jsonschema


def main():
    if len(sys.argv) < 3:
        print("usage: check_schema.py SCHEMA FILE...", file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as schema_file:
        schema = json.load(schema_file)
    validator = jsonschema.Draft202012Validator(schema)
    bad = 0
    for name in sys.argv[2:]:
        with open(name, encoding="utf-8") as document_file:
            document = json.load(document_file)
        for error in validator.iter_errors(document):
            bad += 1
            print(f"{name}: {error.json_path}: {error.message}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
