/*
 * Puts images into a folder on the EFI system partition, takes them out again and looks for a shim
 * there. MakeEspFolder comes before InstallImage, which needs the folder to exist; both hand the
 * Transaction an undo step for a folder made or an image placed. A new image passes through a
 * ".new" file and the one it replaces is copied to ".old", names that RemoveLeftovers clears on a
 * later run. The functions that take a Transaction return an empty string for success.
 */
#include "EspFiles.h"

#include "Contract.h"
#include "System.h"
#include "SystemRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

bool
SameContents (const std::string &Path, const Bytes &Expected)
{
  Bytes  Found;

  // The limit is one byte past the expected size, so a longer file cannot pass as equal by being
  // cut there.
  return ReadWholeFile (Path, Found, Expected.size () + 1) == 0 && Found == Expected;
}

bool
WriteFileSynced (const std::string &Path, const Bytes &Data)
{
  int  Descriptor = open (Path.c_str (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);

  if (Descriptor < 0) {
    return false;
  }

  size_t  Done = 0;

  while (Done < Data.size ()) {
    ssize_t  Count = write (Descriptor, Data.data () + Done, Data.size () - Done);

    if (Count < 0 && errno == EINTR) {
      continue;
    }

    if (Count <= 0) {
      break;
    }

    Done += size_t (Count);
  }

  bool  Written = Done == Data.size () && fsync (Descriptor) == 0;

  // close stands first so that it runs even when the write failed; its own error counts as a
  // failure too.
  return close (Descriptor) == 0 && Written;
}

void
SyncDirectory (const std::string &Path)
{
  int  Descriptor = open (Path.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  if (Descriptor >= 0) {
    fsync (Descriptor);
    close (Descriptor);
  }
}

bool
EndsWith (const std::string &Name, const char *Suffix)
{
  std::string  Tail = Suffix;

  return Name.size () > Tail.size () && Name.compare (Name.size () - Tail.size (), Tail.size (), Tail) == 0;
}

// Leftovers of a run that was killed: a temporary copy or a kept old image.
void
RemoveLeftovers (const std::string &Folder)
{
  if (DIR *Directory = opendir (Folder.c_str ())) {
    while (dirent *Entry = readdir (Directory)) {
      std::string  Name = Entry->d_name;

      if (EndsWith (Name, ".new") || EndsWith (Name, ".old")) {
        unlink ((Folder + "/" + Name).c_str ());
      }
    }

    closedir (Directory);
  }
}

// A folder made by this run: removed with what the run put in it.
std::string
MakeFolder (Transaction &Changes, const std::string &Name)
{
  std::string  Path = SystemPath (Name);

  if (mkdir (Path.c_str (), 0755) != 0) {
    return "cannot create " + Name;
  }

  Changes.Done ("remove " + Name, [Path] { return RemoveEspFolder (Path); });
  return "";
}

}  // namespace

bool
Exists (const std::string &Path)
{
  struct stat  Status;

  return lstat (Path.c_str (), &Status) == 0;
}

std::string
MakeEspFolder (Transaction &Changes, const std::string &Parent, const std::string &Folder)
{
  // A folder that was already there gets no undo step, so undoing the run does not remove it.
  if (Exists (SystemPath (Folder))) {
    RemoveLeftovers (SystemPath (Folder));
    return "";
  }

  // The parent is made first, and its undo can succeed only once Folder is gone, since rmdir takes
  // only an empty directory.
  std::string  Problem = Exists (SystemPath (Parent)) ? "" : MakeFolder (Changes, Parent);

  return Problem.empty () ? MakeFolder (Changes, Folder) : Problem;
}

std::string
InstallImage (Transaction &Changes, const std::string &Folder, const std::string &Name, const Bytes &Image,
              std::vector<std::string> &Kept)
{
  std::string  Directory = SystemPath (Folder);
  std::string  Target    = Directory + "/" + Name;
  std::string  Temporary = Target + ".new";
  std::string  Old       = Target + ".old";
  Bytes        Before;
  // Reads up to 64 << 20 bytes, 64 MiB. A target that exists but cannot be read leaves There false
  // and is refused below, because no copy could be kept for the undo.
  bool         There = ReadWholeFile (Target, Before, 64 << 20) == 0;

  if (There && Before == Image) {
    return "";
  }

  if (!WriteFileSynced (Temporary, Image) || !SameContents (Temporary, Image)) {
    unlink (Temporary.c_str ());
    return "cannot copy " + Name + " to " + Folder;
  }

  // A copy of what is there, not a rename: the name never goes missing.
  if (Exists (Target)) {
    if (!There || !WriteFileSynced (Old, Before)) {
      unlink (Temporary.c_str ());
      unlink (Old.c_str ());
      return "cannot keep a copy of " + Folder + "/" + Name;
    }

    Kept.push_back (Old);
    Changes.Done ("restore " + Folder + "/" + Name, [Target, Old] { return rename (Old.c_str (), Target.c_str ()) == 0; });
  } else {
    // This undo is registered before the rename creates the file, so a missing file counts as
    // undone.
    Changes.Done ("remove " + Folder + "/" + Name, [Target] { return unlink (Target.c_str ()) == 0 || errno == ENOENT; });
  }

  if (rename (Temporary.c_str (), Target.c_str ()) != 0) {
    unlink (Temporary.c_str ());
    return "cannot put " + Name + " in place in " + Folder;
  }

  SyncDirectory (Directory);
  // A mismatch is reported with the undo already registered, so the caller can still go back.
  return SameContents (Target, Image) ? "" : Folder + "/" + Name + " does not match the image after copying";
}

bool
RemoveEspFolder (const std::string &Path)
{
  if (DIR *Folder = opendir (Path.c_str ())) {
    while (dirent *Entry = readdir (Folder)) {
      std::string  Name = Entry->d_name;

      if (Name != "." && Name != "..") {
        unlink ((Path + "/" + Name).c_str ());
      }
    }

    closedir (Folder);
  }

  // A subdirectory is not removed by unlink and makes rmdir fail; a folder that was never there
  // counts as removed.
  return (rmdir (Path.c_str ()) == 0 || errno == ENOENT) && !Exists (Path);
}

std::string
FindShimOnEsp (const std::string &Esp)
{
  std::vector<std::string>  Folders;

  if (DIR *Efi = opendir (SystemPath (Esp + "/EFI").c_str ())) {
    while (dirent *Entry = readdir (Efi)) {
      std::string  Name = Entry->d_name;

      // vfat names compare without case.
      if (Name != "." && Name != ".." && strcasecmp (Name.c_str (), "BOOT") != 0 &&
          strcasecmp (("EFI/" + Name).c_str (), Contract::kEspFolder) != 0) {
        Folders.push_back (Name);
      }
    }

    closedir (Efi);
  }

  // readdir gives no fixed order, so sorting keeps the choice the same from run to run. The folder
  // counts before the file name: debian/shim.efi wins over ubuntu/shimx64.efi.
  std::sort (Folders.begin (), Folders.end ());
  for (const std::string &Folder : Folders) {
    for (const char *File : { "shimx64.efi", "shim.efi" }) {
      std::string  OnEsp = "EFI/" + Folder + "/" + File;

      if (Exists (SystemPath (Esp + "/" + OnEsp))) {
        return OnEsp;
      }
    }
  }

  return "";
}
