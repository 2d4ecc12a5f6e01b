// The command's folder on the EFI system partition: made, filled with the
// images and removed, each change with its undo. Paths are as the system
// names them.
#ifndef FLEET_ESP_FILES_H_
#define FLEET_ESP_FILES_H_

#include "Bytes.h"
#include "Transaction.h"

#include <string>
#include <vector>

// Makes Folder and its parent if they are missing (each undone by removing
// it), or clears what a killed run left there.
std::string MakeEspFolder (Transaction &Changes, const std::string &Parent, const std::string &Folder);

// Puts Image in Folder as Name unless it is there already: written beside
// it, checked byte for byte, then renamed over it, so that Name is always
// a whole image. What it replaced is kept in Kept (removed once the run is
// complete) for the undo.
std::string InstallImage (Transaction &Changes, const std::string &Folder, const std::string &Name, const Bytes &Image,
                          std::vector<std::string> &Kept);

// Removes the folder and the files in it (the command puts nothing else
// there); false if something stays.
bool RemoveEspFolder (const std::string &Folder);

bool Exists (const std::string &Path);

// The distribution's shim on the ESP at Esp: EFI/<folder>/shimx64.efi (or
// shim.efi, as SUSE names it), folders in name order, leaving out BOOT (the
// removable-media copy) and the command's own. Relative to the ESP
// ("EFI/debian/shimx64.efi"), or empty when there is none.
std::string FindShimOnEsp (const std::string &Esp);

#endif
