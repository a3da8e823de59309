#!/usr/bin/env python3
"""Reads halvanectl --json output files with Python's own JSON parser and
checks them against the schema (docs/json-schema.json).

Usage: validate-json.py SCHEMA FILE...

Each file must hold exactly one JSON document on one line, in strict UTF-8,
without duplicate members or the non-JSON constants NaN and Infinity, valid
against the schema. Prints one JSON object (ASCII only): file -> {"document":
the parsed document or null, "problems": [text, ...]}.
"""
import json
import sys

from jsonschema import Draft202012Validator


def unique_members(pairs):
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError("duplicate member in " + repr(keys))
    return dict(pairs)


def no_constants(name):
    raise ValueError(name + " is not JSON")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    validator = Draft202012Validator(schema)
    results = {}
    for path in sys.argv[2:]:
        problems, document = [], None
        with open(path, "rb") as f:
            raw = f.read()
        try:
            text = raw.decode("utf-8")
            if not text.endswith("\n") or "\n" in text[:-1]:
                problems.append("not exactly one line")
            document = json.loads(text, object_pairs_hook=unique_members, parse_constant=no_constants)
            for error in validator.iter_errors(document):
                where = "/".join(str(part) for part in error.absolute_path)
                problems.append("/" + where + ": " + error.message)
        except (UnicodeDecodeError, ValueError) as error:
            problems.append(str(error))
        results[path] = {"document": document, "problems": problems}
    json.dump(results, sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main()
