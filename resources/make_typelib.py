#!/usr/bin/env python3
"""Writes qm4170.tlb, the 32-bit type library (MSFT format) that Windows clients bind through.

The functions, their parameters and the public constants come from the public header, read
by tools/api_header.py; the modules, their order and the captions from the module table
(typelib_modules.txt). The file is written byte for byte the same on every run: it holds no
time stamp.

The file is written here rather than compiled from an IDL with widl (the IDL compiler of
MinGW-w64 and Wine), because widl's output is wrong for a DLL's module type library:
it drops the constants declared inside a module, so DLLConstants would come out empty; it
writes every entry("name") as the string "#", so ITypeInfo::GetDllEntry names no export;
and it adds custom data with a creation time, so no two builds agree. Mending its output
would mean rewriting the MSFT file anyway, and building the library at run time with
CreateTypeLib2 fails under Wine (DefineFuncAsDllEntry and SetParamCustData are not
implemented there). Written here, the library needs no Windows tool, comes from the same
reader of the header as the DLL's exports, and is checked field by field
(test_make_typelib.py, and under Wine by tests/windows/typelib_check.c).

    make_typelib.py --header include/qm4170.h --table resources/typelib_modules.txt \\
                    --output qm4170.tlb [--expectations qm4170_typelib_expect.h]
    make_typelib.py --header ... --table ... --check qm4170.tlb

--expectations also writes a C header that describes what a reader of the library must find
(the Windows type-library check compiles it); --check compares a fresh run with a file.
"""

import argparse
import os
import re
import struct
import sys
import uuid
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import api_header  # noqa: E402
import settings_header  # noqa: E402

# ---- What the library says about itself --------------------------------------------------

LIBRARY_NAME = "QM4170"
LIBRARY_GUID = uuid.UUID("9efba423-10ac-4f4f-b638-35a452ae1944")
HELP_STRING = "QM4170 process-measuring indicator: driver library for RS-232 and RS-485"
HELP_FILE = "QM4170.hlp"
HELP_CONTEXT = 68
DLL_NAME = "qm4170.dll"
LCID = 1033  # English (United States)
SYS_WIN32 = 1

# Custom data on parameters, one GUID for each kind of item.
CD_BUFFER = uuid.UUID("ac6578a0-bce5-4452-beea-e35cf87ab4e3")      # 1: a text or an array; 0: one value
CD_DECLARATOR = uuid.UUID("e54291c6-c5fc-4445-ad1b-b2ff7e2d1e8a")  # "[]": declared as an array
CD_BYTE_TEXT = uuid.UUID("2a65df76-4559-4f50-8487-8a24bc918703")   # 1: a text of unsigned char
CD_KINDS = (CD_BUFFER, CD_DECLARATOR, CD_BYTE_TEXT)

# Functions the header declares that the type library leaves out, besides those under the
# header's "Extensions" heading.
EXTENSIONS = {"qm4170_set_port_device"}

# Defines of the header that are not public constants of the type library.
NOT_CONSTANTS = re.compile(r"QM4170_\w*|qm4170_SUCCESS|qm4170_ERR_\w+|qm4170_SCAN_IN_PROGRESS")

# ---- Automation types and flags -----------------------------------------------------------

VT_I4, VT_R4, VT_R8, VT_BSTR, VT_UI1, VT_INT, VT_PTR, VT_LPSTR = 3, 4, 5, 8, 17, 22, 26, 30
VT_BYREF = 0x4000
PARAMFLAG_FIN, PARAMFLAG_FOUT = 1, 2
TKIND_MODULE = 2
FUNC_STATIC, INVOKE_FUNC, CC_STDCALL, VAR_CONST = 3, 1, 4, 2
MEMBER_ID_BASE = 0x60000000

BASE_VT = {"int": VT_INT, "double": VT_R8, "float": VT_R4}


class TypelibError(Exception):
    """The header and the module table do not describe one library."""


# ---- The header ---------------------------------------------------------------------------

