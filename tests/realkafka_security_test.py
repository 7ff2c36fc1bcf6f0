"""kestreld through the secured listeners of a real Apache Kafka broker: one
KRaft node (tools/kafka_cluster.py) with an SSL listener and a SASL_SSL
listener that takes SCRAM-SHA-512 and PLAIN, its certificate made here with
openssl from a CA of the test's own (a SAN for 127.0.0.1 and localhost);
the node's own traffic stays on PLAINTEXT.

Each relay is configured through kafka.client alone; numbered events are
pushed, read back with kcat on the same listener and settings, decoded with
python3-avro and each number counted once. A wrong password keeps kestreld
from starting, at once and saying so on stderr; a CA that did not sign the
broker's certificate keeps it from starting too, the TLS failure named. No
password, right or wrong, appears in stdout, stderr, the log file or
-check-config's findings.

librdkafka 2.0.2 repeats its own nonce in SCRAM's final message (the client
nonce, then the server's, which already begins with it: seen on the wire
through a TLS relay); Kafka 4.3.1 refuses that as invalid credentials, for
kcat as for kestreld. The listener is shown to take SCRAM-SHA-512 from the
test's own client (RFC 5802 over SaslAuthenticate), and the SCRAM relay is
skipped, saying so, while kestreld runs on librdkafka 2.0.2 and is refused
in just that way; on another librdkafka it runs in full. Without java or the broker's jars the module is
skipped."""

import base64
import hashlib
import hmac
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest
from collections import Counter

from avro_decode import decoder
from harness import SCHEMA, Kestreld, http, wait_for
from kafka_test import buffer_size, metric
import realkafka
from realkafka import kafka_cluster

USER = "relay"
PASSWORD = "Relay-pw-5e1f9a"
WRONG_PASSWORD = "Wrong-pw-0c2d77"
SCRAM_REFUSED = "invalid credentials with SASL mechanism SCRAM-SHA-512"
NONCE_REPEATED = "librdkafka v2.0.2 "  # as librdkafka's start names itself in the log
SASL_AUTHENTICATION_FAILED = 58
decode = decoder(SCHEMA)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=30)


def make_certificates(directory):
    """A CA, and a server certificate it signed for 127.0.0.1 and localhost;
    the broker's PEM key store is the unencrypted PKCS#8 key, then the chain."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=kestrel test CA", cwd=directory)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=directory)
    with open(os.path.join(directory, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "san.ext", cwd=directory)
    parts = {}
    for name in ("server.key", "server.pem", "ca.pem"):
        with open(os.path.join(directory, name)) as f:
            parts[name] = f.read()
    with open(os.path.join(directory, "keystore.pem"), "w") as f:
        f.write(parts["server.key"] + parts["server.pem"] + parts["ca.pem"])
    return parts["server.pem"], parts["ca.pem"]


def pem_blocks(text):
    return re.findall(r"-----BEGIN CERTIFICATE-----\n.*?\n-----END CERTIFICATE-----", text, re.S)


def broker_settings(directory):
    """The listeners' key store and SASL mechanisms (server.properties)."""
    return {
        "ssl.keystore.type": "PEM",
        "ssl.keystore.location": os.path.join(directory, "keystore.pem"),
        "sasl.enabled.mechanisms": "SCRAM-SHA-512,PLAIN",
        "listener.name.sasl_ssl.scram-sha-512.sasl.jaas.config":
            "org.apache.kafka.common.security.scram.ScramLoginModule required;",
        "listener.name.sasl_ssl.plain.sasl.jaas.config":
            f'org.apache.kafka.common.security.plain.PlainLoginModule required user_{USER}="{PASSWORD}";',
    }


