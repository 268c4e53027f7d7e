/*
 * Finds the GNU build id of a 64-bit ELF file and formats its bytes as lowercase hexadecimal. It
 * reads the program headers with pread, loads each note segment up to a size bound and scans that
 * segment's notes. FileBuildId gives an empty string for any file it cannot open or parse.
 * OwnBuildId reads the running program's id once, through /proc/self/exe.
 */
#include "util/build_id.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace qx {
namespace {

// Notes larger than this are not build ids.
constexpr std::size_t kMaxNoteSegment = 64 * 1024;

// Loops because pread may return fewer bytes than asked. End of file (0) or an error (-1) gives
// false, so a short file fails instead of leaving the buffer half filled.
bool readAt(int fd, void* buffer, std::size_t size, off_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, offset);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// The build id among the notes of one segment, or empty.
std::string buildIdInNotes(const std::vector<char>& notes) {
  std::size_t at = 0;
  // A note's name and descriptor are each padded to a multiple of 4 bytes; align(5) is 8.
  auto align = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes.data() + at, sizeof header);
    std::size_t name = at + sizeof header;
    std::size_t desc = name + align(header.n_namesz);
    std::size_t end = desc + align(header.n_descsz);
    // A note whose padded end would pass the segment's end stops the scan with no id.
    if (end > notes.size() || desc + header.n_descsz > notes.size()) return {};
    // Only a note of the build-id type whose 4-byte name is "GNU" plus its terminating zero
    // counts.
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(notes.data() + name, "GNU", 4) == 0) {
      std::string hex;
      for (std::size_t i = 0; i < header.n_descsz; ++i) {
        hex += fmt::format("{:02x}", static_cast<unsigned char>(notes[desc + i]));
      }
      return hex;
    }
    at = end;
  }
  return {};
}

}  // namespace

std::string FileBuildId(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string id;
  Elf64_Ehdr elf;
  // Only a 64-bit ELF whose program-header entries have the expected size is searched; anything
  // else gives the empty id.
  if (readAt(fd, &elf, sizeof elf, 0) && std::memcmp(elf.e_ident, ELFMAG, SELFMAG) == 0 &&
      elf.e_ident[EI_CLASS] == ELFCLASS64 && elf.e_phentsize == sizeof(Elf64_Phdr)) {
    // The loop stops at the first segment that yields an id, and a failed read ends the search.
    for (int i = 0; i < elf.e_phnum && id.empty(); ++i) {
      Elf64_Phdr segment;
      if (!readAt(fd, &segment, sizeof segment, static_cast<off_t>(elf.e_phoff + i * sizeof segment))) break;
      // Note segments above the bound are skipped unread, so a huge p_filesz cannot force a large
      // allocation.
      if (segment.p_type != PT_NOTE || segment.p_filesz > kMaxNoteSegment) continue;
      std::vector<char> notes(segment.p_filesz);
      if (!readAt(fd, notes.data(), notes.size(), static_cast<off_t>(segment.p_offset))) break;
      id = buildIdInNotes(notes);
    }
  }
  ::close(fd);
  return id;
}

const std::string& OwnBuildId() {
  // A function-local static: the file is read on the first call only, and every call returns the
  // same string.
  static const std::string id = FileBuildId("/proc/self/exe");
  return id;
}

}  // namespace qx