@dataclass
class Param:
    name: str
    c_type: str         # as a C prototype would write it, for the expectations
    vt: int             # VT_INT, VT_R8, VT_R4, VT_LPSTR, or VT_PTR
    pointee: int = 0    # for VT_PTR
    kind: str = "in"    # in, output, text_in, text_out, array, byte_text

    @property
    def flags(self):
        return PARAMFLAG_FIN if self.kind in ("in", "text_in") else PARAMFLAG_FIN | PARAMFLAG_FOUT

    @property
    def custom_data(self):
        """The items, each (GUID, value), in the order a reader lists them."""
        return {
            "in": [],
            "output": [(CD_BUFFER, 0)],
            "text_in": [(CD_DECLARATOR, "[]"), (CD_BUFFER, 1)],
            "text_out": [(CD_DECLARATOR, "[]"), (CD_BUFFER, 1)],
            "array": [(CD_DECLARATOR, "[]"), (CD_BUFFER, 1)],
            "byte_text": [(CD_BYTE_TEXT, 1), (CD_BUFFER, 0)],
        }[self.kind]


@dataclass
class Function:
    name: str
    section: str
    params: list
    caption: str = ""
    help_context: int = 0


def describe_param(function, p):
    """The type library's view of a parameter as the header declares it (api_header.Parameter)."""
    if p.pointer and p.base == "unsigned char" and p.direction == "out":
        return Param(p.name, p.c_type, VT_PTR, VT_UI1, "byte_text")
    if p.pointer and p.base == "char":
        return Param(p.name, p.c_type, VT_LPSTR, 0, "text_in" if p.direction == "in" else "text_out")
    if p.base in BASE_VT and not p.const:
        if p.indirect:
            return Param(p.name, p.c_type, VT_PTR, BASE_VT[p.base], "output" if p.pointer else "array")
        return Param(p.name, p.c_type, BASE_VT[p.base])
    raise TypelibError(f"{function}: cannot describe the parameter '{p.text}'")


def parse_header(text):
    """Returns (functions by name in header order, extension names, [(constant, value)])."""
    try:
        header = api_header.parse(text)
    except api_header.HeaderError as error:
        raise TypelibError(str(error)) from error

    # The settings' values are the header's own names for the arguments' numbers, not
    # constants of the type library, which keeps the public constants it always had.
    setting_values = {name for setting in settings_header.settings(text) for name in settings_header.defines_of(setting)}
    constants = []
    for name, value in header.defines:
        if NOT_CONSTANTS.fullmatch(name) or name in setting_values:
            continue
        if not re.fullmatch(r"-?(0[xX][0-9a-fA-F]+|0|[1-9][0-9]*)", value):
            raise TypelibError(f"the header defines {name} as '{value}', not as an integer constant")
        number = int(value, 0)
        if not 0 <= number <= 0x3ffffff:
            raise TypelibError(f"{name} = {number} does not fit an in-place constant")
        constants.append((name, number))
    constants.sort()

    functions, extensions = {}, set()
    for f in header.functions:
        # Extensions stay out of the library, so their parameters need no type-library type.
        extension = f.extension or f.name in EXTENSIONS
        if extension:
            extensions.add(f.name)
        elif f.returns != "int":
            raise TypelibError(f"{f.name} returns {f.returns}: a function of the type library returns int")
        params = [] if extension else [describe_param(f.name, p) for p in f.parameters]
        functions[f.name] = Function(f.name, f.section, params)
    return functions, extensions, constants


# ---- The module table ---------------------------------------------------------------------

@dataclass
class Module:
    name: str
    caption: str = None         # None: the constants module
    functions: list = field(default_factory=list)
    constants: list = field(default_factory=list)


TABLE_MODULE_RE = re.compile(r'^(module)\s+(\w+)\s+"([^"]+)"$|^(constants)\s+(\w+)$')
TABLE_FUNCTION_RE = re.compile(r'^(\w+)\s+"([^"]+)"((?:\s+(?:in|array)=\w+)*)$')


