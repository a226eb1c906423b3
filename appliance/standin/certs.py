"""Certificates, keys and the cryptography of authentication.

The stand-in makes a test authority and appliance certificates signed by
it (RSA 2048, SHA-256), a self-signed pairing certificate whose common
name is the agent's pairing UUID, and for refusal tests a second
authority and a certificate with an EC key. It answers challenges with
its private key (RSA PKCS#1 v1.5), opens the session key the same way and
encrypts texts with AES-256-CBC as {"iv", "cipher_text"}.

Every file goes into the caller's directory; private keys are made 0600
from the start.
"""

import base64
import datetime
import os
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.asymmetric import padding as asym_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID

RSA_BITS = 2048
AES_KEY_SIZE = 32
AES_IV_SIZE = 16

# Validity windows by name, relative to now.
_VALIDITY = {
    "past": (datetime.timedelta(days=-30), datetime.timedelta(days=-1)),
    "present": (datetime.timedelta(hours=-1), datetime.timedelta(days=365)),
    "future": (datetime.timedelta(days=1), datetime.timedelta(days=30)),
}


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def validity_window(validity):
    """(not before, not after) for "past", "present", "future" or a pair of datetimes."""
    if isinstance(validity, str):
        start, end = _VALIDITY[validity]
        now = _now()
        return now + start, now + end
    return validity


def write_private(path, data):
    """Writes data to path readable by its owner only, never following a link."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        os.fchmod(fd, 0o600)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def write_public(path, data):
    """Writes data to path (0644), never following a link."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def read_file(path):
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as f:
        return f.read()


def key_pem(key):
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption(),
    )


def cert_pem(cert):
    """The PEM text of a certificate as OpenSSL writes it (64-column lines, final newline)."""
    return cert.public_bytes(serialization.Encoding.PEM)


def load_cert(pem):
    return x509.load_pem_x509_certificate(pem)


def load_key(pem):
    return serialization.load_pem_private_key(pem, password=None)


class Identity:
    """A certificate with its private key, and where they were written."""

    def __init__(self, cert, key, cert_path=None, key_path=None):
        self.cert = cert
        self.key = key
        self.cert_path = cert_path
        self.key_path = key_path

    @property
    def cert_pem(self):
        return cert_pem(self.cert)

    @property
    def key_pem(self):
        return key_pem(self.key)

    @classmethod
    def load(cls, cert_path, key_path):
        return cls(load_cert(read_file(cert_path)), load_key(read_file(key_path)), cert_path,
                   key_path)

    def save(self, directory, name):
        """Writes name.crt and name.key into directory."""
        self.cert_path = os.path.join(directory, name + ".crt")
        self.key_path = os.path.join(directory, name + ".key")
        write_private(self.key_path, self.key_pem)
        write_public(self.cert_path, self.cert_pem)
        return self


def _subject(cn, serial_number=None):
    attributes = [x509.NameAttribute(NameOID.COMMON_NAME, cn)]
    if serial_number is not None:
        attributes.append(x509.NameAttribute(NameOID.SERIAL_NUMBER, serial_number))
    return x509.Name(attributes)


def _new_key(kind):
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=RSA_BITS)
    if kind == "ec":
        return ec.generate_private_key(ec.SECP256R1())
    if kind == "ec521":
        return ec.generate_private_key(ec.SECP521R1())
    raise ValueError("unknown key kind " + kind)


def _build(subject, issuer, public_key, signing_key, validity, ca, issuer_public=None):
    not_before, not_after = validity_window(validity)
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
    )
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False,
                          key_encipherment=False, data_encipherment=False,
                          key_agreement=False, key_cert_sign=True, crl_sign=True,
                          encipher_only=False, decipher_only=False),
            critical=True,
        )
    if issuer_public is not None:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_public), critical=False
        )
    return builder.sign(signing_key, hashes.SHA256())


