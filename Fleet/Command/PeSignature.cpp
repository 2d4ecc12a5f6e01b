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

bool
HasCertificateTable (const Bytes &Image)
{
  ByteReader  Reader (Image);
  uint32_t    Pe, Signature, Directories, TableOffset, TableSize, CertificateLength;
  uint16_t    Magic, CertificateType;

  if (!Reader.Read32 (PE_OFFSET_FIELD, Pe) || !Reader.Read32 (Pe, Signature) || Signature != PE_SIGNATURE) {
    return false;
  }

  size_t  Optional = size_t (Pe) + OPTIONAL_HEADER;
  size_t  Entry    = Optional + DIRECTORIES + SECURITY_DIRECTORY * 8;

  if (!Reader.Read16 (Optional, Magic) || Magic != PE32_PLUS_MAGIC ||
      !Reader.Read32 (Optional + DIRECTORY_COUNT_FIELD, Directories) || Directories <= SECURITY_DIRECTORY ||
      !Reader.Read32 (Entry, TableOffset) || !Reader.Read32 (Entry + 4, TableSize)) {
    return false;
  }

  // The table is a file offset, not an address; its first certificate must
  // lie inside it and the file.
  return TableSize >= WIN_CERTIFICATE_HEADER && Reader.Has (TableOffset, TableSize) &&
         Reader.Read32 (TableOffset, CertificateLength) && Reader.Read16 (TableOffset + 6, CertificateType) &&
         CertificateLength >= WIN_CERTIFICATE_HEADER && CertificateLength <= TableSize &&
         CertificateType == WIN_CERT_TYPE_PKCS_SIGNED_DATA;
}
