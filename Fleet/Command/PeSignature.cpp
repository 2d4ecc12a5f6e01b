/*
 * Finds the certificate table of a PE32+ image and reads its entries. CertificateTable follows the
 * headers to the table's offset and size and checks that it lies inside the image; both public
 * functions start from it. HasCertificateTable looks only at the first entry, while
 * ForEachSignature walks them all.
 */
#include "PeSignature.h"

namespace {

constexpr size_t    PE_OFFSET_FIELD       = 0x3C;
constexpr uint32_t  PE_SIGNATURE          = 0x00004550;   // "PE\0\0"
constexpr size_t    OPTIONAL_HEADER       = 24;           // after the signature and the file header
constexpr uint16_t  PE32_PLUS_MAGIC       = 0x020B;
constexpr size_t    DIRECTORY_COUNT_FIELD = 108;          // of the PE32+ optional header
constexpr size_t    DIRECTORIES           = 112;
constexpr uint32_t  SECURITY_DIRECTORY    = 4;
constexpr uint16_t  WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
constexpr uint32_t  WIN_CERTIFICATE_HEADER = 8;

}  // namespace

namespace {

// Where the certificate table is: inside the file, or false.
bool
CertificateTable (const Bytes &Image, size_t &Offset, size_t &Size)
{
  ByteReader  Reader (Image);
  uint32_t    Pe, Signature, Directories, TableOffset, TableSize;
  uint16_t    Magic;

  if (!Reader.Read32 (PE_OFFSET_FIELD, Pe) || !Reader.Read32 (Pe, Signature) || Signature != PE_SIGNATURE) {
    return false;
  }

  // Widened to size_t before adding, because Pe comes from the image and could overflow 32 bits.
  size_t  Optional = size_t (Pe) + OPTIONAL_HEADER;
  // Each directory entry takes 8 bytes, so the fifth is at Pe + 24 + 112 + 32. With Pe at 0x80
  // that is 0x128.
  size_t  Entry    = Optional + DIRECTORIES + SECURITY_DIRECTORY * 8;

  if (!Reader.Read16 (Optional, Magic) || Magic != PE32_PLUS_MAGIC ||
      !Reader.Read32 (Optional + DIRECTORY_COUNT_FIELD, Directories) || Directories <= SECURITY_DIRECTORY ||
      !Reader.Read32 (Entry, TableOffset) || !Reader.Read32 (Entry + 4, TableSize)) {
    return false;
  }

  // The table is a file offset, not an address.
  Offset = TableOffset, Size = TableSize;
  // Offset and Size are already set when this is false, so callers must go by the result.
  return Reader.Has (TableOffset, TableSize);
}

}  // namespace

bool
HasCertificateTable (const Bytes &Image)
{
  ByteReader  Reader (Image);
  size_t      TableOffset = 0, TableSize = 0;
  uint32_t    CertificateLength;
  uint16_t    CertificateType;

  // Its first certificate must lie inside it.
  return CertificateTable (Image, TableOffset, TableSize) && TableSize >= WIN_CERTIFICATE_HEADER &&
         Reader.Read32 (TableOffset, CertificateLength) && Reader.Read16 (TableOffset + 6, CertificateType) &&
         CertificateLength >= WIN_CERTIFICATE_HEADER && CertificateLength <= TableSize &&
         CertificateType == WIN_CERT_TYPE_PKCS_SIGNED_DATA;
}

void
ForEachSignature (const Bytes &Image, const std::function<void (const Bytes &)> &Each)
{
  ByteReader  Reader (Image);
  size_t      TableOffset = 0, TableSize = 0;

  if (!CertificateTable (Image, TableOffset, TableSize)) {
    return;
  }

  // At never passes End, so the subtraction cannot wrap; fewer than 8 bytes left cannot hold a
  // header.
  for (size_t At = TableOffset, End = TableOffset + TableSize; End - At >= WIN_CERTIFICATE_HEADER;) {
    uint32_t  Length = 0;
    uint16_t  Type   = 0;

    // Length includes the 8-byte header, so a smaller value would make the range copied below
    // negative.
    if (!Reader.Read32 (At, Length) || !Reader.Read16 (At + 6, Type) || Length < WIN_CERTIFICATE_HEADER || Length > End - At) {
      return;
    }

    // Entries of other types are stepped over, not treated as the end.
    if (Type == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
      Each (Bytes (Image.begin () + At + WIN_CERTIFICATE_HEADER, Image.begin () + At + Length));
    }

    // The next entry starts 8-byte aligned; past the table's end, the loop ends.
    size_t  Step = (size_t (Length) + 7) & ~size_t (7);

    // Rounding can pass the end when the last entry is not padded: a Length of 1501 gives a Step
    // of 1504.
    if (Step > End - At) {
      return;
    }

    At += Step;
  }
}
