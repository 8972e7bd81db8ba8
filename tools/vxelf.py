"""A minimal reader of 32-bit little-endian ELF files: sections, symbols and
REL relocations, enough for the image's build checks."""

import struct

SHT_SYMTAB = 2
SHT_REL = 9
SHT_NOBITS = 8
SHF_ALLOC = 0x2
SHN_UNDEF = 0
SHN_ABS = 0xFFF1
SHN_COMMON = 0xFFF2

# ARM relocation types the checks care about.
R_ARM_ABS32 = 2
R_ARM_REL32 = 3
R_ARM_ABS16 = 5
R_ARM_ABS12 = 6
R_ARM_ABS8 = 8
R_ARM_TARGET1 = 38
R_ARM_MOVW_ABS_NC = 43
R_ARM_MOVT_ABS = 44
R_ARM_GOT_BREL = 26
R_ARM_GOT_ABS = 95
R_ARM_GOT_PREL = 96
R_ARM_GOT_BREL12 = 98

ABSOLUTE_TYPES = {R_ARM_ABS32, R_ARM_ABS16, R_ARM_ABS12, R_ARM_ABS8, R_ARM_TARGET1,
                  R_ARM_MOVW_ABS_NC, R_ARM_MOVT_ABS}
GOT_LOAD_TYPES = {R_ARM_GOT_BREL, R_ARM_GOT_ABS, R_ARM_GOT_PREL, R_ARM_GOT_BREL12}


class Section:
    def __init__(self, index, name, sh_type, flags, addr, offset, size, link, info, entsize):
        self.index, self.name, self.type, self.flags = index, name, sh_type, flags
        self.addr, self.offset, self.size = addr, offset, size
        self.link, self.info, self.entsize = link, info, entsize


class Symbol:
    def __init__(self, name, value, size, info, shndx):
        self.name, self.value, self.size, self.info, self.shndx = name, value, size, info, shndx


class Reloc:
    def __init__(self, section, offset, rtype, symbol):
        self.section, self.offset, self.type, self.symbol = section, offset, rtype, symbol


class Elf:
    def __init__(self, data, name="<elf>"):
        self.name = name
        self.data = data
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            raise ValueError(f"{name}: not a 32-bit little-endian ELF file")
        (self.e_type, self.e_machine, _, self.entry, _, shoff, _, _, _, _,
         shentsize, shnum, shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", data, 16)
        raw = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
        strtab = raw[shstrndx]
        self.sections = []
        for i, s in enumerate(raw):
            self.sections.append(Section(i, self._str(strtab[4], s[0]), s[1], s[2], s[3], s[4],
                                         s[5], s[6], s[7], s[9]))
        self.symbols = []
        for s in self.sections:
            if s.type == SHT_SYMTAB:
                names = self.sections[s.link]
                for off in range(s.offset, s.offset + s.size, 16):
                    st_name, value, size, info, _, shndx = struct.unpack_from("<IIIBBH", data, off)
                    self.symbols.append(Symbol(self._str(names.offset, st_name), value, size, info, shndx))

    @classmethod
    def load(cls, path):
        with open(path, "rb") as f:
            return cls(f.read(), str(path))

    def _str(self, table_offset, index):
        end = self.data.index(b"\0", table_offset + index)
        return self.data[table_offset + index:end].decode("latin-1")

    def section(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        return None

    def symbol(self, name):
        for s in self.symbols:
            if s.name == name and s.shndx != SHN_UNDEF:
                return s
        return None

    def relocations(self):
        """Relocations that apply to allocated sections."""
        out = []
        for s in self.sections:
            if s.type != SHT_REL:
                continue
            target = self.sections[s.info]
            if not target.flags & SHF_ALLOC:
                continue
            for off in range(s.offset, s.offset + s.size, 8):
                r_offset, r_info = struct.unpack_from("<II", self.data, off)
                sym_index = r_info >> 8
                sym = self.symbols[sym_index] if sym_index and sym_index < len(self.symbols) else None
                out.append(Reloc(target, r_offset, r_info & 0xFF, sym))
        return out

    def read(self, addr, size):
        """Bytes at a link address, from the allocated section that holds them."""
        for s in self.sections:
            if s.flags & SHF_ALLOC and s.type != SHT_NOBITS and s.addr <= addr and addr + size <= s.addr + s.size:
                start = s.offset + addr - s.addr
                return self.data[start:start + size]
        raise ValueError(f"{self.name}: no stored bytes at 0x{addr:x}")

    def function_at(self, addr):
        best = None
        for s in self.symbols:
            if s.info & 0xF == 2 and s.value <= addr < s.value + max(s.size, 1):
                best = s
        return best.name if best else None

    def got_words(self):
        """(address, word) for each word between image_got_start and
        image_got_end: the words the fix-up moves."""
        start, end = self.symbol("image_got_start").value, self.symbol("image_got_end").value
        data = self.read(start, end - start) if end > start else b""
        return [(start + i, int.from_bytes(data[i:i + 4], "little")) for i in range(0, len(data), 4)]
