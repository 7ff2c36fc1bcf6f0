"""Decodes Avro datums written by the event encoder with an independent
implementation (Debian's python3-avro) and compares them with the values
the test expects.

Usage: decode.py MANIFEST

MANIFEST is JSON: {"cases": [{"schema": TEXT, "datums": [{"hex": HEX,
"event": {KEY: VALUE}}]}]}. For each datum, every schema field named in
"event" must decode to that value (a double's bits as {"bits": HEX} for
floating-point types, so that -0 is told from 0); every other field must
decode to its default, read from the schema by the JSON rules for defaults
(unions take their first branch, bytes and fixed are code points 0-255).
The decoder must consume every byte. Prints one line per mismatch and exits
with status 1 if there was any.
"""

import io
import json
import struct
import sys

import avro.io
import avro.schema


def as_f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def default_value(schema, value):
    t = schema.type
    if t in ("null", "boolean", "int", "long", "string", "enum"):
        return value
    if t == "float":
        return as_f32(float(value))
    if t == "double":
        return float(value)
    if t in ("bytes", "fixed"):
        return value.encode("latin-1")
    if t == "array":
        return [default_value(schema.items, v) for v in value]
    if t == "map":
        return {k: default_value(schema.values, v) for k, v in value.items()}
    if t == "union":
        return default_value(schema.schemas[0], value)
    if t in ("record", "error"):
        return {
            f.name: default_value(f.type, value[f.name] if f.name in value else f.default)
            for f in schema.fields
        }
    raise ValueError("unexpected type " + t)


def same(decoded, expected):
    if isinstance(expected, dict) and set(expected) == {"bits"}:
        return isinstance(decoded, float) and struct.pack(">d", decoded).hex() == expected["bits"]
    return type(decoded) == type(expected) and decoded == expected  # noqa: E721 (True is not 1)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        manifest = json.load(f)
    checked = 0
    failures = 0
    for case_index, case in enumerate(manifest["cases"]):
        schema = avro.schema.parse(case["schema"])
        reader = avro.io.DatumReader(schema)
        for datum_index, datum in enumerate(case["datums"]):
            data = bytes.fromhex(datum["hex"])
            stream = io.BytesIO(data)
            where = "case %d datum %d" % (case_index, datum_index)
            try:
                record = reader.read(avro.io.BinaryDecoder(stream))
            except Exception as e:  # a datum that does not decode is a mismatch
                print("%s: cannot decode %s: %r" % (where, datum["hex"], e))
                failures += 1
                continue
            problems = []
            if stream.tell() != len(data):
                problems.append("decoder consumed %d of %d bytes" % (stream.tell(), len(data)))
            for field in schema.fields:
                if field.name in datum["event"]:
                    expected = datum["event"][field.name]
                else:
                    expected = default_value(field.type, field.default)
                if not same(record[field.name], expected):
                    problems.append("field %s: decoded %r, expected %r" % (field.name, record[field.name], expected))
            if set(record) != {f.name for f in schema.fields}:
                problems.append("decoded fields %r" % sorted(record))
            for p in problems:
                print("%s: %s" % (where, p))
            failures += bool(problems)
            checked += 1
    print("checked %d datums, %d mismatched" % (checked, failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
