#include "support/errors/image.h"

#include <elf.h>
#include <link.h>

#include <charconv>
#include <cstdint>
#include <cstring>

namespace errors {

namespace {

// The first object dl_iterate_phdr reports is the program itself, static or not.
int programBuildID(dl_phdr_info* info, std::size_t, void* data) {
  auto& out = *static_cast<std::string*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const unsigned char* end = p + ph.p_memsz;
    // Notes: a header, the name and the descriptor, each padded to the segment's alignment.
    const std::size_t align = ph.p_align < 4 ? 4 : ph.p_align;
    auto padded = [align](std::size_t n) { return (n + align - 1) / align * align; };
    while (static_cast<std::size_t>(end - p) >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) note;
      std::memcpy(&note, p, sizeof note);
      const unsigned char* name = p + sizeof note;
      if (static_cast<std::size_t>(end - name) < padded(note.n_namesz)) break;
      const unsigned char* desc = name + padded(note.n_namesz);
      if (static_cast<std::size_t>(end - desc) < note.n_descsz) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        static constexpr char kDigits[] = "0123456789abcdef";
        for (std::size_t k = 0; k < note.n_descsz; ++k) {
          out += kDigits[desc[k] >> 4];
          out += kDigits[desc[k] & 0xf];
        }
        return 1;
      }
      if (static_cast<std::size_t>(end - desc) < padded(note.n_descsz)) break;
      p = desc + padded(note.n_descsz);
    }
  }
  return 1;
}

struct Lookup {
  std::uintptr_t address = 0;
  bool first = true;
  bool found = false;
  bool program = false;
  std::uintptr_t bias = 0;
  std::string file;
};

int findObject(dl_phdr_info* info, std::size_t, void* data) {
  auto& look = *static_cast<Lookup*>(data);
  const bool program = look.first;
  look.first = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (look.address < start || look.address - start >= ph.p_memsz) continue;
    look.found = true;
    look.program = program;
    look.bias = info->dlpi_addr;
    const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    const char* slash = std::strrchr(name, '/');
    look.file = slash != nullptr ? slash + 1 : name;
    return 1;
  }
  return 0;
}

std::string hexAddress(std::uintptr_t address) {
  char digits[2 * sizeof address];
  const auto end = std::to_chars(digits, digits + sizeof digits, address, 16).ptr;
  return "0x" + std::string(digits, end);
}

}  // namespace

const std::string& BuildID() {
  static const std::string id = [] {
    std::string out;
    dl_iterate_phdr(programBuildID, &out);
    return out;
  }();
  return id;
}

std::string ResolvableAddress(const void* address) {
  Lookup look;
  look.address = reinterpret_cast<std::uintptr_t>(address);
  dl_iterate_phdr(findObject, &look);
  if (!look.found) return hexAddress(look.address) + "@?";
  std::string text = hexAddress(look.address - look.bias);
  if (!look.program) text += "@" + (look.file.empty() ? std::string("?") : look.file);
  return text;
}

}  // namespace errors
