"""Secure Boot keys for the tests: a throw-away key made per run, signing
with the project's script, and the test key that Debian's OVMF enrolls in
its "snakeoil" variable store. No key outlives the directory it is put in."""

import os
import re
import struct
import subprocess
import uuid

SIGN_SCRIPT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Sign.sh"))

# The key and certificate Debian's OVMF enrolls in qemu.SNAKEOIL_VARS.
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_README = "/usr/share/doc/ovmf/README.Debian"


def throwaway(directory, name="db", subject="/CN=UpdateBackupBiosFlag test key/"):
    """A new key and self-signed certificate, valid for a day: (key, cert)."""
    key, cert = os.path.join(directory, f"{name}.key"), os.path.join(directory, f"{name}.crt")
    subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1",
                    "-subj", subject, "-keyout", key, "-out", cert], check=True, capture_output=True)
    return key, cert


def issued(directory, name, authority_key, authority_cert):
    """A new key and a certificate for it that AUTHORITY issued: (key, cert)."""
    key, request, cert = (os.path.join(directory, f"{name}.{suffix}") for suffix in ("key", "csr", "crt"))
    subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-sha256", "-subj", f"/CN={name}/",
                    "-keyout", key, "-out", request], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", request, "-CA", authority_cert, "-CAkey", authority_key,
                    "-CAcreateserial", "-days", "1", "-sha256", "-out", cert], check=True, capture_output=True)
    return key, cert


X509_GUID = "a5c059a1-94e4-4aa7-87b5-ab155c2bf072"          # EFI_CERT_X509_GUID
OWNER_GUID = "605dab50-e046-4300-abb6-3dd810dd8b23"         # shim's, as MokManager records the owner


def der(cert):
    """A PEM certificate in DER, as MokManager and db hold it."""
    return subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], capture_output=True, check=True).stdout


def signature_list(der_certificate):
    """An EFI_SIGNATURE_LIST of one X.509 certificate."""
    entry = uuid.UUID(OWNER_GUID).bytes_le + der_certificate
    return uuid.UUID(X509_GUID).bytes_le + struct.pack("<III", 28 + len(entry), 0, len(entry)) + entry


def sign(key, cert, unsigned, signed):
    subprocess.run([SIGN_SCRIPT, key, cert, unsigned, signed], check=True, capture_output=True)
    return signed


def snakeoil(directory):
    """OVMF's enrolled test key, unlocked into directory: (key, cert). Its
    passphrase is published in the package's README; it is read from there
    and kept only in the environment of the one openssl call that unlocks
    the copy."""
    for path in (SNAKEOIL_KEY, SNAKEOIL_CERT, SNAKEOIL_README):
        if not os.path.exists(path):
            raise RuntimeError(f"{path} is missing (Debian's ovmf package ships it)")
    with open(SNAKEOIL_README, encoding="utf-8") as readme:
        quoted = re.search(r"password for the key is\s*'([^']+)'", readme.read())
    if quoted is None:
        raise RuntimeError(f"no passphrase for the test key found in {SNAKEOIL_README} "
                           "(looked for: password for the key is '...')")
    key = os.path.join(directory, "snakeoil.key")
    subprocess.run(["openssl", "rsa", "-in", SNAKEOIL_KEY, "-passin", "env:SNAKEOIL", "-out", key],
                   check=True, capture_output=True, env=dict(os.environ, SNAKEOIL=quoted.group(1)))
    return key, SNAKEOIL_CERT
