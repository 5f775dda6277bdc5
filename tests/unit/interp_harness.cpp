/*
 * Builds and runs small bytecode programs in the test process. A GlobalData installs the exception
 * constructors the interpreter raises and empties the stack; a Program then assembles a text,
 * fills the primitive table and threads the code, and run() interprets it from word 0. Both start
 * the interpreter first. The global data, the primitive table and Vesk_state are process-wide, so
 * constructing a second Program replaces the primitives of the first.
 */
#include "interp_harness.h"

#include <gtest/gtest.h>

#include <cstring>

#include "interp/interp.h"
#include "interp/stack.h"
#include "lorvasm.h"
#include "runtime_fixture.h"
#include "startup/code.h"
#include "startup/startup.h"
#include "vesk/alloc.h"

namespace lorv_test {

void start_interpreter()
{
  static bool started = false;
  if (started) return;
  started = true;
  start_runtime_memory();
  vesk_init_stack(1048576);
  vesk_interprete(nullptr, 0);
}

namespace {

const char *const exception_names[12] = {
    "Out_of_memory", "Sys_error",      "Failure",        "Invalid_argument", "End_of_file",    "Division_by_zero",
    "Not_found",     "Match_failure",  "Stack_overflow", "Sys_blocked_io",   "Assert_failure", "Undefined_recursive_module"};

}  // namespace

GlobalData::GlobalData(int extra_fields) : saved_(vesk_global_data)
{
  start_interpreter();
  // Each test starts with an empty stack.
  Vesk_state->extern_sp = Vesk_state->trapsp = Vesk_state->stack_high;
  value data = vesk_alloc_shr(mlsize_t(12 + extra_fields), 0);
  // Done before the allocations below, since a collection that scans the block must find a valid
  // value in each field.
  for (int i = 0; i < 12 + extra_fields; i++) vesk_initialize(&VESK_FIELD(data, i), VESK_UNIT);
  value name = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &data, &name);
  for (int i = 0; i < 12; i++) {
    // A constructor: its name, then its identity.
    name = vesk_copy_string(exception_names[i]);
    // ctor is not rooted: no allocation call stands between its creation and the store into data.
    value ctor = vesk_alloc_shr(2, TAG_OBJECT);
    vesk_initialize(&VESK_FIELD(ctor, 0), name);
    // Position i gets identity -1 - i, so Division_by_zero at 5 has -6.
    vesk_initialize(&VESK_FIELD(ctor, 1), VESK_INT(-1 - i));
    vesk_modify(&VESK_FIELD(data, i), ctor);
  }
  vesk_pop_local_roots(&roots);
  vesk_global_data = data;
}

GlobalData::~GlobalData() { vesk_global_data = saved_; }

value GlobalData::exception(int position) const { return VESK_FIELD(vesk_global_data, position); }

void GlobalData::set(int field, value v) { vesk_modify(&VESK_FIELD(vesk_global_data, field), v); }

Program::Program(const std::string &source, const primitive_map &prims)
{
  start_interpreter();
  lorvasm::AssembleResult r = lorvasm::assemble_string(source);
  if (!r.ok) {
    ADD_FAILURE() << r.error;
    return;
  }
  for (int32_t w : lorvasm::code_words(r.bytes)) code_.push_back(uint32_t(w));
  // The primitive table of this program: its names in order of number.
  vesk_ext_table_clear(&vesk_prim_table, 0);
  if (vesk_prim_table.capacity == 0) vesk_ext_table_init(&vesk_prim_table, 16);
  for (const std::string &name : lorvasm::prim_names(r.bytes)) {
    void *f = nullptr;
    auto it = prims.find(name);
    if (it != prims.end()) f = it->second;
    // Runs while f is still null, so a test's own function hides a builtin of the same name.
    for (int i = 0; f == nullptr && vesk_names_of_builtin_cprim[i] != nullptr; i++)
      if (name == vesk_names_of_builtin_cprim[i]) f = reinterpret_cast<void *>(vesk_builtin_cprim[i]);
    if (f == nullptr) {
      ADD_FAILURE() << "no primitive " << name;
      // ok_ stays false, and run() then returns unit without interpreting.
      return;
    }
    vesk_ext_table_add(&vesk_prim_table, f);
  }
  vesk_thread_code(code_.data(), vesk_uintnat(code_.size() * sizeof(uint32_t)));
  ok_ = true;
}

value Program::run()
{
  if (!ok_) return VESK_UNIT;
  return vesk_interprete(code_.data(), vesk_intnat(code_.size() * sizeof(uint32_t)));
}

}  // namespace lorv_test
