// SHA-256 (FIPS 180-4) of a byte string, as lower-case hex: names the file a
// listing describes, the same digest sha256sum prints.
#ifndef SHA256_H_
#define SHA256_H_

#include <cstdint>
#include <string>
#include <vector>

std::string Sha256Hex (const std::vector<uint8_t> &Bytes);

#endif
