/*
 * typelib_check - reads the type library that qm4170.dll carries (resource TYPELIB 1,
 * language 1033) through the system's own type-library reader and checks it against the
 * public header and the module table: the library's attributes, the twelve modules in
 * order, every function with its parameters, captions, help contexts, entry names and
 * parameter custom data, and the constants with their values. Every entry name must
 * resolve to an export of the DLL, and every stored name hash must be the one the
 * system computes.
 *
 * Usage: typelib_check [path of qm4170.dll]. Prints one line for each failed check, then
 * "N passed, N failed"; exits 0 only when nothing failed.
 */
#define COBJMACROS
#include <windows.h>
#include <oleauto.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "qm4170.h"

/* `text` counts when vt is VT_BSTR; otherwise `value` is compared as a 32-bit integer. */
struct expected_custom_data {
  int kind; /* index into expect_custom_data_kinds */
  VARTYPE vt;
  LONG value;
  const wchar_t* text;
};
/* `custom_data_count` says how many of the two custom data slots are filled; only those are looked
   up. */
struct expected_param {
  const wchar_t* name;
  VARTYPE vt;
  VARTYPE pointee; /* for VT_PTR */
  USHORT flags;
  int custom_data_count;
  struct expected_custom_data custom_data[2];
};
/* Raising the limit of ten parameters also means enlarging the `names` array in check_function,
   which holds the function's name and its parameters' names. */
struct expected_function {
  const wchar_t* name;
  const wchar_t* caption;
  DWORD help_context;
  int param_count;
  struct expected_param params[10];
};
/* `member_count` is compared with the number of constants or of functions, as `is_constants`
   tells; the other number must be zero. */
struct expected_module {
  const wchar_t* name;
  const wchar_t* caption; /* NULL for the constants module */
  int is_constants;
  int member_count;
};
struct expected_constant {
  const wchar_t* name;
  LONG value; /* the header's own macro */
};

