"""Reads a boot image: the header page, boot-image header, extension table,
PE/COFF headers and sections, and the payload; checks them against the
layout rules."""

import lzma
import struct

MZ_WORD = 0xE2255A4D
NOP = 0xE1A00000
BRANCH_TO_ENTRY = 0xEA0003F6
HINT_NOP = 0xE320F000
MAGIC = 0x016F2818
BYTE_ORDER = 0x04030201
TABLE_MARKER = 0x45454545
XZ_MAGIC = b"\xfd7zXZ\x00"
TEXT_OFFSET = 0x8000
HEAP_SIZE = 0x10000
STACK_SIZE = 0x1000

FILTER_NAMES = {0x21: "LZMA2", 0x07: "ARM", 0x04: "x86", 0x03: "delta"}
CHECK_NAMES = {0: "none", 1: "CRC32", 4: "CRC64", 10: "SHA-256"}


def u32(data, off):
    return struct.unpack_from("<I", data, off)[0]


def u16(data, off):
    return struct.unpack_from("<H", data, off)[0]


def align(value, to):
    return (value + to - 1) // to * to


class Image:
    def __init__(self, data):
        self.data = data
        self.problems = []
        self.fields = {}
        self.header = self.ext = self.pe = self.text = self.sect_data = self.payload = None
        self.sections = []
        # What the file is not, when it is no boot image at all: then its
        # one problem, and no other rule is checked.
        self.not_an_image = None

    def refuse(self, what):
        self.not_an_image = what
        self.problems = [what]

    def expect(self, what, got, want):
        self.fields[what] = got
        if got != want:
            self.problems.append(f"{what} is 0x{got:x}, expected 0x{want:x}")

    def require(self, cond, message):
        if not cond:
            self.problems.append(message)
        return cond

    # -- header page --------------------------------------------------------

    def parse(self):
        d = self.data
        if len(d) < 0x1000:
            self.refuse("an empty file, not a boot image" if not d else
                        f"file of {len(d)} bytes is shorter than the header page: not a boot image")
            return self
        if u32(d, 0x24) != MAGIC:
            self.refuse("an ELF file, not a boot image (the image is the vexal.img made from it)"
                        if d[:4] == b"\x7fELF" else
                        f"not a boot image: no boot-image magic 0x{MAGIC:08x} at 0x24")
            return self
        self.require(d[:2] == b"MZ", "no MZ signature at offset 0")
        self.expect("word 0x00", u32(d, 0), MZ_WORD)
        self.expect("word 0x04", u32(d, 4), MZ_WORD)
        for off in range(0x08, 0x20, 4):
            self.expect(f"word 0x{off:02x}", u32(d, off), NOP)
        self.expect("word 0x20 (branch to boot_entry)", u32(d, 0x20), BRANCH_TO_ENTRY)

        h = struct.unpack_from("<7I", d, 0x24)
        self.header = dict(zip(("magic", "start", "end", "byte_order", "table_marker", "table_offset",
                                "pe_offset"), h))
        self.expect("boot header magic", h[0], MAGIC)
        self.expect("boot header start", h[1], 0)
        self.expect("boot header end (file length)", h[2], len(d))
        self.expect("byte-order marker", h[3], BYTE_ORDER)
        self.require(d[0x30:0x34] == b"\x01\x02\x03\x04", "byte-order marker not stored as 01 02 03 04")
        self.expect("table marker", h[4], TABLE_MARKER)
        self.expect("PE header offset (e_lfanew)", h[6], 0x40)
        self.require(len(d) % 512 == 0, f"file length 0x{len(d):x} is not a multiple of 512")
        self.expect("word 0x138", u32(d, 0x138), HINT_NOP)
        self.expect("word 0x13c", u32(d, 0x13C), HINT_NOP)
        self.require(d[0x140:0x1000] == bytes(0x1000 - 0x140), "header page not zero from 0x140 on")

        self.parse_pe()
        self.parse_extension_table(h[5])
        return self

    def parse_extension_table(self, off):
        d = self.data
        if not self.require(off % 4 == 0 and 0x1000 <= off and off + 28 <= len(d),
                            f"extension table offset 0x{off:x} outside the code"):
            return
        count, tag = u32(d, off), d[off + 4:off + 8]
        values = [u32(d, off + 8 + 4 * i) for i in range(4)]
        self.expect("extension entry word count", count, 6)
        self.require(tag == b"QTVB", f"extension entry tag is {tag!r}, expected b'QTVB'")
        self.expect("extension table terminator", u32(d, off + 24), 0)
        self.expect("kernel text offset", values[2], TEXT_OFFSET)
        self.expect("heap size", values[3], HEAP_SIZE)
        self.ext = {"offset": off, "size_word_offset": values[0], "kernel_bss": values[1],
                    "text_offset": values[2], "heap_size": values[3]}
        if self.text:
            self.require(off + 28 <= self.text["va"] + self.text["vsize"], "extension table outside .text")

    # -- PE/COFF ------------------------------------------------------------

    def parse_pe(self):
        d = self.data
        # Without the signature the rest is not PE/COFF: its fields are noise.
        if not self.require(d[0x40:0x44] == b"PE\0\0", "no PE signature at 0x40"):
            return
        machine, nsect, stamp, symptr, nsym, optsize, chars = struct.unpack_from("<HHIIIHH", d, 0x44)
        self.expect("Machine", machine, 0x1C2)
        self.expect("NumberOfSections", nsect, 2)
        for name, v in (("TimeDateStamp", stamp), ("PointerToSymbolTable", symptr), ("NumberOfSymbols", nsym)):
            self.expect(name, v, 0)
        self.expect("SizeOfOptionalHeader", optsize, 0x90)
        self.expect("Characteristics", chars, 0x306)
        self.require(not chars & 1, "IMAGE_FILE_RELOCS_STRIPPED is set")

        o = 0x58
        self.expect("optional header Magic", u16(d, o), 0x10B)
        self.expect("MajorLinkerVersion", d[o + 2], 0x02)
        self.expect("MinorLinkerVersion", d[o + 3], 0x14)
        (size_code, size_init, size_uninit, entry, base_code, base_data, image_base, sect_align,
         file_align) = struct.unpack_from("<9I", d, o + 4)
        versions = struct.unpack_from("<6H", d, o + 40)
        win32, size_image, size_headers, checksum = struct.unpack_from("<4I", d, o + 52)
        subsystem, dllchars = struct.unpack_from("<2H", d, o + 68)
        reserves = struct.unpack_from("<4I", d, o + 72)
        loader_flags, nrva = struct.unpack_from("<2I", d, o + 88)
        dirs = struct.unpack_from("<12I", d, 0xB8)
        self.pe = {"SizeOfCode": size_code, "SizeOfInitializedData": size_init, "AddressOfEntryPoint": entry,
                   "BaseOfCode": base_code, "BaseOfData": base_data, "SizeOfImage": size_image}
        self.expect("SizeOfUninitializedData", size_uninit, 0)
        self.expect("BaseOfCode", base_code, 0x1000)
        self.expect("ImageBase", image_base, 0)
        self.expect("SectionAlignment", sect_align, 0x1000)
        self.expect("FileAlignment", file_align, 0x200)
        self.require(versions == (0, 0, 3, 0, 0, 0), f"version fields are {versions}, expected (0, 0, 3, 0, 0, 0)")
        self.expect("Win32VersionValue", win32, 0)
        self.expect("SizeOfHeaders", size_headers, 0x1000)
        self.expect("CheckSum", checksum, 0)
        self.expect("Subsystem", subsystem, 10)
        self.expect("DllCharacteristics", dllchars, 0)
        self.require(reserves == (0, 0, 0, 0), "stack or heap reserve/commit not 0")
        self.expect("LoaderFlags", loader_flags, 0)
        self.expect("NumberOfRvaAndSizes", nrva, 6)
        self.require(dirs == (0,) * 12, "a data directory is not zero")

        sects = []
        for i in range(2):
            off = 0xE8 + 40 * i
            name = d[off:off + 8].rstrip(b"\0").decode("latin-1")
            vsize, va, rawsize, rawptr, relptr, lineptr, nrel, nline, sch = struct.unpack_from("<6I2HI", d, off + 8)
            sects.append({"name": name, "vsize": vsize, "va": va, "rawsize": rawsize, "rawptr": rawptr,
                          "chars": sch})
            self.require((relptr, lineptr, nrel, nline) == (0, 0, 0, 0),
                         f"section {name}: relocation or line-number fields not 0")
            self.require(va == rawptr, f"section {name}: VirtualAddress 0x{va:x} != PointerToRawData 0x{rawptr:x}")
        self.sections = sects
        text, data = sects
        self.require(text["name"] == ".text" and data["name"] == ".data", "sections are not .text and .data")
        self.expect(".text Characteristics", text["chars"], 0x60000020)
        self.expect(".data Characteristics", data["chars"], 0xC0000040)
        self.expect(".text VirtualAddress", text["va"], 0x1000)
        self.expect(".text VirtualSize", text["vsize"], data["va"] - 0x1000)
        self.expect(".text SizeOfRawData", text["rawsize"], text["vsize"])
        self.expect("SizeOfCode", size_code, text["vsize"])
        self.expect("BaseOfCode + SizeOfCode", base_code + size_code, base_data)
        self.expect("BaseOfData", base_data, data["va"])
        self.require(data["va"] % 0x1000 == 0, f".data at 0x{data['va']:x} is not 4 KiB aligned")
        self.expect(".data SizeOfRawData", data["rawsize"], len(d) - data["va"])
        self.require(data["rawsize"] % 512 == 0, ".data SizeOfRawData is not a multiple of 512")
        self.expect("SizeOfInitializedData", size_init, data["vsize"])
        self.expect("SizeOfImage", size_image, base_data + data["vsize"])
        self.require(data["vsize"] % 512 == 0, ".data VirtualSize is not a multiple of 512")
        # .data's virtual extent holds BSS, the stack and the heap beyond the
        # stored bytes, so firmware allocates them with the image.
        self.require(data["vsize"] >= data["rawsize"] + STACK_SIZE + HEAP_SIZE,
                     ".data VirtualSize leaves no room for the boot stack and heap")
        self.require(text["va"] <= entry < data["va"], f"entry point 0x{entry:x} is not in .text")
        self.text, self.sect_data = text, data

    # -- payload ------------------------------------------------------------

    def find_payload(self):
        """The XZ stream that ends right at the size word, and its contents."""
        d = self.data
        if not self.ext:
            return None
        end = self.ext["size_word_offset"]
        if not self.require(0x1000 < end and end + 4 <= len(d), f"size-word offset 0x{end:x} outside the file"):
            return None
        self.size_word = u32(d, end)
        pos = d.find(XZ_MAGIC, 0x1000, end)
        while pos >= 0:
            try:
                dec = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
                out = dec.decompress(d[pos:end])
                if dec.eof and not dec.unused_data:
                    return pos, end, out
            except lzma.LZMAError:
                pass
            pos = d.find(XZ_MAGIC, pos + 1, end)
        self.problems.append(f"no XZ stream ends at the size word (0x{end:x})")
        return None

    def parse_payload(self):
        found = self.find_payload()
        if not found:
            return self
        start, end, out = found
        d = self.data
        check = d[start + 7] & 0x0F
        block = start + 12
        header_size = (d[block] + 1) * 4
        flags = d[block + 1]
        nfilters = (flags & 3) + 1
        p = block + 2
        if flags & 0x40:
            p = skip_vli(d, p)
        if flags & 0x80:
            p = skip_vli(d, p)
        filters = []
        for _ in range(nfilters):
            fid, p = read_vli(d, p)
            psize, p = read_vli(d, p)
            filters.append((fid, d[p:p + psize]))
            p += psize
        dict_size = None
        if filters and filters[-1][0] == 0x21 and filters[-1][1]:
            b = filters[-1][1][0]
            dict_size = (2 | (b & 1)) << (b // 2 + 11) if b < 40 else 0xFFFFFFFF
        self.payload = {"start": start, "stream_end": end, "stream_size": end - start, "decoded_size": len(out),
                        "size_word": self.size_word, "check": CHECK_NAMES.get(check, str(check)),
                        "filters": [FILTER_NAMES.get(f, hex(f)) for f, _ in filters],
                        "dict_size": dict_size, "block_header_size": header_size, "decoded": out}
        self.expect("size word", self.size_word, len(out))
        self.require(check == 1, f"payload check is {self.payload['check']}, expected CRC32")
        self.require([f for f, _ in filters] == [0x07, 0x21],
                     f"payload filter chain is {self.payload['filters']}, expected ['ARM', 'LZMA2']")
        if self.text:
            self.require(end + 4 <= self.sect_data["va"], "payload reaches past .text")
            filler = d[end + 4:self.sect_data["va"]]
            self.require(filler == bytes(len(filler)), "filler between the payload and .data is not zero")
        return self

    def ok(self):
        return not self.problems


def read_vli(d, p):
    value = shift = 0
    while True:
        b = d[p]
        p += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, p


def skip_vli(d, p):
    return read_vli(d, p)[1]


def load(path):
    with open(path, "rb") as f:
        return Image(f.read()).parse().parse_payload()


def check_layout_symbols(img, symbols):
    """Rules that need the link's symbols: where BSS, the stack and the heap lie."""
    s = symbols
    img.expect("start of BSS (the file length)", s["image_bss_start"], len(img.data))
    img.expect("boot stack top", s["boot_stack_top"], s["image_bss_end"] + STACK_SIZE)
    img.expect("boot heap end", s["boot_heap_end"], s["boot_stack_top"] + HEAP_SIZE)
    img.require(s["image_bss_end"] % 8 == 0, "end of BSS is not 8-byte aligned")
    if img.sect_data:
        img.expect(".data VirtualSize (to the heap's end, 512-aligned)", img.sect_data["vsize"],
                   align(s["boot_heap_end"] - img.sect_data["va"], 512))
        img.expect("start of the GOT", s["image_got_start"], img.sect_data["va"])
    if img.pe:
        img.expect("AddressOfEntryPoint", img.pe["AddressOfEntryPoint"], s["uefi_image_entry"])
    if img.payload:
        img.expect("payload start", s["payload_start"], img.payload["start"])
        img.expect("payload end", s["payload_end"], img.payload["stream_end"] + 4)
