#include "Efivarfs.h"

#include "SystemRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

std::string
PathOf (const std::string &Name, const std::string &Guid)
{
  return SystemPath (std::string (EFIVARS_PATH) + "/" + Name + "-" + Guid);
}

// efivarfs marks the variables it does not know to be safe to remove
// immutable; a write or a delete needs the flag cleared first.
void
ClearImmutable (const std::string &Path)
{
  int  Descriptor = open (Path.c_str (), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

  if (Descriptor < 0) {
    return;
  }

  int  Flags = 0;

  if (ioctl (Descriptor, FS_IOC_GETFLAGS, &Flags) == 0 && (Flags & FS_IMMUTABLE_FL) != 0) {
    Flags &= ~FS_IMMUTABLE_FL;
    ioctl (Descriptor, FS_IOC_SETFLAGS, &Flags);
  }

  close (Descriptor);
}

}  // namespace

int
ReadVariable (const std::string &Name, const std::string &Guid, Variable &Out)
{
  int  Descriptor = open (PathOf (Name, Guid).c_str (), O_RDONLY | O_CLOEXEC);

  if (Descriptor < 0) {
    return errno;
  }

  Bytes    Contents;
  uint8_t  Chunk[4096];
  int      Error = 0;

  for (;;) {
    ssize_t  Count = read (Descriptor, Chunk, sizeof (Chunk));

    if (Count < 0 && errno == EINTR) {
      continue;
    }

    if (Count < 0) {
      Error = errno;
      break;
    }

    if (Count == 0) {
      break;
    }

    Contents.insert (Contents.end (), Chunk, Chunk + Count);
  }

  close (Descriptor);
  if (Error != 0) {
    return Error;
  }

  // Fewer bytes than the attributes: a file left by a writer that died, or
  // by a write the firmware refused; it holds no variable.
  if (!ByteReader (Contents).Read32 (0, Out.Attributes)) {
    return ENODATA;
  }

  Out.Data.assign (Contents.begin () + 4, Contents.end ());
  return 0;
}

int
WriteVariable (const std::string &Name, const std::string &Guid, uint32_t Attributes, const Bytes &Data)
{
  std::string  Path = PathOf (Name, Guid);
  Bytes        Contents;

  AppendLe (Contents, Attributes, 4);
  Contents.insert (Contents.end (), Data.begin (), Data.end ());
  ClearImmutable (Path);

  int  Descriptor = open (Path.c_str (), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);

  if (Descriptor < 0) {
    return errno;
  }

  ssize_t  Written;

  do {
    Written = write (Descriptor, Contents.data (), Contents.size ());
  } while (Written < 0 && errno == EINTR);

  int  Error = (Written < 0) ? errno : (size_t (Written) != Contents.size ()) ? EIO : 0;

  // efivarfs sizes the file to what was set; a copy of the variables on
  // another file system keeps an older, longer tail unless it is cut.
  struct stat  Status;

  if (Error == 0 && fstat (Descriptor, &Status) == 0 && size_t (Status.st_size) > Contents.size () &&
      ftruncate (Descriptor, off_t (Contents.size ())) != 0) {
    Error = errno;
  }

  if (close (Descriptor) != 0 && Error == 0) {
    Error = errno;
  }

  return Error;
}

int
DeleteVariable (const std::string &Name, const std::string &Guid)
{
  std::string  Path = PathOf (Name, Guid);

  ClearImmutable (Path);
  if (unlink (Path.c_str ()) != 0 && errno != ENOENT) {
    return errno;
  }

  return 0;
}

int
ReadOptionalVariable (const std::string &Name, const std::string &Guid, std::optional<Variable> &Out)
{
  Variable  Contents;
  int       Error = ReadVariable (Name, Guid, Contents);

  Out.reset ();
  if (Error == 0 && !Contents.Data.empty ()) {
    Out = Contents;
  }

  return (Error == ENOENT || Error == ENODATA) ? 0 : Error;
}

std::vector<std::string>
ListVariables (const std::string &Guid, int &Error)
{
  std::vector<std::string>  Names;
  DIR                       *Directory = opendir (SystemPath (EFIVARS_PATH).c_str ());
  std::string               Suffix = "-" + Guid;

  Error = 0;
  if (Directory == nullptr) {
    Error = errno;
    return Names;
  }

  while (dirent *Entry = readdir (Directory)) {
    std::string  File = Entry->d_name;

    if (File.size () > Suffix.size () && File.compare (File.size () - Suffix.size (), Suffix.size (), Suffix) == 0) {
      Names.push_back (File.substr (0, File.size () - Suffix.size ()));
    }
  }

  closedir (Directory);
  return Names;
}
