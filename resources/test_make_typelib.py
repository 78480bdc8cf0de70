#!/usr/bin/env python3
"""Tests of make_typelib.py: the header and the module table must describe one library, and
the file it writes must read back, with a reader of its own here, as the library the header
and the table describe."""

import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, "..", "include", "qm4170.h")
TABLE = os.path.join(HERE, "typelib_modules.txt")
GENERATOR = os.path.join(HERE, "make_typelib.py")
sys.path.insert(0, HERE)
import make_typelib  # noqa: E402
import settings_header  # noqa: E402  (on the path make_typelib gives)

VT_I4, VT_R4, VT_R8, VT_BSTR, VT_UI1, VT_INT, VT_PTR, VT_LPSTR = 3, 4, 5, 8, 17, 22, 26, 30
IN, IN_OUT = 1, 3


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class MsftReader:
    """Reads the parts of an MSFT type library that this library uses."""

    def __init__(self, data):
        self.data = data
        h = struct.unpack_from("<21i", data, 0)
        self.header = dict(zip(
            "magic1 magic2 posguid lcid lcid2 varflags version flags nrtypeinfos helpstring "
            "helpstringcontext helpcontext nametablecount nametablechars nameoffset helpfile "
            "custdata res44 res48 dispatchpos nimpinfos".split(), h))
        count = self.header["nrtypeinfos"]
        self.typeinfo_offsets = list(struct.unpack_from(f"<{count}i", data, 0x54))
        segdir = 0x54 + 4 * count
        slots = "typeinfo impinfo impfiles ref guidhash guid namehash name string typedesc arraydesc " \
                "custdata cdguids res0e res0f".split()
        self.segments = {s: struct.unpack_from("<4i", data, segdir + 16 * i) for i, s in enumerate(slots)}
        self.names = self._entries("name", 12, lambda o: struct.unpack_from("<i", data, o + 8)[0] & 0xFF)
        self.strings = self._entries("string", 2, lambda o: struct.unpack_from("<H", data, o)[0], minimum=8)

    def seg(self, name):
        return self.segments[name][0]

    def _entries(self, segment, intro, length_at, minimum=0):
        start, length = self.segments[segment][:2]
        entries, offset = {}, 0
        while offset < length:
            n = length_at(start + offset)
            entries[offset] = self.data[start + offset + intro:start + offset + intro + n].decode("ascii")
            offset += max(minimum, (intro + n + 3) & ~3)
        assert offset == length, f"the {segment} table does not end on an entry"
        return entries

    def name_intro(self, offset):
        return struct.unpack_from("<iiI", self.data, self.seg("name") + offset)

    def guid(self, offset):
        raw = self.data[self.seg("guid") + offset:self.seg("guid") + offset + 24]
        return uuid.UUID(bytes_le=raw[:16]), struct.unpack_from("<ii", raw, 16)

    def type_desc(self, value):
        if value < 0:
            return (value & 0xFFF,)
        vt, target = struct.unpack_from("<Hxxi", self.data, self.seg("typedesc") + value)
        return (vt,) + self.type_desc(target)

    def value(self, encoded):
        if encoded < 0:
            return (encoded >> 26) & 0x1F, encoded & 0x3FFFFFF
        at = self.seg("custdata") + encoded
        vt, = struct.unpack_from("<H", self.data, at)
        if vt == VT_BSTR:
            n, = struct.unpack_from("<I", self.data, at + 2)
            return vt, self.data[at + 6:at + 6 + n].decode("ascii")
        return vt, struct.unpack_from("<i", self.data, at + 2)[0]

    def custom_data(self, head):
        """(GUID, (vt, value)) items as an automation reader lists them: the chain reversed."""
        items = []
        while head != -1:
            guid_offset, value, head = struct.unpack_from("<iii", self.data, self.seg("cdguids") + head)
            items.insert(0, (self.guid(guid_offset)[0], self.value(value)))
        return items

    def typeinfo(self, index):
        f = struct.unpack_from("<19iHH5i", self.data, self.seg("typeinfo") + 0x64 * index)
        info = dict(kind=f[0], memoffset=f[1], counts=f[6], posguid=f[11], name=self.names[f[13]],
                    name_offset=f[13], doc=self.strings.get(f[15]), helpcontext=f[17],
                    dllname=self.strings.get(f[22]), functions=[], variables=[])
        nfuncs, nvars = f[6] & 0xFFFF, f[6] >> 16
        if nfuncs + nvars == 0:
            return info
        at = f[1]
        size, = struct.unpack_from("<i", self.data, at)
        tail = struct.unpack_from(f"<{3 * (nfuncs + nvars)}i", self.data, at + 4 + size)
        memids, names, offsets = (tail[i * (nfuncs + nvars):(i + 1) * (nfuncs + nvars)] for i in range(3))
        info["aux_end"] = at + 4 + size + 12 * (nfuncs + nvars)
        for i in range(nfuncs + nvars):
            rec = at + 4 + offsets[i]
            if i < nfuncs:
                info["functions"].append(self._function(rec, memids[i], names[i]))
            else:
                words = struct.unpack_from("<5i", self.data, rec)
                info["variables"].append(dict(memid=memids[i], name=self.names[names[i]],
                                              type=self.type_desc(words[1]), kind=words[3] & 0xFFFF,
                                              value=self.value(words[4]), size=words[0] & 0xFFFF))
        return info

    def _function(self, rec, memid, name_offset):
        size, datatype, _, _, fkccic, args = struct.unpack_from("<6i", self.data, rec)
        size &= 0xFFFF
        nargs = args & 0xFFFF
        optional = struct.unpack_from(f"<{(size - 0x18 - 12 * nargs) // 4}i", self.data, rec + 0x18)
        params = []
        for j in range(nargs):
            dt, name, flags = struct.unpack_from("<3i", self.data, rec + size - 12 * (nargs - j))
            cd = self.custom_data(optional[7 + j]) if fkccic & 0x80 else []
            params.append((self.names[name], self.type_desc(dt), flags, cd))
        return dict(memid=memid, name=self.names[name_offset], name_offset=name_offset, size=size,
                    funckind=fkccic & 7, invkind=(fkccic >> 3) & 0xF, callconv=(fkccic >> 8) & 0xF,
                    result=self.type_desc(datatype), helpcontext=optional[0],
                    caption=self.strings[optional[1]], entry=self.strings[optional[2]], params=params)


