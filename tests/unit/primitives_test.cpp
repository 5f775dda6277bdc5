// The builtin primitive tables: sorted by name, and each name the exported
// name of its function.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>

#include "vesk/startup.h"

namespace {

// The comparison is strict, so a duplicate name fails as well as a misplaced one. The loop starts
// at 1 and looks back, hence the separate check that the first entry exists.
TEST(BuiltinPrimitives, NamesAreInIncreasingByteOrder)
{
  ASSERT_NE(vesk_names_of_builtin_cprim[0], nullptr);
  for (int i = 1; vesk_names_of_builtin_cprim[i] != nullptr; i++)
    EXPECT_LT(strcmp(vesk_names_of_builtin_cprim[i - 1], vesk_names_of_builtin_cprim[i]), 0)
        << vesk_names_of_builtin_cprim[i - 1] << " / " << vesk_names_of_builtin_cprim[i];
}

TEST(BuiltinPrimitives, TablesAreParallelAndNullTerminated)
{
  int n = 0;
  while (vesk_names_of_builtin_cprim[n] != nullptr) {
    EXPECT_NE(vesk_builtin_cprim[n], nullptr) << vesk_names_of_builtin_cprim[n];
    n++;
  }
  // The function table must end at the very index where the names end; an extra or missing
  // function shows here or in the loop.
  EXPECT_EQ(vesk_builtin_cprim[n], nullptr);
}

TEST(BuiltinPrimitives, EachNameIsTheExportedSymbolOfItsFunction)
{
  for (int i = 0; vesk_names_of_builtin_cprim[i] != nullptr; i++) {
    // dlsym sees only dynamic symbols, so the test executable has to export its primitives. A name
    // it cannot find yields null and fails against a non-null function.
    void *sym = dlsym(RTLD_DEFAULT, vesk_names_of_builtin_cprim[i]);
    EXPECT_EQ(sym, reinterpret_cast<void *>(vesk_builtin_cprim[i])) << vesk_names_of_builtin_cprim[i];
  }
}

TEST(BuiltinPrimitives, StartupPrimitivesArePresent)
{
  for (const char *name : {"vesk_get_section_table", "vesk_sys_executable_name", "vesk_sys_exit"}) {
    bool found = false;
    for (int i = 0; vesk_names_of_builtin_cprim[i] != nullptr; i++) found |= strcmp(vesk_names_of_builtin_cprim[i], name) == 0;
    EXPECT_TRUE(found) << name;
  }
}

}  // namespace
