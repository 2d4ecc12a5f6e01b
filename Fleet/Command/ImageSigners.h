// Who signed an image, and whether the firmware or shim would trust them:
// the signer certificates of the PKCS#7 signatures in its certificate
// table, held against the X.509 certificates of db and MokListRT (lists of
// EFI_SIGNATURE_LIST). A signer is trusted when one of those certificates is
// the signer's own or the one that issued it (by name). The signatures'
// cryptography is the firmware's to check; this tells apart, before
// anything changes, images signed by a key nobody enrolled.
#ifndef FLEET_IMAGE_SIGNERS_H_
#define FLEET_IMAGE_SIGNERS_H_

#include "Bytes.h"

#include <vector>

struct Certificate {
  Bytes  Whole;      // the DER encoding
  Bytes  Issuer;     // the issuer's Name, DER
  Bytes  Subject;    // the subject's Name, DER
};

// The certificate of each signer of Image, in the table's order; none when
// it is not signed or its signatures cannot be read.
std::vector<Certificate> ImageSigners (const Bytes &Image);

// The X.509 certificates in a variable's EFI_SIGNATURE_LISTs (its data,
// after the attributes); other kinds of entry (hashes) are left out, and
// reading stops at the first list that does not hold together.
std::vector<Certificate> ListedCertificates (const Bytes &Lists);

bool TrustedBy (const Certificate &Signer, const std::vector<Certificate> &Trusted);

#endif
