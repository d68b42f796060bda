/*
 * Joins an image's DWARF line table and functions with a run's execution counts into line,
 * function and branch coverage per source file, and prints it as an lcov tracefile.
 * firmware_coverage first collects address ranges and functions from every compilation unit, then
 * looks up their hits, walking the Thumb code of each range and stepping over data. Both
 * collections refer to files by index into one path list, so the files are sorted only once
 * everything has been placed. write_lcov relies on the resulting branch order to number the
 * branches of a line.
 */
#include "board/coverage_report.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "machine/elf_image.h"

namespace sim {

namespace {

// The image's DWARF information, open for the duration of one report.
class DwarfFile {
  public:
    explicit DwarfFile(const std::string &path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error(path + ": cannot open the image for its line table");
        dwarf_ = dwarf_begin(fd_, DWARF_C_READ);
        // The destructor does not run when a constructor throws, so the descriptor is closed by
        // hand here.
        if (!dwarf_) {
            ::close(fd_);
            throw std::runtime_error(path + ": no DWARF information (" + dwarf_errmsg(-1) +
                                     "); coverage needs an image built with -g");
        }
    }
    ~DwarfFile() {
        // dwarf_begin leaves the descriptor with its caller, so both are released, the handle that
        // reads through it first.
        dwarf_end(dwarf_);
        ::close(fd_);
    }
    // A copy would end the same handle and close the same descriptor twice.
    DwarfFile(const DwarfFile &) = delete;
    DwarfFile &operator=(const DwarfFile &) = delete;
    Dwarf *get() const { return dwarf_; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    int fd_ = -1;
    Dwarf *dwarf_ = nullptr;
};

// Gives one spelling per file, since paths are compared as strings later. "../Core/Src/main.c"
// compiled in "/fw/build" becomes "/fw/Core/Src/main.c". The work is textual: the file need not
// exist, and links are not resolved.
std::string absolute_source(const char *name, const char *comp_dir) {
    std::filesystem::path p(name);
    if (p.is_relative() && comp_dir) p = std::filesystem::path(comp_dir) / p;
    return p.lexically_normal().string();
}

// Code addresses the image marks as data inside its code ($d mapping symbols up to the next
// $t): literal pools, which must not be decoded as instructions.
std::map<std::uint32_t, bool> mapping_symbols(Dwarf *dwarf) {
    // Each entry holds from its address up to the next entry's, so a lookup needs the last entry
    // at or below an address.
    std::map<std::uint32_t, bool> is_data;
    Elf *elf = dwarf_getelf(dwarf);
    Elf_Scn *scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_SYMTAB) continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        if (!data || shdr.sh_entsize == 0) continue;
        for (std::size_t i = 0; i < shdr.sh_size / shdr.sh_entsize; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
            const char *name = elf_strptr(elf, shdr.sh_link, sym.st_name);
            if (!name || name[0] != '$' || (name[1] != 'd' && name[1] != 't')) continue;
            // Accepts "$d" and suffixed forms such as "$d.5", but not an ordinary symbol such as
            // "$data".
            if (name[2] != '\0' && name[2] != '.') continue;
            is_data[static_cast<std::uint32_t>(sym.st_value) & ~1u] = name[1] == 'd';
        }
    }
    return is_data;
}

// One row range of the line table: [begin, end) comes from `line` of file `file`. A row at the
// same address as the next (a line whose code begins where the next one's does, such as a
// function's opening line before an inlined call) names the instruction at `begin` alone.
struct LineRange {
    std::uint32_t begin, end;
    std::size_t file;
    int line;
};

}  // namespace

bool is_firmware_source(const std::string &path) {
    // Compares whole path components: "/fw/Core/a.c" matches, "/fw/CoreLib/a.c" does not.
    for (const auto &part : std::filesystem::path(path))
        if (part == "Core" || part == "Drivers") return true;
    return false;
}

