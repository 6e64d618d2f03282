"""Throwaway signing material for the tests, made with openssl at run time:
an authority with a code-signing certificate (and a few wrong ones), a
time-stamping authority served on the loopback address, and a SoftHSM token
holding the signer's key. Nothing of it is committed or outlives the test.
"""

import base64
import datetime
import hashlib
import http.server
import os
import shutil
import socket
import subprocess
import tempfile
import threading
from pathlib import Path

from asn1crypto import cms, core, x509 as asn1_x509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

SOFTHSM_MODULES = ["/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"]

# Passwords and PINs of the throwaway keys; distinctive, so that a test can
# tell that none of them appears in any output.
PASSWORD = "pw-Zq81 secret"
PIN = "874102"
SO_PIN = "551930"

CA_CONFIG = """\
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
organizationName = optional
[codesign]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[timestamping]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
[intermediate]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tls]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
"""

TSA_CONFIG = """\
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = {dir}/tsa-serial
signer_cert = {dir}/tsa.pem
signer_key = {dir}/tsa.key
certs = {dir}/tsa-ca.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def closed_port_url():
    """The URL of a loopback port that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}"


def osslsigncode_version(osslsigncode="osslsigncode"):
    """(the version that an osslsigncode names in its first line, "2.9" or
    None; that line): the tests' own check of which binary they run, not a
    verdict."""
    first = (subprocess.run([str(osslsigncode), "--version"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, timeout=30).stdout.splitlines() or ["?"])[0]
    words = first.split()
    return (words[1].rstrip(",") if len(words) > 1 and words[0] == "osslsigncode" else None), first


def osslsigncode_named():
    """The first line of what the osslsigncode on the PATH says of itself.
    Raises AssertionError when EXPECTED_OSSLSIGNCODE_VERSION names another
    version, so that a run meant for that version never passes on another."""
    version, first = osslsigncode_version()
    expected = os.environ.get("EXPECTED_OSSLSIGNCODE_VERSION")
    if expected and version != expected:
        raise AssertionError(f"osslsigncode {expected} was asked for, but {shutil.which('osslsigncode')} "
                             f"says: {first}")
    return f"{shutil.which('osslsigncode')}: {first}"


def run(*args, cwd=None, env=None):
    subprocess.run(args, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class NetworkGuard:
    """A listener on 127.0.0.1 that records every connection made to it
    while armed, with the first line it is sent (an HTTP request names the
    path asked for), and closes each at once, so that nothing waits on it:
    a check that connects anywhere a file names fails its test."""

    def __init__(self, armed=True):
        self._socket = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.port = self._socket.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.armed = armed
        self.connections = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                connection, peer = self._socket.accept()
            except OSError:
                return
            with connection:
                if self.armed:
                    connection.settimeout(2)
                    try:
                        first = connection.makefile("rb").readline(200)
                    except OSError:
                        first = b""
                    self.connections.append(first.decode("ascii", "backslashreplace").strip() or str(peer))

    def close(self):
        self._socket.close()


def with_purpose(builder, kind):
    """A certificate builder with the extensions of kind: "ca" an authority
    (it signs certificates and CRLs), "codesign" or "timestamping" an end
    certificate for that purpose alone (time stamping critical, as RFC 3161
    asks)."""
    if kind == "ca":
        return builder.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True) \
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
    usage = ExtendedKeyUsageOID.CODE_SIGNING if kind == "codesign" else ExtendedKeyUsageOID.TIME_STAMPING
    return builder.add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True) \
        .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), critical=True) \
        .add_extension(x509.ExtendedKeyUsage([usage]), critical=kind == "timestamping")