def scram_sha_512(port, ca, user, password):
    """One SCRAM-SHA-512 exchange (RFC 5802) with the broker at
    127.0.0.1:port over TLS: the SaslAuthenticate error code of the final
    message, having checked the server's signature when it is 0."""
    def call(sock, api_key, version, body):
        msg = struct.pack(">hhi", api_key, version, 1) + kafka_cluster._str("scram-probe") + body
        sock.sendall(struct.pack(">i", len(msg)) + msg)
        size = struct.unpack(">i", kafka_cluster._recv(sock, 4))[0]
        return kafka_cluster._Reader(kafka_cluster._recv(sock, size)[4:])

    def authenticate(sock, data):
        r = call(sock, 36, 0, struct.pack(">i", len(data)) + data)  # SaslAuthenticate v0
        error, _message, size = r.take(">h"), r.str(), r.take(">i")
        return error, r.data[r.pos:r.pos + size].decode()

    context = ssl.create_default_context(cafile=ca)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw, \
            context.wrap_socket(raw, server_hostname="127.0.0.1") as sock:
        if (error := call(sock, 17, 1, kafka_cluster._str("SCRAM-SHA-512")).take(">h")) != 0:  # SaslHandshake v1
            return error
        first = f"n={user},r={base64.b64encode(os.urandom(18)).decode()}"
        error, server_first = authenticate(sock, f"n,,{first}".encode())
        if error != 0:
            return error
        attrs = dict(kv.split("=", 1) for kv in server_first.split(","))
        salted = hashlib.pbkdf2_hmac("sha512", password.encode(), base64.b64decode(attrs["s"]), int(attrs["i"]))
        client_key = hmac.new(salted, b"Client Key", "sha512").digest()
        final = f"c=biws,r={attrs['r']}"
        auth_message = f"{first},{server_first},{final}".encode()
        signature = hmac.new(hashlib.sha512(client_key).digest(), auth_message, "sha512").digest()
        proof = base64.b64encode(bytes(a ^ b for a, b in zip(client_key, signature))).decode()
        error, server_final = authenticate(sock, f"{final},p={proof}".encode())
        if error == 0:
            server_key = hmac.new(salted, b"Server Key", "sha512").digest()
            expected = base64.b64encode(hmac.new(server_key, auth_message, "sha512").digest()).decode()
            assert server_final == f"v={expected}", server_final
        return error