def generate(header_text, table_text):
    """Runs the generator as the build does; returns (exit status, stderr, the file or None)."""
    with tempfile.TemporaryDirectory() as tmp:
        paths = [os.path.join(tmp, n) for n in ("qm4170.h", "modules.txt", "qm4170.tlb")]
        for path, text in zip(paths, (header_text, table_text)):
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        run = subprocess.run([sys.executable, GENERATOR, "--header", paths[0], "--table", paths[1],
                              "--output", paths[2]], capture_output=True, text=True)
        data = None
        if os.path.exists(paths[2]):
            with open(paths[2], "rb") as f:
                data = f.read()
        return run.returncode, run.stderr, data


class HeaderAndTable(unittest.TestCase):
    """The generator refuses a header and a table that describe different libraries."""

    def setUp(self):
        self.header, self.table = read_text(HEADER), read_text(TABLE)

    def test_a_function_missing_from_the_table_stops_the_build(self):
        table = re.sub(r"\n\s*qm4170_read_eval\s[^\n]*", "", self.table)
        status, stderr, data = generate(self.header, table)
        self.assertEqual(status, 1)
        self.assertIn("make_typelib: error: the module table leaves out qm4170_read_eval", stderr)
        self.assertIsNone(data)

    def test_disagreements_are_named(self):
        close = 'qm4170_close                       "Close"'
        cases = [
            ("a table function the header does not declare", self.header,
             self.table.replace(close, close + '\n    qm4170_reset "Reset"'),
             "qm4170_reset is not declared in the header"),
            ("an extension in the table", self.header,
             self.table.replace(close, close + '\n    qm4170_set_port_device "Port"'),
             "qm4170_set_port_device is an extension"),
            ("a header function under no module of the table",
             self.header.replace("/* ---- Extensions", "QM4170_API int QM4170_CALL qm4170_reset(int a);\n"
                                 "/* ---- Extensions"),
             self.table, "the module table leaves out qm4170_reset"),
            ("a function listed under another class than the header's", self.header,
             self.table.replace(close, "").replace('module Tare "Tare"', 'module Tare "Tare"\n' + close),
             "qm4170_close is declared under 'Close' in the header, not under 'Tare'"),
            ("a function listed twice", self.header, self.table.replace(close, close + "\n" + close),
             "qm4170_close is listed twice"),
            ("a note on a parameter the function lacks", self.header,
             self.table.replace("in=name", "in=label"), "qm4170_set_block_parameter has no text parameter label"),
            ("an array note on a value parameter", self.header,
             self.table.replace("array=data", "array=block"), "has no pointer parameter block"),
            ("a parameter type the library cannot describe",
             self.header.replace("qm4170_close(int instrumentID)", "qm4170_close(long instrumentID)"),
             self.table, "qm4170_close: cannot describe the parameter 'long instrumentID'"),
            ("a function of the type library that returns a text",
             self.header.replace("int QM4170_CALL qm4170_close(", "const char *QM4170_CALL qm4170_close("),
             self.table, "qm4170_close returns const char *: a function of the type library returns int"),
            ("a define that is no integer constant",
             self.header.replace("#define NUL 0", '#define NUL "\\0"'), self.table,
             "defines NUL as '\"\\0\"', not as an integer constant"),
        ]
        for what, header, table, message in cases:
            with self.subTest(what):
                with self.assertRaises(make_typelib.TypelibError) as raised:
                    make_typelib.build(header, table)
                self.assertIn(message, str(raised.exception))

    def test_functions_under_the_extensions_heading_stay_out(self):
        header = self.header.replace("#ifdef __cplusplus\n}", "QM4170_API int QM4170_CALL qm4170_extra(int a);\n"
                                     "#ifdef __cplusplus\n}")
        self.assertNotEqual(header, self.header)
        _, modules = make_typelib.build(header, self.table)
        names = [f.name for m in modules for f in m.functions]
        self.assertEqual(len(names), 67)
        self.assertNotIn("qm4170_extra", names)


