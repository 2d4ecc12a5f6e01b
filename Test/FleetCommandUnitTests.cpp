// The Linux command's parsers and builders, on bytes made here: each parser
// at its edges (short, lying and overflowing inputs), each builder against
// the layout the UEFI specification gives, assembled by hand.
#include <gtest/gtest.h>

#include "BootEntries.h"
#include "DevicePath.h"
#include "ImageSigners.h"
#include "Json.h"
#include "LoadOption.h"
#include "Mounts.h"
#include "PartitionTable.h"
#include "PeSignature.h"
#include "ShimVersion.h"

#include <cstring>

namespace {

// Ten characters, so a file node for it holds 11 UCS-2 units with the NUL, 22 bytes, and its
// length field reads 4 + 22 = 26.
constexpr const char  *LOADER = "\\EFI\\A.efi";

// The same partition as EXPECTED_PATH describes. The four signature bytes 46 53 42 55 are
// 0x55425346 read as a little-endian number. The format flag and the other 12 signature bytes are
// left to PartitionLocation's defaults, and the expected path holds only if those are MBR and
// zero.
PartitionLocation
MbrPartition ()
{
  PartitionLocation  Partition;

  Partition.Number = 1;
  Partition.Start  = 0x800;
  Partition.Size   = 0x1F800;
  std::memcpy (Partition.Signature, "\x46\x53\x42\x55", 4);
  return Partition;
}

// HD(1,MBR,0x55425346,0x800,0x1f800)/File(\EFI\A.efi)/End, byte by byte.
const Bytes  EXPECTED_PATH = {
  0x04, 0x01, 42, 0,  1, 0, 0, 0,  0x00, 0x08, 0, 0, 0, 0, 0, 0,  0x00, 0xF8, 0x01, 0, 0, 0, 0, 0,
  0x46, 0x53, 0x42, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0x01, 0x01,
  0x04, 0x04, 26, 0,  '\\', 0, 'E', 0, 'F', 0, 'I', 0, '\\', 0, 'A', 0, '.', 0, 'e', 0, 'f', 0, 'i', 0, 0, 0,
  0x7F, 0xFF, 4, 0 };

TEST (CommandDevicePathTest, BuildsTheHardDriveAndFileNodesAsTheFirmwareReadsThem)
{
  EXPECT_EQ (HardDriveFilePath (MbrPartition (), LOADER), EXPECTED_PATH);

  PartitionLocation  Gpt = MbrPartition ();

  Gpt.Gpt = true;
  // Sixteen different bytes, so a GUID that is cut, shifted or has its fields swapped on the way
  // into the path cannot compare equal.
  for (size_t Index = 0; Index < 16; Index++) {
    Gpt.Signature[Index] = static_cast<uint8_t> (0xA0 + Index);
  }

  Bytes  Path = HardDriveFilePath (Gpt, LOADER);

  // The signature starts at 24 because a 4-byte header, a 4-byte partition number, an 8-byte start
  // and an 8-byte size come before it. It ends at 40, where the format and signature type bytes
  // follow.
  EXPECT_EQ (Bytes (Path.begin () + 24, Path.begin () + 40), Bytes (Gpt.Signature, Gpt.Signature + 16));
  EXPECT_EQ (Path[40], 0x02) << "partition format GPT";
  EXPECT_EQ (Path[41], 0x02) << "signature type GUID";
}

TEST (CommandDevicePathTest, WalksToTheEndAndRefusesNodesThatDoNotFit)
{
  size_t  Nodes = 0;

  // The end node is handed to the callback too: hard drive, file and end make three.
  EXPECT_TRUE (WalkDevicePath (EXPECTED_PATH.data (), EXPECTED_PATH.size (), [&](const DevicePathNode &) { Nodes++; }));
  EXPECT_EQ (Nodes, 3u);

  // Each path has to fail without a read past its last byte. A length below 4 cannot cover the
  // node's own header, and a length of 9 in an 8-byte buffer runs over. Running out of bytes
  // exactly on a node boundary is also a failure, because a path is complete only at 7F FF. The
  // subtype 01 closes one instance and does not count as that end.
  struct {
    const char  *Case;
    Bytes       Path;
  } Cases[] = {
    { "empty", {} },
    { "a header cut short", { 0x7F, 0xFF, 4 } },
    { "a node shorter than its header", { 0x04, 0x04, 2, 0, 0x7F, 0xFF, 4, 0 } },
    { "a node longer than what is left", { 0x04, 0x04, 9, 0, 0, 0, 0x7F, 0xFF } },
    { "no end node", { 0x04, 0x04, 4, 0 } },
    { "a 4-byte node that is not the end, then nothing", { 0x01, 0x01, 4, 0 } },
    { "an end of instance only", { 0x7F, 0x01, 4, 0 } },
  };

  for (const auto &Each : Cases) {
    EXPECT_FALSE (WalkDevicePath (Each.Path.data (), Each.Path.size (), [](const DevicePathNode &) {})) << Each.Case;
  }
}

TEST (CommandLoadOptionTest, BuildsWhatItParsesBack)
{
  // The sizes add up as 6 bytes of header (4 of attributes, 2 of path list length), 12 for the
  // five letters of the label and its NUL in UCS-2, 72 for the path and 1 of optional data, 91 in
  // all. The path length 72 fits one byte, so the high byte in the header is 0.
  Bytes  Option = BuildLoadOption (LOAD_OPTION_ACTIVE, "Label", EXPECTED_PATH, Bytes { 0xAB });

  ASSERT_EQ (Option.size (), 6 + 12 + EXPECTED_PATH.size () + 1);
  EXPECT_EQ (Bytes (Option.begin (), Option.begin () + 6), (Bytes { 1, 0, 0, 0, uint8_t (EXPECTED_PATH.size ()), 0 }));

  // Optional data is kept, not parsed.
  std::optional<LoadOption>  Parsed = ParseLoadOption (Option);

  ASSERT_TRUE (Parsed);
  EXPECT_EQ (Parsed->Attributes, LOAD_OPTION_ACTIVE);
  EXPECT_EQ (Parsed->Description, Ucs2 ("Label", false));
  EXPECT_EQ (Parsed->FilePathList, EXPECTED_PATH);
  EXPECT_EQ (Parsed->OptionalData, Bytes { 0xAB });
}

TEST (CommandLoadOptionTest, AnOptionThatDoesNotHoldTogetherIsNotParsed)
{
  Bytes  Good = BuildLoadOption (LOAD_OPTION_ACTIVE, "L", EXPECTED_PATH);
  // Rewrites just the little-endian length field at bytes 4 and 5 of a copy. The rest of the
  // option stays valid, so a refusal can come from nothing but the length.
  auto   WithPathLength = [&Good](size_t Length) {
    Bytes  Option = Good;

    Option[4] = uint8_t (Length);
    Option[5] = uint8_t (Length >> 8);
    return Option;
  };
  // Both have three bytes after the header. In the first, no zero unit ever comes. In the second,
  // the last zero is half a UCS-2 unit, so it must not pass for the terminator, nor may the parser
  // take the missing half from beyond the buffer.
  Bytes  NoTerminator = { 1, 0, 0, 0, 4, 0, 'L', 0, 'M' };
  Bytes  OddDescription = { 1, 0, 0, 0, 4, 0, 'L', 0, 0 };
  Bytes  TwoPathsSecondCut = Good;

  // The added node says it is 8 bytes long but has 4. The list length grows from 72 to 76 to take
  // it in, so the parser has to go on checking after the first path's end node to notice it.
  TwoPathsSecondCut.insert (TwoPathsSecondCut.end (), { 0x04, 0x04, 8, 0 });
  TwoPathsSecondCut[4] = uint8_t (EXPECTED_PATH.size () + 4);

  // With no optional data, exactly 72 bytes follow the description. A length of 73 therefore asks
  // for one byte too many, and 71 leaves the end node with three of its four bytes.
  struct {
    const char  *Case;
    Bytes       Option;
  } Cases[] = {
    { "shorter than its header", Bytes (Good.begin (), Good.begin () + 5) },
    { "a description without its NUL", NoTerminator },
    { "a description cut in a character", OddDescription },
    { "no device path", WithPathLength (0) },
    { "a path list longer than the variable", WithPathLength (EXPECTED_PATH.size () + 1) },
    { "a path list that ends inside a node", WithPathLength (EXPECTED_PATH.size () - 1) },
    { "a second path cut short", TwoPathsSecondCut },
  };

  for (const auto &Each : Cases) {
    EXPECT_FALSE (ParseLoadOption (Each.Option)) << Each.Case;
  }
}

// A disk in memory, for the partition table's reader.
struct Disk {
  // 16384 zero bytes: 32 blocks of 512 or 4 blocks of 4096, enough for block 2 to exist at either
  // size.
  Bytes  Data = Bytes (4 * 4096);