def read_table(text, header):
    """Joins the module table with the header's functions; returns the modules in order."""
    functions, extensions, constants = header
    modules, seen = [], set()
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        where = f"module table, line {number}"
        m = TABLE_MODULE_RE.match(line)
        if m:
            if m[4] and any(mod.caption is None for mod in modules):
                raise TypelibError(f"{where}: a second constants module")
            modules.append(Module(m[2], m[3]) if m[1] else Module(m[5], constants=constants))
            continue
        m = TABLE_FUNCTION_RE.match(line)
        if not m:
            raise TypelibError(f"{where}: cannot read '{line}'")
        name = m[1]
        if not modules or modules[-1].caption is None:
            raise TypelibError(f"{where}: {name} stands outside a module of functions")
        if name not in functions:
            raise TypelibError(f"{where}: {name} is not declared in the header")
        if name in extensions:
            raise TypelibError(f"{where}: {name} is an extension, outside the type library")
        if name in seen:
            raise TypelibError(f"{where}: {name} is listed twice")
        seen.add(name)
        function = functions[name]
        function.help_context = len(seen)
        if function.section != modules[-1].name:
            raise TypelibError(f"{where}: {name} is declared under '{function.section}' in the "
                               f"header, not under '{modules[-1].name}'")
        function.caption = m[2]
        for note in m[3].split():
            kind, param_name = note.split("=")
            param = next((p for p in function.params if p.name == param_name), None)
            wanted = VT_LPSTR if kind == "in" else VT_PTR
            if param is None or param.vt != wanted:
                raise TypelibError(f"{where}: {name} has no {'text' if kind == 'in' else 'pointer'} "
                                   f"parameter {param_name}")
            if param.kind != {"in": "text_in", "array": "array"}[kind]:
                raise TypelibError(f"{where}: the header does not declare {param_name} of {name} as "
                                   + ("an input text (QM4170_IN const char *)" if kind == "in" else "an array"))
        modules[-1].functions.append(function)

    missing = [f for f in functions if f not in seen and f not in extensions]
    if missing:
        raise TypelibError("the module table leaves out " + ", ".join(missing))
    if not any(m.caption is None for m in modules):
        raise TypelibError("the module table names no constants module")
    return modules


# ---- The MSFT writer ----------------------------------------------------------------------

# The common part of the system's name-hash lookup table for Western locales, indexed by
# byte: the hash of a name is the same whatever the case of its letters.
HASH_LOOKUP = bytes([
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
    0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
    0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26,
    0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x00, 0x30, 0x31, 0x32, 0x33,
    0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40,
    0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D,
    0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x56, 0x58, 0x55, 0x5A,
    0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
    0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54,
    0x55, 0x56, 0x56, 0x58, 0x55, 0x5A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,
])


def name_hash(name):
    """The low word of LHashValOfNameSys(SYS_WIN32, 1033, name)."""
    value = 0x0DEADBEE
    for byte in name.encode("ascii"):
        value = (37 * value + HASH_LOOKUP[byte]) & 0xFFFFFFFF
    return (value % 65599) & 0xFFFF


def guid_hash(guid):
    """Bucket of a GUID: the exclusive or of its eight 16-bit words, modulo 32."""
    value = 0
    for (word,) in struct.iter_unpack("<H", guid.bytes_le):
        value ^= word
    return value & 0x1F


def inline_type(vt):
    """A type that needs no type descriptor: kept in the referring field itself."""
    if vt == VT_LPSTR:
        return 0xFFFE0000 | vt
    return 0x80000000 | ((VT_I4 if vt == VT_INT else vt) << 16) | vt


def inline_int(vt, value):
    """A small integer value kept in place of an offset into the custom-data table."""
    return 0x80000000 | (vt << 26) | value


PAD = 0x57
TYPEINFO_SIZE = 0x64
HEADER_SIZE = 0x54
SEGDIR_ENTRIES = 15
FUNCDESC_SIZE, ELEMDESC_SIZE, TYPEDESC_SIZE, VARDESC_SIZE, VARIANT_SIZE = 52, 16, 8, 36, 16