class WrittenLibrary(unittest.TestCase):
    """The file the generator writes, read back."""

    @classmethod
    def setUpClass(cls):
        status, stderr, data = generate(read_text(HEADER), read_text(TABLE))
        assert status == 0, stderr
        cls.data = data
        cls.tlb = MsftReader(data)
        cls.infos = [cls.tlb.typeinfo(i) for i in range(cls.tlb.header["nrtypeinfos"])]
        cls.functions = [f for info in cls.infos for f in info["functions"]]

    def test_library_attributes(self):
        h, tlb = self.tlb.header, self.tlb
        self.assertEqual((h["magic1"], h["magic2"]), (0x5446534D, 0x00010002))
        self.assertEqual((h["lcid"], h["lcid2"]), (1033, 1033))
        self.assertEqual(h["varflags"], 0x51)  # 32-bit Windows, a help file named
        self.assertEqual((h["version"], h["flags"]), (0, 0))
        self.assertEqual((h["helpcontext"], h["helpstringcontext"]), (68, 68))
        self.assertEqual(tlb.names[h["nameoffset"]], "QM4170")
        self.assertEqual(tlb.strings[h["helpfile"]], "QM4170.hlp")
        self.assertRegex(tlb.strings[h["helpstring"]], r"^QM4170 [^\n]+$")
        self.assertEqual(tlb.guid(h["posguid"]), (make_typelib.LIBRARY_GUID, (-2, -1)))
        self.assertEqual((h["custdata"], h["dispatchpos"], h["nimpinfos"]), (-1, -1, 0))

    def test_modules_in_order(self):
        expected = [("DLLConstants", None), ("Initialize", "Initialize"), ("Calibrate", "Calibrate"),
                    ("Configure", "Configure"), ("Comparator", "Comparator"), ("PeakDetection", "Peak Detection"),
                    ("Tare", "Tare"), ("Measuring", "Measuring"), ("SystemSerialComm", "System Serial Comm."),
                    ("System", "System"), ("Datalogger", "Datalogger"), ("Close", "Close")]
        self.assertEqual([(i["name"], i["doc"]) for i in self.infos], expected)
        self.assertEqual([len(i["functions"]) for i in self.infos], [0, 3, 11, 8, 9, 3, 3, 4, 3, 11, 11, 1])
        self.assertEqual(len(self.infos[0]["variables"]), 24)
        for index, info in enumerate(self.infos):
            with self.subTest(info["name"]):
                self.assertEqual(info["kind"] & 0xF, 2)  # TKIND_MODULE
                self.assertEqual(info["kind"] >> 16, index)
                self.assertEqual((info["dllname"], info["helpcontext"]),
                                 (None, 0) if index == 0 else ("qm4170.dll", 68))
                self.assertEqual(info["posguid"], -1)

    def test_functions(self):
        # Everything the header declares before its extensions.
        library_part = read_text(HEADER).split("---- Extensions")[0]
        declared = re.findall(r"QM4170_CALL (qm4170_\w+)\(", library_part)
        names = [f["name"] for f in self.functions]
        self.assertEqual(sorted(names), sorted(declared))
        self.assertEqual([f["helpcontext"] for f in self.functions], list(range(1, 68)))
        self.assertEqual([f["entry"] for f in self.functions], names)
        for info in self.infos:
            self.assertEqual([f["memid"] for f in info["functions"]],
                             [0x60000000 + i for i in range(len(info["functions"]))])
        for f in self.functions:
            self.assertEqual((f["funckind"], f["invkind"], f["callconv"], f["result"]), (3, 1, 4, (VT_INT,)),
                             f["name"])
        captions = {f["name"]: f["caption"] for f in self.functions}
        self.assertEqual(captions["qm4170_init_device"], "Initialize One Device")
        self.assertEqual(captions["qm4170_init_rs485"], "Init. RS485 (CVI only)")
        self.assertEqual(captions["qm4170_read_comp_count"], "Read_comp_count")
        self.assertEqual(captions["qm4170_close"], "Close")

    def test_parameters(self):
        buffer, declarator, byte_text = make_typelib.CD_BUFFER, make_typelib.CD_DECLARATOR, make_typelib.CD_BYTE_TEXT
        text = [(declarator, (VT_BSTR, "[]")), (buffer, (VT_I4, 1))]
        one = [(buffer, (VT_I4, 0))]
        cases = {
            "qm4170_init_device": [
                ("COMPort", (VT_INT,), IN, []), ("baudRate", (VT_INT,), IN, []),
                ("timeout_seconds", (VT_R8,), IN, []), ("blockCheck", (VT_INT,), IN, []),
                ("groupAddress", (VT_INT,), IN, []), ("userAddress", (VT_INT,), IN, []),
                ("instrumentIDString", (VT_LPSTR,), IN_OUT, text), ("resetDevice", (VT_INT,), IN, []),
                ("instrumentID", (VT_PTR, VT_INT), IN_OUT, one)],
            "qm4170_init_all_devices": [
                ("COMPort", (VT_INT,), IN, []), ("baudRate", (VT_INT,), IN, []),
                ("timeout_seconds", (VT_R8,), IN, []), ("blockCheck", (VT_INT,), IN, []),
                ("instrumentID", (VT_PTR, VT_INT), IN_OUT, text), ("groupAddresses", (VT_PTR, VT_INT), IN_OUT, text),
                ("userAddresses", (VT_PTR, VT_INT), IN_OUT, text), ("instrNumbers", (VT_PTR, VT_INT), IN_OUT, one)],
            "qm4170_read_string_measure": [
                ("instrumentID", (VT_INT,), IN, []),
                ("value", (VT_PTR, VT_UI1), IN_OUT, [(byte_text, (VT_I4, 1)), (buffer, (VT_I4, 0))]),
                ("comp_value", (VT_PTR, VT_UI1), IN_OUT, [(byte_text, (VT_I4, 1)), (buffer, (VT_I4, 0))])],
            "qm4170_receive_scpi": [
                ("instrumentID", (VT_INT,), IN, []), ("sendSCPIMessage", (VT_LPSTR,), IN, text),
                ("instrumentAnswers", (VT_LPSTR,), IN_OUT, text)],
            "qm4170_read_data": [
                ("instrumentID", (VT_INT,), IN, []), ("block", (VT_INT,), IN, []), ("number", (VT_INT,), IN, []),
                ("value", (VT_PTR, VT_R4), IN_OUT, one)],
            "qm4170_read_data_block": [
                ("instrumentID", (VT_INT,), IN, []), ("block", (VT_INT,), IN, []), ("adresse", (VT_INT,), IN, []),
                ("data", (VT_PTR, VT_R4), IN_OUT, text)],
            "qm4170_set_block_parameter": [
                ("instrumentID", (VT_INT,), IN, []), ("block", (VT_INT,), IN, []), ("size", (VT_INT,), IN, []),
                ("name", (VT_LPSTR,), IN, text), ("filter", (VT_INT,), IN, []), ("XVal", (VT_INT,), IN, []),
                ("time", (VT_R8,), IN, []), ("delta", (VT_R8,), IN, [])],
            "qm4170_read_tare_value": [
                ("instrumentID", (VT_INT,), IN, []), ("tareValue", (VT_PTR, VT_R8), IN_OUT, one)],
        }
        functions = {f["name"]: f for f in self.functions}
        for name, params in cases.items():
            with self.subTest(name):
                self.assertEqual(functions[name]["params"], params)

    def test_constants(self):
        text = read_text(HEADER)
        defines = dict(re.findall(r"^#define ((?:[A-Z]{2,3}|qm4170_\w+)) (\d+)", text, re.M))
        setting_values = {n for s in settings_header.settings(text) for n in settings_header.defines_of(s)}
        expected = sorted((n, int(v)) for n, v in defines.items()
                          if not re.match(r"qm4170_(SUCCESS|ERR_|SCAN_IN_PROGRESS)", n) and n not in setting_values)
        self.assertEqual(len(expected), 24)
        variables = self.infos[0]["variables"]
        self.assertEqual([(v["name"], v["value"][1]) for v in variables], expected)
        self.assertEqual(variables[0]["name"], "ACK")
        self.assertEqual(variables[8]["name"], "qm4170_CURRENT_ERROR")
        self.assertEqual(variables[-1]["name"], "qm4170_VOLTAGE_ERROR")
        for index, v in enumerate(variables):
            self.assertEqual((v["memid"], v["kind"], v["type"], v["value"][0]),
                             (0x60000000 + index, 2, (VT_INT,), VT_I4), v["name"])

    def test_layout(self):
        tlb, data = self.tlb, self.data
        count = tlb.header["nrtypeinfos"]
        self.assertEqual(tlb.typeinfo_offsets, [0x64 * i for i in range(count)])
        # The segments follow the directory without gaps or overlaps; the members of the
        # type infos follow them, one block after the other, to the end of the file.
        position = 0x54 + 4 * count + 16 * 15
        for offset, length, res08, res0c in sorted(tlb.segments.values(), key=lambda s: (s[0] < 0, s[0])):
            self.assertEqual((res08, res0c), (-1, 0x0F))
            if length:
                self.assertEqual(offset, position)
                position += length
            else:
                self.assertEqual(offset, -1)
        self.assertEqual(tlb.segments["typeinfo"][1], 0x64 * count)
        self.assertEqual((tlb.segments["guidhash"][1], tlb.segments["namehash"][1]), (0x80, 0x200))
        for info in self.infos:
            self.assertEqual(info["memoffset"], position, info["name"])
            position = info["aux_end"]
        self.assertEqual(position, len(data))
        # Record sizes: the fixed part, the optional fields read, the parameters.
        for f in self.functions:
            n = len(f["params"])
            self.assertEqual(f["size"], 0x18 + 4 * ((7 + n) if any(p[3] for p in f["params"]) else 3) + 12 * n,
                             f["name"])
        self.assertEqual({v["size"] for v in self.infos[0]["variables"]}, {0x14})

    def test_names_and_guids_hang_in_their_hash_chains(self):
        tlb = self.tlb
        buckets = struct.unpack_from("<128i", self.data, tlb.seg("namehash"))
        for offset, name in tlb.names.items():
            hreftype, _, intro = tlb.name_intro(offset)
            link = buckets[(intro >> 16) & 0x7F]
            while link not in (-1, offset):
                link = tlb.name_intro(link)[1]
            self.assertEqual(link, offset, name)
        self.assertEqual(tlb.header["nametablecount"], len(tlb.names))
        self.assertEqual(tlb.header["nametablechars"], sum(map(len, tlb.names.values())))
        self.assertEqual(len({n.lower() for n in tlb.names.values()}), len(tlb.names))
        # A type info's name refers to the type info; a member's name to its module.
        for info in self.infos:
            hreftype, _, intro = tlb.name_intro(info["name_offset"])
            self.assertEqual((hreftype, (intro >> 8) & 0xFF), (0x64 * (info["kind"] >> 16), 0x38), info["name"])
            for f in info["functions"]:
                self.assertEqual(tlb.name_intro(f["name_offset"])[0], 0x64 * (info["kind"] >> 16), f["name"])

        guid_buckets = struct.unpack_from("<32i", self.data, tlb.seg("guidhash"))
        for offset in range(0, tlb.segments["guid"][1], 24):
            value, _ = tlb.guid(offset)
            words = struct.unpack("<8H", value.bytes_le)
            bucket = words[0] ^ words[1] ^ words[2] ^ words[3] ^ words[4] ^ words[5] ^ words[6] ^ words[7]
            link = guid_buckets[bucket & 0x1F]
            while link not in (-1, offset):
                link = tlb.guid(link)[1][1]
            self.assertEqual(link, offset, str(value))
        self.assertEqual(tlb.segments["guid"][1], 24 * 4)  # the library's and the three custom-data kinds


if __name__ == "__main__":
    unittest.main()
