#!/usr/bin/python3
"""Checks event lines against the events schema, for the tests.

usage: check_events.py SCHEMA

Reads one event line at a time from standard input and answers each with one
line on standard output: "ok", or why the line breaks the schema. Lines that
are not strict JSON (NaN, a key given twice) break it too. When the checker
itself cannot work (no python3-jsonschema, a broken schema) every answer says
so, so that the test that asked fails with the reason.
"""

import json
import sys


def strict_object(pairs):
    keys = [key for key, _ in pairs]
    duplicates = sorted({key for key in keys if keys.count(key) > 1})
    if duplicates:
        raise ValueError("a key given twice: " + ", ".join(duplicates))
    return dict(pairs)


def no_constant(name):
    raise ValueError(name + " is not JSON")


def make_checker(schema_path):
    try:
        import jsonschema
    except ImportError as error:
        return lambda event: "the checker needs python3-jsonschema: %s" % error
    try:
        with open(schema_path, encoding="utf-8") as stream:
            schema = json.load(stream)
        validator_class = jsonschema.validators.validator_for(schema)
        validator_class.check_schema(schema)
        validator = validator_class(schema)
    except Exception as error:  # every failure here is the schema's
        reason = "the schema %s cannot be used: %s" % (schema_path, error)
        return lambda event: reason

    def check(event):
        errors = list(validator.iter_errors(event))
        if not errors:
            return "ok"
        # oneOf reports its branches' errors as context: the branch whose
        # required members the event has is the one meant.
        best = jsonschema.exceptions.best_match(errors)
        where = "/".join(str(part) for part in best.absolute_path)
        return "%s%s" % ("at %s: " % where if where else "", best.message)

    return check


def main():
    check = make_checker(sys.argv[1])
    for raw in sys.stdin.buffer:
        line = raw.rstrip(b"\n")
        try:
            event = json.loads(line.decode("utf-8"), object_pairs_hook=strict_object,
                               parse_constant=no_constant)
            answer = check(event)
        except (UnicodeDecodeError, ValueError) as error:
            answer = "not a JSON line: %s" % error
        sys.stdout.write(" ".join(answer.splitlines()) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