def make_authority(directory, name="ca", cn="Stand-in Test Authority", validity="present",
                   key=None):
    """A self-signed authority (CA:TRUE, RSA 2048) written as name.crt and name.key.

    key, when given, is used instead of a new one (tests save the time).
    """
    key = key or _new_key("rsa")
    subject = _subject(cn)
    cert = _build(subject, subject, key.public_key(), key, validity, ca=True,
                  issuer_public=key.public_key())
    return Identity(cert, key).save(directory, name)


def make_certificate(authority, directory, name, cn="Stand-in Appliance",
                     serial_number="SIM0000001", validity="present", key_kind="rsa", key=None):
    """A certificate signed by authority, written as name.crt and name.key.

    cn and serial_number go into the subject; validity is "past",
    "present", "future" or a pair of datetimes; key_kind "rsa" (2048 bits),
    "ec" (P-256) or "ec521" (P-521, the curve of the agent's own keys).
    """
    key = key or _new_key(key_kind)
    cert = _build(_subject(cn, serial_number), authority.cert.subject, key.public_key(),
                  authority.key, validity, ca=False, issuer_public=authority.key.public_key())
    return Identity(cert, key).save(directory, name)


def make_pairing_certificate(pairing_uuid, directory, name="qov", validity="present", key=None):
    """The self-signed RSA 2048 pairing certificate whose CN is the UUID."""
    key = key or _new_key("rsa")
    subject = _subject(str(uuid.UUID(str(pairing_uuid))))
    cert = _build(subject, subject, key.public_key(), key, validity, ca=False,
                  issuer_public=key.public_key())
    return Identity(cert, key).save(directory, name)


def make_standin_set(directory):
    """"ca.crt", "ca.key", "appliance.crt" and "appliance.key" in directory."""
    authority = make_authority(directory)
    appliance = make_certificate(authority, directory, "appliance")
    return authority, appliance


def cert_uuid(pem):
    """The pairing UUID of a certificate: its first CN that reads as a UUID, lower case."""
    cert = load_cert(pem if isinstance(pem, bytes) else pem.encode())
    for attribute in cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME):
        try:
            return str(uuid.UUID(attribute.value))
        except ValueError:
            continue
    raise ValueError("no UUID in the certificate's common names")


def rsa_decrypt(key, data):
    """RSA PKCS#1 v1.5 decryption with the private key."""
    return key.decrypt(data, asym_padding.PKCS1v15())


def rsa_encrypt(cert_or_key, data):
    """RSA PKCS#1 v1.5 encryption to a certificate's or key's public key."""
    public = cert_or_key.public_key()
    return public.encrypt(data, asym_padding.PKCS1v15())


def answer_challenge(key, challenge_b64):
    """The Base64 "challenge_response" to a Base64 "challenge"."""
    return base64.b64encode(rsa_decrypt(key, base64.b64decode(challenge_b64, validate=True))).decode()


def open_session_key(key, encrypted_b64):
    """The 32-byte session key of an "encrypted_key" text."""
    return rsa_decrypt(key, base64.b64decode(encrypted_b64, validate=True))


def aes_encrypt(key, plain, iv=None):
    """AES-256-CBC with PKCS#7 padding; returns (iv, cipher text)."""
    if len(key) != AES_KEY_SIZE:
        raise ValueError("the session key has 32 bytes")
    iv = os.urandom(AES_IV_SIZE) if iv is None else iv
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv, encryptor.update(padded) + encryptor.finalize()


def aes_decrypt(key, iv, cipher_text):
    decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = decryptor.update(cipher_text) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def encrypt_text(key, text, iv=None):
    """{"iv", "cipher_text"} of a text under the session key, both Base64."""
    data = text.encode("utf-8") if isinstance(text, str) else text
    iv, cipher_text = aes_encrypt(key, data, iv)
    return {"iv": base64.b64encode(iv).decode(), "cipher_text": base64.b64encode(cipher_text).decode()}


def decrypt_text(key, encrypted):
    """The text of an {"iv", "cipher_text"} object, up to its first NUL."""
    plain = aes_decrypt(key, base64.b64decode(encrypted["iv"]), base64.b64decode(encrypted["cipher_text"]))
    return plain.split(b"\0", 1)[0].decode("utf-8")
