#pragma once

#include <string>

namespace errors {

/// What a reader of this program's call stacks needs besides the stacks themselves, taken from
/// the program's own loaded image: the GNU build id, which names the one debug file that belongs
/// to this very binary, and return addresses in the form that file resolves (`addr2line -e`,
/// gdb), whether or not the program was linked position independent. Nothing here reads files.

/// The program's build id in lower-case hexadecimal; empty when it was linked without one.
const std::string& BuildID();

/// `address` as the debug file of the object holding it resolves it: "0x<hex>", the offset from
/// that object's load bias (the address itself in a program that is not position independent);
/// an address in a shared object other than the program is followed by "@<object's file name>";
/// one in no loaded object is "0x<hex>@?".
std::string ResolvableAddress(const void* address);

}  // namespace errors