NAME_FIRST_MEMBER, NAME_MODULE_MEMBER, NAME_TYPEINFO = 0x10, 0x20, 0x38


def pack_ints(*values):
    return struct.pack(f"<{len(values)}I", *(v & 0xFFFFFFFF for v in values))


class MsftWriter:
    def __init__(self):
        self.names = bytearray()
        self.name_offsets = {}              # lower-case name -> (offset, name)
        self.name_buckets = [-1] * 0x80
        self.strings = bytearray()
        self.string_offsets = {}
        self.guids = bytearray()
        self.guid_offsets = {}
        self.guid_buckets = [-1] * 0x20
        self.typedescs = bytearray()
        self.custdata = bytearray()
        self.custdata_offsets = {}
        self.cdguids = bytearray()
        self.typeinfos = []                 # (record fields, aux block) per type info

    # Names are unique without regard to case; each starts with its type-info reference,
    # its hash chain and its length, flags and hash.
    def name(self, text):
        key = text.lower()
        if key in self.name_offsets:
            offset, stored = self.name_offsets[key]
            if stored != text:
                raise TypelibError(f"the names '{stored}' and '{text}' differ only in case")
            return offset
        if not text.isascii() or not 0 < len(text) < 256:
            raise TypelibError(f"cannot store the name '{text}'")
        offset, value = len(self.names), name_hash(text)
        encoded = text.encode("ascii")
        self.names += pack_ints(-1, self.name_buckets[value & 0x7F], len(encoded) | (value << 16))
        self.names += encoded + bytes([PAD]) * (-len(encoded) % 4)
        self.name_buckets[value & 0x7F] = offset
        self.name_offsets[key] = (offset, text)
        return offset

    def name_refers_to(self, offset, typeinfo_offset, flags):
        """A member's name refers to the first type info that uses it; a name used by a
        second member loses its first-member flag."""
        hreftype, = struct.unpack_from("<i", self.names, offset)
        if hreftype == -1:
            struct.pack_into("<i", self.names, offset, typeinfo_offset)
            self.names[offset + 9] |= flags
        else:
            self.names[offset + 9] = (self.names[offset + 9] & ~NAME_FIRST_MEMBER) | (flags & ~NAME_FIRST_MEMBER)

    # Strings: a 16-bit length and the bytes, padded to four bytes and to eight at least.
    def string(self, text):
        if text in self.string_offsets:
            return self.string_offsets[text]
        offset, encoded = len(self.strings), text.encode("ascii")
        size = max(8, (len(encoded) + 2 + 3) & ~3)
        self.strings += struct.pack("<H", len(encoded)) + encoded
        self.strings += bytes([PAD]) * (size - 2 - len(encoded))
        self.string_offsets[text] = offset
        return offset

    def guid(self, value, hreftype):
        if value in self.guid_offsets:
            return self.guid_offsets[value]
        offset, bucket = len(self.guids), guid_hash(value)
        self.guids += value.bytes_le + pack_ints(hreftype, self.guid_buckets[bucket])
        self.guid_buckets[bucket] = offset
        self.guid_offsets[value] = offset
        return offset

    def pointer_type(self, pointee):
        """A pointer to a simple type: a type descriptor, shared by every use."""
        target = inline_type(pointee)
        record = pack_ints(VT_PTR | ((((target >> 16) & 0x3FFF) | VT_BYREF) << 16), target)
        for offset in range(0, len(self.typedescs), 8):
            if self.typedescs[offset:offset + 8] == record:
                return offset
        self.typedescs += record
        return len(self.typedescs) - 8

    def custom_value(self, value):
        if isinstance(value, int):
            return inline_int(VT_I4, value)
        if value not in self.custdata_offsets:
            encoded = value.encode("ascii")
            self.custdata_offsets[value] = len(self.custdata)
            self.custdata += struct.pack("<HI", VT_BSTR, len(encoded)) + encoded
            self.custdata += bytes([PAD]) * (-len(self.custdata) % 4)
        return self.custdata_offsets[value]

    def custom_data(self, items):
        """A chain of custom-data entries. It starts at the last item: readers list a chain
        from its end, so they list the items in the order given."""
        head = -1
        for guid, value in items:
            offset = len(self.cdguids)
            self.cdguids += pack_ints(self.guid(guid, -1), self.custom_value(value), head)
            head = offset
        return head

    # ---- Type infos

    def module(self, module, index):
        typeinfo_offset = index * TYPEINFO_SIZE
        name_offset = self.name(module.name)
        struct.pack_into("<i", self.names, name_offset, typeinfo_offset)
        self.names[name_offset + 9] = NAME_TYPEINFO
        docstring = self.string(module.caption) if module.caption is not None else -1
        dllname = self.string(DLL_NAME) if module.caption is not None else -1

        records, memids, member_names = bytearray(), [], []
        res2, res3 = 0, -1  # reserved fields that grow with the members, as compilers fill them
        for number, function in enumerate(module.functions):
            member_names.append(self.name(function.name))
            self.name_refers_to(member_names[-1], typeinfo_offset, NAME_FIRST_MEMBER | NAME_MODULE_MEMBER)
            records += self.function_record(function, number)
            memids.append(MEMBER_ID_BASE + number)
            res2 = (res2 or 0x20) << 1
            if number < 2:
                res2 += len(function.params) << 4
            res3 = max(res3, 0) + 0x38 + 0x10 * len(function.params)
        for number, (name, value) in enumerate(module.constants):
            records += pack_ints(0x14 | (number << 16), inline_type(VT_INT), 0,
                                 VAR_CONST | ((VARDESC_SIZE + VARIANT_SIZE) << 16),
                                 inline_int(VT_I4, value))
            memids.append(MEMBER_ID_BASE + number)
            member_names.append(self.name(name))
            self.name_refers_to(member_names[-1], typeinfo_offset, NAME_FIRST_MEMBER | NAME_MODULE_MEMBER)
            res2 = res2 or 0x1A
            if number in (0, 1, 2, 4, 9):
                res2 <<= 1
            res3 = max(res3, 0) + 0x2C

        # Member records, then their member ids, name offsets and record offsets.
        record_offsets, offset = [], 0
        while offset < len(records):
            record_offsets.append(offset)
            offset += struct.unpack_from("<I", records, offset)[0] & 0xFFFF
        aux = b""
        if memids:
            aux = pack_ints(len(records)) + records + pack_ints(*memids, *member_names, *record_offsets)

        functions, variables = len(module.functions), len(memids) - len(module.functions)
        record = [
            (index << 16) | (1 << 11) | (8 << 6) | 0x20 | TKIND_MODULE,  # kind, index, alignment 1
            0,                          # offset of the members, set when the file is laid out
            res2, res3, 3, 0,
            (variables << 16) | functions,
            0, 0, 0, 0,
            -1,                         # no GUID
            0,                          # type flags
            name_offset,
            0,                          # version 0.0
            docstring,
            0,                          # help-string context
            HELP_CONTEXT if module.caption is not None else 0,
            -1,                         # no custom data
            0,                          # implemented types 0, virtual-table size 0
            functions,                  # instance size of a module: its number of functions
            dllname,
            0, 0, -1,
        ]
        self.typeinfos.append((record, aux))

    def function_record(self, function, number):
        params, descs_size, arg_custdata = [], 0, []
        for param in function.params:
            if param.vt == VT_PTR:
                datatype = self.pointer_type(param.pointee)
                descs_size += TYPEDESC_SIZE
            else:
                datatype = inline_type(param.vt)
            arg_custdata.append(self.custom_data(param.custom_data))
            params.append((datatype, param))
        has_custdata = any(offset != -1 for offset in arg_custdata)
        extra = [function.help_context, self.string(function.caption), self.string(function.name)]
        if has_custdata:
            extra += [-1, -1, 0, -1] + arg_custdata
        size = 0x18 + 4 * len(extra) + 12 * len(params)
        funcdesc_size = FUNCDESC_SIZE + ELEMDESC_SIZE * len(params) + descs_size
        record = pack_ints(
            size | (number << 16),
            inline_type(VT_INT),
            0,                                              # function flags
            funcdesc_size << 16,                            # virtual-table offset 0
            (number << 16) | (CC_STDCALL << 8) | (INVOKE_FUNC << 3) | FUNC_STATIC
            | (0x80 if has_custdata else 0),
            len(params),                                    # no optional parameters
            *extra)
        for datatype, param in params:
            record += pack_ints(datatype, self.name(param.name), param.flags)
        return record

    # ---- The file

    def write(self, modules):
        helpfile = self.string(HELP_FILE)
        helpstring = self.string(HELP_STRING)
        libguid = self.guid(LIBRARY_GUID, -2)
        libname = self.name(LIBRARY_NAME)
        for index, module in enumerate(modules):
            self.module(module, index)

        count = len(self.typeinfos)
        segments = [  # in file order: (directory slot, contents)
            (0, b"".join(pack_ints(*r[:19]) + struct.pack("<HH", r[19], 0) + pack_ints(*r[20:])
                         for r, _ in self.typeinfos)),
            (4, pack_ints(*self.guid_buckets)), (5, self.guids),
            (3, b""), (1, b""), (2, b""),
            (6, pack_ints(*self.name_buckets)), (7, self.names), (8, self.strings),
            (9, self.typedescs), (10, b""), (11, self.custdata), (12, self.cdguids),
        ]
        directory = [(-1, 0)] * SEGDIR_ENTRIES
        position = HEADER_SIZE + 4 * count + 16 * SEGDIR_ENTRIES
        for slot, contents in segments:
            if contents:
                directory[slot] = (position, len(contents))
                position += len(contents)

        # The members of each type info follow the segments; the type-info records hold
        # their file offsets.
        typeinfo_segment = bytearray(segments[0][1])
        for index, (_, aux) in enumerate(self.typeinfos):
            struct.pack_into("<I", typeinfo_segment, index * TYPEINFO_SIZE + 4, position)
            position += len(aux)
        segments[0] = (0, bytes(typeinfo_segment))

        varflags = 0x40 | 0x10 | SYS_WIN32           # 0x10: a help file is named
        header = pack_ints(
            0x5446534D, 0x00010002, libguid, LCID, LCID, varflags,
            0,                                      # version 0.0
            0,                                      # library flags
            count, helpstring, HELP_CONTEXT, HELP_CONTEXT,
            len(self.name_offsets), sum(len(n) for _, n in self.name_offsets.values()),
            libname, helpfile,
            -1,                                     # no custom data on the library
            0x20, 0x80,
            -1,                                     # no IDispatch reference
            0)                                      # no imported types
        out = bytearray(header)
        out += pack_ints(*(i * TYPEINFO_SIZE for i in range(count)))
        for offset, length in directory:
            out += pack_ints(offset, length, -1, 0x0F)
        for _, contents in segments:
            out += contents
        for _, aux in self.typeinfos:
            out += aux
        assert len(out) == position
        return bytes(out)


