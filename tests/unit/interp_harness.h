// Runs assembled bytecode in-process: assembles a source text, threads its
// code, binds its primitives to test functions by name, and runs it through
// the interpreter with a global data block made by the test.
#ifndef LORV_INTERP_HARNESS_H
#define LORV_INTERP_HARNESS_H

#include <map>
#include <string>
#include <vector>

#include "vesk/value.h"

namespace lorv_test {

using primitive_map = std::map<std::string, void *>;

// Starts the memory layer, the stack and the interpreter's table once.
void start_interpreter();

// Global data laid out as compiled programs expect: fields 0 to 11 are the
// builtin exception constructors, then extra_fields more fields set to unit.
// Installed for the life of the returned object and removed afterwards, so
// that tests which need "no global data yet" still see none.
class GlobalData {
 public:
  explicit GlobalData(int extra_fields = 4);
  ~GlobalData();
  GlobalData(const GlobalData &) = delete;
  GlobalData &operator=(const GlobalData &) = delete;
  value exception(int position) const;
  void set(int field, value v);

 private:
  value saved_;
};

// A loaded program: its code stays valid while the object lives.
class Program {
 public:
  // Assembles source (fails the test on an assembly error); primitives used
  // by the code are looked up in prims, then among the builtin primitives.
  explicit Program(const std::string &source, const primitive_map &prims = {});
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;
  // Runs from the start of the code; the result may be an exception result.
  value run();
  uint32_t *code() { return code_.data(); }
  bool ok() const { return ok_; }

 private:
  std::vector<uint32_t> code_;
  bool ok_ = false;
};

}  // namespace lorv_test

#endif