class Secured(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.TemporaryDirectory(prefix="kafka-certs-")
        cls.ca = os.path.join(cls.certs.name, "ca.pem")
        cls.server_pem, cls.ca_pem = make_certificates(cls.certs.name)
        try:
            cls.cluster = kafka_cluster.Cluster(nodes=1, listeners={"SSL": "SSL", "SASL_SSL": "SASL_SSL"},
                                                scram_users={USER: PASSWORD},
                                                configs=broker_settings(cls.certs.name))
        except kafka_cluster.Unavailable as e:
            cls.certs.cleanup()
            raise realkafka.not_here(e)
        cls.topics = 0

    @classmethod
    def tearDownClass(cls):
        cls.cluster.close()
        cls.certs.cleanup()

    def topic(self):
        type(self).topics += 1
        name = f"secured-{type(self).topics}"
        self.cluster.create_topic(name, 3, 1)
        return name

    def client(self, mechanism=None, password=PASSWORD):
        """librdkafka's settings for the SSL listener (no mechanism) or the
        SASL_SSL one, for kestreld's kafka.client and kcat's -X alike."""
        if mechanism is None:
            return {"security.protocol": "ssl", "ssl.ca.location": self.ca}
        return {"security.protocol": "sasl_ssl", "ssl.ca.location": self.ca, "sasl.mechanisms": mechanism,
                "sasl.username": USER, "sasl.password": password}

    def start(self, listener, topic, settings):
        """kestreld at the listener, kafka.client holding `settings` and
        librdkafka's security and configuration output, its log in a file."""
        def config(k):
            text = realkafka.config(k, self.cluster.bootstrap_for(listener), topic, level="debug")
            lines = "".join(f'    {key}: "{value}"\n' for key, value in settings.items())
            lines += "    debug: security,conf\n"
            anchor = "    reconnect.backoff.max.ms: 1000\n"
            self.assertIn(anchor, text)
            return text.replace(anchor, anchor + lines).replace(
                "log_level: debug", f"log_level: debug\n  log_target: file\n  log_file: {k.path}/kestreld.log")
        k = Kestreld(config_fn=config)
        self.addCleanup(k.close)
        return k

    def log(self, k):
        try:
            with open(os.path.join(k.path, "kestreld.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def outputs(self, k):
        """Every text kestreld gave: stdout, stderr, the log file, and what
        -check-config says of the same configuration."""
        check = Kestreld(config_text="", args=["-check-config", "-cfg", k.config])
        self.addCleanup(check.close)
        check.wait_exit(30)
        return {"stdout": k.stdout(), "stderr": k.stderr(), "log": self.log(k),
                "check-config": check.stdout() + check.stderr()}

    def records(self, listener, topic, settings):
        """Every value of the topic, via kcat on the listener with `settings`."""
        x = [arg for key, value in settings.items() for arg in ("-X", f"{key}={value}")]
        out = subprocess.run(["kcat", "-C", "-b", self.cluster.bootstrap_for(listener), *x, "-t", topic,
                              "-o", "beginning", "-e", "-q", "-f", "%S:%s\n"],
                             capture_output=True, timeout=60, check=True).stdout
        values, i = [], 0
        while i < len(out):
            colon = out.index(b":", i)
            n = int(out[i:colon])
            values.append(out[colon + 1:colon + 1 + n])
            i = colon + 1 + n + 1
        return values

    def test_the_broker_shows_the_chain_made_here(self):
        for listener in ("SSL", "SASL_SSL"):
            address = self.cluster.bootstrap_for(listener)
            with self.subTest(listener=listener, client="openssl"):
                shown = subprocess.run(["openssl", "s_client", "-connect", address, "-CAfile", self.ca,
                                        "-verify_return_error", "-verify_ip", "127.0.0.1", "-showcerts"],
                                       input="", capture_output=True, text=True, timeout=30)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertIn("Verify return code: 0 (ok)", shown.stdout)
                self.assertEqual(pem_blocks(shown.stdout), pem_blocks(self.server_pem) + pem_blocks(self.ca_pem))
            for cafile, code in ((self.ca, None), (None, 60)):  # 60: the peer's certificate not verified
                with self.subTest(listener=listener, client="curl", cafile=cafile):
                    args = ["curl", "-sv", "--max-time", "10", f"https://{address}/"]
                    args[1:1] = ["--cacert", cafile] if cafile else []
                    run = subprocess.run(args, capture_output=True, text=True, timeout=30)
                    if code is None:  # the handshake passes; Kafka then drops the HTTP request
                        self.assertIn("SSL certificate verify ok", run.stderr)
                        self.assertNotEqual(run.returncode, 60)
                    else:
                        self.assertEqual(run.returncode, code, run.stderr)

    def test_the_listener_takes_scram_sha_512(self):
        port = int(self.cluster.bootstrap_for("SASL_SSL").split(":")[1])
        self.assertEqual(scram_sha_512(port, self.ca, USER, PASSWORD), 0)
        self.assertEqual(scram_sha_512(port, self.ca, USER, WRONG_PASSWORD), SASL_AUTHENTICATION_FAILED)

    def test_relay_through_each_listener(self):
        n = 300
        for listener, mechanism in (("SSL", None), ("SASL_SSL", "PLAIN"), ("SASL_SSL", "SCRAM-SHA-512")):
            with self.subTest(listener=listener, mechanism=mechanism):
                topic, settings = self.topic(), self.client(mechanism)
                k = self.start(listener, topic, settings)

                def up():
                    if mechanism == "SCRAM-SHA-512" and SCRAM_REFUSED in (log := self.log(k)) \
                            and NONCE_REPEATED in log:
                        return "refused"
                    if k.proc.poll() is not None:
                        raise AssertionError(f"kestreld exited with {k.proc.returncode}: {k.stderr()}")
                    try:
                        socket.create_connection(("127.0.0.1", k.port), timeout=0.2).close()
                        return "up"
                    except OSError:
                        return None
                if wait_for(up, timeout=45, step=0.1, what="kestreld listening") == "refused":
                    self.skipTest("librdkafka 2.0.2 repeats its nonce in SCRAM's final message, "
                                  "which Kafka refuses as invalid credentials")
                lines = "".join(json.dumps({"aa": 1700000000, "ab": i, "ah": listener}) + "\n" for i in range(n))
                status, _, body = http("POST", k.url("/push/batch"), body=lines.encode())
                self.assertEqual(status, 200, body)
                wait_for(lambda: buffer_size(k) == 0 and metric(k, "kafka_producer_produce_requests") >= n,
                         timeout=60, step=0.2, what=f"{n} sends settled")
                self.assertEqual(metric(k, "kafka_producer_produce_errors"), 0)

                events = [decode(v) for v in self.records(listener, topic, settings)]
                self.assertEqual({e["ah"] for e in events}, {listener})
                seen = Counter(e["ab"] for e in events)
                self.assertEqual(sorted(i for i, c in seen.items() if c > 1), [], "numbers delivered twice")
                self.assertEqual(sorted(set(range(n)) - set(seen)), [], "numbers missing")

                outputs = self.outputs(k)
                # librdkafka's configuration dump is among what was scanned.
                self.assertRegex(outputs["log"], r"facility=CONF msg=\"[^\"]*security\.protocol = ")
                for name, text in outputs.items():
                    self.assertNotIn(PASSWORD, text, name)

    def test_a_wrong_password_keeps_kestreld_from_starting(self):
        for mechanism in ("PLAIN", "SCRAM-SHA-512"):
            with self.subTest(mechanism=mechanism):
                # socket.timeout.ms as shipped (30 s), which bounds the
                # start-up metadata read: the refusal ends the read at once,
                # far inside that bound (15 s leaves a loaded machine room).
                settings = self.client(mechanism, WRONG_PASSWORD)
                self.assertNotIn("socket.timeout.ms", settings)
                began = time.monotonic()
                k = self.start("SASL_SSL", self.topic(), settings)
                self.assertEqual(k.wait_exit(60), 2)
                self.assertLess(time.monotonic() - began, 15, "the start waited out socket.timeout.ms")
                outputs = self.outputs(k)
                self.assertRegex(outputs["stderr"], r"creating a new producer failed: \S+/bootstrap: "
                                 r"SASL authentication error: .* \(the start gave up after ")
                self.assertIn("SASL authentication error", outputs["log"])
                self.assertNotIn("Server listen on", outputs["stdout"])
                for name, text in outputs.items():
                    self.assertNotIn(WRONG_PASSWORD, text, name)

    def test_a_ca_that_did_not_sign_the_broker_keeps_kestreld_from_starting(self):
        # A CA of its own, with the name of the one that signed the broker's
        # certificate but another key: only the signature can tell them apart.
        with tempfile.TemporaryDirectory(prefix="kafka-other-ca-") as other:
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=kestrel test CA", cwd=other)
            # The right password: the handshake fails before it is sent. A
            # TLS failure may pass (a certificate being renewed), so the
            # start waits socket.timeout.ms for it; 5 s keeps that short.
            settings = dict(self.client("PLAIN"), **{"ssl.ca.location": os.path.join(other, "ca.pem"),
                                                     "socket.timeout.ms": "5000"})
            k = self.start("SASL_SSL", self.topic(), settings)
            self.assertEqual(k.wait_exit(30), 2)
            outputs = self.outputs(k)
        self.assertRegex(outputs["stderr"], r"creating a new producer failed: Local: Broker transport failure; "
                         r"the client's last error: \S+/bootstrap: SSL handshake failed: .*certificate verify failed")
        self.assertNotIn("Server listen on", outputs["stdout"])
        for name, text in outputs.items():
            self.assertNotIn(PASSWORD, text, name)


if __name__ == "__main__":
    unittest.main()