  // The reader keeps a pointer to this Disk and copies nothing up front, so the Disk must outlive
  // it, and later changes to Data are seen by the next read.
  DiskReader Reader () const
  {
    return [this](uint64_t Offset, size_t Count, Bytes &Out) {
      // The count is compared with what is left after Offset. Adding Offset and Count could wrap
      // for a huge offset and let the read through.
      if (Offset > Data.size () || Count > Data.size () - Offset) {
        return false;
      }

      Out.assign (Data.begin () + Offset, Data.begin () + Offset + Count);
      return true;
    };
  }

  // The bytes are copied because the fields are not all aligned: an MBR entry's start lies at 446
  // + 8 = 454. They land in host order, which is the disk's order on a little-endian machine.
  void Put32 (size_t Offset, uint32_t Value) { std::memcpy (&Data[Offset], &Value, 4); }
  void Put64 (size_t Offset, uint64_t Value) { std::memcpy (&Data[Offset], &Value, 8); }

  // Fills in the boot signature at 510, the disk signature at 440, which MBR hard drive nodes
  // carry, and the first table entry.
  void Mbr (uint8_t Type, uint32_t Start, uint32_t Size)
  {
    Data[510] = 0x55, Data[511] = 0xAA;
    std::memcpy (&Data[440], "\x46\x53\x42\x55", 4);
    MbrEntry (0, Type, Start, Size);
  }

