"""MokManager, shim's key manager, driven over the serial console as an
operator at the machine's console goes through it: each screen once drawn,
and the keys then. Shim starts it when a key waits to be enrolled (mokutil
--import from Linux), or offers it for ten seconds after a refusal."""

DOWN = b"\x1b[B"                                       # the cursor key, as a serial terminal sends it
OFFER = (b"Press any key to perform MOK management", b"\r")


def enrol_from_disk(volume, certificate):
    """"Enroll key from disk": the certificate file on the stick's volume."""
    return (
        OFFER,
        (b"Enroll hash from disk", DOWN + b"\r"),       # Continue boot, Enroll key from disk
        (volume.encode(), b"\r"),
        (certificate.encode(), DOWN + b"\r"),           # EFI/, then the certificate
        (b"View key 0", DOWN + b"\r"),                  # Continue
        (b"Yes", DOWN + b"\r"),                         # Enroll the key(s)? No, Yes
        (b"Reboot", b"\r"),
    )


def enrol_imported(password):
    """"Enroll MOK": the key mokutil --import left, confirmed with the
    password given to mokutil. MokList is written once the password is
    taken; the last screen offers the reboot."""
    return (
        OFFER,
        (b"Enroll hash from disk", DOWN + b"\r"),       # Continue boot, Enroll MOK
        (b"View key 0", DOWN + b"\r"),                  # Continue
        (b"Yes", DOWN + b"\r"),                         # Enroll the key(s)? No, Yes
        (b"Password:", password.encode() + b"\r"),
        (b"Reboot", b""),
    )


def drive(machine, screens, strip, timeout=60):
    """Answers each screen once the console shows it (STRIP takes the
    terminal's escapes out); False if one did not come."""
    for screen, keys in screens:
        seen = len(machine.output)
        if not machine.wait_until(lambda output: screen in strip(output[seen:]), timeout):
            return False
        if keys:
            machine.type(keys)
    return True
