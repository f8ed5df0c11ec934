#include "image/elf_file.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <memory>

namespace sim {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

struct ElfHandle {
  Elf* elf;
  ~ElfHandle() {
    if (elf) elf_end(elf);
  }
};

}  // namespace

ElfFile ElfFile::load(const std::string& path) {
  if (elf_version(EV_CURRENT) == EV_NONE) throw ImageError("libelf is unusable");
  Fd fd{open(path.c_str(), O_RDONLY)};
  if (fd.fd < 0) throw ImageError("cannot read image '" + path + "'");
  ElfHandle h{elf_begin(fd.fd, ELF_C_READ, nullptr)};
  if (!h.elf || elf_kind(h.elf) != ELF_K_ELF) throw ImageError("'" + path + "' is not an ELF file");
  GElf_Ehdr eh;
  if (!gelf_getehdr(h.elf, &eh) || gelf_getclass(h.elf) != ELFCLASS32 || eh.e_machine != EM_ARM ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_EXEC)
    throw ImageError("'" + path + "' is not a little-endian 32-bit ARM executable");

  ElfFile out;
  out.entry_ = static_cast<uint32_t>(eh.e_entry);
  std::size_t n = 0;
  if (elf_getphdrnum(h.elf, &n) != 0) throw ImageError("'" + path + "' has no program headers");
  std::size_t size = 0;
  const char* raw = elf_rawfile(h.elf, &size);
  for (std::size_t i = 0; i < n; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(h.elf, static_cast<int>(i), &ph) || ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    if (ph.p_offset + ph.p_filesz > size) throw ImageError("'" + path + "' is truncated");
    Segment s;
    s.address = static_cast<uint32_t>(ph.p_paddr);
    s.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
    out.segments_.push_back(std::move(s));
  }
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(h.elf, scn));) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    for (std::size_t i = 0; data && i < sh.sh_size / sh.sh_entsize; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
      const char* name = elf_strptr(h.elf, sh.sh_link, sym.st_name);
      if (name && *name) out.symbols_.emplace(name, static_cast<uint32_t>(sym.st_value));
    }
  }
  if (out.segments_.empty()) throw ImageError("'" + path + "' has nothing to load");
  return out;
}

std::optional<uint32_t> ElfFile::symbol(const std::string& name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second;
}

}  // namespace sim