def build(header_text, table_text):
    """Returns the type library and the modules it describes."""
    modules = read_table(table_text, parse_header(header_text))
    return MsftWriter().write(modules), modules


# ---- What a reader must find, for the Windows check ---------------------------------------

def c_string(text):
    return 'L"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def c_guid(value):
    f = value.fields
    node = value.bytes[8:]
    return (f"{{0x{f[0]:08x}, 0x{f[1]:04x}, 0x{f[2]:04x}, "
            f"{{{', '.join(f'0x{b:02x}' for b in node)}}}}}")


def expectations(modules):
    vt_names = {VT_INT: "VT_INT", VT_R8: "VT_R8", VT_R4: "VT_R4", VT_LPSTR: "VT_LPSTR",
                VT_PTR: "VT_PTR", VT_UI1: "VT_UI1", 0: "VT_EMPTY"}
    lines = [
        "/* Written by resources/make_typelib.py from include/qm4170.h and",
        "   resources/typelib_modules.txt: what a reader of the type library must find. */",
        f"#define EXPECT_LIBRARY_NAME {c_string(LIBRARY_NAME)}",
        f"#define EXPECT_HELP_STRING {c_string(HELP_STRING)}",
        f"#define EXPECT_HELP_FILE {c_string(HELP_FILE)}",
        f"#define EXPECT_HELP_CONTEXT {HELP_CONTEXT}",
        f"#define EXPECT_DLL_NAME {c_string(DLL_NAME)}",
        f"#define EXPECT_LCID {LCID}",
        f"static const GUID expect_libid = {c_guid(LIBRARY_GUID)};",
        "static const GUID expect_custom_data_kinds[3] = {",
        *(f"    {c_guid(g)}," for g in CD_KINDS),
        "};",
        "static const struct expected_module expect_modules[] = {",
    ]
    for module in modules:
        caption = c_string(module.caption) if module.caption is not None else "NULL"
        count = len(module.functions) + len(module.constants)
        lines.append(f"    {{{c_string(module.name)}, {caption}, {int(module.caption is None)}, {count}}},")
    lines += ["};", "static const struct expected_function expect_functions[] = {"]
    for function in (f for m in modules for f in m.functions):
        lines.append(f"    {{{c_string(function.name)}, {c_string(function.caption)}, "
                     f"{function.help_context}, {len(function.params)}, {{")
        for p in function.params:
            items = ", ".join(
                f"{{{CD_KINDS.index(g)}, {'VT_BSTR' if isinstance(v, str) else 'VT_I4'}, "
                f"{v if isinstance(v, int) else 0}, {c_string(v) if isinstance(v, str) else 'NULL'}}}"
                for g, v in p.custom_data) or "{0}"
            lines.append(f"        {{{c_string(p.name)}, {vt_names[p.vt]}, {vt_names[p.pointee]}, "
                         f"{p.flags}, {len(p.custom_data)}, {{{items}}}}},")
        lines.append("    }},")
    lines += ["};", "static const struct expected_constant expect_constants[] = {"]
    lines += [f"    {{{c_string(name)}, {name}}}," for m in modules for name, _ in m.constants]
    lines += ["};", "/* The prototypes the type library describes, for the compiler to hold against the header. */"]
    for function in (f for m in modules for f in m.functions):
        args = ", ".join(p.c_type for p in function.params) or "void"
        lines.append(f"EXPECT_PROTOTYPE({function.name}, ({args}));")
    return "\n".join(lines) + "\n"


# ---- Command line -------------------------------------------------------------------------

def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--header", required=True)
    parser.add_argument("--table", required=True)
    target = parser.add_mutually_exclusive_group(required=True)
    target.add_argument("--output")
    target.add_argument("--check", metavar="TLB", help="compare a fresh run with this file")
    parser.add_argument("--expectations", metavar="FILE.h")
    args = parser.parse_args(argv)
    try:
        with open(args.header, encoding="utf-8") as f:
            header_text = f.read()
        with open(args.table, encoding="utf-8") as f:
            table_text = f.read()
        data, modules = build(header_text, table_text)
    except (TypelibError, OSError) as error:
        print(f"make_typelib: error: {error}", file=sys.stderr)
        return 1
    if args.check:
        with open(args.check, "rb") as f:
            if f.read() != data:
                print(f"make_typelib: error: {args.check} differs from a fresh run", file=sys.stderr)
                return 1
        return 0
    with open(args.output, "wb") as f:
        f.write(data)
    if args.expectations:
        with open(args.expectations, "w", encoding="utf-8") as f:
            f.write(expectations(modules))
    return 0


if __name__ == "__main__":
    sys.exit(main())