std::vector<SourceCoverage> firmware_coverage(const std::string &elf_path,
                                              const ExecutionCounts &counts) {
    const ElfImage image = ElfImage::load(elf_path);
    // The loaded segment that holds all of [begin, end), if one does: line table rows of
    // functions the linker dropped lie outside every segment.
    auto segment_of = [&image](std::uint32_t begin, std::uint32_t end) -> const ElfSegment * {
        // The end is computed in 64 bits so that a segment reaching the top of the address space
        // does not wrap to a small number.
        for (const ElfSegment &seg : image.segments())
            if (begin >= seg.load_address &&
                std::uint64_t{end} <= std::uint64_t{seg.load_address} + seg.bytes.size())
                return &seg;
        return nullptr;
    };
    const ElfSegment *segment = nullptr;  // the one the range being walked lies in
    // Reads through `segment`, which must be set before each walk. Bytes are little-endian: 0x70
    // then 0x47 gives 0x4770. A halfword beyond the segment's end reads as 0, which covers an
    // instruction cut off there.
    const HalfwordReader code = [&segment](std::uint32_t a) -> std::uint16_t {
        const std::size_t at = a - segment->load_address;
        if (at + 2 > segment->bytes.size()) return 0;
        return static_cast<std::uint16_t>(segment->bytes[at] | segment->bytes[at + 1] << 8);
    };
    DwarfFile dwarf(elf_path);

    std::vector<std::string> paths;
    std::map<std::string, std::size_t> index;
    auto file_index = [&](const std::string &path) {
        // A new path gets the current list size as its index, which is the place push_back then
        // puts it.
        auto [it, added] = index.try_emplace(path, paths.size());
        if (added) paths.push_back(path);
        return it->second;
    };
    std::vector<LineRange> ranges;
    struct FoundFunction {
        std::size_t file;
        SourceCoverage::Function function;
        std::uint32_t entry;
    };
    std::vector<FoundFunction> functions;
    std::map<std::uint32_t, bool> seen_function;  // entry address -> listed

    Dwarf_Off offset = 0, next = 0;
    std::size_t header = 0;
    bool any_lines = false;
    while (dwarf_nextcu(dwarf.get(), offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        // The unit's own entry follows its header, hence the sum. Both ways out move `offset` on,
        // or the loop would read the same unit for ever.
        if (!dwarf_offdie(dwarf.get(), offset + header, &cu)) {
            offset = next;
            continue;
        }
        offset = next;
        Dwarf_Attribute attr;
        const char *comp_dir = dwarf_formstring(dwarf_attr(&cu, DW_AT_comp_dir, &attr));
        Dwarf_Lines *lines = nullptr;
        std::size_t count = 0;
        if (dwarf_getsrclines(&cu, &lines, &count) == 0) {
            any_lines = any_lines || count > 0;
            for (std::size_t i = 0; i + 1 < count; ++i) {
                Dwarf_Line *row = dwarf_onesrcline(lines, i);
                Dwarf_Line *after = dwarf_onesrcline(lines, i + 1);
                bool end_sequence = false;
                dwarf_lineendsequence(row, &end_sequence);
                Dwarf_Addr from = 0, to = 0;
                int line = 0;
                if (end_sequence || dwarf_lineaddr(row, &from) != 0 ||
                    dwarf_lineaddr(after, &to) != 0 || dwarf_lineno(row, &line) != 0 || to < from ||
                    line <= 0)
                    continue;
                const char *name = dwarf_linesrc(row, nullptr, nullptr);
                if (!name) continue;
                const std::string path = absolute_source(name, comp_dir);
                if (!is_firmware_source(path)) continue;
                ranges.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to),
                                  file_index(path), line});
            }
        }
        // dwarf_getfuncs takes a plain function pointer, so the lambda cannot capture and gets its
        // state through this struct.
        struct FunctionWalk {
            const char *comp_dir;
            std::vector<std::pair<std::string, SourceCoverage::Function>> found;
            std::vector<std::uint32_t> entries;
        } walk{comp_dir, {}, {}};
        dwarf_getfuncs(
            &cu,
            [](Dwarf_Die *die, void *arg) -> int {
                auto &w = *static_cast<FunctionWalk *>(arg);
                Dwarf_Addr low = 0;
                // Functions without code of their own, such as declarations, have no low address.
                // Returning OK skips one and lets the walk go on.
                if (dwarf_lowpc(die, &low) != 0) return DWARF_CB_OK;
                const char *file = dwarf_decl_file(die);
                int line = 0;
                if (!file || dwarf_decl_line(die, &line) != 0) return DWARF_CB_OK;
                Dwarf_Attribute a;
                // The linkage name keeps C++ overloads apart; C functions normally lack one and
                // fall back to the plain name.
                const char *name =
                    dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &a));
                if (!name) name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_name, &a));
                if (!name) return DWARF_CB_OK;
                w.found.push_back({absolute_source(file, w.comp_dir), {name, line, 0}});
                w.entries.push_back(static_cast<std::uint32_t>(low) & ~1u);
                return DWARF_CB_OK;
            },
            &walk, 0);
        for (std::size_t i = 0; i < walk.found.size(); ++i) {
            auto &[path, function] = walk.found[i];
            // One function can be described by several units, as an inline function from a header
            // is; the first description for an entry address wins.
            if (!is_firmware_source(path) || seen_function[walk.entries[i]]) continue;
            seen_function[walk.entries[i]] = true;
            functions.push_back({file_index(path), function, walk.entries[i]});
        }
    }
    // Counts rows of any source, so an image with a line table but no firmware sources gives an
    // empty report, not this error.
    if (!any_lines)
        throw std::runtime_error(elf_path +
                                 ": the image has no DWARF line table; coverage needs -g");

    const std::map<std::uint32_t, std::uint64_t> hits = counts.instructions();
    const std::map<std::uint32_t, bool> data = mapping_symbols(dwarf.get());
    auto hits_at = [&](std::uint32_t a) -> std::uint64_t {
        auto it = hits.find(a);
        return it == hits.end() ? 0 : it->second;
    };

    std::vector<SourceCoverage> files(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) files[i].path = paths[i];
    // Shared by all ranges, so a branch covered by two of them is reported once, under the first
    // one's line.
    std::set<std::uint32_t> branch_seen;
    for (const LineRange &r : ranges) {
        segment = segment_of(r.begin, r.end);
        if (!segment) continue;
        SourceCoverage &file = files[r.file];
        // The lookup creates the line with count 0, so code that never ran is still listed. The
        // count is the highest of its instructions, not their sum: five instructions run 3 times
        // each give 3.
        std::uint64_t &line_count = file.lines[r.line];
        if (r.begin == r.end) {
            line_count = std::max(line_count, hits_at(r.begin));
            continue;
        }
        // Split the range where the image marks data, and walk only its code.
        std::uint32_t at = r.begin;
        while (at < r.end) {
            // The mark before `at` tells what the bytes are; with none before it they count as
            // code. With code marked at 0x100 and data at 0x110, the range [0x108, 0x118) is
            // walked up to 0x110 and the rest skipped.
            auto mark = data.upper_bound(at);
            const bool in_data = mark != data.begin() && std::prev(mark)->second;
            const std::uint32_t stop =
                mark == data.end() ? r.end : std::min<std::uint32_t>(r.end, mark->first);
            if (!in_data)
                walk_thumb(code, at, stop, [&](std::uint32_t a, std::uint32_t, bool branch) {
                    const std::uint64_t n = hits_at(a);
                    line_count = std::max(line_count, n);
                    if (!branch || !branch_seen.insert(a).second) return;
                    auto outcome = counts.branches().find(a);
                    // Whether the branch ran is kept apart from its outcomes, so that write_lcov
                    // can tell a branch never reached from one that never went a given way.
                    file.branches.push_back({r.line, a, n > 0,
                                             outcome == counts.branches().end()
                                                 ? ExecutionCounts::Outcomes{}
                                                 : outcome->second});
                });
            at = stop;
        }
    }
    for (FoundFunction &f : functions) {
        if (!segment_of(f.entry, f.entry + 2)) continue;  // dropped by the linker
        f.function.count = hits_at(f.entry);
        files[f.file].functions.push_back(f.function);
    }
    for (SourceCoverage &file : files) {
        std::sort(file.branches.begin(), file.branches.end(), [](const auto &a, const auto &b) {
            return a.line != b.line ? a.line < b.line : a.address < b.address;
        });
        std::sort(file.functions.begin(), file.functions.end(), [](const auto &a, const auto &b) {
            return a.line != b.line ? a.line < b.line : a.name < b.name;
        });
    }
    std::sort(files.begin(), files.end(),
              [](const auto &a, const auto &b) { return a.path < b.path; });
    return files;
}