  // Index counts from 0 while partition numbers count from 1. The four 16-byte entries start at
  // 446, so index 3 covers 494 to 509 and ends right before the boot signature.
  void MbrEntry (size_t Index, uint8_t Type, uint32_t Start, uint32_t Size)
  {
    Data[446 + Index * 16 + 4] = Type;
    Put32 (446 + Index * 16 + 8, Start);
    Put32 (446 + Index * 16 + 12, Size);
  }

  // A GPT on BlockSize blocks: header at LBA 1, entries at LBA 2.
  void Gpt (uint32_t BlockSize, uint32_t Count = 4, uint64_t EntriesLba = 2)
  {
    // A GPT disk still begins with an MBR, whose single entry of type 0xEE tells the reader to
    // look for the GPT header.
    Mbr (0xEE, 1, 0xFFFFFFFF);
    std::memcpy (&Data[BlockSize], "EFI PART", 8);
    Put64 (BlockSize + 72, EntriesLba);
    Put32 (BlockSize + 80, Count);
    Put32 (BlockSize + 84, 128);
    // The used entry goes to block 2 whatever EntriesLba says. A caller that passes another block
    // thus gets a header pointing away from it.
    size_t  Entry = 2 * BlockSize;

    Data[Entry] = 0x28;                     // a type: the entry is used
    for (size_t Index = 0; Index < 16; Index++) {
      Data[Entry + 16 + Index] = uint8_t (0xC0 + Index);
    }

    // First and last block are both inside the partition, so its size is 0x1FF - 0x100 + 1 = 0x100
    // blocks.
    Put64 (Entry + 32, 0x100);
    Put64 (Entry + 40, 0x1FF);
  }
};

TEST (CommandPartitionTableTest, ReadsAnMbrPartitionAndAGptPartitionOnAnyBlockSize)
{
  Disk         Mbr;
  std::string  Why;

  // These are the numbers of MbrPartition, and Mbr writes the same disk signature, so what is read
  // from the disk must give the hand-made path again.
  Mbr.Mbr (0xEF, 0x800, 0x1F800);
  std::optional<PartitionLocation>  Found = FindPartition (Mbr.Reader (), 512, 1, Why);

  ASSERT_TRUE (Found) << Why;
  EXPECT_EQ (HardDriveFilePath (*Found, LOADER), EXPECTED_PATH);

  // The last primary partition is a primary one.
  Mbr.MbrEntry (3, 0x0C, 0x40000, 0x800);
  Found = FindPartition (Mbr.Reader (), 512, 4, Why);
  ASSERT_TRUE (Found) << Why;
  EXPECT_EQ ((std::pair<uint64_t, uint64_t> (Found->Start, Found->Size)), (std::pair<uint64_t, uint64_t> (0x40000, 0x800)));

  // The header sits at byte 512 or 4096 depending on the block size, so it is found only if the
  // reader scales its offsets by the size it is given.
  for (uint32_t BlockSize : { 512u, 4096u }) {
    Disk  Gpt;

    Gpt.Gpt (BlockSize);
    Found = FindPartition (Gpt.Reader (), BlockSize, 1, Why);
    ASSERT_TRUE (Found) << Why;
    EXPECT_TRUE (Found->Gpt);
    EXPECT_EQ ((std::pair<uint64_t, uint64_t> (Found->Start, Found->Size)), (std::pair<uint64_t, uint64_t> (0x100, 0x100)));
    EXPECT_EQ (Found->Signature[0], 0xC0);
    EXPECT_EQ (Found->Signature[15], 0xCF);
  }
}

TEST (CommandPartitionTableTest, SaysWhyWhenThePartitionCannotBeFound)
{
  // Every failure must return nothing and also leave a reason in Why. Number 0 is refused because
  // numbering starts at 1. On an MBR disk, 5 is beyond the four primary entries. Block 1000 is
  // byte 512000, far outside the 16384 held here, while UINT64_MAX / 256 times 512 no longer fits
  // 64 bits.
  struct {
    const char                    *Case;
    std::function<void (Disk &)>  Make;
    uint32_t                      Number;
  } Cases[] = {
    { "no boot signature", [](Disk &) {}, 1 },
    { "an unused MBR entry", [](Disk &D) { D.Mbr (0, 0, 0); }, 1 },
    { "a logical partition", [](Disk &D) { D.Mbr (0xEF, 1, 1); D.MbrEntry (3, 0xEF, 8, 8); }, 5 },
    { "a protective MBR without a GPT", [](Disk &D) { D.Mbr (0xEE, 1, 1); }, 1 },
    { "past the GPT's entries", [](Disk &D) { D.Gpt (512, 4); }, 5 },
    { "an unused GPT entry", [](Disk &D) { D.Gpt (512, 4); }, 2 },
    { "entries past the end of the disk", [](Disk &D) { D.Gpt (512, 4, 1000); }, 1 },
    { "entries past any disk", [](Disk &D) { D.Gpt (512, 4, UINT64_MAX / 256); }, 1 },
    { "partition 0", [](Disk &D) { D.Mbr (0xEF, 1, 1); }, 0 },
  };

  for (const auto &Each : Cases) {
    Disk         Made;
    std::string  Why;

    Each.Make (Made);
    EXPECT_FALSE (FindPartition (Made.Reader (), 512, Each.Number, Why)) << Each.Case;
    EXPECT_FALSE (Why.empty ()) << Each.Case;
  }
}

// The smallest PE32+ header with a certificate table, and what breaks it.
Bytes
PeImage (uint32_t TableOffset, uint32_t TableSize, uint16_t CertificateType = 2, uint32_t Directories = 16)
{
  Bytes  Image (1024);
  auto   Put = [&Image](size_t Offset, uint64_t Value, size_t Count) {
    for (size_t Index = 0; Index < Count; Index++) {
      Image[Offset + Index] = uint8_t (Value >> (8 * Index));
    }
  };

  // The field at 0x3C points to the PE signature at 0x80. The optional header starts 24 bytes
  // later and its magic 0x20B means PE32+. In that layout the directory count is at 108 and the
  // directories start at 112, 8 bytes each, so the fifth is at 112 + 32.
  Put (0x3C, 0x80, 4);
  Put (0x80, 0x00004550, 4);
  Put (0x80 + 24, 0x20B, 2);
  Put (0x80 + 24 + 108, Directories, 4);
  Put (0x80 + 24 + 112 + 32, TableOffset, 4);
  Put (0x80 + 24 + 112 + 36, TableSize, 4);
  // The certificate's own header is written only where it fits. An offset such as 0xFFFFFFF0 still
  // goes into the directory but must not be used to index the image.
  if (TableOffset + 8 <= Image.size ()) {
    Put (TableOffset, TableSize, 4);
    Put (TableOffset + 4, 0x0200, 2);
    Put (TableOffset + 6, CertificateType, 2);
  }

  return Image;
}

TEST (CommandPeSignatureTest, TellsASignedImageFromAnUnsignedOrBrokenOne)
{
  // 0x300 + 0x100 is 0x400, exactly the 1024 bytes of the image, so a table that touches the end
  // is accepted. The wrapping case below would come to 0xF0 in 32-bit arithmetic and look as if it
  // fitted.
  EXPECT_TRUE (HasCertificateTable (PeImage (0x300, 0x100)));
  EXPECT_FALSE (HasCertificateTable (PeImage (0, 0))) << "no table";
  EXPECT_FALSE (HasCertificateTable (PeImage (0x300, 0x200))) << "past the end of the file";
  EXPECT_FALSE (HasCertificateTable (PeImage (0xFFFFFFF0, 0x100))) << "an offset that wraps";
  EXPECT_FALSE (HasCertificateTable (PeImage (0x300, 0x100, 1))) << "not PKCS#7";
  // 0x3E bytes end halfway through the 4-byte field at 0x3C.
  EXPECT_FALSE (HasCertificateTable (Bytes (0x3E))) << "cut in the DOS header";
  // The certificate table is the fifth directory: it is there only when five are.
  EXPECT_TRUE (HasCertificateTable (PeImage (0x300, 0x100, 2, 5)));
  EXPECT_FALSE (HasCertificateTable (PeImage (0x300, 0x100, 2, 4))) << "four directories";

  Bytes  Pe32 = PeImage (0x300, 0x100);

  Pe32[0x80 + 24] = 0x0B, Pe32[0x80 + 25] = 0x01;
  EXPECT_FALSE (HasCertificateTable (Pe32)) << "PE32, not PE32+";
}

// DER for the certificate tests: one element, in short or long form.
Bytes
Tlv (uint8_t Tag, const Bytes &Contents)
{
  Bytes  Out { Tag };

  // Lengths below 0x80 take one byte. Longer ones take 0x82 and two bytes, high byte first, so 300
  // bytes of contents start with 82 01 2C. Contents must stay below 65536 bytes.
  if (Contents.size () < 0x80) {
    Out.push_back (uint8_t (Contents.size ()));
  } else {
    Out.insert (Out.end (), { 0x82, uint8_t (Contents.size () >> 8), uint8_t (Contents.size ()) });
  }

  Out.insert (Out.end (), Contents.begin (), Contents.end ());
  return Out;
}

Bytes
operator+ (Bytes Left, const Bytes &Right)
{
  Left.insert (Left.end (), Right.begin (), Right.end ());
  return Left;
}

// Name ::= SEQUENCE OF SET OF { commonName, text }
Bytes
Name (const std::string &CommonName)
{
  // Each level adds two bytes. For "operator" the OID takes 5 and the text 10, so the inner
  // sequence holds 15, the set 17 and the outer sequence 19, giving 21 bytes in all.
  return Tlv (0x30, Tlv (0x31, Tlv (0x30, Tlv (0x06, { 0x55, 0x04, 0x03 }) + Tlv (0x0C, Bytes (CommonName.begin (), CommonName.end ())))));
}

// An X.509 certificate as far as its names: version, serial, algorithm,
// issuer, validity, subject; then a key, an algorithm and a signature.
Bytes
CertificateDer (const std::string &Issuer, const std::string &Subject, uint8_t Serial = 1)
{
  Bytes  Tbs = Tlv (0xA0, Tlv (0x02, { 2 })) + Tlv (0x02, { Serial }) + Tlv (0x30, {}) + Name (Issuer) + Tlv (0x30, {}) +
               Name (Subject) + Tlv (0x30, Bytes (300, 0));     // long enough for a long-form length

  return Tlv (0x30, Tlv (0x30, Tbs) + Tlv (0x30, {}) + Tlv (0x03, { 0 }));
}

// One EFI_SIGNATURE_LIST of Type whose entries are an owner and each of Data.
Bytes
SignatureList (const Bytes &Type, const std::vector<Bytes> &Data, size_t Size)
{
  // The list's header is 28 bytes: a 16-byte type, then the list size, a header size of 0 and the
  // entry size, 4 bytes each.
  Bytes  List = Type;

  AppendLe (List, 28 + Data.size () * Size, 4);
  AppendLe (List, 0, 4);
  AppendLe (List, Size, 4);
  for (const Bytes &Each : Data) {
    Bytes  Entry = Bytes (16, 0xEE) + Each;

    // Brings every entry to the stated size: shorter data is padded with zeros and longer data is
    // cut. A Size of 16 leaves the owner alone.
    Entry.resize (Size);
    List = List + Entry;
  }

  return List;
}

// The type at the head of a list decides how its entries are read; SHA256 lists hold hashes and
// must yield no certificate.
const Bytes  X509 = { 0xA1, 0x59, 0xC0, 0xA5, 0xE4, 0x94, 0xA7, 0x4A, 0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72 };
const Bytes  SHA256 = { 0x26, 0x16, 0xC4, 0xC1, 0x4C, 0x50, 0x92, 0x40, 0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28 };

TEST (CommandImageSignersTest, ReadsTheCertificatesOfSignatureListsAndStopsWhereOneDoesNotHoldTogether)
{
  Bytes  Authority = CertificateDer ("authority", "authority"), Operator = CertificateDer ("authority", "operator");
  Bytes  Lists = SignatureList (SHA256, { Bytes (32, 1) }, 48) +
                 SignatureList (X509, { Authority }, 16 + Authority.size ()) +
                 SignatureList (X509, { Operator }, 16 + Operator.size ()) +
                 SignatureList (X509, { Bytes (40, 0x30) }, 56);                        // not a certificate: left out

  std::vector<Certificate>  Found = ListedCertificates (Lists);

  ASSERT_EQ (Found.size (), 2u);
  EXPECT_EQ (Found[0].Whole, Authority);
  EXPECT_EQ (Found[1].Issuer, Name ("authority"));
  EXPECT_EQ (Found[1].Subject, Name ("operator"));

  // Dropping the last byte makes the second list claim one byte more than there is. The list
  // before it is still returned.
  Bytes  Cut = SignatureList (X509, { Operator }, 16 + Operator.size ()) + SignatureList (X509, { Authority }, 16 + Authority.size ());

  Cut.resize (Cut.size () - 1);
  EXPECT_EQ (ListedCertificates (Cut).size (), 1u) << "a list past the end";
  EXPECT_TRUE (ListedCertificates (SignatureList (X509, { Operator }, 16)).empty ()) << "entries of nothing but an owner";
  EXPECT_TRUE (ListedCertificates (Bytes (27, 0)).empty ()) << "shorter than a list's header";
}

TEST (CommandImageSignersTest, ASignerIsTrustedByItsOwnCertificateOrItsIssuersAndByNothingElse)
{
  // Each certificate is a little under 384 bytes, so entries of 400 with their 16-byte owner end
  // in zero padding. The count of three below shows that such padding does not stop a certificate
  // from being read.
  std::vector<Certificate>  Operator = ListedCertificates (SignatureList (X509, { CertificateDer ("authority", "operator") }, 400));
  std::vector<Certificate>  Authority = ListedCertificates (SignatureList (X509, { CertificateDer ("authority", "authority") }, 400));
  std::vector<Certificate>  Stranger = ListedCertificates (SignatureList (X509, { CertificateDer ("stranger", "stranger") }, 400));

  ASSERT_EQ (Operator.size () + Authority.size () + Stranger.size (), 3u);
  EXPECT_TRUE (TrustedBy (Operator[0], Operator));
  // The operator's certificate names "authority" as its issuer, which is the subject of the
  // certificate listed here.
  EXPECT_TRUE (TrustedBy (Operator[0], Authority));
  EXPECT_FALSE (TrustedBy (Operator[0], Stranger));
  EXPECT_FALSE (TrustedBy (Operator[0], {}));
  EXPECT_TRUE (ImageSigners (PeImage (0x300, 0x100)).empty ()) << "a table that holds no PKCS#7 signature";

  // Entries follow each other 8-byte aligned, inside the table only: a
  // 9-byte entry in a 12-byte table is the last, whatever the file holds
  // after it.
  Bytes   Table = PeImage (0x300, 12);
  size_t  Seen  = 0;

  // The table covers 0x300 to 0x30B. An entry of 9 bytes is an 8-byte header and one byte of data,
  // and the next aligned place is 0x310. A believable header is put there, so a walk bounded by
  // the file instead of the table would count two.
  Table[0x300] = 9;
  Table[0x310] = 8, Table[0x315] = 0x02, Table[0x316] = 0x02;
  ForEachSignature (Table, [&Seen](const Bytes &Signature) {
    Seen++;
    EXPECT_EQ (Signature.size (), 1u);
  });
  EXPECT_EQ (Seen, 1u);
  EXPECT_TRUE (ImageSigners (Bytes (0x3E)).empty ());
}

TEST (CommandShimVersionTest, ReadsTheVersionShimNamesAndTellsWhetherItStartsTheTool)
{
  // Versions compare as numbers: as text, "9.99" would sort after "16.1". A version without a dot
  // is accepted, but the closing dollar sign is required, and so is a digit at the start. The
  // 37-digit text has the right form and is still refused.
  const struct {
    const char                  *Text;
    std::optional<std::string>  Version;
    bool                        StartsTheTool;
  } Cases[] = {
    { "MZ\x01$Version: 16.1 $\x00", "16.1", true },
    { "$Version: 15.8 $", "15.8", false },
    { "$Version: 9.99 $", "9.99", false },
    { "$Version: 100 $", "100", true },
    { "$Version: 16.1", std::nullopt, false },       // cut before its end
    { "$Version:  $", std::nullopt, false },
    { "$Version: .16 $", std::nullopt, false },
    { "$Version: 16-rc1 $", std::nullopt, false },
    { "$Version: 1234567890123456789012345678901234567 $", std::nullopt, false },
    { "no version here", std::nullopt, false },
  };

  for (const auto &Each : Cases) {
    std::optional<std::string>  Found = ShimVersion (Bytes (Each.Text, Each.Text + std::strlen (Each.Text) + 1));

    EXPECT_EQ (Found, Each.Version) << Each.Text;
    // An empty Found ends the expression before it is dereferenced, so a text without a version
    // counts as not starting the tool.
    EXPECT_EQ (Found && ShimLoadsForItsSecondStage (*Found), Each.StartsTheTool) << Each.Text;
  }
}

TEST (CommandJsonTest, EscapesWhatJsonNeedsAndWhatIsNotUtf8)
{
  struct {
    std::string  Text, Json;
  } Cases[] = {
    { "plain", "\"plain\"" },
    { "a \"quote\" and a \\", "\"a \\\"quote\\\" and a \\\\\"" },
    { "tab\tnew\nline\x01", "\"tab\\u0009new\\u000aline\\u0001\"" },
    { "the last control \x1F and DEL \x7F", "\"the last control \\u001f and DEL \x7F\"" },
    { "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\"" },
    { "latin-1 \xE9t\xE9", "\"latin-1 \\u00e9t\\u00e9\"" },
    { "overlong \xC0\xAF", "\"overlong \\u00c0\\u00af\"" },
    { "surrogate \xED\xA0\x80", "\"surrogate \\u00ed\\u00a0\\u0080\"" },
    { "cut \xE2\x82", "\"cut \\u00e2\\u0082\"" },
    { "past Unicode \xF4\x90\x80\x80", "\"past Unicode \\u00f4\\u0090\\u0080\\u0080\"" },
  };

  for (const auto &Each : Cases) {
    EXPECT_EQ (JsonString (Each.Text), Each.Json);
  }
}

TEST (CommandMountsTest, DecodesTheKernelsEscapesAndTakesTheLastMountAtAPath)
{
  // Spaces separate the fields, so a space inside a path arrives as \040 and a backslash as \134,
  // both octal. The line with one field is dropped, which leaves four mounts of five lines. The
  // last line has no line break and still counts.
  std::vector<Mount>  Mounts = ParseMounts ("/dev/sda1 /boot/e\\040f\\134i vfat rw 0 0\n"
                                            "short\n"
                                            "/dev/sda2 /boot ext4 rw 0 0\n"
                                            "/dev/sda3 /boot vfat rw 0 0\n"
                                            "/dev/x /a\\04 vfat rw 0 0");

  ASSERT_EQ (Mounts.size (), 4u);
  EXPECT_EQ (Mounts[0].Path, "/boot/e f\\i");
  // A later mount covers an earlier one at the same path, so sda3 is what is visible at /boot.
  EXPECT_EQ (MountAt (Mounts, "/boot")->Device, "/dev/sda3");
  EXPECT_EQ (Mounts[3].Path, "/a\\04") << "an escape cut short stays as it is";
  EXPECT_FALSE (MountAt (Mounts, "/none"));
}

TEST (CommandBootEntriesTest, NumbersInAnyHexCaseAndOrdersOfWholeNumbers)
{
  EXPECT_EQ (BootNumber ("Boot000a"), std::optional<uint16_t> (0x000A));
  EXPECT_EQ (BootNumber ("BootFFFF"), std::optional<uint16_t> (0xFFFF));
  // The prefix must match exactly and be followed by exactly four hex digits. "BootNext" has the
  // right length, but its tail is not hex.
  for (const char *Name : { "BootNext", "Boot00000", "Boot000", "boot0001", "Boot00G1", "BootOrder" }) {
    EXPECT_FALSE (BootNumber (Name)) << Name;
  }

  EXPECT_EQ (BootVariableName (0x00AB), "Boot00AB");
  // Two bytes per number, low byte first: AB 12 is 0x12AB. Three bytes leave half a number over,
  // and then the whole order is refused.
  EXPECT_EQ (ParseBootOrder ({ 1, 0, 0xAB, 0x12 }), (std::optional<std::vector<uint16_t>> ({ 1, 0x12AB })));
  EXPECT_FALSE (ParseBootOrder ({ 1, 0, 2 }));
  EXPECT_EQ (BuildBootOrder ({ 1, 0x12AB }), (Bytes { 1, 0, 0xAB, 0x12 }));
}

}  // namespace
