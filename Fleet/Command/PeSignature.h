// An image's Authenticode signatures: the certificate table of a PE32+
// image (data directory 4) holds WIN_CERTIFICATE entries, each 8-byte
// aligned, a PKCS#7 SignedData after an 8-byte header. The firmware checks
// the signatures themselves; this tells an unsigned image, which some
// firmware under Secure Boot answers with a violation screen, and hands the
// signatures to whoever reads their signers.
#ifndef FLEET_PE_SIGNATURE_H_
#define FLEET_PE_SIGNATURE_H_

#include "Bytes.h"

#include <functional>

bool HasCertificateTable (const Bytes &Image);

// Calls Each with every PKCS#7 signature in the table (its bytes after the
// entry's header), in the table's order, up to the first entry that does
// not fit.
void ForEachSignature (const Bytes &Image, const std::function<void (const Bytes &)> &Each);

#endif
