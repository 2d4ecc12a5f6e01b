/*
 * Computes a SHA-256 digest in one call, on a padded copy of the input. Sha256Hex pads the copy to
 * whole 64-byte blocks, feeds them in order to Compress, which folds each into the eight-word
 * state, and prints the state as hex.
 */
#include "Sha256.h"

#include <cstdio>

namespace {

constexpr uint32_t  kRoundConstants[64] = {
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Bits must stay within 1 to 31: at 0 or 32 one of the shifts would be by the full width, which is
// undefined.
uint32_t Rotate (uint32_t Value, int Bits) { return (Value >> Bits) | (Value << (32 - Bits)); }

void
Compress (uint32_t State[8], const uint8_t *Block)
{
  uint32_t  W[64];

  // Bytes are joined high first, whatever the host's byte order.
  for (int Index = 0; Index < 16; Index++) {
    W[Index] = uint32_t{Block[4 * Index]} << 24 | uint32_t{Block[4 * Index + 1]} << 16 |
               uint32_t{Block[4 * Index + 2]} << 8 | Block[4 * Index + 3];
  }
  for (int Index = 16; Index < 64; Index++) {
    uint32_t  S0 = Rotate (W[Index - 15], 7) ^ Rotate (W[Index - 15], 18) ^ (W[Index - 15] >> 3);
    uint32_t  S1 = Rotate (W[Index - 2], 17) ^ Rotate (W[Index - 2], 19) ^ (W[Index - 2] >> 10);
    W[Index] = W[Index - 16] + S0 + W[Index - 7] + S1;
  }

  uint32_t  A = State[0], B = State[1], C = State[2], D = State[3], E = State[4], F = State[5], G = State[6], H = State[7];
  for (int Index = 0; Index < 64; Index++) {
    uint32_t  T1 = H + (Rotate (E, 6) ^ Rotate (E, 11) ^ Rotate (E, 25)) + ((E & F) ^ (~E & G)) + kRoundConstants[Index] + W[Index];
    uint32_t  T2 = (Rotate (A, 2) ^ Rotate (A, 13) ^ Rotate (A, 22)) + ((A & B) ^ (A & C) ^ (B & C));
    // The order matters: each variable is copied onward before it is overwritten, and E needs the
    // old D.
    H = G; G = F; F = E; E = D + T1; D = C; C = B; B = A; A = T1 + T2;
  }
  State[0] += A; State[1] += B; State[2] += C; State[3] += D;
  State[4] += E; State[5] += F; State[6] += G; State[7] += H;
}

}  // namespace

std::string
Sha256Hex (const std::vector<uint8_t> &Bytes)
{
  uint32_t              State[8] = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
  std::vector<uint8_t>  Padded   = Bytes;
  // Taken before padding, since the trailer holds the message's own length in bits.
  const uint64_t        Bits     = uint64_t{Bytes.size ()} * 8;

  Padded.push_back (0x80);
  // Leaves 8 bytes for the length. A 3-byte input grows to 4, then 56, then 64; a 56-byte one is
  // already at 57, so it runs on to 120 and fills two blocks.
  while (Padded.size () % 64 != 56) {
    Padded.push_back (0);
  }
  for (int Shift = 56; Shift >= 0; Shift -= 8) {
    Padded.push_back (static_cast<uint8_t>(Bits >> Shift));
  }
  for (size_t Block = 0; Block < Padded.size (); Block += 64) {
    Compress (State, &Padded[Block]);
  }

  std::string  Hex;
  for (uint32_t Word : State) {
    // Eight digits and the terminator; %08x keeps leading zeros.
    char  Text[9];
    std::snprintf (Text, sizeof (Text), "%08x", Word);
    Hex += Text;
  }
  return Hex;
}
