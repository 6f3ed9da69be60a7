// The built program as a file: how it is linked.

#include <gtest/gtest.h>

#if defined(__linux__)

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace {

// The headers of a 64-bit ELF file, read from its bytes; none when the
// bytes are too short for what they claim.
struct ElfView {
    Elf64_Ehdr header{};
    std::vector<Elf64_Phdr> segments;
    std::vector<Elf64_Dyn> dynamic;
};

template <class T>
bool read_at(const std::string& bytes, std::uint64_t at, T& out) {
    if (at > bytes.size() || bytes.size() - at < sizeof(T)) return false;
    std::memcpy(&out, bytes.data() + at, sizeof(T));
    return true;
}

std::optional<ElfView> read_elf(const std::string& bytes) {
    ElfView view;
    if (!read_at(bytes, 0, view.header) || std::memcmp(view.header.e_ident, ELFMAG, SELFMAG) != 0 ||
        view.header.e_ident[EI_CLASS] != ELFCLASS64) {
        return std::nullopt;
    }
    for (unsigned i = 0; i < view.header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        const std::uint64_t at = view.header.e_phoff + std::uint64_t{i} * view.header.e_phentsize;
        if (!read_at(bytes, at, segment)) return std::nullopt;
        view.segments.push_back(segment);
        if (segment.p_type != PT_DYNAMIC) continue;
        for (std::uint64_t at = segment.p_offset; at < segment.p_offset + segment.p_filesz; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            if (!read_at(bytes, at, entry)) return std::nullopt;
            if (entry.d_tag == DT_NULL) break;
            view.dynamic.push_back(entry);
        }
    }
    return view;
}

bool has_segment(const ElfView& elf, std::uint32_t type) {
    for (const Elf64_Phdr& segment : elf.segments)
        if (segment.p_type == type) return true;
    return false;
}

std::optional<std::uint64_t> dynamic_value(const ElfView& elf, std::int64_t tag) {
    for (const Elf64_Dyn& entry : elf.dynamic)
        if (entry.d_tag == tag) return entry.d_un.d_val;
    return std::nullopt;
}

// The program is loaded at a random address each start (position-independent
// executable, not a fixed-address one), with its relative relocations packed.
TEST(ProgramFile, IsAPositionIndependentExecutableWithPackedRelocations) {
    const std::optional<ElfView> elf = read_elf(testing_support::read_file(QUILLMERE_BIN));
    ASSERT_TRUE(elf.has_value()) << "not a 64-bit ELF file: " << QUILLMERE_BIN;
    EXPECT_EQ(elf->header.e_type, ET_DYN);
    EXPECT_TRUE(has_segment(*elf, PT_INTERP)) << "a shared library, not a program";
    EXPECT_TRUE(dynamic_value(*elf, DT_FLAGS_1).value_or(0) & DF_1_PIE);
    EXPECT_TRUE(dynamic_value(*elf, DT_RELR).has_value());
}

}  // namespace

#endif
