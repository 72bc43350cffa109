// The helper that ships in the native resource directory: a static program (a restricted
// view has no loader to find) that carries no ICU and no Boost code.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "burrowkit/base/sha256.hpp"

namespace {

// The directory comes from a macro defined for the build.
const std::string kNativeDir = BURROWKIT_NATIVE_DIR;

// A file that cannot be opened reads as an empty vector, so the tests fail on its content instead
// of throwing.
std::vector<char> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Checks the ELF header for 64-bit x86-64, the program headers for no interpreter and no dynamic
// segment, and every symbol name for Boost and ICU markers.
TEST(ShippedHelper, IsStaticAndFreeOfIcuAndBoost) {
#ifdef BURROWKIT_HELPER_SANITIZED
  GTEST_SKIP() << "the sanitizer build links the helper dynamically";
#endif
  const auto image = read_file(kNativeDir + "/burrowkit-linux-helper");
  ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
  EXPECT_EQ(header.e_machine, EM_X86_64);

  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr program;
    std::memcpy(&program, image.data() + header.e_phoff + i * header.e_phentsize, sizeof program);
    EXPECT_NE(program.p_type, PT_INTERP) << "the helper asks for a program loader";
    EXPECT_NE(program.p_type, PT_DYNAMIC) << "the helper is dynamically linked";
  }

  // Every symbol name of every symbol table.
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (int i = 0; i < header.e_shnum; ++i) {
    std::memcpy(&sections[i], image.data() + header.e_shoff + i * header.e_shentsize,
                sizeof(Elf64_Shdr));
  }
  std::size_t symbols = 0;
  for (const auto& section : sections) {
    if (section.sh_type != SHT_SYMTAB && section.sh_type != SHT_DYNSYM) continue;
    // A symbol table's sh_link names its string table; each st_name is an offset into it, and the
    // name runs to the next NUL.
    const auto& strings = sections[section.sh_link];
    for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= section.sh_size;
         offset += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, image.data() + section.sh_offset + offset, sizeof symbol);
      const std::string name(image.data() + strings.sh_offset + symbol.st_name);
      ++symbols;
      EXPECT_EQ(name.find("boost"), std::string::npos) << name;
      EXPECT_EQ(name.find("icu_"), std::string::npos) << name;
      // These prefixes mark names from ICU's C interface.
      EXPECT_FALSE(name.starts_with("u_") || name.starts_with("ucol_") ||
                   name.starts_with("ubrk_") || name.starts_with("uloc_"))
          << name;
    }
  }
  // A binary with no symbols would pass the name checks trivially, so at least one symbol is
  // required.
  EXPECT_GT(symbols, 0u) << "no symbol table to check";
}

// The staged bwrap must equal the system copy byte for byte, and its manifest must be in sha256sum
// form: the digest, two spaces, the name and a newline. The digest must match the file, and the
// licence file must not be empty.
TEST(ShippedHelper, StagedBesideBubblewrapItsDigestAndLicence) {
  const auto bwrap = read_file(kNativeDir + "/bwrap");
  EXPECT_EQ(bwrap, read_file("/usr/bin/bwrap"));
  const auto manifest = read_file(kNativeDir + "/bwrap.sha256");
  const std::string text(manifest.begin(), manifest.end());
  ASSERT_GE(text.size(), 64u);
  // A first non-hex character at position 64 means that exactly the first 64 characters are
  // lowercase hex.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(text.substr(64), "  bwrap\n");
  const auto digest = burrowkit::base::sha256(std::string_view(bwrap.data(), bwrap.size()));
  EXPECT_EQ(text.substr(0, 64), burrowkit::base::to_hex(digest));
  EXPECT_FALSE(read_file(kNativeDir + "/bubblewrap-COPYING").empty());
}

}  // namespace