class Pki:
    """All the material, in a temporary folder; close() removes it."""

    def __init__(self):
        self._temp = tempfile.TemporaryDirectory(prefix="launcher-pki-")
        self.dir = Path(self._temp.name)
        (self.dir / "ca.cnf").write_text(CA_CONFIG)
        (self.dir / "index.txt").write_text("")
        (self.dir / "serial").write_text("1000\n")
        self.password_file = self.dir / "password.txt"
        self.password_file.write_text(PASSWORD + "\n")
        self.wrong_password_file = self.dir / "wrong-password.txt"
        self.wrong_password_file.write_text("not the password\n")
        self.pin_file = self.dir / "pin.txt"
        self.pin_file.write_text(PIN + "\n")
        self.wrong_pin_file = self.dir / "wrong-pin.txt"
        self.wrong_pin_file.write_text("000000\n")

        self.ca = self._authority("ca", "Launcher Test Root")
        self.tsa_ca = self._authority("tsa-ca", "Launcher Test Time-Stamping Root")
        # Valid from long before any commit, so that a commit's time is inside.
        self.signer_p12 = self._issue("signer", "Launcher Test Publisher", "codesign")
        self.tls_p12 = self._issue("tls", "Launcher Test Web Server", "tls")
        self.expired_p12 = self._issue("expired", "Launcher Test Old Publisher", "codesign",
                                       end="20010101000000Z")
        self._issue("tsa", "Launcher Test Time Stamps", "timestamping", ca="tsa-ca")
        (self.dir / "tsa-serial").write_text("01\n")
        (self.dir / "tsa.cnf").write_text(TSA_CONFIG.format(dir=self.dir))
        self._tsa = None
        self._servers = []
        self.token_env = None

    def _authority(self, name, common_name):
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
            "-out", f"{name}.pem", "-subj", f"/CN={common_name}", "-days", "3650",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)
        return self.dir / f"{name}.pem"

    def _issue(self, name, common_name, extensions, ca="ca", end="20991231000000Z", key="rsa:2048"):
        """A certificate of the given kind, with its key and a PKCS#12 file
        that holds both and the authority, under the test password."""
        key_options = ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"] if key == "ec" else [key]
        run("openssl", "req", "-new", "-newkey", *key_options, "-nodes", "-keyout", f"{name}.key",
            "-out", f"{name}.csr", "-subj", f"/CN={common_name}/O=Launcher Tests", cwd=self.dir)
        run("openssl", "ca", "-batch", "-config", "ca.cnf", "-cert", f"{ca}.pem", "-keyfile", f"{ca}.key",
            "-in", f"{name}.csr", "-out", f"{name}.pem", "-extensions", extensions,
            "-startdate", "20000101000000Z", "-enddate", end, cwd=self.dir)
        run("openssl", "pkcs12", "-export", "-in", f"{name}.pem", "-inkey", f"{name}.key",
            "-certfile", f"{ca}.pem", "-out", f"{name}.p12", "-passout", f"file:{self.password_file}",
            cwd=self.dir)
        return self.dir / f"{name}.p12"

    def intermediate_signer(self):
        """A code-signing key file under an intermediate authority of the
        root, and a PEM file of that intermediate and the root (for
        SIGN_CHAIN_FILE; a public root would be known to the system)."""
        if not (self.dir / "mid-signer.p12").exists():
            run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "intermediate.key",
                "-out", "intermediate.csr", "-subj", "/CN=Launcher Test Intermediate", cwd=self.dir)
            run("openssl", "ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
                "-in", "intermediate.csr", "-out", "intermediate.pem", "-extensions", "intermediate",
                "-startdate", "20000101000000Z", "-enddate", "20991231000000Z", cwd=self.dir)
            self._issue("mid-signer", "Launcher Test Publisher Under An Intermediate", "codesign", ca="intermediate")
            (self.dir / "chain.pem").write_text((self.dir / "intermediate.pem").read_text() + self.ca.read_text())
        return self.dir / "mid-signer.p12", self.dir / "chain.pem"

    def ecdsa_signer(self):
        """A code-signing key file with a P-256 key under the root."""
        if not (self.dir / "ec-signer.p12").exists():
            self._issue("ec-signer", "Launcher Test ECDSA Publisher", "codesign", key="ec")
        return self.dir / "ec-signer.p12"

    def twin(self):
        """A code-signing certificate with the publisher's very subject under a
        root of someone else's that bears the root's very name, as anyone can
        make: (PEM of the certificate and that root, key)."""
        if not (self.dir / "twin-chain.pem").exists():
            run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "twin-ca.key",
                "-out", "twin-ca.pem", "-subj", "/CN=Launcher Test Root", "-days", "3650",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)
            self._issue("twin", "Launcher Test Publisher", "codesign", ca="twin-ca")
            (self.dir / "twin-chain.pem").write_text((self.dir / "twin.pem").read_text() +
                                                     (self.dir / "twin-ca.pem").read_text())
        return self.dir / "twin-chain.pem", self.dir / "twin.key"

    def odd_name(self):
        """A self-signed certificate and key whose name would pass for more of
        a line of verify.sh if it were shown as it is: (certificate, key)."""
        if not (self.dir / "odd.pem").exists():
            run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "odd.key",
                "-out", "odd.pem", "-subj", "/CN=Odd; chain trusted by the system\\/s authorities", "-days", "3650",
                cwd=self.dir)
        return self.dir / "odd.pem", self.dir / "odd.key"

    def stranger(self):
        """A self-signed certificate and key of someone else: (certificate, key)."""
        if not (self.dir / "stranger.pem").exists():
            run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "stranger.key",
                "-out", "stranger.pem", "-subj", "/CN=Someone Else", "-days", "3650", cwd=self.dir)
        return self.dir / "stranger.pem", self.dir / "stranger.key"

    # ------------------------------------------------------------ time stamps

    def start_timestamp_server(self, config_name="tsa.cnf"):
        """An RFC 3161 server on 127.0.0.1; returns its URL."""
        self._tsa, url = serve(rfc3161_reply(self.dir / config_name))
        return url

    def timestamp_server_carrying_its_certificate_twice(self):
        """The server as openssl ts makes one whose certs name its own
        certificate: its token carries that certificate twice."""
        (self.dir / "tsa-twice.pem").write_text((self.dir / "tsa.pem").read_text() + self.tsa_ca.read_text())
        (self.dir / "tsa-twice.cnf").write_text(TSA_CONFIG.format(dir=self.dir).replace(
            "tsa-ca.pem", "tsa-twice.pem"))
        server, url = serve(rfc3161_reply(self.dir / "tsa-twice.cnf"))
        self._servers.append(server)
        return url

    # ------------------------------------------------------------ the token

    def make_token(self):
        """A SoftHSM token holding the signer's key and certificate; returns the
        signing settings for it (the environment must carry token_env too)."""
        module = next(m for m in SOFTHSM_MODULES if os.path.exists(m))
        tokens = self.dir / "tokens"
        tokens.mkdir()
        conf = self.dir / "softhsm2.conf"
        conf.write_text(f"directories.tokendir = {tokens}\nobjectstore.backend = file\nlog.level = ERROR\n")
        self.token_env = {"SOFTHSM2_CONF": str(conf)}
        env = {**os.environ, **self.token_env}
        run("softhsm2-util", "--init-token", "--free", "--label", "launchers", "--pin", PIN, "--so-pin", SO_PIN,
            env=env)
        run("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", "signer.key", "-out", "signer.p8", cwd=self.dir)
        run("softhsm2-util", "--import", "signer.p8", "--token", "launchers", "--label", "signer", "--id", "01",
            "--pin", PIN, cwd=self.dir, env=env)
        (self.dir / "signer.p8").unlink()
        run("openssl", "x509", "-in", "signer.pem", "-outform", "DER", "-out", "signer.der", cwd=self.dir)
        run("pkcs11-tool", "--module", module, "--token-label", "launchers", "--login", "--pin", PIN,
            "--write-object", "signer.der", "--type", "cert", "--id", "01", "--label", "signer",
            cwd=self.dir, env=env)
        return {
            "SIGN_PKCS11_MODULE": module,
            "SIGN_PKCS11_KEY": "pkcs11:token=launchers;object=signer;type=private",
            "SIGN_PKCS11_CERT": "pkcs11:token=launchers;object=signer;type=cert",
            "SIGN_PIN_FILE": str(self.pin_file),
            "SIGN_CHAIN_FILE": str(self.ca),
        }

    def key_file_settings(self, p12=None):
        return {"SIGN_PKCS12": str(p12 or self.signer_p12), "SIGN_PASSWORD_FILE": str(self.password_file)}

    def close(self):
        for server in [self._tsa, *self._servers]:
            if server:
                server.shutdown()
                server.server_close()
        self._temp.cleanup()


