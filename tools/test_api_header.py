#!/usr/bin/env python3
"""Tests of the header's reader and of what is derived from it: the reader refuses a header
that leaves a pointer unmarked or marks it against its type, and the module-definition file,
the Python binding's rows and the call-scope check come out as the declarations say."""

import contextlib
import io
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "python"), str(HERE.parent / "tests"), str(HERE.parent / "resources")]
import api_header  # noqa: E402
import check_call_scope  # noqa: E402
import make_typelib  # noqa: E402
import write_def  # noqa: E402
import write_prototypes  # noqa: E402

SAMPLE = """
#define QM4170_IN
#define qm4170_MAX_CMD 256 /* size of a caller's text buffer */
/* ---- System -------------------------------------------------------------- */
/* A comment that mentions QM4170_API int QM4170_CALL qm4170_not_a_function(void); */
QM4170_API int QM4170_CALL qm4170_query(int instrumentID, QM4170_IN const char *query,
                                        QM4170_OUT char *answer, double timeout);
QM4170_API int QM4170_CALL qm4170_block(int instrumentID, QM4170_OUT float data[20], QM4170_OUT int handles[]);
/* ---- Extensions (not in the type library) -------------------------------- */
typedef void(QM4170_CALL *qm4170_trace_callback)(void *context, const unsigned char *bytes);
QM4170_API int QM4170_CALL qm4170_set_trace(qm4170_trace_callback callback, QM4170_IN void *context);
QM4170_API const char *QM4170_CALL qm4170_status_text(int status);
"""


def declaring(parameters):
    return f"QM4170_API int QM4170_CALL qm4170_f({parameters});"


class Reading(unittest.TestCase):
    def test_a_header_read_whole(self):
        header = api_header.parse(SAMPLE)
        self.assertEqual(header.names, ("qm4170_query", "qm4170_block", "qm4170_set_trace", "qm4170_status_text"))
        self.assertEqual(header.defines, (("QM4170_IN", ""), ("qm4170_MAX_CMD", "256")))
        query, block, trace, text = header.functions
        self.assertEqual((query.section, query.extension, trace.extension), ("System", False, True))
        self.assertEqual((query.returns, text.returns, text.parameters[0].c_type), ("int", "const char *", "int"))
        self.assertEqual([(p.name, p.c_type, p.direction) for p in query.parameters],
                         [("instrumentID", "int", None), ("query", "const char *", "in"),
                          ("answer", "char *", "out"), ("timeout", "double", None)])
        self.assertEqual([(p.c_type, p.array, p.text) for p in block.parameters[1:]],
                         [("float *", 20, "float data[20]"), ("int *", 0, "int handles[]")])
        self.assertEqual([p.base for p in trace.parameters], ["qm4170_trace_callback", "void"])

    def test_refusals_are_named(self):
        cases = [
            ("an unmarked pointer", declaring("int *count"), "'int *count' must be marked QM4170_IN or QM4170_OUT"),
            ("an unmarked array", declaring("int ids[]"), "'int ids[]' must be marked"),
            ("a marked value", declaring("QM4170_IN int count"), "'QM4170_IN int count' is no pointer"),
            ("a const output", declaring("QM4170_OUT const char *text"), "is const: the function cannot write"),
            ("an input text that is not const", declaring("QM4170_IN char *text"), "an input text is const char *"),
            ("an array of pointers", declaring("QM4170_OUT int *ids[]"), "cannot read the parameter"),
            ("two parameters of one name", declaring("int a, double a"), "qm4170_f: two parameters share a name"),
            ("a function declared twice", declaring("int a") + declaring("int b"), "declares qm4170_f twice"),
            ("a result of another type", "QM4170_API long QM4170_CALL qm4170_f(int a);", "cannot read the declaration"),
            ("no function at all", "#define qm4170_MAX_CMD 256", "declares no functions"),
        ]
        for what, text, message in cases:
            with self.subTest(what):
                with self.assertRaises(api_header.HeaderError) as raised:
                    api_header.parse(text)
                self.assertIn(message, str(raised.exception))


class Derived(unittest.TestCase):
    def setUp(self):
        self.header = api_header.parse(SAMPLE)

    def test_module_definition_counts_the_argument_bytes(self):
        self.assertEqual(write_def.module_definition(self.header).splitlines(),
                         ["LIBRARY qm4170.dll", "EXPORTS", "  qm4170_query@20", "  qm4170_block@12",
                          "  qm4170_set_trace@8", "  qm4170_status_text@4"])
        with self.assertRaisesRegex(api_header.Failure, "no stack size known for the parameter 'char letter'"):
            write_def.module_definition(api_header.parse(declaring("char letter")))

    def test_python_rows(self):
        rows = [write_prototypes.row(f) for f in self.header.functions]
        self.assertEqual(rows, [
            ("query", "int", (("instrumentID", "int"), ("query", "text"), ("answer", "text_out"),
                              ("timeout", "double"))),
            ("block", "int", (("instrumentID", "int"), ("data", "floats_out", 20), ("handles", "int_array"))),
            ("set_trace", "int", (("callback", "trace_callback"), ("context", "pointer"))),
            ("status_text", "text", (("status", "int"),)),
        ])
        with self.assertRaisesRegex(api_header.Failure, "no kind for the parameter 'double values\\[4\\]'"):
            write_prototypes.row(api_header.parse(declaring("QM4170_OUT double values[4]")).functions[0])

    def test_type_library_notes_hold_to_the_header(self):
        header = (HERE.parent / "include" / "qm4170.h").read_text()
        table = (HERE.parent / "resources" / "typelib_modules.txt").read_text()
        cases = [("name", "QM4170_IN const char *name", "QM4170_OUT char *name", "as an input text"),
                 ("data", "QM4170_OUT float data[20]", "QM4170_OUT float *data", "as an array")]
        for parameter, declared, contrary, message in cases:
            with self.subTest(parameter):
                self.assertIn(declared, header)
                with self.assertRaisesRegex(make_typelib.TypelibError, f"does not declare {parameter} .* {message}"):
                    make_typelib.build(header.replace(declared, contrary), table)

    def test_call_scope_check_names_the_function_without_the_scope(self):
        guarded = ('extern "C" QM4170_API int QM4170_CALL qm4170_query(int instrumentID, const char* query,\n'
                   '    char* answer, double timeout) {\n  const qm4170::CallScope call_scope;\n  return 0;\n}\n')
        unguarded = ("QM4170_API int QM4170_CALL qm4170_block(int instrumentID, float* data, int* handles) {\n"
                     "  return 0;\n}\n")
        with tempfile.TemporaryDirectory() as directory:
            header = Path(directory, "qm4170.h")
            header.write_text(SAMPLE.split("/* ---- Extensions")[0])
            Path(directory, "query.cpp").write_text(guarded)
            for text, status, says in [
                    (unguarded, 1, "without the call scope as the first statement: qm4170_block"),
                    (guarded.replace("query", "block"), 0, "2 exported functions begin with the call scope")]:
                Path(directory, "block.cpp").write_text(text)
                output = io.StringIO()
                with contextlib.redirect_stdout(output), contextlib.redirect_stderr(output):
                    self.assertEqual(check_call_scope.main(["--header", str(header), "--sources", directory]), status)
                self.assertIn(says, output.getvalue())


if __name__ == "__main__":
    unittest.main()
