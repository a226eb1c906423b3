"""Certificates, challenge answers and encrypted texts, checked with the openssl tool."""

import base64
import datetime
import os
import stat
import subprocess
import sys
import uuid

import support
from standin import certs


def openssl_time(text):
    return datetime.datetime.strptime(text, "%b %d %H:%M:%S %Y GMT").replace(
        tzinfo=datetime.timezone.utc)


class Certificates(support.PrivateDirTest):
    def setUp(self):
        super().setUp()
        self.authority = certs.make_authority(self.dir)

    def verify(self, cafile, cert_path, *extra):
        done = subprocess.run(["openssl", "verify"] + list(extra) + ["-CAfile", cafile, cert_path],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        return done.returncode == 0, done.stdout.decode()

    def dates(self, cert_path):
        out = support.openssl("x509", "-noout", "-dates", "-in", cert_path).decode()
        fields = dict(line.split("=", 1) for line in out.splitlines())
        return openssl_time(fields["notBefore"]), openssl_time(fields["notAfter"])

    def test_appliance_certificates_chain_to_their_authority_only(self):
        present = certs.make_certificate(self.authority, self.dir, "appliance",
                                         cn="qov-17", serial_number="SN-4711")
        ok, out = self.verify(self.authority.cert_path, present.cert_path)
        self.assertTrue(ok, out)
        ok, out = self.verify(self.authority.cert_path, self.authority.cert_path)
        self.assertTrue(ok, out)
        subject = support.openssl("x509", "-noout", "-subject", "-nameopt", "RFC2253",
                                  "-in", present.cert_path).decode().strip()
        self.assertEqual(subject, "subject=serialNumber=SN-4711,CN=qov-17")
        text = support.openssl("x509", "-noout", "-text", "-in", present.cert_path).decode()
        self.assertIn("Public-Key: (2048 bit)", text)
        self.assertIn("sha256WithRSAEncryption", text)
        ca_text = support.openssl("x509", "-noout", "-text", "-in",
                                  self.authority.cert_path).decode()
        self.assertIn("CA:TRUE", ca_text)

        other = certs.make_authority(self.dir, "other", cn="Another Authority")
        stranger = certs.make_certificate(other, self.dir, "stranger")
        ok, out = self.verify(self.authority.cert_path, stranger.cert_path)
        self.assertFalse(ok, out)
        ok, out = self.verify(other.cert_path, stranger.cert_path)
        self.assertTrue(ok, out)

        ec = certs.make_certificate(self.authority, self.dir, "ec", key_kind="ec")
        ok, out = self.verify(self.authority.cert_path, ec.cert_path)
        self.assertTrue(ok, out)
        ec_text = support.openssl("x509", "-noout", "-text", "-in", ec.cert_path).decode()
        self.assertIn("id-ecPublicKey", ec_text)
        self.assertIn("prime256v1", ec_text)

    def test_validity_as_asked(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        explicit = (datetime.datetime(2030, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc),
                    datetime.datetime(2031, 6, 7, 8, 9, 10, tzinfo=datetime.timezone.utc))
        cases = [("past", lambda b, a: a < now, "certificate has expired"),
                 ("present", lambda b, a: b <= now < a, None),
                 ("future", lambda b, a: b > now, "certificate is not yet valid"),
                 (explicit, lambda b, a: (b, a) == explicit, "certificate is not yet valid")]
        for validity, holds, refusal in cases:
            with self.subTest(validity=validity):
                made = certs.make_certificate(self.authority, self.dir, "dated", validity=validity,
                                              key=self.authority.key)
                before, after = self.dates(made.cert_path)
                self.assertTrue(holds(before, after), (before, after))
                self.assertLess(before, after)
                ok, out = self.verify(self.authority.cert_path, made.cert_path)
                if refusal is None:
                    self.assertTrue(ok, out)
                else:
                    self.assertFalse(ok)
                    self.assertIn(refusal, out)
                    ok, out = self.verify(self.authority.cert_path, made.cert_path,
                                          "-no_check_time")
                    self.assertTrue(ok, out)

    def test_pairing_certificate(self):
        wanted = uuid.uuid4()
        pairing = certs.make_pairing_certificate(str(wanted).upper(), self.dir)
        self.assertEqual(os.path.basename(pairing.cert_path), "qov.crt")
        ok, out = self.verify(pairing.cert_path, pairing.cert_path)
        self.assertTrue(ok, out)
        subject = support.openssl("x509", "-noout", "-subject", "-nameopt", "RFC2253",
                                  "-in", pairing.cert_path).decode().strip()
        self.assertEqual(subject, "subject=CN=%s" % wanted)
        self.assertEqual(uuid.UUID(subject.split("CN=")[1]), wanted)
        self.assertEqual(certs.cert_uuid(pairing.cert_pem), str(wanted))
        # The PEM text is the form OpenSSL writes, byte for byte.
        rewritten = support.openssl("x509", "-in", pairing.cert_path)
        self.assertEqual(rewritten, pairing.cert_pem)
        with open(pairing.cert_path, "rb") as f:
            self.assertEqual(f.read(), rewritten)
        text = support.openssl("x509", "-noout", "-text", "-in", pairing.cert_path).decode()
        self.assertIn("Public-Key: (2048 bit)", text)

    def test_first_uuid_common_name_wins(self):
        from cryptography import x509
        from cryptography.x509.oid import NameOID
        first, second = uuid.uuid4(), uuid.uuid4()
        key = certs._new_key("ec")
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "host.example"),
                          x509.NameAttribute(NameOID.COMMON_NAME, str(first).upper()),
                          x509.NameAttribute(NameOID.COMMON_NAME, str(second))])
        cert = certs._build(name, name, key.public_key(), key, "present", ca=False)
        self.assertEqual(certs.cert_uuid(certs.cert_pem(cert)), str(first))
        plain = certs.make_certificate(self.authority, self.dir, "plain")
        with self.assertRaises(ValueError):
            certs.cert_uuid(plain.cert_pem)

    def test_key_files_are_private_and_links_are_refused(self):
        certs.make_pairing_certificate(uuid.uuid4(), self.dir)
        certs.make_certificate(self.authority, self.dir, "appliance")
        for name in ("ca.key", "appliance.key", "qov.key"):
            mode = support.run(["stat", "-c", "%a", self.path(name)]).decode().strip()
            self.assertEqual(mode, "600", name)
            self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), 0o600)
        # A key path that someone made a link leaves the link's target alone.
        target = self.path("target")
        with open(target, "wb") as f:
            f.write(b"keep")
        os.unlink(self.path("qov.key"))
        os.symlink(target, self.path("qov.key"))
        with self.assertRaises(OSError):
            certs.make_pairing_certificate(uuid.uuid4(), self.dir)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"keep")

    def test_program_makes_the_authority_and_the_appliance(self):
        directory = self.path("made")
        program = os.path.join(support.APPLIANCE_DIR, "standin.py")
        support.run([sys.executable, "-B", program, "make-ca", directory])
        self.assertEqual(sorted(os.listdir(directory)),
                         ["appliance.crt", "appliance.key", "ca.crt", "ca.key"])
        ok, out = self.verify(os.path.join(directory, "ca.crt"),
                              os.path.join(directory, "appliance.crt"))
        self.assertTrue(ok, out)
        for name in ("ca.key", "appliance.key"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(directory, name)).st_mode), 0o600)


