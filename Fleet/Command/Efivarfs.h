// UEFI variables through the kernel's efivarfs: each variable a file named
// Name-guid, its contents four bytes of attributes and then the data. The
// one place that knows that layout.
#ifndef FLEET_EFIVARFS_H_
#define FLEET_EFIVARFS_H_

#include "Bytes.h"

#include <optional>
#include <string>
#include <vector>

constexpr const char  *EFIVARS_PATH = "/sys/firmware/efi/efivars";
constexpr const char  *EFI_GLOBAL_VARIABLE_GUID = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
// db, the firmware's allowed keys; shim's variables (MokListRT, its copy of the MOKs).
constexpr const char  *IMAGE_SECURITY_DATABASE_GUID = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";
constexpr const char  *SHIM_LOCK_GUID = "605dab50-e046-4300-abb6-3dd810dd8b23";
// Non-volatile, boot-services and runtime access: what Boot####, BootNext,
// BootOrder and the project's variables are written with.
constexpr uint32_t    VARIABLE_NV_BS_RT = 0x00000007;

struct Variable {
  uint32_t  Attributes = 0;
  Bytes     Data;
};

// 0, or the errno that stopped it (ENOENT: no such variable; ENODATA: an
// empty or cut file, which holds none either).
int ReadVariable (const std::string &Name, const std::string &Guid, Variable &Out);

// Sets the variable in one write, as efivarfs wants it, after clearing the
// immutable flag efivarfs puts on variables it does not know.
int WriteVariable (const std::string &Name, const std::string &Guid, uint32_t Attributes, const Bytes &Data);

// 0 also when there was nothing to delete.
int DeleteVariable (const std::string &Name, const std::string &Guid);

// The variable in Out, or nothing when there is none (absent, empty or
// cut); 0, or the errno of anything else.
int ReadOptionalVariable (const std::string &Name, const std::string &Guid, std::optional<Variable> &Out);

// The names (without the GUID) of the variables under Guid; errno in Error.
std::vector<std::string> ListVariables (const std::string &Guid, int &Error);

#endif
