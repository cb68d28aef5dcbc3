// Index files taken apart by the tests: bytes in a block of their exact
// size, the section a byte lies in, and checksums made right again after a
// deliberate change.
#ifndef KIV_TEST_INDEXBYTES_H
#define KIV_TEST_INDEXBYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "io/index_format.h"

namespace kivtest {

/// Bytes in a heap block of exactly their size, so that the sanitizers see
/// any read past the end; aligned for any coordinate.
class Block {
public:
    explicit Block(const std::string& s)
        : size_(s.size()), p_(new unsigned char[s.size() + (s.empty() ? 1 : 0)]) {
        std::memcpy(p_.get(), s.data(), s.size());
    }
    const unsigned char* data() const { return p_.get(); }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::unique_ptr<unsigned char[]> p_;
};

/// The part of the file byte `at` belongs to: "header", or the name of the
/// section it lies in or in the padding before.
inline std::string regionOf(const std::string& file, std::size_t at) {
    const unsigned char* h = reinterpret_cast<const unsigned char*>(file.data());
    const std::uint32_t n = kivindex::get<std::uint32_t>(h + kivindex::kOffSections);
    if (at < kivindex::headerSize(n)) return "header";
    for (std::uint32_t i = 0; i < n; i++) {
        const kivindex::Section s = kivindex::getSection(h, i);
        if (at < s.offset + s.size) return kivindex::sectionName(s.type);
    }
    return "past the end";
}

/// Fixes every checksum after a deliberate change, so that only the checks
/// of the structure stand between the change and a search.
inline void reseal(std::string& file) {
    unsigned char* h = reinterpret_cast<unsigned char*>(&file[0]);
    const std::uint32_t n = kivindex::get<std::uint32_t>(h + kivindex::kOffSections);
    for (std::uint32_t i = 0; i < n; i++) {
        kivindex::Section s = kivindex::getSection(h, i);
        if (s.offset + s.size > file.size()) continue;
        s.checksum = kivindex::checksum(h + s.offset, s.size);
        kivindex::putSection(h, i, s);
    }
    const std::size_t hs = kivindex::headerSize(n);
    if (hs <= file.size())
        kivindex::put(h + hs - kivindex::kChecksumSize,
                      kivindex::checksum(h, hs - kivindex::kChecksumSize));
}

/// Where section `type` starts in the file.
inline std::size_t sectionAt(const std::string& file, std::uint32_t type) {
    const unsigned char* h = reinterpret_cast<const unsigned char*>(file.data());
    for (std::uint32_t i = 0; i < kivindex::get<std::uint32_t>(h + kivindex::kOffSections); i++)
        if (kivindex::getSection(h, i).type == type)
            return static_cast<std::size_t>(kivindex::getSection(h, i).offset);
    return std::string::npos;
}

} // namespace kivtest

#endif
