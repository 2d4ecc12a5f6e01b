/*
 * Checks how a file path's directory is extracted, how a device path is measured up to its end
 * node, and how a file node is appended to one. Paths are joined from raw nodes and copied to
 * memory of exactly their size, and that size is normally passed as the bound. Directory cases
 * come from a table; size and append cases are written out. Appending needs pool memory, so its
 * fixture installs heap-backed boot services in gBS first.
 */
#include <gtest/gtest.h>

#include <string>

#include "DevicePathNodes.h"
#include "HeapPool.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"

namespace {

// Counted in characters, not bytes. JustFitting has 1 + 251 + 6 = 258 characters and passes;
// OneCharacterMore has 259 and is refused, although the directory alone would be shorter.
constexpr UINTN  mCapacity = 259;

struct DirectoryCase {
  const char      *Name;
  Bytes           Path;
  EFI_STATUS      Status;
  // Empty for each failing status, which also requires the reported length to be 0.
  std::u16string  Directory;
};

// A hard-drive node, as the firmware puts before the file path.
const Bytes  mDrive = Node (MEDIA_DEVICE_PATH, 0x01, Bytes (38, 0xAB));

// Takes the character first, the reverse of the string constructor. Both arguments convert
// implicitly, so a swapped call would compile and give a string of the wrong length.
std::u16string
Repeat (char16_t Character, size_t Count)
{
  return std::u16string (Count, Character);
}

// File nodes are joined with one separator between them, then cut after the last one: "\EFI",
// "Vendor" and "Launcher.efi" give "\EFI\Vendor\Launcher.efi", hence "\EFI\Vendor\". Separators
// already at a node's edge are not doubled, and empty nodes add nothing. A path without a
// reachable end node is EFI_NOT_FOUND even when a complete file node came before, as in NoEndNode.
const DirectoryCase  mDirectoryCases[] = {
  { "OneNode", Join ({ FileNode (u"\\EFI\\Vendor\\Launcher.efi"), EndNode () }), EFI_SUCCESS, u"\\EFI\\Vendor\\" },
  { "AfterOtherNodes", Join ({ mDrive, FileNode (u"\\EFI\\Vendor\\Launcher.efi"), EndNode () }), EFI_SUCCESS, u"\\EFI\\Vendor\\" },
  { "AtTheRoot", Join ({ FileNode (u"\\Launcher.efi"), EndNode () }), EFI_SUCCESS, u"\\" },
  { "ComponentPerNode", Join ({ FileNode (u"\\EFI"), FileNode (u"Vendor"), FileNode (u"Launcher.efi"), EndNode () }),
    EFI_SUCCESS, u"\\EFI\\Vendor\\" },
  { "SeparatorsInsideNodes", Join ({ FileNode (u"\\EFI\\"), FileNode (u"\\Vendor\\"), FileNode (u"\\Launcher.efi"), EndNode () }),
    EFI_SUCCESS, u"\\EFI\\Vendor\\" },
  { "EmptyNodes", Join ({ FileNode (u""), FileNode (u"\\EFI\\Vendor"), FileNode (u""), FileNode (u"Launcher.efi"),
                          FileNode (u""), EndNode () }), EFI_SUCCESS, u"\\EFI\\Vendor\\" },
  { "NotTerminated", Join ({ FileNode (u"\\EFI\\Vendor\\Launcher.efi", false), EndNode () }), EFI_SUCCESS, u"\\EFI\\Vendor\\" },
  { "OddLength", Join ({ Node (MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Join ({ Text (u"\\EFI\\L.efi"), Bytes{ 0 } })),
                          EndNode () }), EFI_SUCCESS, u"\\EFI\\" },
  // Half a character at a node's end is dropped: read whole, a trailing 0x5C
  // would take the next node's type (4) as its high byte.
  { "OddLengthThenAnotherNode", Join ({ Node (MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Join ({ Text (u"\\EFI\\Vendor", false), Bytes{ 0x5C } })),
                                        FileNode (u"Launcher.efi"), EndNode () }), EFI_SUCCESS, u"\\EFI\\Vendor\\" },
  // A node of just a header is a node like any other, not the end.
  { "HeaderOnlyNodeIsNotTheEnd", Join ({ Node (1, 1, {}), FileNode (u"\\EFI\\Vendor\\Launcher.efi"), EndNode () }), EFI_SUCCESS,
    u"\\EFI\\Vendor\\" },
  // The whole file path counts, with one character to spare.
  { "JustFitting", Join ({ FileNode (u"\\" + Repeat (u'a', mCapacity - 8) + u"\\L.efi"), EndNode () }), EFI_SUCCESS,
    u"\\" + Repeat (u'a', mCapacity - 8) + u"\\" },
  { "OneCharacterMore", Join ({ FileNode (u"\\" + Repeat (u'a', mCapacity - 7) + u"\\L.efi"), EndNode () }),
    EFI_BUFFER_TOO_SMALL, u"" },
  // Cut at the capacity, the last separator kept would be the parent's: the
  // tool would be loaded from the wrong directory.
  { "TooLong", Join ({ FileNode (u"\\EFI\\" + Repeat (u'a', 200) + u"\\" + Repeat (u'b', 100) + u"\\Launcher.efi"), EndNode () }),
    EFI_BUFFER_TOO_SMALL, u"" },
  { "NoFilePath", Join ({ mDrive, EndNode () }), EFI_NOT_FOUND, u"" },
  { "NoSeparator", Join ({ FileNode (u"Launcher.efi"), EndNode () }), EFI_NOT_FOUND, u"" },
  { "NoEndNode", FileNode (u"\\EFI\\Vendor\\Launcher.efi"), EFI_NOT_FOUND, u"" },
  { "NodeRunsPastTheEnd", Join ({ FileNode (u"\\EFI\\Launcher.efi"), Node (MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {}, 40) }),
    EFI_NOT_FOUND, u"" },
  { "MalformedNodeEndsThePath", Join ({ Node (1, 1, {}, 2), FileNode (u"\\EFI\\Launcher.efi"), EndNode () }), EFI_NOT_FOUND, u"" },
};

class DirectoryTest : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P (DirectoryTest, NamesTheDirectoryOrRefuses)
{
  const DirectoryCase  &Case = GetParam ();
  const ExactCopy      Path (Case.Path);
  CHAR16               Directory[mCapacity + 8];
  // Starts at a value no case expects, so a refusal that left the length alone would yield 99
  // characters instead of an empty string.
  UINTN                Length = 99;

