// Primitives from shared libraries: the search path, lookup builtin-first,
// the dynamic-loading primitives, and a real C library of primitives that
// allocates, calls back and raises.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "interp_harness.h"
#include "startup/startup.h"
#include "test_support.h"
#include "vesk/alloc.h"

using lorv_test::GlobalData;
using lorv_test::Program;
using lorv_test::TempDir;

extern "C" {
// Exercises primitives that come from shared libraries. The search tests copy a small extension
// library into a scratch directory, point one search source at it, build the primitive table and
// call through an entry. The table belongs to the whole process, so each build runs in a child
// made by EXPECT_EXIT or EXPECT_DEATH and reports by exit code or stderr text. The
// ExtensionLibrary tests skip the table: they load the library in the test process and hand dlsym
// pointers to small bytecode programs.
value vesk_dynlink_open_lib(value mode, value filename);
value vesk_dynlink_lookup_symbol(value handle, value name);
value vesk_dynlink_add_primitive(value symbol);
value vesk_dynlink_get_current_libs(value unit);
value vesk_dynlink_close_lib(value handle);
value vesk_sys_executable_name(value unit);
}

namespace {

const std::string ext_library = LORVTEST_EXT_PATH;

// Section contents: names each followed by a zero byte.
std::string names(std::initializer_list<const char *> list)
{
  // The table builder gets a bare pointer with no length. c_str() adds one more zero after the
  // last name's own, so "a", "b" is followed by an empty name that can mark the end.
  std::string s;
  for (const char *n : list) s += std::string(n) + '\0';
  return s;
}

class DynlinkTest : public ::testing::Test {
 protected:
  void SetUp() override { lorv_test::start_interpreter(); }
  TempDir dir;
  // The copy must be called lorvtest_ext.so, because the search adds .so to the name in the
  // library list.
  std::string place_library(const std::string &subdir)
  {
    mkdir(dir.file(subdir).c_str(), 0755);
    return dir.write(subdir + "/lorvtest_ext.so", lorv_test::read_file(ext_library), 0755);
  }
};

// Builds the table in a child (the table and the opened libraries are
// process-wide) and checks the primitive found for ext_pair works.
#define EXPECT_TABLE_BUILDS(lib_path, setup)                                                            \
  EXPECT_EXIT(                                                                                          \
      {                                                                                                 \
        setup;                                                                                          \
        std::string libs = names({"lorvtest_ext"});                                                     \
        std::string prims = names({"ext_pair", "vesk_sys_executable_name"});                           \
        vesk_build_primitive_table(lib_path, libs.c_str(), prims.c_str());                              \
        auto pair = reinterpret_cast<value (*)(value, value)>(vesk_prim_table.entries[0]);              \
        value p = pair(VESK_INT(1), VESK_INT(2));                                                       \
        bool builtin_first = vesk_prim_table.entries[1] == reinterpret_cast<void *>(&vesk_sys_executable_name); \
        exit(VESK_FIELD(p, 1) == VESK_INT(2) && builtin_first ? 0 : 1);                                 \
      },                                                                                                \
      ::testing::ExitedWithCode(0), "")

// The setup runs in the child, so the added search path does not reach other tests. The child
// exits 0 only if entry 0 acts as ext_pair and entry 1 is the program's own
// vesk_sys_executable_name.
TEST_F(DynlinkTest, FoundThroughTheIncludeOption)
{
  place_library("inc");
  std::string d = dir.file("inc");
  EXPECT_TABLE_BUILDS(nullptr, vesk_ext_table_add(&vesk_shared_libs_path, const_cast<char *>(d.c_str())));
}

TEST_F(DynlinkTest, FoundThroughTheEnvironment)
{
  place_library("env");
  // The missing first directory must be passed over for the one after the colon to be reached.
  std::string d = "/nonexistent:" + dir.file("env");
  EXPECT_TABLE_BUILDS(nullptr, setenv("VESK_LD_LIBRARY_PATH", d.c_str(), 1));
}

TEST_F(DynlinkTest, FoundThroughTheDlptSection)
{
  place_library("dlpt");
  // The section uses the zero-separated form that names builds, and goes in as an argument, so the
  // setup step is empty.
  std::string dlpt = names({"/nonexistent", dir.file("dlpt").c_str()});
  EXPECT_TABLE_BUILDS(dlpt.c_str(), (void)0);
}

TEST_F(DynlinkTest, FoundThroughLdConf)
{
  place_library("conf");
  // One directory stands on each line; LORVLIB names the directory holding ld.conf, not the file
  // itself.
  dir.write("ld.conf", "/nonexistent\n" + dir.file("conf") + "\n");
  std::string libdir = dir.path();
  EXPECT_TABLE_BUILDS(nullptr, setenv("LORVLIB", libdir.c_str(), 1));
}

TEST_F(DynlinkTest, FailuresAreFatal)
{
  std::string libs = names({"lorv_missing_lib"});
  std::string prims = names({"ext_pair"});
  EXPECT_DEATH(vesk_build_primitive_table(nullptr, libs.c_str(), prims.c_str()),
               "Fatal error: cannot load shared library lorv_missing_lib\nReason: lorv_missing_lib.so: cannot open");
  std::string unknown = names({"ext_no_such_thing"});
  EXPECT_DEATH(vesk_build_primitive_table(nullptr, nullptr, unknown.c_str()),
               "Fatal error: unknown C primitive `ext_no_such_thing'");
}

bool is_builtin_name(const std::string &name)
{
  // A plain scan to the null end marker, so the answer does not depend on table order or on the
  // lookup under test.
  for (int i = 0; vesk_names_of_builtin_cprim[i] != nullptr; i++)
    if (name == vesk_names_of_builtin_cprim[i]) return true;
  return false;
}

// Every builtin name, asked for in the reverse of the table's order, gets
// its own function.
TEST_F(DynlinkTest, EveryBuiltinNameFindsItsOwnFunction)
{
  // Builtin i is requested at position count - 1 - i: with 3 names, builtin 0 must land in entry
  // 2. The mismatch count is reduced to 0 or 1 because an exit status keeps just 8 bits, and 256
  // would read as success.
  EXPECT_EXIT(
      {
        int count = 0;
        while (vesk_names_of_builtin_cprim[count] != nullptr) count++;
        std::string all;
        for (int i = count - 1; i >= 0; i--) all += std::string(vesk_names_of_builtin_cprim[i]) + '\0';
        vesk_build_primitive_table(nullptr, nullptr, all.c_str());
        int wrong = vesk_prim_table.count == count ? 0 : 1;
        for (int i = 0; i < count && i < vesk_prim_table.count; i++)
          wrong += vesk_prim_table.entries[count - 1 - i] != reinterpret_cast<void *>(vesk_builtin_cprim[i]);
        exit(wrong == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A name that is not a builtin is unknown wherever it would sort: before
// the first, after the last, and right beside a name (a prefix of it, or it
// with more after it).
TEST_F(DynlinkTest, NamesBesideBuiltinsAreUnknown)
{
  int count = 0;
  while (vesk_names_of_builtin_cprim[count] != nullptr) count++;
  // With 3 names the indices 0, count / 2 and count - 1 differ; with 2, the middle would be the
  // last.
  ASSERT_GT(count, 2);
  std::string first = vesk_names_of_builtin_cprim[0];
  std::string middle = vesk_names_of_builtin_cprim[count / 2];
  std::string last = vesk_names_of_builtin_cprim[count - 1];
  const std::string probes[] = {
      "a",  "\x7f", first.substr(0, first.size() - 1), first + "_",  middle.substr(0, middle.size() - 1),
      middle + "_", last.substr(0, last.size() - 1),    last + "_",
  };
  for (const std::string &probe : probes) {
    SCOPED_TRACE(probe);
    // Cutting or extending a builtin's name may give another builtin's name, which would be found
    // and not end the child.
    if (is_builtin_name(probe)) continue;
    std::string list = probe + '\0';
    EXPECT_DEATH(vesk_build_primitive_table(nullptr, nullptr, list.c_str()),
                 "Fatal error: unknown C primitive `" + probe + "'");
  }
}

TEST_F(DynlinkTest, LoadingPrimitivesAtRunTime)
{
  // Exit codes tell the failing step: 1 if a missing symbol did not give unit, 2 for a wrong sum,
  // 3 if the library opened here is listed among the current ones. The library is closed after its
  // last call, since the new table entry points into it.
  EXPECT_EXIT(
      {
        GlobalData globals;
        vesk_build_primitive_table(nullptr, nullptr, "");
        value handle = vesk_dynlink_open_lib(VESK_INT(0), vesk_copy_string(ext_library.c_str()));
        if (vesk_dynlink_lookup_symbol(handle, vesk_copy_string("ext_nothing")) != VESK_UNIT) exit(1);
        value sym = vesk_dynlink_lookup_symbol(handle, vesk_copy_string("ext_add_floats"));
        value number = vesk_dynlink_add_primitive(sym);
        auto add = reinterpret_cast<value (*)(value, value)>(vesk_prim_table.entries[VESK_INTVAL(number)]);
        value sum = add(vesk_copy_double(1.25), vesk_copy_double(2.0));
        if (vesk_double_val(sum) != 3.25) exit(2);
        if (VESK_WOSIZE_VAL(vesk_dynlink_get_current_libs(VESK_UNIT)) != 0) exit(3);
        vesk_dynlink_close_lib(handle);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // No handler is in place, so the Failure ends the child with status 2. The parenthesis is
  // escaped because the expected text is a regular expression.
  EXPECT_EXIT(vesk_dynlink_open_lib(VESK_INT(0), vesk_copy_string("/nonexistent/lib.so")), ::testing::ExitedWithCode(2),
              "Fatal error: exception Failure\\(\"/nonexistent/lib.so: cannot open shared object file");
}

// The library's primitives run from bytecode: allocation with roots,
// callbacks, raises caught by bytecode handlers.
class ExtensionLibrary : public DynlinkTest {
 protected:
  lorv_test::primitive_map prims;
  void SetUp() override
  {
    DynlinkTest::SetUp();
    // RTLD_NOW makes an unresolved function fail here instead of at its first call. The library is
    // left open, so the pointers in prims stay valid.
    void *lib = dlopen(ext_library.c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char *name : {"ext_greeting", "ext_pair", "ext_add_floats", "ext_apply_twice", "ext_fail", "ext_invalid", "ext_sum"})
      prims[name] = dlsym(lib, name);
  }
};

TEST_F(ExtensionLibrary, AllocatesAndReturnsValues)
{
  GlobalData globals;
  globals.set(12, vesk_copy_string("world"));
  Program p("LOAD_GLOBAL 12\nEXT_CALL1 ext_greeting\nHALT", prims);
  EXPECT_STREQ(VESK_STRING_VAL(p.run()), "hello, world");
  // The first argument travels in the accumulator and the rest on the stack: ext_sum gets 4, 1 and
  // 2, and its result 7 is pushed as ext_pair's second argument, after 9.
  Program q("LOAD_INT 2\nPUSH\nLOAD_INT 1\nPUSH\nLOAD_INT 4\nEXT_CALLN 3, ext_sum\nPUSH\nLOAD_INT 9\nEXT_CALL2 ext_pair\nHALT", prims);
  value pair = q.run();
  EXPECT_EQ(VESK_FIELD(pair, 0), VESK_INT(9));
  EXPECT_EQ(VESK_FIELD(pair, 1), VESK_INT(7));
}

TEST_F(ExtensionLibrary, CallsBackIntoBytecode)
{
  GlobalData globals;
  // triple pushes its argument twice and adds twice, giving 3x, so two applications take 5 to 15
  // to 45.
  Program p("LOAD_INT 5\nPUSH\nMAKE_CLOSURE 0, triple\nEXT_CALL2 ext_apply_twice\nHALT\n"
            "triple: LOAD_SLOT0\nPUSH\nPUSH\nINT_ADD\nINT_ADD\nLEAVE 1\n",
            prims);
  EXPECT_EQ(p.run(), VESK_INT(45));
}

TEST_F(ExtensionLibrary, RaisesIntoBytecodeHandlers)
{
  GlobalData globals;
  globals.set(12, vesk_copy_string("from C"));
  // The handler finds the exception block in the accumulator: field 1 is the argument, and field
  // 0, read by the second program, tells which exception it is.
  Program p("PUSH_HANDLER h\nLOAD_GLOBAL 12\nEXT_CALL1 ext_fail\nHALT\nh: LOAD_FIELD1\nHALT", prims);
  EXPECT_STREQ(VESK_STRING_VAL(p.run()), "from C");
  Program q("PUSH_HANDLER h\nLOAD_INT 0\nEXT_CALL1 ext_invalid\nHALT\nh: LOAD_FIELD0\nHALT", prims);
  EXPECT_EQ(q.run(), globals.exception(3));
}

}  // namespace