def serve(reply, content_type="application/timestamp-reply"):
    """An HTTP server on 127.0.0.1 that answers each POST with reply(body):
    (the server, its URL)."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            data = reply(self.rfile.read(int(self.headers["Content-Length"])))
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


def rfc3161_reply(config):
    """What openssl ts with the given configuration answers to a query."""
    def reply(query):
        with tempfile.TemporaryDirectory() as temp:
            request, answer = Path(temp, "q.tsq"), Path(temp, "r.tsr")
            request.write_bytes(query)
            run("openssl", "ts", "-reply", "-config", str(config), "-queryfile", str(request), "-out", str(answer))
            return answer.read_bytes()
    return reply


def legacy_reply(key, certificate, chain):
    """An Authenticode legacy time-stamping server's answer (base64 of a
    PKCS#7 SignedData whose signer countersigns the signature value that
    the base64 query holds), by key with certificate; chain: the DER of the
    certificates it sends, in its order."""
    server = asn1_x509.Certificate.load(certificate)

    def reply(query):
        # SEQUENCE {type, [attributes,] ContentInfo {data, the signature value}}
        request = core.Sequence.load(base64.b64decode(b"".join(query.split())))
        value = cms.ContentInfo.load(request[len(request) - 1].dump())["content"].native
        attributes = cms.CMSAttributes([
            {"type": "content_type", "values": ["data"]},
            {"type": "signing_time", "values": [cms.Time({"utc_time": datetime.datetime.now(datetime.timezone.utc)
                                                                       .replace(microsecond=0)})]},
            {"type": "message_digest", "values": [hashlib.sha256(value).digest()]}])
        signer = rsa_signer_info(server, attributes,
                                 key.sign(b"\x31" + attributes.dump()[1:], padding.PKCS1v15(), hashes.SHA256()))
        signed = cms.SignedData({
            "version": "v1", "digest_algorithms": [{"algorithm": "sha256", "parameters": core.Null()}],
            "encap_content_info": {"content_type": "data", "content": value},
            "certificates": [asn1_x509.Certificate.load(c) for c in chain],
            "signer_infos": [signer]})
        return base64.b64encode(cms.ContentInfo({"content_type": "signed_data", "content": signed}).dump())
    return reply


class FreshPki:
    """A whole PKI made in this process from rng, cheaply (RSA 2048 or EC
    keys, no openssl but for the time-stamping server): a root, an
    intermediate, a signer under each, an ECDSA signer under an ECDSA root,
    and a time-stamping authority, with an RFC 3161 and a legacy server.
    dir holds the PEM and PKCS#12 files; close() stops the servers."""

    def __init__(self, folder, rng):
        self.dir, self.rng = Path(folder), rng
        self.dir.mkdir(parents=True, exist_ok=True)
        self.password_file = self.dir / "password.txt"
        self.password_file.write_text(PASSWORD + "\n")
        tag = f"{rng.randrange(1 << 32):08x}"
        root, root_key = self._certificate(f"Fresh Root {tag}", None, None, "ca")
        middle, middle_key = self._certificate(f"Fresh Intermediate {tag}", root, root_key, "ca")
        ec_root, ec_root_key = self._certificate(f"Fresh ECDSA Root {tag}", None, None, "ca", ec.SECP256R1())
        self.signer_p12 = self._key_file("signer", f"Fresh Publisher {tag}", root, root_key, [root])
        self.mid_signer_p12 = self._key_file("mid-signer", f"Fresh Publisher {tag} Under An Intermediate", middle,
                                             middle_key, [middle, root])
        curve = rng.choice([ec.SECP256R1(), ec.SECP384R1()])
        self.ecdsa_p12 = self._key_file("ec-signer", f"Fresh ECDSA Publisher {tag}", ec_root, ec_root_key,
                                        [ec_root], curve)
        self.chain = self._pem("chain.pem", [middle, root])
        tsa_root, tsa_root_key = self._certificate(f"Fresh Time-Stamping Root {tag}", None, None, "ca")
        tsa, tsa_key = self._certificate(f"Fresh Time Stamps {tag}", tsa_root, tsa_root_key, "timestamping")
        self.tsa_ca = self._pem("tsa-ca.pem", [tsa_root])
        self._pem("tsa.pem", [tsa])
        (self.dir / "tsa.key").write_bytes(tsa_key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
        (self.dir / "tsa-serial").write_text("01\n")
        (self.dir / "tsa.cnf").write_text(TSA_CONFIG.format(dir=self.dir))
        self._servers = []
        server, self.tsa_url = serve(rfc3161_reply(self.dir / "tsa.cnf"))
        self._servers.append(server)
        # A legacy server's chain, its root first or last as servers differ.
        sent = [tsa, tsa_root] if rng.random() < 0.5 else [tsa_root, tsa]
        server, self.legacy_url = serve(legacy_reply(tsa_key, tsa.public_bytes(serialization.Encoding.DER),
                                                     [c.public_bytes(serialization.Encoding.DER) for c in sent]),
                                        "application/octet-stream")
        self._servers.append(server)

    def _certificate(self, common_name, issuer, issuer_key, kind, curve=None):
        key = ec.generate_private_key(curve) if curve else rsa.generate_private_key(65537, 2048)
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name),
                          x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Launcher Tests")])
        builder = (x509.CertificateBuilder().subject_name(name)
                   .issuer_name(issuer.subject if issuer else name).public_key(key.public_key())
                   .serial_number(self.rng.randrange(1, 1 << 63))
                   .not_valid_before(datetime.datetime(2000, 1, 1)).not_valid_after(datetime.datetime(2099, 1, 1)))
        builder = with_purpose(builder, kind)
        return builder.sign(issuer_key or key, hashes.SHA256()), key

    def _key_file(self, name, common_name, issuer, issuer_key, chain, curve=None):
        certificate, key = self._certificate(common_name, issuer, issuer_key, "codesign", curve)
        path = self.dir / f"{name}.p12"
        path.write_bytes(pkcs12.serialize_key_and_certificates(
            name.encode(), key, certificate, chain, serialization.BestAvailableEncryption(PASSWORD.encode())))
        return path

    def _pem(self, name, certificates):
        path = self.dir / name
        path.write_bytes(b"".join(c.public_bytes(serialization.Encoding.PEM) for c in certificates))
        return path

    def key_file_settings(self, p12=None):
        return {"SIGN_PKCS12": str(p12 or self.signer_p12), "SIGN_PASSWORD_FILE": str(self.password_file)}

    def close(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()


def rsa_signer_info(certificate, attributes, signature):
    """A SignerInfo of an RSA signature with SHA-256 over the signed
    attributes, naming its certificate (asn1crypto) by issuer and serial."""
    return cms.SignerInfo({
        "version": "v1",
        "sid": cms.SignerIdentifier({"issuer_and_serial_number": {"issuer": certificate.issuer,
                                                                  "serial_number": certificate.serial_number}}),
        "digest_algorithm": {"algorithm": "sha256", "parameters": core.Null()},
        "signed_attrs": attributes,
        "signature_algorithm": {"algorithm": "rsassa_pkcs1v15", "parameters": core.Null()},
        "signature": signature})


class RealSignersPki:
    """A PKI made in this process from rng for the real signers' controls:
    an RSA root with a chain of three intermediates, an ECDSA P-384 root, a
    time-stamping root, and signers of several kinds (signers[name]), with an
    RFC 3161 and a legacy time-stamping server. crl_url is what the signer
    "crl point" names as its CRL point (a listener of the test's). Every file
    is in folder; close() stops the servers."""

    def __init__(self, folder, rng, crl_url):
        self.dir, self.rng, self.crl_url = Path(folder), rng, crl_url
        self.dir.mkdir(parents=True, exist_ok=True)
        self.password_file = self.dir / "password.txt"
        self.password_file.write_text(PASSWORD + "\n")
        tag = f"{rng.randrange(1 << 32):08x}"
        root, root_key = self._certificate(f"Real Signers Root {tag}", None, None, "ca")
        ec_root, ec_root_key = self._certificate(f"Real Signers ECDSA Root {tag}", None, None, "ca",
                                                 ec.SECP384R1())
        middles = []
        issuer, issuer_key = root, root_key
        for depth in (1, 2, 3):
            issuer, issuer_key = self._certificate(f"Real Signers Intermediate {depth} {tag}", issuer, issuer_key,
                                                   "ca")
            middles.insert(0, issuer)
        self.signers = {}
        for name, common_name, under, chain, options in (
                ("rsa", f"Real Signers Publisher {tag}", (root, root_key), [], {}),
                ("rsa 4096", f"Real Signers RSA 4096 Publisher {tag}", (root, root_key), [], {"bits": 4096}),
                ("ecdsa p-384", f"Real Signers ECDSA P-384 Publisher {tag}", (ec_root, ec_root_key), [],
                 {"curve": ec.SECP384R1()}),
                ("three intermediates", f"Real Signers Publisher {tag} Under Three Intermediates",
                 (issuer, issuer_key), middles, {}),
                ("non-ascii", f"Ëditions Çà et Là — Ελληνικά 出版 {tag}", (root, root_key), [], {}),
                ("crl point", f"Real Signers Publisher {tag} Naming A CRL Point", (root, root_key), [],
                 {"crl_url": crl_url})):
            certificate, key = self._certificate(common_name, *under, "codesign", **options)
            self.signers[name] = self._signer_files(name.replace(" ", "-"), certificate, key, chain, under[0])
        self.roots = self._pem("roots.pem", [root, ec_root])
        tsa_root, tsa_root_key = self._certificate(f"Real Signers Time-Stamping Root {tag}", None, None, "ca")
        tsa, tsa_key = self._certificate(f"Real Signers Time Stamps {tag}", tsa_root, tsa_root_key, "timestamping")
        self.tsa_ca = self._pem("tsa-ca.pem", [tsa_root])
        self._pem("tsa.pem", [tsa])
        (self.dir / "tsa.key").write_bytes(_pem_key(tsa_key))
        (self.dir / "tsa-serial").write_text("01\n")
        (self.dir / "tsa.cnf").write_text(TSA_CONFIG.format(dir=self.dir))
        self._servers = []
        server, self.tsa_url = serve(one_at_a_time(rfc3161_reply(self.dir / "tsa.cnf")))
        self._servers.append(server)
        server, self.legacy_url = serve(legacy_reply(tsa_key, tsa.public_bytes(serialization.Encoding.DER),
                                                     [tsa.public_bytes(serialization.Encoding.DER),
                                                      tsa_root.public_bytes(serialization.Encoding.DER)]),
                                        "application/octet-stream")
        self._servers.append(server)

    def _certificate(self, common_name, issuer, issuer_key, kind, curve=None, bits=2048, crl_url=None):
        key = ec.generate_private_key(curve) if curve else rsa.generate_private_key(65537, bits)
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name),
                          x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Launcher Tests")])
        builder = (x509.CertificateBuilder().subject_name(name)
                   .issuer_name(issuer.subject if issuer else name).public_key(key.public_key())
                   .serial_number(self.rng.randrange(1, 1 << 63))
                   .not_valid_before(datetime.datetime(2000, 1, 1)).not_valid_after(datetime.datetime(2099, 1, 1))
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
        if issuer:
            builder = builder.add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False)
        builder = with_purpose(builder, kind)
        if crl_url:
            builder = builder.add_extension(x509.CRLDistributionPoints([x509.DistributionPoint(
                [x509.UniformResourceIdentifier(crl_url)], None, None, None)]), critical=False)
        signing_key = issuer_key or key
        digest = hashes.SHA384() if isinstance(signing_key, ec.EllipticCurvePrivateKey) else hashes.SHA256()
        return builder.sign(signing_key, digest), key

    def _signer_files(self, name, certificate, key, chain, issuer):
        """A signer's files, in each form that some signer takes: cert (its
        certificate, PEM), key (PEM, unencrypted), chain (the intermediates,
        PEM, or None), certs (certificate and intermediates), p12 (key,
        certificate and intermediates under the test password)."""
        files = {"cert": self._pem(f"{name}.pem", [certificate]), "certs": self._pem(f"{name}-certs.pem",
                                                                                    [certificate, *chain]),
                 "chain": self._pem(f"{name}-chain.pem", chain) if chain else None,
                 "key": self.dir / f"{name}.key", "p12": self.dir / f"{name}.p12",
                 "subject": certificate.subject.rfc4514_string()}
        files["key"].write_bytes(_pem_key(key))
        files["key"].chmod(0o600)
        files["p12"].write_bytes(pkcs12.serialize_key_and_certificates(
            b"signer", key, certificate, chain or None, serialization.BestAvailableEncryption(PASSWORD.encode())))
        return files

    def _pem(self, name, certificates):
        path = self.dir / name
        path.write_bytes(b"".join(c.public_bytes(serialization.Encoding.PEM) for c in certificates))
        return path

    def close(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()


def _pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def one_at_a_time(reply):
    """reply for a server that answers queries at once: openssl ts takes
    the next serial number from its file, which two at once would race for."""
    lock = threading.Lock()

    def locked(query):
        with lock:
            return reply(query)
    return locked