  // The path's bound is in bytes, the directory's capacity in characters.
  EXPECT_EQ (GetFilePathDirectory (Path.Path (), Path.Size, Directory, mCapacity, &Length), Case.Status);
  EXPECT_EQ (std::u16string (reinterpret_cast<const char16_t *>(Directory), Length), Case.Directory);
}

INSTANTIATE_TEST_SUITE_P (
  Paths,
  DirectoryTest,
  ::testing::ValuesIn (mDirectoryCases),
  [](const ::testing::TestParamInfo<DirectoryCase> &Info) { return std::string (Info.param.Name); }
  );

TEST (DevicePathSizeTest, CountsUpToTheEndNodeWithinTheBound)
{
  const ExactCopy  Path (Join ({ mDrive, FileNode (u"\\A"), EndNode () }));
  UINTN            Size = 0;

  EXPECT_EQ (GetDevicePathSize (Path.Path (), Path.Size, &Size), EFI_SUCCESS);
  // The end node is not counted: 42 bytes for the drive node (4 + 38) and 10 for the file node (4
  // + 3 * 2, terminator included) give 52, while the whole path has 56.
  EXPECT_EQ (Size, mDrive.size () + FileNode (u"\\A").size ());
  // The end node's header must itself lie within the bound.
  EXPECT_EQ (GetDevicePathSize (Path.Path (), Path.Size - 1, &Size), EFI_NOT_FOUND);
  // A null path is refused even with a nonzero bound.
  EXPECT_EQ (GetDevicePathSize (nullptr, Path.Size, &Size), EFI_NOT_FOUND);

  // The first node adds its 4 header bytes and the walk goes on, giving 4 + 42 = 46. Taking it for
  // the end would give 0.
  const ExactCopy  WithHeaderOnlyNode (Join ({ Node (1, 1, {}), mDrive, EndNode () }));
  EXPECT_EQ (GetDevicePathSize (WithHeaderOnlyNode.Path (), WithHeaderOnlyNode.Size, &Size), EFI_SUCCESS);
  EXPECT_EQ (Size, 4 + mDrive.size ());
}

class AppendTest : public ::testing::Test {
protected:
  void
  SetUp () override
  {
    Services        = HeapBootServices ();
    gBS             = &Services;
    // The refusal test leaves this set, so it is cleared here for whichever test runs next.
    gRefuseHeapPool = false;
  }

  void
  TearDown () override
  {
    // Services is a member and dies with the fixture; gBS would otherwise keep pointing at it.
    gBS = nullptr;
  }

  EFI_BOOT_SERVICES  Services{};
};

TEST_F (AppendTest, DeviceNodesThenTheFileThenTheEnd)
{
  const ExactCopy       Device (Join ({ mDrive, EndNode () }));
  const std::u16string  Name = u"\\EFI\\Vendor\\Tool.efi";

  // The length passed leaves out the terminator, but the node built must contain one, as FileNode
  // does by default.
  auto  *Path = AppendFilePathNode (Device.Path (), Device.Size, reinterpret_cast<const CHAR16 *>(Name.data ()), Name.size ());
  ASSERT_NE (Path, nullptr);
  const Bytes  Expected = Join ({ mDrive, FileNode (Name), EndNode () });
  // The call returns no size, so as many bytes as the expected path has are compared, end node
  // included.
  EXPECT_EQ (Bytes (reinterpret_cast<uint8_t *>(Path), reinterpret_cast<uint8_t *>(Path) + Expected.size ()), Expected);
  // The caller owns the new path and frees it while gBS is still set.
  FreePool (Path);
}

TEST_F (AppendTest, RefusesWhatItCannotBuild)
{
  const ExactCopy       Unended (mDrive);
  const ExactCopy       Device (Join ({ mDrive, EndNode () }));
  const std::u16string  Name = u"\\Tool.efi";
  const std::u16string  Huge (0x8000, u'a');       // more than a node's 16-bit length holds

  EXPECT_EQ (AppendFilePathNode (Unended.Path (), Unended.Size, reinterpret_cast<const CHAR16 *>(Name.data ()), Name.size ()), nullptr);
  // 0x8000 characters take 0x10000 bytes; with the terminator and header that is 0x10006, which
  // would wrap to 6 in the 16-bit length field.
  EXPECT_EQ (AppendFilePathNode (Device.Path (), Device.Size, reinterpret_cast<const CHAR16 *>(Huge.data ()), Huge.size ()), nullptr);
  // Set last, so that the two refusals above come from the input and not from the allocator.
  gRefuseHeapPool = true;
  EXPECT_EQ (AppendFilePathNode (Device.Path (), Device.Size, reinterpret_cast<const CHAR16 *>(Name.data ()), Name.size ()), nullptr);
}

}  // namespace
