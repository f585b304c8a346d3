// Shell links: ".lnk" files in the Windows shell-link binary format.
//
// A link is written the way the shell's link object saves one after
// SetPath, SetDescription, SetArguments and SetIconLocation:
//
//   ShellLinkHeader   76 bytes: size 0x4C, the link CLSID
//                     {00021401-0000-0000-C000-000000000046}, the link flags,
//                     the target's attributes, three FILETIMEs and low 32
//                     bits of its size (zeros when the target does not
//                     exist), icon index, show command 1 (SW_SHOWNORMAL)
//   LinkInfo          VolumeIDAndLocalBasePath: a VolumeID (fixed drive,
//                     serial 0, empty label), the target path as the local
//                     base path in the ANSI code page (UTF-8 here) and in
//                     UTF-16 (header size 0x24), an empty common path suffix
//   StringData        IsUnicode: each string a 16-bit count of UTF-16 units
//                     and the units without a terminator, in the order
//                     NAME_STRING (description, only when not empty),
//                     COMMAND_LINE_ARGUMENTS, ICON_LOCATION (only when set)
//   ExtraData         the terminal block (four zero bytes)
// All numbers little-endian.  No ID list is written: the shell resolves a
// link through its LinkInfo.
//
// Paths are Windows form.  Nothing here logs; errors are Win32 codes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ShellLinkData {
  std::wstring target;         // absolute Windows path, e.g. C:\...\App.exe
  std::wstring arguments;      // empty: none written
  std::wstring description;    // empty: none written
  std::wstring icon_location;  // empty: none written
  int32_t icon_index = 0;
};

// The bytes of the link file.  kErrorInvalidParameter when the target is
// not an absolute drive path or a text exceeds 65535 UTF-16 units.
uint32_t EncodeShellLink(const ShellLinkData& link, std::vector<uint8_t>* out);

// What stands at a link path, looked at without following a symbolic link.
enum class LinkSlot {
  kEmpty,        // nothing
  kReplaceable,  // a regular file or a symbolic link (of any target)
  kBlocked,      // a folder or another kind of file: never replaced
  kUnreachable,  // the folder holding it cannot be reached
};
LinkSlot InspectLinkSlot(std::wstring_view link_path);

// Writes the link to `link_path` (its folder must exist): the bytes go to a
// new temporary file in that folder, which is then renamed over the path,
// so a regular file or a symbolic link there is replaced as a whole and
// the target of such a link is never written.  A folder or other special
// file at the path is refused (kErrorAccessDenied).  The file is 0644.
// 0, or the Win32 code of the failing step.
uint32_t SaveShellLink(const ShellLinkData& link, std::wstring_view link_path);

}  // namespace platform
