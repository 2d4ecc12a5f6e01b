/*
 * Finds the certificates that signed an image and those listed in firmware signature lists, and
 * matches the two. ImageSigners gets each PKCS#7 blob from ForEachSignature and AddSigners walks
 * it; ListedCertificates cuts the lists into entries. Both meet in ReadCertificate, which fills
 * Certificate records with raw DER, so later comparisons are byte for byte. DerReader does the
 * bounds checks for both paths: an element is looked up only within the limits of its parent, and
 * a failed lookup is an empty optional that stops the chain after it.
 */
#include "ImageSigners.h"

#include "PeSignature.h"

#include <algorithm>
#include <optional>

namespace {

// DER, as PKCS#7 and X.509 use it: tag, definite length, contents.
constexpr uint8_t  DER_INTEGER        = 0x02;
constexpr uint8_t  DER_OID            = 0x06;
constexpr uint8_t  DER_SEQUENCE       = 0x30;
constexpr uint8_t  DER_SET            = 0x31;
constexpr uint8_t  DER_CONTEXT_0      = 0xA0;   // [0], constructed
constexpr uint8_t  DER_CONTEXT_1      = 0xA1;

// 1.2.840.113549.1.7.2, PKCS#7 signedData.
const Bytes  SIGNED_DATA_OID = { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02 };

// One element: where its contents are, and where the element after it starts.
struct Element {
  // The offsets count from the start of the reader's buffer, not from the parent element, so one
  // reader serves every nesting level and an element's End is directly the offset of its next
  // sibling.
  uint8_t  Tag = 0;
  size_t   Start = 0;     // of the whole element
  size_t   Contents = 0;
  size_t   End = 0;       // one past its contents
};

class DerReader {
public:
  // Only a reference is kept, so the buffer must outlive the reader.
  explicit DerReader (const Bytes &Data) : mData (Data) {}

  // The element at Offset, inside [Offset, Limit); nothing when it does not fit.
  std::optional<Element> At (size_t Offset, size_t Limit) const
  {
    // The order matters: Offset is known to be below Limit before the subtraction, which would
    // otherwise wrap. Two bytes are the least an element can take, a tag and one length byte.
    if (Limit > mData.size () || Offset >= Limit || Limit - Offset < 2) {
      return std::nullopt;
    }

    Element  Found { mData[Offset], Offset, Offset + 2, 0 };
    size_t   Length = mData[Offset + 1];

    // With the high bit set, the low seven bits count the big-endian length bytes that follow. For
    // 30 82 01 2C, Octets is 2, Length becomes 0x012C = 300 and Contents moves from Offset + 2 to
    // Offset + 4. Without that bit the byte is itself the length, 0 to 127.
    if (Length & 0x80) {
      // A count of zero would be BER's indefinite length, which DER does not allow.
      size_t  Octets = Length & 0x7F;

      // At most four length octets: nothing here comes near 4 GiB.
      if (Octets == 0 || Octets > 4 || Limit - Found.Contents < Octets) {
        return std::nullopt;
      }

      Length = 0;
      for (size_t Index = 0; Index < Octets; Index++) {
        Length = (Length << 8) | mData[Found.Contents + Index];
      }

      Found.Contents += Octets;
    }

    // Contents is at most Limit here, so the subtraction cannot wrap, whereas adding Length to
    // Contents first could on a 32-bit size_t.
    if (Length > Limit - Found.Contents) {
      return std::nullopt;
    }

    Found.End = Found.Contents + Length;
    return Found;
  }

  // The element at Offset, if it has Tag.
  std::optional<Element> Expect (size_t Offset, size_t Limit, uint8_t Tag) const
  {
    std::optional<Element>  Found = At (Offset, Limit);

    return Found && Found->Tag == Tag ? Found : std::nullopt;
  }

