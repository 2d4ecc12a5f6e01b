"""Secure Boot keys for the tests: a throw-away key made per run, signing
with the project's script, and the test key that Debian's OVMF enrolls in
its "snakeoil" variable store. No key outlives the directory it is put in."""

import os
import re
import subprocess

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