void write_lcov(std::ostream &out, const std::vector<SourceCoverage> &files,
                const std::string &test_name) {
    for (const SourceCoverage &file : files) {
        out << "TN:" << test_name << "\nSF:" << file.path << "\n";
        std::size_t functions_hit = 0;
        for (const auto &f : file.functions) out << "FN:" << f.line << "," << f.name << "\n";
        for (const auto &f : file.functions) {
            out << "FNDA:" << f.count << "," << f.name << "\n";
            functions_hit += f.count > 0;
        }
        out << "FNF:" << file.functions.size() << "\nFNH:" << functions_hit << "\n";
        std::size_t branches_hit = 0, block = 0;
        for (std::size_t i = 0; i < file.branches.size(); ++i) {
            const auto &b = file.branches[i];
            block = i > 0 && file.branches[i - 1].line == b.line ? block + 1 : 0;
            const std::uint64_t outcomes[2] = {b.outcomes.taken, b.outcomes.not_taken};
            for (int k = 0; k < 2; ++k) {
                out << "BRDA:" << b.line << "," << block << "," << k << ",";
                // In lcov's format "-" means the branch was never reached, while 0 means it was
                // reached but did not go this way.
                if (b.executed)
                    out << outcomes[k];
                else
                    out << "-";
                out << "\n";
                branches_hit += outcomes[k] > 0;
            }
        }
        // Every branch has two outcomes, so 3 branches give a BRF of 6.
        out << "BRF:" << 2 * file.branches.size() << "\nBRH:" << branches_hit << "\n";
        std::size_t lines_hit = 0;
        for (const auto &[line, count] : file.lines) {
            out << "DA:" << line << "," << count << "\n";
            lines_hit += count > 0;
        }
        out << "LF:" << file.lines.size() << "\nLH:" << lines_hit << "\nend_of_record\n";
    }
}

}  // namespace sim
