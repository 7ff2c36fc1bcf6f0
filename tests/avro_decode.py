"""Decodes bare Avro datums with Debian's python3-avro (an implementation
independent of ours)."""

import io
import json

import avro.io
import avro.schema


def decode(schema_path, datum):
    with open(schema_path) as f:
        schema = avro.schema.parse(f.read())
    buf = io.BytesIO(datum)
    value = avro.io.DatumReader(schema).read(avro.io.BinaryDecoder(buf))
    if buf.tell() != len(datum):
        raise AssertionError(f"decoder used {buf.tell()} of {len(datum)} bytes")
    return value


def decoder(schema_path):
    """decode() for many datums: the schema is parsed once."""
    with open(schema_path) as f:
        reader = avro.io.DatumReader(avro.schema.parse(f.read()))

    def run(datum):
        buf = io.BytesIO(datum)
        value = reader.read(avro.io.BinaryDecoder(buf))
        if buf.tell() != len(datum):
            raise AssertionError(f"decoder used {buf.tell()} of {len(datum)} bytes")
        return value
    return run