  // Whole keeps the tag and length, as needed to compare complete names and certificates; Inside
  // gives the bare contents, as for serial numbers and the OID. Both trust Item to come from this
  // same reader, whose At has checked its range.
  Bytes Whole (const Element &Item) const { return Bytes (mData.begin () + Item.Start, mData.begin () + Item.End); }
  Bytes Inside (const Element &Item) const { return Bytes (mData.begin () + Item.Contents, mData.begin () + Item.End); }

private:
  const Bytes  &mData;
};

// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL,
// serialNumber, signature, issuer, validity, subject, ... }, ... }: its
// serial number, issuer and subject.
bool
ReadCertificate (const DerReader &Der, const Element &Whole, Certificate &Out, Bytes &Serial)
{
  // Out and Serial are written only at the very end, so on false the caller's objects are
  // unchanged.
  std::optional<Element>  Tbs = Der.Expect (Whole.Contents, Whole.End, DER_SEQUENCE);

  if (!Tbs) {
    return false;
  }

  std::optional<Element>  Field = Der.At (Tbs->Contents, Tbs->End);

  // The version is left out of version 1 certificates, so the serial number is either the first
  // field or the one after [0].
  if (Field && Field->Tag == DER_CONTEXT_0) {
    Field = Der.At (Field->End, Tbs->End);
  }

  // Each step starts at the End of the one before and runs only if that one was found, so testing
  // Subject alone covers the whole chain. Validity is read just to get past it.
  std::optional<Element>  Algorithm = Field && Field->Tag == DER_INTEGER ? Der.Expect (Field->End, Tbs->End, DER_SEQUENCE) : std::nullopt;
  std::optional<Element>  Issuer    = Algorithm ? Der.Expect (Algorithm->End, Tbs->End, DER_SEQUENCE) : std::nullopt;
  std::optional<Element>  Validity  = Issuer ? Der.Expect (Issuer->End, Tbs->End, DER_SEQUENCE) : std::nullopt;
  std::optional<Element>  Subject   = Validity ? Der.Expect (Validity->End, Tbs->End, DER_SEQUENCE) : std::nullopt;

  if (!Subject) {
    return false;
  }

  Serial = Der.Inside (*Field);
  Out    = Certificate { Der.Whole (Whole), Der.Whole (*Issuer), Der.Whole (*Subject) };
  return true;
}

// ContentInfo { contentType signedData, [0] SignedData { version,
// digestAlgorithms SET, contentInfo SEQUENCE, [0] certificates OPTIONAL,
// [1] crls OPTIONAL, signerInfos SET } }; each SignerInfo { version,
// issuerAndSerialNumber SEQUENCE { issuer, serialNumber }, ... }.
void
AddSigners (const Bytes &Signature, std::vector<Certificate> &Signers)
{
  DerReader               Der (Signature);
  std::optional<Element>  Info    = Der.Expect (0, Signature.size (), DER_SEQUENCE);
  std::optional<Element>  Type    = Info ? Der.Expect (Info->Contents, Info->End, DER_OID) : std::nullopt;
  // The content type decides how [0] is to be read, so any other OID ends the chain here and the
  // blob adds no signers.
  std::optional<Element>  Content = Type && Der.Inside (*Type) == SIGNED_DATA_OID ? Der.Expect (Type->End, Info->End, DER_CONTEXT_0) : std::nullopt;
  std::optional<Element>  Signed  = Content ? Der.Expect (Content->Contents, Content->End, DER_SEQUENCE) : std::nullopt;
  std::optional<Element>  Version = Signed ? Der.Expect (Signed->Contents, Signed->End, DER_INTEGER) : std::nullopt;
  std::optional<Element>  Digests = Version ? Der.Expect (Version->End, Signed->End, DER_SET) : std::nullopt;
  std::optional<Element>  Inner   = Digests ? Der.Expect (Digests->End, Signed->End, DER_SEQUENCE) : std::nullopt;
  // At, not Expect, because the element after the inner content may be the certificates, the CRLs
  // or already the signerInfos; the tag decides below.
  std::optional<Element>  Next    = Inner ? Der.At (Inner->End, Signed->End) : std::nullopt;

  if (!Next) {
    return;
  }

  // Collected first because signerInfos come later in the encoding and name their certificate only
  // by issuer and serial number.
  std::vector<std::pair<Certificate, Bytes>>  Included;      // with their serial numbers

  if (Next->Tag == DER_CONTEXT_0) {
    for (size_t At = Next->Contents; At < Next->End;) {
      std::optional<Element>  Item = Der.Expect (At, Next->End, DER_SEQUENCE);
      Certificate             Found;
      Bytes                   Serial;

      // Without a readable element there is no End from which to go on, so the whole signature is
      // given up.
      if (!Item) {
        return;
      }

      // A SEQUENCE that does not read as a certificate is skipped, since its End is still known.
      if (ReadCertificate (Der, *Item, Found, Serial)) {
        Included.emplace_back (Found, Serial);
      }

      At = Item->End;
    }

    Next = Der.At (Next->End, Signed->End);
  }

  if (Next && Next->Tag == DER_CONTEXT_1) {
    Next = Der.At (Next->End, Signed->End);
  }

  if (!Next || Next->Tag != DER_SET) {
    return;
  }

  for (size_t At = Next->Contents; At < Next->End;) {
    std::optional<Element>  SignerInfo = Der.Expect (At, Next->End, DER_SEQUENCE);
    std::optional<Element>  Edition    = SignerInfo ? Der.Expect (SignerInfo->Contents, SignerInfo->End, DER_INTEGER) : std::nullopt;
    std::optional<Element>  Id         = Edition ? Der.Expect (Edition->End, SignerInfo->End, DER_SEQUENCE) : std::nullopt;
    std::optional<Element>  Issuer     = Id ? Der.Expect (Id->Contents, Id->End, DER_SEQUENCE) : std::nullopt;
    std::optional<Element>  Serial     = Issuer ? Der.Expect (Issuer->End, Id->End, DER_INTEGER) : std::nullopt;

    // Signers found before this point stay in the list.
    if (!SignerInfo) {
      return;
    }

    // Serial is set only if every step before it succeeded, so Issuer can be dereferenced too. A
    // signer identified in another way is passed over.
    if (Serial) {
      for (const auto &[Found, Number] : Included) {
        // A serial number is unique only within one issuer, so both must match. Included
        // certificates that no signer refers to, such as intermediates, are thus not returned.
        if (Found.Issuer == Der.Whole (*Issuer) && Number == Der.Inside (*Serial)) {
          Signers.push_back (Found);
          break;
        }
      }
    }

    At = SignerInfo->End;
  }
}

// EFI_CERT_X509_GUID, as it is laid out in memory.
const Bytes  X509_GUID = { 0xA1, 0x59, 0xC0, 0xA5, 0xE4, 0x94, 0xA7, 0x4A, 0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72 };
constexpr size_t  SIGNATURE_LIST_HEADER = 28;
constexpr size_t  SIGNATURE_OWNER       = 16;

}  // namespace