class Cryptography(support.PrivateDirTest):
    def setUp(self):
        super().setUp()
        self.identity = certs.make_pairing_certificate(uuid.uuid4(), self.dir)

    def test_challenge_answers_agree_with_openssl(self):
        # Each size is a challenge the agent could send, RSA 2048 holding up to 245 bytes.
        public = self.path("public.pem")
        support.openssl("x509", "-in", self.identity.cert_path, "-pubkey", "-noout", "-out", public)
        for size in (1, 32, 64, 245):
            with self.subTest(size=size):
                secret = os.urandom(size)
                # The agent's side of a challenge, once by openssl and once here.
                by_openssl = support.openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", public,
                                             "-pkeyopt", "rsa_padding_mode:pkcs1", data=secret)
                answer = certs.answer_challenge(self.identity.key, base64.b64encode(by_openssl))
                self.assertEqual(base64.b64decode(answer), secret)
                by_us = certs.rsa_encrypt(self.identity.cert, secret)
                opened = support.openssl("pkeyutl", "-decrypt", "-inkey", self.identity.key_path,
                                         "-pkeyopt", "rsa_padding_mode:pkcs1", data=by_us)
                self.assertEqual(opened, secret)
                self.assertEqual(certs.open_session_key(self.identity.key,
                                                        base64.b64encode(by_us)), secret)
        # Another key cannot answer.
        with self.assertRaises(ValueError):
            certs.answer_challenge(certs._new_key("rsa"), base64.b64encode(
                certs.rsa_encrypt(self.identity.cert, b"x" * 64)))

    def test_encrypted_texts_agree_with_openssl_both_ways(self):
        key = os.urandom(32)
        for text in ("", "s3cret", "x" * 16, "p\u00e4ss w\u00f6rd " * 9):
            with self.subTest(text=text):
                sealed = certs.encrypt_text(key, text)
                self.assertEqual(len(base64.b64decode(sealed["iv"])), 16)
                plain = support.openssl("enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv",
                                        base64.b64decode(sealed["iv"]).hex(),
                                        data=base64.b64decode(sealed["cipher_text"]))
                self.assertEqual(plain.decode("utf-8"), text)
                iv = os.urandom(16)
                cipher_text = support.openssl("enc", "-aes-256-cbc", "-K", key.hex(), "-iv",
                                              iv.hex(), data=text.encode("utf-8"))
                self.assertEqual(certs.decrypt_text(key, {
                    "iv": base64.b64encode(iv).decode(),
                    "cipher_text": base64.b64encode(cipher_text).decode()}), text)
        sealed = certs.encrypt_text(key, "s3cret")
        wrong = support.openssl("enc", "-d", "-aes-256-cbc", "-K", os.urandom(32).hex(), "-iv",
                                base64.b64decode(sealed["iv"]).hex(),
                                data=base64.b64decode(sealed["cipher_text"]), check=False)
        self.assertNotEqual(wrong, b"s3cret")
        with self.assertRaises(ValueError):
            certs.encrypt_text(key[:16], "short key")


if __name__ == "__main__":
    import unittest
    unittest.main()
