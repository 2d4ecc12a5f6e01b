// Whether a PE32+ image carries an Authenticode signature: its certificate
// table (data directory 4) names a PKCS#7 certificate inside the file. The
// firmware checks the signature itself; this only tells an unsigned image,
// which some firmware under Secure Boot answers with a violation screen.
#ifndef FLEET_PE_SIGNATURE_H_
#define FLEET_PE_SIGNATURE_H_

#include "Bytes.h"

bool HasCertificateTable (const Bytes &Image);

#endif