std::vector<Certificate>
ImageSigners (const Bytes &Image)
{
  std::vector<Certificate>  Signers;

  ForEachSignature (Image, [&Signers](const Bytes &Signature) { AddSigners (Signature, Signers); });
  return Signers;
}

std::vector<Certificate>
ListedCertificates (const Bytes &Lists)
{
  ByteReader                Reader (Lists);
  std::vector<Certificate>  Found;

  // EFI_SIGNATURE_LIST: SignatureType (16), ListSize, HeaderSize,
  // SignatureSize (32 bits each), the header, then the signatures, each an
  // owner GUID and its data.
  for (size_t At = 0; At < Lists.size ();) {
    uint32_t  ListSize = 0, HeaderSize = 0, SignatureSize = 0;

    // ListSize is held to at least 28 before 28 is subtracted from it, and the list must lie
    // inside the data before its bytes are used. A SignatureSize above 16 leaves room for data
    // after the owner and guarantees that the entry loop advances.
    if (!Reader.Read32 (At + 16, ListSize) || !Reader.Read32 (At + 20, HeaderSize) || !Reader.Read32 (At + 24, SignatureSize) ||
        ListSize < SIGNATURE_LIST_HEADER || !Reader.Has (At, ListSize) || HeaderSize > ListSize - SIGNATURE_LIST_HEADER ||
        SignatureSize <= SIGNATURE_OWNER) {
      break;
    }

    bool  X509 = std::equal (X509_GUID.begin (), X509_GUID.end (), Lists.begin () + At);

    // Entry never passes the list's end, so the subtraction cannot wrap. With ListSize 1044, no
    // header and SignatureSize 1016, the first entry starts at 28 with 1016 bytes left and is
    // read; then Entry is 1044, nothing is left and the loop ends. A list of another type skips
    // the loop.
    for (size_t Entry = At + SIGNATURE_LIST_HEADER + HeaderSize; X509 && At + ListSize - Entry >= SignatureSize; Entry += SignatureSize) {
      Bytes                   Der (Lists.begin () + Entry + SIGNATURE_OWNER, Lists.begin () + Entry + SignatureSize);
      DerReader               Parser (Der);
      std::optional<Element>  Whole = Parser.Expect (0, Der.size (), DER_SEQUENCE);
      Certificate             One;
      Bytes                   Serial;

      if (Whole && ReadCertificate (Parser, *Whole, One, Serial)) {
        Found.push_back (One);
      }
    }

    // ListSize is at least 28, so each round moves forward.
    At += ListSize;
  }

  return Found;
}

bool
TrustedBy (const Certificate &Signer, const std::vector<Certificate> &Trusted)
{
  // The first comparison accepts a signer that is itself listed, the second one whose issuer's
  // name is the subject of a listed certificate. Only the direct issuer is looked for; no longer
  // chain is built. An empty Trusted gives false.
  return std::any_of (Trusted.begin (), Trusted.end (), [&Signer](const Certificate &Each) {
    return Each.Whole == Signer.Whole || Each.Subject == Signer.Issuer;
  });
}