/* The parameter types that the type library was written from must be the header's. */
#define EXPECT_PROTOTYPE(function, parameters)                                                                    \
  __extension__ _Static_assert(__builtin_types_compatible_p(__typeof__(&function), int(QM4170_CALL*) parameters), \
                               #function ": the type library describes other parameters than the header")

#include "qm4170_typelib_expect.h"

#define COUNT(array) ((int)(sizeof(array) / sizeof((array)[0])))
/* A member's id is this base plus its index within its own module: the third function of a module
   has 0x60000002. Numbering starts again in the next module. */
#define MEMBER_ID_BASE 0x60000000

static int passed, failed;

/* Returns `ok`, so that a caller can guard the steps that depend on the result. The message
   arguments are evaluated even when the check passes, so they must be valid in both cases. */
static int check(int ok, const char* format, ...) {
  if (ok) {
    passed++;
  } else {
    va_list args;
    failed++;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
  }
  return ok;
}

static const wchar_t* show(const wchar_t* text) { return text ? text : L"(none)"; }

static int same_text(const wchar_t* expected, const wchar_t* found) {
  /* NULL equals only NULL: a missing text and an empty one count as different, which matters for
     the constants module without a caption. */
  if (!expected || !found) return expected == found;
  return wcscmp(expected, found) == 0;
}

static void check_library(ITypeLib* lib) {
  TLIBATTR* attr;
  BSTR name = NULL, doc = NULL, helpfile = NULL;
  DWORD context = 0;

  if (check(SUCCEEDED(ITypeLib_GetLibAttr(lib, &attr)), "GetLibAttr failed")) {
    check(IsEqualGUID(&attr->guid, &expect_libid), "library GUID differs");
    check(attr->lcid == EXPECT_LCID, "library locale %lu, expected %d", (unsigned long)attr->lcid, EXPECT_LCID);
    check(attr->syskind == SYS_WIN32, "system kind %d, expected SYS_WIN32", (int)attr->syskind);
    check(attr->wMajorVerNum == 0 && attr->wMinorVerNum == 0, "library version %u.%u, expected 0.0", attr->wMajorVerNum,
          attr->wMinorVerNum);
    ITypeLib_ReleaseTLibAttr(lib, attr);
  }
  /* The index -1 asks for the texts of the library itself instead of those of a type info. */
  if (check(SUCCEEDED(ITypeLib_GetDocumentation(lib, -1, &name, &doc, &context, &helpfile)),
            "GetDocumentation(-1) failed")) {
    check(same_text(EXPECT_LIBRARY_NAME, name), "library name %ls", show(name));
    check(same_text(EXPECT_HELP_STRING, doc), "library help string %ls", show(doc));
    check(context == EXPECT_HELP_CONTEXT, "library help context %lu", (unsigned long)context);
    check(same_text(EXPECT_HELP_FILE, helpfile), "library help file %ls", show(helpfile));
  }
  /* The strings start as NULL, which SysFreeString accepts, so this is right after a failed call
     too. */
  SysFreeString(name);
  SysFreeString(doc);
  SysFreeString(helpfile);
}

static void check_custom_data(ITypeInfo2* info2, const struct expected_function* f, UINT index, UINT param) {
  const struct expected_param* p = &f->params[param];
  CUSTDATA data;
  int i;
  DWORD k;

  if (!check(SUCCEEDED(ITypeInfo2_GetAllParamCustData(info2, index, param, &data)),
             "%ls(%ls): GetAllParamCustData failed", f->name, p->name))
    return;
  check((int)data.cCustData == p->custom_data_count, "%ls(%ls): %lu custom data items, expected %d", f->name, p->name,
        (unsigned long)data.cCustData, p->custom_data_count);
  /* Looks up each expected item among all the stored ones, so their order does not matter; the
     count compared above reveals a surplus item. */
  for (i = 0; i < p->custom_data_count; i++) {
    const struct expected_custom_data* e = &p->custom_data[i];
    int found = 0;
    for (k = 0; k < data.cCustData && !found; k++) {
      const VARIANT* v = &data.prgCustData[k].varValue;
      /* The kind and the variant type are settled first, because the string or integer member may
         be read only when the variant holds that type. */
      if (!IsEqualGUID(&data.prgCustData[k].guid, &expect_custom_data_kinds[e->kind]) || V_VT(v) != e->vt) continue;
      found = e->vt == VT_BSTR ? same_text(e->text, V_BSTR(v)) : V_I4(v) == e->value;
    }
    /* Kinds are printed counting from 1, so index 0 in the table shows as kind 1. */
    check(found, "%ls(%ls): custom data of kind %d with value %ls%ld missing", f->name, p->name, e->kind + 1,
          e->text ? e->text : L"", e->text ? 0L : (long)e->value);
  }
  /* Frees the array and the values in it, so nothing from `data` may be used after this. */
  ClearCustData(&data);
}

static void check_function(ITypeInfo* info, ITypeInfo2* info2, HMODULE dll, UINT index,
                           const struct expected_function* f) {
  FUNCDESC* desc;
  BSTR names[12] = {0}, name = NULL, doc = NULL, dllname = NULL, entry = NULL;
  UINT count = 0;
  DWORD context = 0;
  WORD ordinal = 0;
  MEMBERID memid = MEMBER_ID_BASE + (MEMBERID)index;
  int i;

  if (!check(SUCCEEDED(ITypeInfo_GetFuncDesc(info, index, &desc)), "%ls: GetFuncDesc(%u) failed", f->name, index))
    return;
  check(desc->memid == memid, "%ls: member id 0x%lx, expected 0x%lx", f->name, (unsigned long)desc->memid,
        (unsigned long)memid);
  check(desc->funckind == FUNC_STATIC && desc->invkind == INVOKE_FUNC, "%ls: not a static function", f->name);
  check(desc->callconv == CC_STDCALL, "%ls: calling convention %d", f->name, (int)desc->callconv);
  check(desc->elemdescFunc.tdesc.vt == VT_INT, "%ls: result type %d", f->name, desc->elemdescFunc.tdesc.vt);
  check(desc->cParamsOpt == 0, "%ls: optional parameters", f->name);
  /* The parameters are compared only when the counts agree, since the descriptor's array has just
     cParams elements. */
  if (check(desc->cParams == f->param_count, "%ls: %d parameters, expected %d", f->name, desc->cParams,
            f->param_count)) {
    for (i = 0; i < f->param_count; i++) {
      const TYPEDESC* t = &desc->lprgelemdescParam[i].tdesc;
      const struct expected_param* p = &f->params[i];
      /* The pointed-to type shares a union with other descriptions and is valid only for VT_PTR,
         so the type is tested before it is followed. */
      int type_ok = t->vt == p->vt && (t->vt != VT_PTR || t->lptdesc->vt == p->pointee);
      check(type_ok, "%ls(%ls): type %d/%d, expected %d/%d", f->name, p->name, t->vt,
            t->vt == VT_PTR ? t->lptdesc->vt : 0, p->vt, p->pointee);
      check(desc->lprgelemdescParam[i].paramdesc.wParamFlags == p->flags, "%ls(%ls): flags %u, expected %u", f->name,
            p->name, desc->lprgelemdescParam[i].paramdesc.wParamFlags, p->flags);
      check_custom_data(info2, f, index, (UINT)i);
    }
  }
  /* `desc` is gone after this; the remaining checks ask for the function by its member id. */
  ITypeInfo_ReleaseFuncDesc(info, desc);

  /* GetNames puts the function's name first and the parameters after it, so parameter i is at
     names[i + 1]. Twelve places hold the function and the ten parameters the table allows. */
  if (check(SUCCEEDED(ITypeInfo_GetNames(info, memid, names, COUNT(names), &count)), "%ls: GetNames failed", f->name)) {
    check((int)count == f->param_count + 1, "%ls: %u names, expected %d", f->name, count, f->param_count + 1);
    check(same_text(f->name, names[0]), "function name %ls, expected %ls", show(names[0]), f->name);
    /* Bounded by both counts, so that a short answer is not read past its end; the difference has
       been reported already. */
    for (i = 0; i < f->param_count && i + 1 < (int)count; i++)
      check(same_text(f->params[i].name, names[i + 1]), "%ls: parameter %d named %ls, expected %ls", f->name, i + 1,
            show(names[i + 1]), f->params[i].name);
    for (i = 0; i < (int)count; i++) SysFreeString(names[i]);
  }

  if (check(SUCCEEDED(ITypeInfo_GetDocumentation(info, memid, &name, &doc, &context, NULL)),
            "%ls: GetDocumentation failed", f->name)) {
    check(same_text(f->caption, doc), "%ls: caption %ls, expected %ls", f->name, show(doc), f->caption);
    check(context == f->help_context, "%ls: help context %lu, expected %lu", f->name, (unsigned long)context,
          (unsigned long)f->help_context);
  }

  if (check(SUCCEEDED(ITypeInfo_GetDllEntry(info, memid, INVOKE_FUNC, &dllname, &entry, &ordinal)),
            "%ls: GetDllEntry failed", f->name)) {
    char narrow[256] = "";
    check(same_text(EXPECT_DLL_NAME, dllname), "%ls: DLL %ls", f->name, show(dllname));
    check(same_text(f->name, entry), "%ls: entry %ls", f->name, show(entry));
    /* GetProcAddress takes narrow names only. Without an entry name `narrow` stays empty, and the
       check below fails before it would look anything up. */
    if (entry) WideCharToMultiByte(CP_ACP, 0, entry, -1, narrow, sizeof narrow, NULL, NULL);
    check(entry && GetProcAddress(dll, narrow) != NULL, "%ls: entry %ls is not an export of the DLL", f->name,
          show(entry));
  }
  SysFreeString(name);
  SysFreeString(doc);
  SysFreeString(dllname);
  SysFreeString(entry);
}

static void check_constant(ITypeInfo* info, UINT index, const struct expected_constant* c) {
  VARDESC* desc;
  BSTR name = NULL;
  MEMBERID memid = MEMBER_ID_BASE + (MEMBERID)index;

  if (!check(SUCCEEDED(ITypeInfo_GetVarDesc(info, index, &desc)), "%ls: GetVarDesc(%u) failed", c->name, index)) return;
  check(desc->memid == memid, "%ls: member id 0x%lx", c->name, (unsigned long)desc->memid);
  check(desc->varkind == VAR_CONST && desc->elemdescVar.tdesc.vt == VT_INT, "%ls: not an int constant", c->name);
  /* The value pointer is valid only for VAR_CONST, so that test comes first. The declared type is
     VT_INT, but the value itself is held as VT_I4. */
  check(desc->varkind == VAR_CONST && V_VT(desc->lpvarValue) == VT_I4 && V_I4(desc->lpvarValue) == c->value,
        "%ls: value differs from the header's %ld", c->name, (long)c->value);
  ITypeInfo_ReleaseVarDesc(info, desc);
  if (check(SUCCEEDED(ITypeInfo_GetDocumentation(info, memid, &name, NULL, NULL, NULL)), "%ls: GetDocumentation failed",
            c->name))
    check(same_text(c->name, name), "constant %u named %ls, expected %ls", index, show(name), c->name);
  SysFreeString(name);
}

/* The expected functions and constants are two flat lists that run on across the modules. The two
   counters are kept from one module to the next, so modules and members must come in exactly the
   order of the tables. */
static void check_modules(ITypeLib* lib, HMODULE dll) {
  int m, next_function = 0, next_constant = 0;
  UINT i;

  /* With another number of type infos the positions no longer match the table, and going on would
     only produce follow-up failures. */
  if (!check((int)ITypeLib_GetTypeInfoCount(lib) == COUNT(expect_modules), "%u type infos, expected %d",
             ITypeLib_GetTypeInfoCount(lib), COUNT(expect_modules)))
    return;
  for (m = 0; m < COUNT(expect_modules); m++) {
    const struct expected_module* e = &expect_modules[m];
    ITypeInfo* info;
    ITypeInfo2* info2 = NULL;
    TYPEATTR* attr;
    BSTR name = NULL, doc = NULL;
    DWORD context = 0;
    int members;

    if (!check(SUCCEEDED(ITypeLib_GetTypeInfo(lib, (UINT)m, &info)), "GetTypeInfo(%d) failed", m)) return;
    if (check(SUCCEEDED(ITypeInfo_GetDocumentation(info, MEMBERID_NIL, &name, &doc, &context, NULL)),
              "type info %d: GetDocumentation failed", m)) {
      check(same_text(e->name, name), "type info %d named %ls, expected %ls", m, show(name), e->name);
      check(same_text(e->caption, doc), "%ls: caption %ls, expected %ls", e->name, show(doc), show(e->caption));
      /* The constants module has no help context; the function modules share the library's. */
      check(context == (e->is_constants ? 0u : EXPECT_HELP_CONTEXT), "%ls: help context %lu", e->name,
            (unsigned long)context);
    }
    SysFreeString(name);
    SysFreeString(doc);
    if (!check(SUCCEEDED(ITypeInfo_GetTypeAttr(info, &attr)), "%ls: GetTypeAttr failed", e->name)) {
      ITypeInfo_Release(info);
      return;
    }
    members = e->is_constants ? attr->cVars : attr->cFuncs;
    check(attr->typekind == TKIND_MODULE, "%ls: type kind %d, expected TKIND_MODULE", e->name, (int)attr->typekind);
    check(members == e->member_count && (e->is_constants ? attr->cFuncs : attr->cVars) == 0,
          "%ls: %u functions and %u constants", e->name, attr->cFuncs, attr->cVars);
    ITypeInfo_ReleaseTypeAttr(info, attr);
    /* Ends the whole walk, not just this module. If four functions were found where five are
       expected, the next module's first function would be compared with the missing fifth, and so
       on to the end. */
    if (members != e->member_count) {
      ITypeInfo_Release(info);
      return;
    }
    /* Parameter custom data is reachable only through ITypeInfo2. Without it the module's
       functions are skipped, and the total below reports them as unchecked. */
    check(SUCCEEDED(ITypeInfo_QueryInterface(info, &IID_ITypeInfo2, (void**)&info2)), "no ITypeInfo2");
    for (i = 0; i < (UINT)members; i++) {
      if (e->is_constants && next_constant < COUNT(expect_constants))
        check_constant(info, i, &expect_constants[next_constant++]);
      else if (!e->is_constants && info2 && next_function < COUNT(expect_functions))
        check_function(info, info2, dll, i, &expect_functions[next_function++]);
    }
    if (info2) ITypeInfo2_Release(info2);
    ITypeInfo_Release(info);
  }
  /* Catches members that the loop passed over, so that a skipped check cannot look like a success. */
  check(next_function == COUNT(expect_functions), "%d functions checked, expected %d", next_function,
        COUNT(expect_functions));
  check(next_constant == COUNT(expect_constants), "%d constants checked, expected %d", next_constant,
        COUNT(expect_constants));
}

/* The name table as stored: each name's hash must be the system's, and each name must hang
   in the hash chain of its bucket. */
static void check_name_hashes(HMODULE dll) {
  HRSRC found = FindResourceExW(dll, L"TYPELIB", MAKEINTRESOURCEW(1), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  const unsigned char* tlb;
  DWORD size;
  LONG segdir, names_at, names_length, buckets_at, offset, count = 0;
  LONG header[0x15];

  if (!check(found != NULL, "no resource TYPELIB 1 in language 1033")) return;
  /* The resource is part of the loaded DLL's image: there is nothing to free, and the pointer
     holds while the DLL stays loaded. */
  tlb = LockResource(LoadResource(dll, found));
  size = SizeofResource(dll, found);
  if (!check(tlb && size > sizeof header, "resource TYPELIB 1 cannot be read")) return;
  memcpy(header, tlb, sizeof header);
  /* The segment directory follows the 84-byte header, a table of header[8] four-byte entries and,
     when bit 0x100 of header[5] is set, four bytes more. With 12 entries and the bit clear it
     starts at 84 + 48 = 132. */
  segdir = (LONG)sizeof header + header[8] * 4 + ((header[5] & 0x100) ? 4 : 0);
  /* Directory entries are 16 bytes long and begin with the segment's offset, followed by its
     length. Entry 6 is the hash buckets, entry 7 the names. memcpy reads them without relying on
     the alignment of the bytes. */
  memcpy(&buckets_at, tlb + segdir + 6 * 16, 4);
  memcpy(&names_at, tlb + segdir + 7 * 16, 4);
  memcpy(&names_length, tlb + segdir + 7 * 16 + 4, 4);
  if (!check(names_at > 0 && buckets_at > 0 && (DWORD)(names_at + names_length) <= size, "name table out of place"))
    return;
  /* Each record is 12 bytes of intro and then the name. `offset` counts from the start of the name
     table, as the links in the chains do. */
  for (offset = 0; offset + 12 <= names_length; count++) {
    LONG intro[3], link;
    char name[256];
    int length, hops = 0;
    ULONG hash;

    memcpy(intro, tlb + names_at + offset, sizeof intro);
    /* The low byte of the third field is the length, at most 255, so the name and its terminator
       fit into 256 bytes. The upper 16 bits of the same field hold the stored hash. */
    length = intro[2] & 0xff;
    memcpy(name, tlb + names_at + offset + 12, (size_t)length);
    name[length] = '\0';
    hash = LHashValOfNameSysA(SYS_WIN32, EXPECT_LCID, name);
    /* Only 16 bits are stored, so the system's hash is cut to its low half before comparing. */
    check(((ULONG)intro[2] >> 16) == (hash & 0xffff), "name %s: stored hash 0x%04lx, the system's 0x%04lx", name,
          (unsigned long)((ULONG)intro[2] >> 16), (unsigned long)(hash & 0xffff));
    /* The low seven bits of the hash choose one of 128 buckets, which holds the offset of the
       first name in its chain; each name's second field leads to the next, and -1 ends the chain.
       The hop limit stops the search if damaged links form a circle. */
    memcpy(&link, tlb + buckets_at + (hash & 0x7f) * 4, 4);
    while (link != -1 && link != offset && hops++ < 1000) memcpy(&link, tlb + names_at + link + 4, 4);
    check(link == offset, "name %s: not in the chain of its hash bucket", name);
    /* Names are padded to a multiple of four: one of 5 characters takes 8 bytes, so its record is
       20 bytes long. */
    offset += 12 + ((length + 3) & ~3);
  }
  check(count == header[0x30 / 4], "%ld names in the name table, the header counts %ld", (long)count,
        (long)header[0x30 / 4]);
}

int wmain(int argc, wchar_t** argv) {
  const wchar_t* path = argc > 1 ? argv[1] : L"qm4170.dll";
  HMODULE dll = LoadLibraryW(path);
  ITypeLib* lib = NULL;
  HRESULT hr;

  if (check(dll != NULL, "LoadLibrary(%ls) failed: error %lu", path, (unsigned long)GetLastError())) {
    /* REGKIND_NONE opens the type library without registering it, so the check leaves the system's
       registry as it was. */
    hr = LoadTypeLibEx(path, REGKIND_NONE, &lib);
    if (check(SUCCEEDED(hr), "LoadTypeLibEx(%ls) failed: 0x%08lx", path, (unsigned long)hr)) {
      check_library(lib);
      check_modules(lib, dll);
      ITypeLib_Release(lib);
    }
    /* Works on the raw resource, so it runs even when the system's reader could not open the type
       library. */
    check_name_hashes(dll);
  }
  printf("%d passed, %d failed\n", passed, failed);
  return failed != 0;
}
