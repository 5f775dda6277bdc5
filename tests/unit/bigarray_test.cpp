// Bigarrays: element access by kind and layout, views checked against numpy
// (oracle/bigarray_views.py) on a table of shapes, storage shared between
// views and freed exactly once, blit and fill, comparison and hashing, the
// marshalled form and its reader's refusals. Calls that may raise run inside
// bytecode, so that the exception and its message can be looked at; the
// inputs of a call are file-scope variables and its values are rooted in a
// local frame, so that no frame a raise crosses has anything to destroy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "gc/major_gc.h"
#include "gc/minor_gc.h"
#include "interp_harness.h"
#include "vesk/alloc.h"
#include "vesk/bigarray.h"
#include "vesk/custom.h"
#include "vesk/fail.h"
#include "vesk/hash.h"
#include "vesk/intext.h"
#include "vesk/misc.h"
#include "vesk/startup.h"
#include "vesk/state.h"

extern "C" {
// The primitives are called here as C functions, so every integer argument (kind, layout, index,
// dimension) must be wrapped with VESK_INT, and an element passed or returned has the shape of its
// kind: an immediate integer, a boxed number or, for the complex kinds, a block of two doubles.
// Valid indices start at 0 in layout 0 and at 1 in layout 1.
value vesk_ba_create(value kind, value layout, value dims);
value vesk_ba_num_dims(value b);
value vesk_ba_kind(value b);
value vesk_ba_layout(value b);
value vesk_ba_dim(value b, value i);
value vesk_ba_dim_1(value b);
value vesk_ba_dim_2(value b);
value vesk_ba_dim_3(value b);
value vesk_ba_get_1(value b, value i);
value vesk_ba_get_2(value b, value i, value j);
value vesk_ba_get_3(value b, value i, value j, value k);
value vesk_ba_get_generic(value b, value ind);
value vesk_ba_set_1(value b, value i, value v);
value vesk_ba_set_2(value b, value i, value j, value v);
value vesk_ba_set_generic(value b, value ind, value v);
value vesk_ba_unsafe_get_2(value b, value i, value j);
value vesk_ba_unsafe_set_2(value b, value i, value j, value v);
value vesk_ba_uint8_get16(value b, value i);
value vesk_ba_uint8_get32(value b, value i);
value vesk_ba_uint8_get64(value b, value i);
value vesk_ba_uint8_set16(value b, value i, value v);
value vesk_ba_uint8_set32(value b, value i, value v);
value vesk_ba_uint8_set64(value b, value i, value v);
// Slice fixes leading indices of a row-major array but trailing ones of a column-major array, so
// the same index array picks a row in one layout and a column in the other. vesk_ba_sub narrows
// the matching dimension: the first in row-major, the last in column-major.
value vesk_ba_slice(value b, value ind);
value vesk_ba_sub(value b, value ofs, value len);
value vesk_ba_blit(value src, value dst);
value vesk_ba_fill(value b, value v);
value vesk_ba_reshape(value b, value dims);
value vesk_ba_change_layout(value b, value layout);
}

using lorv_test::GlobalData;
using lorv_test::Program;

namespace {

// ---------------------------------------------------------------------------
// Calls inside bytecode.

value (*call_body)() = nullptr;
// Reads call_body at the time of the call and ignores its own argument, which is what lets a
// single compiled program serve every body in the tests.
value prim_call_body(value) { return call_body(); }

std::string string_of(value s) { return std::string(VESK_STRING_VAL(s), vesk_string_length(s)); }

// Builds the text the tables compare against. A constant exception is itself the object block that
// holds the name, while one with an argument is a block whose field 0 is that object and whose
// field 1 is the argument. Field 1 is read as a string, so the exception must carry a string, as
// Invalid_argument and Failure do.
std::string describe_exception(value exn)
{
  bool constant = VESK_TAG_VAL(exn) == TAG_OBJECT;
  value ctor = constant ? exn : VESK_FIELD(exn, 0);
  std::string s = VESK_STRING_VAL(VESK_FIELD(ctor, 0));
  if (!constant) s += ": " + string_of(VESK_FIELD(exn, 1));
  return s;
}

// The value is a plain C++ member and not a GC root, so a caller has to read it, or store it
// somewhere rooted, before anything can allocate or collect.
struct outcome {
  std::string exn;  // "Invalid_argument: msg", "Out_of_memory", ..., "" when nothing was raised
  value v;
};

// Runs a body inside the interpreter and turns both ways of ending into an outcome. The body is
// handed over through call_body, the program calls it with a dummy 0, and a raise comes back as an
// encoded exception result instead of leaving run(). Bodies take no parameters, so their inputs
// and any C++ results travel through file-scope variables.
outcome run_call(value (*body)())
{
  // The program and its primitive table are built on the first call and kept for the rest of the
  // process. The first run_call therefore does more work and allocation than later ones, which
  // matters to a test that depends on what was allocated last.
  static const lorv_test::primitive_map prims = {{"test_call", reinterpret_cast<void *>(prim_call_body)}};
  static Program *program = new Program("LOAD_INT 0\nEXT_CALL1 test_call\nHALT", prims);
  call_body = body;
  // The interpreter's stack pointer is put back after the run however the run ended, so that the
  // many runs of one test all start from the same stack depth.
  value *sp_before = Vesk_state->extern_sp;
  value r = program->run();
  Vesk_state->extern_sp = sp_before;
  if (VESK_IS_EXCEPTION_RESULT(r)) return {describe_exception(VESK_EXTRACT_EXCEPTION(r)), VESK_UNIT};
  return {"", r};
}

// Makes the language's array of the numbers, for dimensions and index vectors. The result is not
// rooted here, so the caller must root it or pass it on at once.
value int_array(const std::vector<long> &xs)
{
  // An empty array is the shared zero-sized atom and not a fresh block, so {} as a dimension list
  // needs this branch.
  if (xs.empty()) return VESK_ATOM(0);
  value a = vesk_alloc(xs.size(), 0);
  // Plain assignment is enough because each field receives an immediate integer and no pointer to
  // another block.
  for (size_t i = 0; i < xs.size(); i++) VESK_FIELD(a, i) = VESK_INT(xs[i]);
  return a;
}

// A new array of the kind, layout (0 or 1) and dimensions.
value create(int kind, int layout, const std::vector<long> &dims)
{
  // The dimension array goes straight into vesk_ba_create with no allocation in between, which is
  // why it needs no root here.
  value d = int_array(dims);
  return vesk_ba_create(VESK_INT(kind), VESK_INT(layout), d);
}

// Copies the dimensions into a C++ vector, which stays valid when the record moves or dies and can
// be compared with EXPECT_EQ.
std::vector<long> dims_of(value b)
{
  std::vector<long> d;
  for (vesk_intnat i = 0; i < VESK_BA_ARRAY_VAL(b)->ndims; i++) d.push_back(VESK_BA_ARRAY_VAL(b)->dims[i]);
  return d;
}

class BigarrayTest : public ::testing::Test {
 protected:
  void SetUp() override { lorv_test::start_interpreter(); }
  GlobalData globals;
};

// ---------------------------------------------------------------------------
// Views against numpy.

struct view_case {
  // Only the spelling "F" means column-major; any other layout text is taken as row-major. An op
  // other than get, slice, sub or reshape is run as a change of layout.
  std::string layout, op, view_layout;
  // What args means depends on the op: the fixed indices for slice, the offset and then the length
  // for sub, the new dimensions for reshape. The expected values are listed with the last index of
  // the view varying fastest.
  std::vector<long> shape, args, view_dims, values;
  std::string line;
};

// Turns "3,4" into {3, 4}. A lone "-" stands for the empty list, since an empty word could not be
// read back from a line split at blanks. An item that is not a number makes std::stol throw.
std::vector<long> parse_list(const std::string &s)
{
  std::vector<long> r;
  if (s == "-") return r;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) r.push_back(std::stol(item));
  return r;
}

// Input and results of view_body. The results are copied out as C++ vectors, so the test can look
// at them after the run without holding on to the view.
view_case call_case;
std::vector<long> call_seen_dims, call_seen_values;
int call_seen_layout;

// Builds the array of the case, its element at storage position p holding
// p, makes the view and reads every element of it through generic get.
value view_body()
{
  value b = VESK_UNIT, view = VESK_UNIT, ind = VESK_UNIT, x = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots4(&roots, &b, &view, &ind, &x);
  const int layout = call_case.layout == "F";
  b = create(VESK_BA_INT, layout, call_case.shape);
  vesk_intnat *data = static_cast<vesk_intnat *>(VESK_BA_DATA_VAL(b));
  // Because each element holds its own storage position, a value read through a view is the offset
  // that the view computed. Comparing the values with numpy's thus checks strides and starting
  // offset directly.
  for (vesk_uintnat p = 0; p < vesk_ba_num_elts(VESK_BA_ARRAY_VAL(b)); p++) data[p] = vesk_intnat(p);
  const std::vector<long> &a = call_case.args;
  if (call_case.op == "get") {
    view = b;
  } else if (call_case.op == "slice") {
    ind = int_array(a);
    view = vesk_ba_slice(b, ind);
  } else if (call_case.op == "sub") {
    view = vesk_ba_sub(b, VESK_INT(a[0]), VESK_INT(a[1]));
  } else if (call_case.op == "reshape") {
    ind = int_array(a);
    view = vesk_ba_reshape(b, ind);
  } else {
    view = vesk_ba_change_layout(b, VESK_INT(1 - layout));
  }
  call_seen_dims = dims_of(view);
  call_seen_layout = int(VESK_INTVAL(vesk_ba_layout(view)));
  call_seen_values.clear();
  // The layout number is also the first valid index: 0 for row-major and 1 for column-major. It is
  // taken from the view and not from the source, since a change of layout alters the base.
  const int base = call_seen_layout;
  const size_t nd = call_seen_dims.size();
  std::vector<long> idx(nd, 0);
  bool empty = false;
  // A zero dimension leaves nothing to visit, yet the loop below reads an element before it
  // advances, so it must not be entered then. With no dimensions at all the flag stays false and
  // the single element is read once.
  for (long d : call_seen_dims) empty = empty || d == 0;
  // The view's indices, the last varying fastest, as numpy's ndindex.
  while (!empty) {
    // The counter idx is kept zero-based in either layout, so the wrap test below can compare with
    // the dimension itself; the base is added only to this copy.
    std::vector<long> shifted(idx);
    for (long &i : shifted) i += base;
    ind = int_array(shifted);
    x = vesk_ba_get_generic(view, ind);
    call_seen_values.push_back(VESK_INTVAL(x));
    // Advances idx like an odometer. For dimensions {2, 3}, {0, 2} becomes 3 in the last place,
    // which wraps to 0 with k at 1, then the first place becomes 1 and the carry stops: {1, 0}.
    // From {1, 2} both places wrap and k reaches 0, which ends the walk.
    size_t k = nd;
    while (k > 0 && ++idx[k - 1] == call_seen_dims[k - 1]) idx[--k] = 0;
    if (k == 0) break;
  }
  vesk_pop_local_roots(&roots);
  return VESK_UNIT;
}

// Runs the oracle script and parses one case from each line of its output. The line "F 2,3 get - F
// 2,3 0 2 4 1 3 5" reads as a column-major 2×3 array, no arguments, a view of the same layout and
// dimensions, and six expected values: element (i, j) lies at i + 2j.
std::vector<view_case> numpy_cases()
{
  std::vector<view_case> cases;
  const std::string cmd = std::string(LORV_NUMPY_PYTHON) + " " + LORV_BIGARRAY_ORACLE;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return cases;
  // A line has to fit this buffer with its newline, because fgets would hand a longer one over in
  // pieces and each piece would be parsed as a case of its own.
  char buf[4096];
  while (fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::stringstream in(line);
    view_case c;
    std::string shape, args, dims;
    in >> c.layout >> shape >> c.op >> args >> c.view_layout >> dims;
    c.shape = parse_list(shape);
    c.args = parse_list(args);
    c.view_dims = parse_list(dims);
    // Whatever follows the six fixed words is the list of expected values, which may be empty for
    // a view with no elements; reading stops at the end of the line.
    long v;
    while (in >> v) c.values.push_back(v);
    c.line = line;
    cases.push_back(c);
  }
  // A script that exits with an error gives no cases at all, so the test stops at its size check
  // and does not pass on a partial table.
  if (pclose(p) != 0) cases.clear();
  return cases;
}

TEST_F(BigarrayTest, ViewsSeeWhatNumpySees)
{
  const std::vector<view_case> cases = numpy_cases();
  ASSERT_GT(cases.size(), 0u) << "the numpy oracle did not run (Debian's python3-numpy)";
  for (const view_case &c : cases) {
    SCOPED_TRACE(c.line);
    call_case = c;
    outcome o = run_call(view_body);
    // Checked first and fatally: if the body raised, the call_seen variables may still hold what
    // the case before it left there.
    ASSERT_EQ(o.exn, "");
    EXPECT_EQ(call_seen_dims, c.view_dims);
    EXPECT_EQ(call_seen_layout, c.view_layout == "F" ? 1 : 0);
    EXPECT_EQ(call_seen_values, c.values);
  }
}

// ---------------------------------------------------------------------------
// Element access by kind.

struct kind_row {
  int kind;
  const char *name;
  // Stores then reads back; the value read and the bytes stored.
  value (*make)(double);
  double written;
  double read;  // NAN: same as written
  std::vector<unsigned char> bytes;
};

// Unboxes an element according to its kind, so that one double can stand for the expected value of
// any non-complex kind. A 64-bit integer beyond 2^53 could be rounded here; the values in the
// table stay below that.
double as_double(int kind, value v)
{
  switch (kind) {
  case VESK_BA_FLOAT32:
  case VESK_BA_FLOAT64: return vesk_double_val(v);
  case VESK_BA_INT32: return vesk_int32_val(v);
  case VESK_BA_INT64: return double(vesk_int64_val(v));
  case VESK_BA_NATIVE: return double(vesk_nativeint_val(v));
  default: return double(VESK_INTVAL(v));
  }
}

// The reverse of as_double: boxes x in the form the setters expect for the kind. It goes through
// int64_t before narrowing, because converting a double straight to a narrower type is undefined
// when the value does not fit. The small integer and character kinds take an immediate integer and
// leave the reduction to their width to the setter.
value make_for(int kind, double x)
{
  switch (kind) {
  case VESK_BA_FLOAT32:
  case VESK_BA_FLOAT64: return vesk_copy_double(x);
  case VESK_BA_INT32: return vesk_copy_int32(int32_t(int64_t(x)));
  case VESK_BA_INT64: return vesk_copy_int64(int64_t(x));
  case VESK_BA_NATIVE: return vesk_copy_nativeint(vesk_intnat(int64_t(x)));
  default: return VESK_INT(vesk_intnat(int64_t(x)));
  }
}

// Shared by many bodies below with changing roles: a test sets these before run_call and reads
// call_bytes or call_read after it. A new test must set every one that its body uses, since the
// values of the previous test are still there.
int call_kind, call_layout;
double call_x;
std::vector<unsigned char> call_bytes;
double call_read;

// Writes call_x at index 1 of a 3-element array of call_kind, keeps the
// stored bytes and reads the element back.
value kind_body()
{
  value b = VESK_UNIT, x = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &b, &x);
  b = create(call_kind, 0, {3});
  // The guard pattern fills all three elements, so a store that is too wide or lands in the wrong
  // place shows up in the neighbours of element 1.
  memset(VESK_BA_DATA_VAL(b), 0xAA, vesk_ba_byte_size(VESK_BA_ARRAY_VAL(b)));
  x = make_for(call_kind, call_x);
  vesk_ba_set_1(b, VESK_INT(1), x);
  const int es = vesk_ba_element_size[call_kind];
  const unsigned char *d = static_cast<unsigned char *>(VESK_BA_DATA_VAL(b));
  // The bytes are copied before the element is read back, so what was stored and what the getter
  // makes of it are checked independently.
  call_bytes.assign(d, d + 3 * es);
  x = vesk_ba_get_1(b, VESK_INT(1));
  call_read = as_double(call_kind, x);
  vesk_pop_local_roots(&roots);
  return VESK_UNIT;
}

// The n low bytes of v, lowest first: le(40000, 2) is {0x40, 0x9C}, since 40000 is 0x9C40. n may
// be at most 8, the width of v.
std::vector<unsigned char> le(uint64_t v, int n)
{
  std::vector<unsigned char> r;
  for (int i = 0; i < n; i++) r.push_back((unsigned char)(v >> (8 * i)));
  return r;
}

// Goes through the integer with the same bits, so the result is the float's representation with
// its low byte first, whatever the sign, infinity or rounding of the value.
std::vector<unsigned char> bytes_of_float(float f)
{
  uint32_t u;
  memcpy(&u, &f, 4);
  return le(u, 4);
}

std::vector<unsigned char> bytes_of_double(double d)
{
  uint64_t u;
  memcpy(&u, &d, 8);
  return le(u, 8);
}

TEST_F(BigarrayTest, EveryKindStoresItsRepresentationAndReadsItBack)
{
  struct row {
    int kind;
    double written, read;
    std::vector<unsigned char> element;
  };
  // Values outside a kind's range show how the store reduces them. 200 as a signed byte is stored
  // as byte 200 and reads as 200 - 256 = -56; 300 as a char keeps 300 - 256 = 44; 65537 in 16 bits
  // keeps 1; -1.5e39 is beyond the float range and becomes -INFINITY. 0.1 in float32 reads back as
  // the nearest float widened to double, not as 0.1.
  const row rows[] = {
      {VESK_BA_FLOAT32, 0.1, double(0.1f), bytes_of_float(0.1f)},
      {VESK_BA_FLOAT32, -1.5e39, -INFINITY, bytes_of_float(-INFINITY)},
      {VESK_BA_FLOAT64, 0.1, 0.1, bytes_of_double(0.1)},
      {VESK_BA_SINT8, 200, -56, {200}},
      {VESK_BA_SINT8, -1, -1, {0xFF}},
      {VESK_BA_UINT8, -1, 255, {0xFF}},
      {VESK_BA_UINT8, 257, 1, {0x01}},
      {VESK_BA_CHAR, 300, 44, {44}},
      {VESK_BA_SINT16, 40000, 40000 - 65536, le(40000, 2)},
      {VESK_BA_SINT16, -2, -2, le(0xFFFE, 2)},
      {VESK_BA_UINT16, -2, 65534, le(0xFFFE, 2)},
      {VESK_BA_UINT16, 65537, 1, le(1, 2)},
      {VESK_BA_INT32, -2147483648.0, -2147483648.0, le(0x80000000u, 4)},
      {VESK_BA_INT64, -2.0, -2.0, le(~uint64_t(1), 8)},
      {VESK_BA_INT64, 4294967296.0, 4294967296.0, le(uint64_t(1) << 32, 8)},
      {VESK_BA_INT, -3, -3, le(uint32_t(-3), 4)},
      {VESK_BA_INT, 1073741823, 1073741823, le(0x3FFFFFFF, 4)},
      {VESK_BA_NATIVE, -2147483648.0, -2147483648.0, le(0x80000000u, 4)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << r.kind << " value " << r.written);
    call_kind = r.kind;
    call_x = r.written;
    ASSERT_EQ(run_call(kind_body).exn, "");
    EXPECT_EQ(call_read, r.read);
    const int es = vesk_ba_element_size[r.kind];
    // One element's width of guard bytes, the expected element, then another width of guard bytes:
    // the whole three-element array as it should look after a single store at index 1.
    std::vector<unsigned char> expected(es, 0xAA);
    expected.insert(expected.end(), r.element.begin(), r.element.end());
    expected.insert(expected.end(), es, 0xAA);
    EXPECT_EQ(call_bytes, expected) << "only element 1 is written";
  }
}

// Complex elements are float-array blocks of two, real part first.
value complex_body()
{
  value b = VESK_UNIT, x = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &b, &x);
  b = create(call_kind, 1, {2});
  // Four words of 4 bytes hold the two doubles. The same block shape is used for both complex
  // kinds; the width of the stored parts is decided by the array's kind.
  x = vesk_alloc(4, TAG_DOUBLE_ARRAY);
  vesk_store_double_flat_field(x, 0, 0.1);
  vesk_store_double_flat_field(x, 1, -2.5);
  // The array is column-major with two elements, so index 2 is the last one and its bytes start
  // one element size into the storage.
  vesk_ba_set_1(b, VESK_INT(2), x);
  const unsigned char *d = static_cast<unsigned char *>(VESK_BA_DATA_VAL(b));
  const int es = vesk_ba_element_size[call_kind];
  call_bytes.assign(d + es, d + 2 * es);
  x = vesk_ba_get_1(b, VESK_INT(2));
  vesk_pop_local_roots(&roots);
  return x;
}

TEST_F(BigarrayTest, ComplexElementsArePairsOfFloats)
{
  for (int kind : {VESK_BA_COMPLEX32, VESK_BA_COMPLEX64}) {
    SCOPED_TRACE(kind);
    call_kind = kind;
    outcome o = run_call(complex_body);
    ASSERT_EQ(o.exn, "");
    ASSERT_EQ(VESK_TAG_VAL(o.v), TAG_DOUBLE_ARRAY);
    ASSERT_EQ(VESK_WOSIZE_VAL(o.v), 4u);
    std::vector<unsigned char> expected;
    if (kind == VESK_BA_COMPLEX32) {
      EXPECT_EQ(vesk_double_flat_field(o.v, 0), double(0.1f));
      expected = bytes_of_float(0.1f);
      auto im = bytes_of_float(-2.5f);
      expected.insert(expected.end(), im.begin(), im.end());
    } else {
      EXPECT_EQ(vesk_double_flat_field(o.v, 0), 0.1);
      expected = bytes_of_double(0.1);
      auto im = bytes_of_double(-2.5);
      expected.insert(expected.end(), im.begin(), im.end());
    }
    // Common to both kinds because -2.5 is exact in a float, unlike 0.1, whose expected value
    // differs between the two branches above.
    EXPECT_EQ(vesk_double_flat_field(o.v, 1), -2.5);
    EXPECT_EQ(call_bytes, expected);
  }
}

// ---------------------------------------------------------------------------
// Refusals.

std::vector<long> call_dims;

// Checks the refusals of creation and, for the accepted shapes, the fresh record. The Empty row
// has 2^29 doubles in its second dimension, which would be 2^32 bytes, but the zero dimension
// makes the whole size 0, so it must be accepted. NoDimension is accepted too and describes a
// single element.
TEST_F(BigarrayTest, CreationChecksDimensionsAndSize)
{
  struct row {
    const char *name;
    int kind;
    std::vector<long> dims;
    std::string exn;
  };
  const row rows[] = {
      {"Sixteen", VESK_BA_UINT8, std::vector<long>(16, 1), ""},
      {"Seventeen", VESK_BA_UINT8, std::vector<long>(17, 1), "Invalid_argument: Bigarray.create: bad number of dimensions"},
      {"Negative", VESK_BA_UINT8, {3, -1}, "Invalid_argument: Bigarray.create: negative dimension"},
      // 2^16 × 2^16 elements do not fit 32 bits; 2^30 doubles fit as a count but not as bytes.
      {"CountOverflow", VESK_BA_UINT8, {65536, 65536}, "Out_of_memory"},
      {"ByteOverflow", VESK_BA_FLOAT64, {1 << 15, 1 << 15}, "Out_of_memory"},
      {"NoDimension", VESK_BA_FLOAT64, {}, ""},
      {"Empty", VESK_BA_FLOAT64, {0, 1 << 29}, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    call_kind = r.kind;
    call_dims = r.dims;
    // A lambda without captures converts to the plain function pointer run_call takes; capturing r
    // would not compile, hence the copies into call_kind and call_dims.
    outcome o = run_call([] { return create(call_kind, 0, call_dims); });
    EXPECT_EQ(o.exn, r.exn);
    if (r.exn.empty()) {
      EXPECT_EQ(dims_of(o.v), r.dims);
      // In layout 0 the layout bit is clear, so the flags are just the kind and the managed mark.
      // The proxy stays null until a first view has to share the storage.
      EXPECT_EQ(VESK_BA_ARRAY_VAL(o.v)->flags, r.kind | VESK_BA_MANAGED);
      EXPECT_EQ(VESK_BA_ARRAY_VAL(o.v)->proxy, nullptr);
    }
  }
}

// Each body works on a 3×4 array of call_layout; call_index names the case.
int call_index;
// Each case makes one call, mostly one that must raise. The result is unit unless the case assigns
// c, which lets the test check the accepted cases. A raise skips the pop of the local roots; the
// frames hold only values and integers, so there is nothing else to undo.
value refusal_body()
{
  value b = VESK_UNIT, a = VESK_UNIT, c = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots3(&roots, &b, &a, &c);
  b = create(VESK_BA_UINT8, call_layout, {3, 4});
  const int lo = call_layout;  // the smallest valid index
  switch (call_index) {
  case 0: vesk_ba_get_1(b, VESK_INT(lo)); break;
  case 1: vesk_ba_set_1(b, VESK_INT(lo), VESK_INT(0)); break;
  // Cases 2 to 4 go just past the first dimension, just past the second, and just below the
  // smallest index. In layout 1 the last of these is index 0, which would be valid in layout 0.
  case 2: vesk_ba_get_2(b, VESK_INT(lo + 3), VESK_INT(lo)); break;
  case 3: vesk_ba_get_2(b, VESK_INT(lo), VESK_INT(lo + 4)); break;
  case 4: vesk_ba_get_2(b, VESK_INT(lo - 1), VESK_INT(lo)); break;
  case 5:
    vesk_ba_set_2(b, VESK_INT(lo + 2), VESK_INT(lo + 3), VESK_INT(1));
    c = vesk_ba_get_2(b, VESK_INT(lo + 2), VESK_INT(lo + 3));
    break;
  // Dimension numbers count from 0 in both layouts, so 2 is refused for a two-dimensional array
  // even where element indices start at 1.
  case 6: vesk_ba_dim(b, VESK_INT(2)); break;
  case 7: vesk_ba_dim_3(b); break;
  case 8: c = vesk_ba_dim_2(b); break;
  case 9: a = int_array({lo, lo, lo}); vesk_ba_slice(b, a); break;
  // One slice index selects along the first dimension (3) in row-major and along the last (4) in
  // column-major. The first index out of range is therefore 0 + 3 = 3 in layout 0 and 1 + 4 = 5 in
  // layout 1.
  case 10: a = int_array({lo + (lo ? 4 : 3)}); vesk_ba_slice(b, a); break;
  // Starting one past the first position, 4 more positions reach 5, beyond both the 3 rows and the
  // 4 columns, so the case is refused in either layout.
  case 11: vesk_ba_sub(b, VESK_INT(lo + 1), VESK_INT(4)); break;
  case 12: vesk_ba_sub(b, VESK_INT(lo - 1), VESK_INT(1)); break;
  case 13: vesk_ba_sub(b, VESK_INT(lo), VESK_INT(-1)); break;
  case 14: a = int_array({5, 3}); vesk_ba_reshape(b, a); break;
  // The product of -12 and -1 is 12, the right number of elements, so a size comparison alone
  // would accept it; only the test for negative dimensions refuses this shape.
  case 15: a = int_array({-12, -1}); vesk_ba_reshape(b, a); break;
  case 16: a = int_array(std::vector<long>(17, 1)); vesk_ba_reshape(b, a); break;
  // The first two factors already exceed 32 bits, but the final 0 makes the true count 0, which
  // still differs from 12. The answer must be the mismatch and not an overflow error.
  case 17: a = int_array({65536, 65536, 0}); c = vesk_ba_reshape(b, a); break;
  case 18: a = int_array({lo}); vesk_ba_get_generic(b, a); break;
  case 19: a = int_array({lo, lo, lo}); vesk_ba_set_generic(b, a, VESK_INT(0)); break;
  // Both arrays have 12 elements of one byte, so only a comparison dimension by dimension can tell
  // them apart. The next case adds a dimension of 1, which leaves the count the same as well.
  case 20: c = create(VESK_BA_UINT8, call_layout, {4, 3}); vesk_ba_blit(b, c); break;
  case 21: c = create(VESK_BA_UINT8, call_layout, {3, 4, 1}); vesk_ba_blit(b, c); break;
  case 22: c = create(VESK_BA_FLOAT64, call_layout, {3, 4}); vesk_ba_blit(c, b); break;
  case 23: c = create(VESK_BA_FLOAT64, call_layout, {3, 4}); vesk_ba_blit(b, c); break;
  case 24: a = int_array({65536, 65536}); c = vesk_ba_reshape(b, a); break;
  }
  vesk_pop_local_roots(&roots);
  return c;
}

TEST_F(BigarrayTest, RefusalsInBothLayouts)
{
  const std::string bound = "Invalid_argument: index out of bounds";
  struct row {
    int index;
    std::string exn;
  };
  const row rows[] = {
      {0, "Invalid_argument: Bigarray.get: wrong number of indices"},
      {1, "Invalid_argument: Bigarray.set: wrong number of indices"},
      {2, bound},
      {3, bound},
      {4, bound},
      {5, ""},
      {6, "Invalid_argument: Bigarray.dim"},
      {7, "Invalid_argument: Bigarray.dim"},
      {8, ""},
      {9, "Invalid_argument: Bigarray.slice: too many indices"},
      {10, bound},
      {11, "Invalid_argument: Bigarray.sub: bad sub-array"},
      {12, "Invalid_argument: Bigarray.sub: bad sub-array"},
      {13, "Invalid_argument: Bigarray.sub: bad sub-array"},
      {14, "Invalid_argument: Bigarray.reshape: size mismatch"},
      {15, "Invalid_argument: Bigarray.reshape: negative dimension"},
      {16, "Invalid_argument: Bigarray.reshape: bad number of dimensions"},
      {17, "Invalid_argument: Bigarray.reshape: size mismatch"},
      {18, "Invalid_argument: Bigarray.get: wrong number of indices"},
      {19, "Invalid_argument: Bigarray.set: wrong number of indices"},
      {20, "Invalid_argument: Bigarray.blit: dimension mismatch"},
      {21, "Invalid_argument: Bigarray.blit: dimension mismatch"},
      // Equal dimensions, elements of other sizes: either way round.
      {22, "Invalid_argument: Bigarray.blit: dimension mismatch"},
      {23, "Invalid_argument: Bigarray.blit: dimension mismatch"},
      // A product that wraps to 0 modulo 2^32 is still a mismatch.
      {24, "Invalid_argument: Bigarray.reshape: size mismatch"},
  };
  for (int layout : {0, 1}) {
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << "layout " << layout << " case " << r.index);
      call_layout = layout;
      call_index = r.index;
      outcome o = run_call(refusal_body);
      EXPECT_EQ(o.exn, r.exn);
      // A value is looked at only when nothing was raised, because run_call gives unit in place of
      // a result for an exception.
      if (r.index == 5 && o.exn.empty()) {
        EXPECT_EQ(o.v, VESK_INT(1)) << "the last element of both dimensions";
      }
      if (r.index == 8 && o.exn.empty()) {
        EXPECT_EQ(o.v, VESK_INT(4));
      }
    }
  }
}

// The byte-word accessors over a byte array of call_index bytes 0, 1, 2, ...:
// each of the six at byte call_x.
std::vector<std::string> call_words;
value words_body()
{
  value b = VESK_UNIT, x = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &b, &x);
  b = create(VESK_BA_CHAR, 0, {call_index});
  unsigned char *d = static_cast<unsigned char *>(VESK_BA_DATA_VAL(b));
  // Byte i holds i + 1, so each position has its own value and the order of bytes can be read off
  // a word: the 16-bit word at 0 is 0x0201 = 513.
  for (int i = 0; i < call_index; i++) d[i] = (unsigned char)(i + 1);
  value i = VESK_INT(vesk_intnat(call_x));
  call_words.clear();
  // Each result is recorded before the next access, which may raise.
  x = vesk_ba_uint8_get16(b, i);
  call_words.push_back(std::to_string(VESK_INTVAL(x)));
  x = vesk_ba_uint8_get32(b, i);
  call_words.push_back(std::to_string(vesk_int32_val(x)));
  x = vesk_ba_uint8_get64(b, i);
  call_words.push_back(std::to_string(vesk_int64_val(x)));
  vesk_pop_local_roots(&roots);
  return VESK_UNIT;
}

TEST_F(BigarrayTest, ByteWordsAreLittleEndianAndBoundChecked)
{
  struct row {
    int length, index;
    std::vector<std::string> words;
    std::string exn;
  };
  // The words column lists what was read before the first access that raised. With 8 bytes at
  // index 4, bytes 5 and 6 give 0x0605 = 1541, bytes 5 to 8 give 0x08070605 = 134678021, and the
  // 64-bit read would need bytes up to index 11, so it raises.
  const row rows[] = {
      {8, 0, {"513", "67305985", "578437695752307201"}, ""},
      {8, 4, {"1541", "134678021"}, "Invalid_argument: index out of bounds"},
      // get32 at dims[0] - 4 succeeds, at dims[0] - 3 fails.
      {10, 6, {"2055", "168364039"}, "Invalid_argument: index out of bounds"},
      {10, 7, {"2312"}, "Invalid_argument: index out of bounds"},
      {10, 9, {}, "Invalid_argument: index out of bounds"},
      {1, 0, {}, "Invalid_argument: index out of bounds"},
      {8, -1, {}, "Invalid_argument: index out of bounds"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.length << " bytes at " << r.index);
    // In words_body call_index is the length of the array and call_x the byte position, which is
    // converted back to an integer there.
    call_index = r.length;
    call_x = r.index;
    EXPECT_EQ(run_call(words_body).exn, r.exn);
    EXPECT_EQ(call_words, r.words);
  }
}

value set_words_body()
{
  value b = VESK_UNIT, x = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &b, &x);
  b = create(VESK_BA_UINT8, 0, {16});
  memset(VESK_BA_DATA_VAL(b), 0, 16);
  // Only the low 16 bits are stored: 0x12345 leaves 0x45, 0x23. The 32-bit store that follows
  // starts at the odd position 3 and covers 3 to 6, so bytes 2 and 7 must still be zero.
  vesk_ba_uint8_set16(b, VESK_INT(0), VESK_INT(0x12345));
  x = vesk_copy_int32(int32_t(0x89ABCDEF));
  vesk_ba_uint8_set32(b, VESK_INT(3), x);
  x = vesk_copy_int64(int64_t(0x0102030405060708));
  vesk_ba_uint8_set64(b, VESK_INT(8), x);
  const unsigned char *d = static_cast<unsigned char *>(VESK_BA_DATA_VAL(b));
  // Copied before the last store because that one raises (bytes 9 to 16 of 16) and the lines after
  // it do not run.
  call_bytes.assign(d, d + 16);
  // Past the end: nothing is written.
  vesk_ba_uint8_set64(b, VESK_INT(9), x);
  vesk_pop_local_roots(&roots);
  return VESK_UNIT;
}

TEST_F(BigarrayTest, ByteWordStores)
{
  EXPECT_EQ(run_call(set_words_body).exn, "Invalid_argument: index out of bounds");
  const std::vector<unsigned char> expected = {0x45, 0x23, 0, 0xEF, 0xCD, 0xAB, 0x89, 0,
                                               8,    7,    6, 5,    4,    3,    2,    1};
  EXPECT_EQ(call_bytes, expected);
}

// Unsafe access reads and writes the same elements as safe access.
value unsafe_body()
{
  value b = VESK_UNIT, x = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &b, &x);
  b = create(VESK_BA_FLOAT64, call_layout, {3, 4});
  const int lo = call_layout;
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 4; j++) {
      x = vesk_copy_double(10 * i + j);
      vesk_ba_unsafe_set_2(b, VESK_INT(i + lo), VESK_INT(j + lo), x);
    }
  call_words.clear();
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 4; j++) {
      x = vesk_ba_get_2(b, VESK_INT(i + lo), VESK_INT(j + lo));
      // Taken out of its box at once, since x is the only root here and is overwritten by the
      // result of the unsafe read.
      double safe = vesk_double_val(x);
      x = vesk_ba_unsafe_get_2(b, VESK_INT(i + lo), VESK_INT(j + lo));
      // Only disagreements are recorded, under the expected number, so an empty list means
      // success. 10 * i + j is different for each of the 12 elements, so an access to the wrong
      // one cannot pass by accident.
      if (safe != 10 * i + j || vesk_double_val(x) != safe) call_words.push_back(std::to_string(10 * i + j));
    }
  vesk_pop_local_roots(&roots);
  return VESK_UNIT;
}

TEST_F(BigarrayTest, UnsafeAccessAgreesWithSafeAccess)
{
  for (int layout : {0, 1}) {
    SCOPED_TRACE(layout);
    call_layout = layout;
    EXPECT_EQ(run_call(unsafe_body).exn, "");
    EXPECT_EQ(call_words, std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------
// Access from bytecode. The interpreter reads and writes float64 arrays of
// row-major layout in one and two dimensions without calling the primitive,
// and calls it for every other array; the primitive called directly is the
// oracle for each array, access and index: the same element (a fresh box of
// the same bits), the same exception, the same bytes stored.

// Global data fields 12 to 15 hold the array and the arguments, and field 17
// the primitive's result, so that they stay rooted while the bytecode runs.
constexpr int arg_field = 12;
constexpr int result_field = 17;
// Reads the field afresh on each use, because a collection during an earlier run may have moved
// the block. Index 0 is the array; the indices follow, and a setter's new element comes right
// after the last index.
value arg(int i) { return VESK_FIELD(vesk_global_data, arg_field + i); }

struct access_op {
  const char *name;
  int indices;
  bool set;
  const char *code;  // the bytecode call with the arguments from the fields
  // The primitive called directly.
  value (*direct)();
};

// The bytecode pushes its arguments from the last to the first and leaves the array in the
// accumulator for the call. For vesk_ba_set_1 that is the element from field 14, the index from
// field 13, then the array from field 12. The direct lambda must name the same fields, or the two
// sides would be compared on different arguments.
const access_op access_ops[] = {
    {"vesk_ba_get_1", 1, false, "LOAD_GLOBAL 13\nPUSH\nLOAD_GLOBAL 12\nEXT_CALL2 vesk_ba_get_1\nHALT",
     [] { return vesk_ba_get_1(arg(0), arg(1)); }},
    {"vesk_ba_get_2", 2, false,
     "LOAD_GLOBAL 14\nPUSH\nLOAD_GLOBAL 13\nPUSH\nLOAD_GLOBAL 12\nEXT_CALL3 vesk_ba_get_2\nHALT",
     [] { return vesk_ba_get_2(arg(0), arg(1), arg(2)); }},
    {"vesk_ba_set_1", 1, true,
     "LOAD_GLOBAL 14\nPUSH\nLOAD_GLOBAL 13\nPUSH\nLOAD_GLOBAL 12\nEXT_CALL3 vesk_ba_set_1\nHALT",
     [] { return vesk_ba_set_1(arg(0), arg(1), arg(2)); }},
    {"vesk_ba_set_2", 2, true,
     "LOAD_GLOBAL 15\nPUSH\nLOAD_GLOBAL 14\nPUSH\nLOAD_GLOBAL 13\nPUSH\nLOAD_GLOBAL 12\nEXT_CALL4 vesk_ba_set_2\nHALT",
     [] { return vesk_ba_set_2(arg(0), arg(1), arg(2), arg(3)); }},
};

// A value of the language for an element of the kind, for the stores.
value element_for(int kind)
{
  // The kinds that need a box are listed one by one and the rest get an immediate integer. A table
  // row of another boxed kind, such as VESK_BA_INT64, needs a case here first.
  switch (kind) {
  case VESK_BA_FLOAT32:
  case VESK_BA_FLOAT64: return vesk_copy_double(-2.75);
  case VESK_BA_INT32: return vesk_copy_int32(-5);
  case VESK_BA_COMPLEX64: {
    value c = vesk_alloc_float_array(2);
    vesk_store_double_flat_field(c, 0, 1.5);
    vesk_store_double_flat_field(c, 1, -0.5);
    return c;
  }
  default: return VESK_INT(-5);
  }
}

// Equal results: the same integer, or blocks of the same tag, size and words.
bool same_result(value a, value b)
{
  // An immediate has no header to look at, so a pair with an integer on either side is settled by
  // comparing the words. Blocks are compared by their bits and not as numbers, so a NaN equals
  // itself and 0.0 differs from -0.0.
  if (VESK_IS_INT(a) || VESK_IS_INT(b)) return a == b;
  return VESK_TAG_VAL(a) == VESK_TAG_VAL(b) && VESK_WOSIZE_VAL(a) == VESK_WOSIZE_VAL(b) &&
         memcmp(reinterpret_cast<void *>(a), reinterpret_cast<void *>(b), VESK_WOSIZE_VAL(a) * sizeof(value)) == 0;
}

// The arrays: made, then possibly viewed, by access_array_body into field 12.
struct access_array {
  const char *what;
  int kind, layout;
  std::vector<long> dims;
  int view;  // 0: the array itself; 1: rows 1 and 2 (vesk_ba_sub); 2: row 1 (vesk_ba_slice)
};
// Set by the test to the row in use just before access_array_body runs, because a body takes no
// parameter.
const access_array *current_array;

value access_array_body()
{
  value b = VESK_UNIT, a = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &b, &a);
  const access_array &c = *current_array;
  b = create(c.kind, c.layout, c.dims);
  // Every byte distinct from its neighbours: whatever a double's bits, they
  // are compared as bits.
  unsigned char *bytes = static_cast<unsigned char *>(VESK_BA_DATA_VAL(b));
  // 37 is odd, so the byte values repeat only after 256 bytes; the largest array of the table, 3×4
  // elements of 16 bytes, has 192.
  for (vesk_uintnat i = 0; i < vesk_ba_byte_size(VESK_BA_ARRAY_VAL(b)); i++) bytes[i] = (unsigned char)(i * 37 + 11);
  // The offset 1 means the second row only in layout 0, which is the layout of both viewed rows in
  // the table. After the assignment the view alone is rooted and has to keep the storage alive by
  // itself.
  if (c.view == 1) b = vesk_ba_sub(b, VESK_INT(1), VESK_INT(2));
  if (c.view == 2) {
    a = int_array({1});
    b = vesk_ba_slice(b, a);
  }
  // Goes through vesk_modify because b is a heap block stored into a block that already exists,
  // and the collector has to learn of such a pointer. The booleans run_access stores in field 16
  // are immediates and are assigned directly.
  vesk_modify(&VESK_FIELD(vesk_global_data, arg_field), b);
  vesk_pop_local_roots(&roots);
  return VESK_UNIT;
}

// The bytes of the array's own elements from its first one on. For a view this leaves out the rest
// of the storage it shares, so the copy is as long as the view and not as its source.
std::vector<unsigned char> storage_of(value b)
{
  const unsigned char *d = static_cast<const unsigned char *>(VESK_BA_DATA_VAL(b));
  return std::vector<unsigned char>(d, d + vesk_ba_byte_size(VESK_BA_ARRAY_VAL(b)));
}

// The bytes must come from storage_of on the same array, since their number is used as the length
// of the copy.
void restore_storage(value b, const std::vector<unsigned char> &bytes)
{
  // An empty array may have no storage at all.
  if (!bytes.empty()) memcpy(VESK_BA_DATA_VAL(b), bytes.data(), bytes.size());
}

value (*direct_body)() = nullptr;
value prim_direct(value) { return direct_body(); }

// One program for both ways, since a program's primitive numbers are bound
// when it is made: field 16 true runs direct_body through test_direct,
// false the bytecode call of the access.
outcome run_access(Program &p, bool direct, value (*body)() = nullptr)
{
  // The selector is a field and not a parameter of the program, so both paths run in the same
  // program with the same bound primitives. The body matters only when direct is true.
  VESK_FIELD(vesk_global_data, 16) = VESK_BOOL(direct);
  direct_body = body;
  value *sp_before = Vesk_state->extern_sp;
  value r = p.run();
  Vesk_state->extern_sp = sp_before;
  if (VESK_IS_EXCEPTION_RESULT(r)) return {describe_exception(VESK_EXTRACT_EXCEPTION(r)), VESK_UNIT};
  return {"", r};
}

// For every access, array and index pair the primitive runs first and its result, exception and
// resulting bytes become the expectation for the bytecode call. Only float64 row-major arrays of
// one or two dimensions can take the interpreter's own path; the other rows check that it leaves
// them to the primitive.
TEST_F(BigarrayTest, BytecodeAccessAgreesWithThePrimitives)
{
  static const lorv_test::primitive_map prims = {{"test_direct", reinterpret_cast<void *>(prim_direct)}};
  const access_array arrays[] = {
      {"float64 c 3x4", VESK_BA_FLOAT64, 0, {3, 4}, 0},
      {"float64 fortran 3x4", VESK_BA_FLOAT64, 1, {3, 4}, 0},
      {"float64 c 12", VESK_BA_FLOAT64, 0, {12}, 0},
      {"float64 fortran 12", VESK_BA_FLOAT64, 1, {12}, 0},
      {"float64 c 2x3x2", VESK_BA_FLOAT64, 0, {2, 3, 2}, 0},
      {"float64 c 0x4", VESK_BA_FLOAT64, 0, {0, 4}, 0},
      {"float64 c rows 1-2 of 4x3", VESK_BA_FLOAT64, 0, {4, 3}, 1},
      {"float64 c row 1 of 3x4", VESK_BA_FLOAT64, 0, {3, 4}, 2},
      {"float32 c 3x4", VESK_BA_FLOAT32, 0, {3, 4}, 0},
      {"float32 c 12", VESK_BA_FLOAT32, 0, {12}, 0},
      {"int32 c 3x4", VESK_BA_INT32, 0, {3, 4}, 0},
      {"int c 3x4", VESK_BA_INT, 0, {3, 4}, 0},
      {"complex64 c 3x4", VESK_BA_COMPLEX64, 0, {3, 4}, 0},
  };
  // Covers the edges of the dimensions 3, 4 and 12 and the extremes of a 31-bit integer. 2^29
  // times the 8 bytes of a double is 2^32, which a 32-bit offset would wrap to 0, so an access
  // that scaled before checking the bound would hit element 0.
  const long indices[] = {-1, 0, 1, 2, 3, 4, 12, 1L << 29, -(1L << 30)};
  GlobalData fields(8);
  for (const access_op &op : access_ops) {
    Program p(std::string("LOAD_GLOBAL 16\nJUMP_IF direct\n") + op.code + "\ndirect: LOAD_INT 0\nEXT_CALL1 test_direct\nHALT", prims);
    ASSERT_TRUE(p.ok());
    for (const access_array &c : arrays) {
      current_array = &c;
      ASSERT_EQ(run_access(p, true, access_array_body).exn, "");
      // The starting bytes, put back before each of the two runs. Otherwise the store of the first
      // run would already be in place and hide a second one that stored nothing.
      const std::vector<unsigned char> initial = storage_of(arg(0));
      // The element goes into the field after the last index: 14 for one index, 15 for two.
      // Getters get unit there, which their bytecode does not load.
      fields.set(arg_field + 1 + op.indices, op.set ? element_for(c.kind) : VESK_UNIT);
      for (long i : indices) {
        for (long j : indices) {
          // With one index the inner loop would repeat the same access, so only its first turn is
          // kept.
          if (op.indices == 1 && j != indices[0]) continue;
          SCOPED_TRACE(std::string(op.name) + " " + c.what + " [" + std::to_string(i) +
                       (op.indices == 2 ? ", " + std::to_string(j) : std::string()) + "]");
          fields.set(arg_field + 1, VESK_INT(i));
          if (op.indices == 2) fields.set(arg_field + 2, VESK_INT(j));
          restore_storage(arg(0), initial);
          outcome expected = run_access(p, true, op.direct);
          // Rooted in a field before the second run, because that run may allocate and so move or
          // free the first result.
          fields.set(result_field, expected.v);
          const std::vector<unsigned char> expected_storage = storage_of(arg(0));
          restore_storage(arg(0), initial);
          const outcome got = run_access(p, false);
          const value r = got.v;
          EXPECT_EQ(got.exn, expected.exn);
          EXPECT_EQ(storage_of(arg(0)), expected_storage);
          if (expected.exn.empty() && got.exn.empty()) {
            value want = VESK_FIELD(vesk_global_data, result_field);
            EXPECT_TRUE(same_result(r, want));
            // The expected box is still alive in field 17, so an equal address could only mean
            // that the bytecode handed out the same box, not that memory was reused.
            if (!op.set && VESK_IS_BLOCK(r)) {
              EXPECT_NE(r, want);
            }
          }
        }
      }
    }
  }
}

// The interpreter remembers which primitive numbers are bigarray accesses;
// a later program that gives the same number to another function must call
// it, even on arguments the access would accept, and the access must run
// again when its program runs again.
value prim_pair_marker(value, value) { return VESK_INT(78); }
value prim_triple_marker(value, value, value) { return VESK_INT(79); }

TEST_F(BigarrayTest, BytecodeAccessIsReclassifiedPerProgram)
{
  static const lorv_test::primitive_map prims = {{"test_pair", reinterpret_cast<void *>(prim_pair_marker)},
                                                 {"test_triple", reinterpret_cast<void *>(prim_triple_marker)}};
  GlobalData fields(8);
  // Each array is stored in its global field before the next allocation, which is what keeps it
  // rooted.
  value m = create(VESK_BA_FLOAT64, 0, {3, 4});
  fields.set(arg_field, m);
  value v = create(VESK_BA_FLOAT64, 0, {12});
  fields.set(arg_field + 1, v);
  // Element k holds k + 0.25 in both arrays. Position (1, 2) of the 3×4 array is 1 * 4 + 2 = 6,
  // the same as index 6 of the long one, so both accesses must give 6.25.
  for (int k = 0; k < 12; k++) {
    double d = k + 0.25;
    memcpy(static_cast<char *>(VESK_BA_DATA_VAL(arg(0))) + k * sizeof d, &d, sizeof d);
    memcpy(static_cast<char *>(VESK_BA_DATA_VAL(arg(1))) + k * sizeof d, &d, sizeof d);
  }
  fields.set(arg_field + 2, VESK_INT(1));
  fields.set(arg_field + 3, VESK_INT(2));
  // Every program's one primitive is number 0.
  struct row {
    const char *code;
    value expected;  // an integer, or VESK_UNIT for the float at index 6 (m.{1, 2}, v.{6})
  };
  // Each access is followed by a marker function of the same arity, called with the same arguments
  // under the same primitive number. If the interpreter still held the earlier classification it
  // would return a float where 78 or 79 is expected; the second round tests the way back from a
  // marker to an access.
  const row rows[] = {
      {"LOAD_GLOBAL 15\nPUSH\nLOAD_GLOBAL 14\nPUSH\nLOAD_GLOBAL 12\nEXT_CALL3 vesk_ba_get_2\nHALT", VESK_UNIT},
      {"LOAD_GLOBAL 15\nPUSH\nLOAD_GLOBAL 14\nPUSH\nLOAD_GLOBAL 12\nEXT_CALL3 test_triple\nHALT", VESK_INT(79)},
      {"LOAD_INT 6\nPUSH\nLOAD_GLOBAL 13\nEXT_CALL2 vesk_ba_get_1\nHALT", VESK_UNIT},
      {"LOAD_INT 6\nPUSH\nLOAD_GLOBAL 13\nEXT_CALL2 test_pair\nHALT", VESK_INT(78)},
  };
  for (int round = 0; round < 2; round++) {
    for (const row &r : rows) {
      SCOPED_TRACE(std::string(r.code) + " round " + std::to_string(round));
      Program p(r.code, prims);
      ASSERT_TRUE(p.ok());
      // The second run uses the program as the first one left it, so a call site that changed
      // during execution is exercised too.
      for (int run = 0; run < 2; run++) {
        value got = p.run();
        // Unit serves as the sign for "expect the float", so no marker function in this table may
        // return it.
        if (r.expected != VESK_UNIT) {
          EXPECT_EQ(got, r.expected);
        } else {
          ASSERT_TRUE(VESK_IS_BLOCK(got));
          EXPECT_EQ(vesk_double_val(got), 6.25);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Sharing and the storage's life.

int frees_seen;
int finalised_seen;
// Counts the finalisations, and among them those that free the storage.
void counting_finalize(value v)
{
  // Looks at the record before handing it to vesk_ba_finalize, which may release the proxy. With
  // three sharers the first two finalisations see counts of 3 and 2 and are not counted as frees;
  // the last sees 1. A managed array without a proxy has no sharer and frees its storage by
  // itself.
  const vesk_ba_record *b = VESK_BA_ARRAY_VAL(v);
  finalised_seen++;
  if ((b->flags & VESK_BA_OWNERSHIP_MASK) == VESK_BA_MANAGED && (b->proxy == nullptr || b->proxy->share_count == 1))
    frees_seen++;
  vesk_ba_finalize(v);
}
// A bigarray's usual operations except for the finaliser, so the arrays behave as normal ones
// while their deaths are counted.
custom_operations counting_ops = {"_test_counted_ba", counting_finalize, vesk_ba_compare, vesk_ba_hash,
                                  vesk_ba_serialize, vesk_ba_deserialize, nullptr, nullptr};

// Plain C++ globals: the collector keeps and updates them only while a test has them registered as
// global roots.
value shared_view, shared_slice;
vesk_ba_proxy *seen_proxy;
value sharing_body()
{
  value b = VESK_UNIT, a = VESK_UNIT, x = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots3(&roots, &b, &a, &x);
  b = create(VESK_BA_INT32, call_layout, {3, 4});
  // Replaced before any view is made, since the views take over the source's operations and must
  // be counted as well.
  VESK_CUSTOM_OPS_VAL(b) = &counting_ops;
  memset(VESK_BA_DATA_VAL(b), 0, 48);
  const int lo = call_layout;
  a = int_array({lo + 1});
  shared_slice = vesk_ba_slice(b, a);
  a = int_array({4, 3});
  shared_view = vesk_ba_reshape(b, a);
  // Through the source, seen by both views.
  x = vesk_copy_int32(77);
  // In row-major, (1, 2) lies at 1 * 4 + 2 = 6; in column-major, (3, 2) lies at (3 - 1) + (2 - 1)
  // * 3 = 5. Either way it is the third element of the slice, which starts at offset 4 or 3.
  vesk_ba_set_2(b, VESK_INT(lo ? 3 : 1), VESK_INT(2), x);
  seen_proxy = VESK_BA_ARRAY_VAL(b)->proxy;
  vesk_pop_local_roots(&roots);
  return VESK_UNIT;
}

// Empties the minor heap, then finishes two major cycles: the first may complete a cycle that had
// already marked a block which has died since, and the second marks afresh and so finds it dead.
void collect_all()
{
  vesk_minor_collection();
  vesk_finish_major_cycle();
  vesk_finish_major_cycle();
}

TEST_F(BigarrayTest, ViewsShareOneProxyAndTheLastFreesTheStorage)
{
  for (int layout : {0, 1}) {
    SCOPED_TRACE(layout);
    call_layout = layout;
    frees_seen = finalised_seen = 0;
    shared_view = shared_slice = VESK_UNIT;
    // Registered before the body runs, because the body stores fresh blocks in these variables and
    // goes on allocating.
    vesk_register_global_root(&shared_view);
    vesk_register_global_root(&shared_slice);
    ASSERT_EQ(run_call(sharing_body).exn, "");
    ASSERT_NE(seen_proxy, nullptr);
    // The source and its two views. The proxy may be inspected through this pointer as long as at
    // least one of them is alive, which is why it is not read after the last collection.
    EXPECT_EQ(seen_proxy->share_count, 3);
    EXPECT_EQ(VESK_BA_ARRAY_VAL(shared_view)->proxy, seen_proxy);
    EXPECT_EQ(VESK_BA_ARRAY_VAL(shared_slice)->proxy, seen_proxy);
    EXPECT_EQ(VESK_CUSTOM_OPS_VAL(shared_view), &counting_ops) << "views keep the source's operations";
    // Element 2 of row 1 (row-major) or of column 2 (column-major).
    const int32_t *slice_data = static_cast<int32_t *>(VESK_BA_DATA_VAL(shared_slice));
    EXPECT_EQ(slice_data[2], 77);
    EXPECT_EQ(static_cast<int32_t *>(VESK_BA_DATA_VAL(shared_view))[layout ? 5 : 6], 77);
    // The source dies first: the storage stays for the views.
    collect_all();
    EXPECT_EQ(finalised_seen, 1);
    EXPECT_EQ(frees_seen, 0);
    EXPECT_EQ(seen_proxy->share_count, 2);
    // Through a view after the source died, seen by the other.
    static_cast<int32_t *>(VESK_BA_DATA_VAL(shared_view))[layout ? 3 : 4] = 5;
    EXPECT_EQ(slice_data[0], 5);
    // The root is removed and the variable cleared so that only the other view keeps the storage;
    // the next collection must finalise one array and free nothing.
    vesk_remove_global_root(&shared_slice);
    shared_slice = VESK_UNIT;
    collect_all();
    EXPECT_EQ(finalised_seen, 2);
    EXPECT_EQ(frees_seen, 0);
    vesk_remove_global_root(&shared_view);
    shared_view = VESK_UNIT;
    collect_all();
    EXPECT_EQ(finalised_seen, 3);
    EXPECT_EQ(frees_seen, 1);
  }
}

// change_layout to the layout an array has returns that array; external
// storage is never shared through a proxy nor freed.
unsigned char external_storage[24];
value external_body()
{
  value b = VESK_UNIT, v = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &b, &v);
  // The flags carry no managed mark, which is what makes this the outside's storage; the bytes
  // belong to the static array and must not be freed with the record.
  b = vesk_ba_alloc_dims(VESK_BA_UINT8 | VESK_BA_COLUMN_MAJOR, 2, external_storage, vesk_intnat(4), vesk_intnat(6));
  VESK_CUSTOM_OPS_VAL(b) = &counting_ops;
  // Failures inside a body are raised as exceptions of the language, so they surface in the
  // outcome's text and fail the test there.
  if (vesk_ba_change_layout(b, VESK_INT(1)) != b) vesk_failwith("change_layout made a view");
  v = vesk_ba_change_layout(b, VESK_INT(0));
  vesk_ba_set_2(v, VESK_INT(5), VESK_INT(3), VESK_INT(99));
  shared_view = v;
  vesk_pop_local_roots(&roots);
  return b;
}

TEST_F(BigarrayTest, ExternalStorageIsTheOutsidesOwn)
{
  frees_seen = finalised_seen = 0;
  shared_view = VESK_UNIT;
  vesk_register_global_root(&shared_view);
  outcome o = run_call(external_body);
  ASSERT_EQ(o.exn, "");
  EXPECT_EQ(VESK_BA_ARRAY_VAL(shared_view)->proxy, nullptr);
  // Changing the layout clears the column-major bit, and the view of external storage must not
  // become managed, so the bare kind is left.
  EXPECT_EQ(VESK_BA_ARRAY_VAL(shared_view)->flags, VESK_BA_UINT8);
  EXPECT_EQ(dims_of(shared_view), (std::vector<long>{6, 4}));
  // Row-major (5, 3) of 6×4 is column-major (4, 6) of 4×6: offset 23.
  EXPECT_EQ(external_storage[23], 99);
  vesk_remove_global_root(&shared_view);
  shared_view = VESK_UNIT;
  collect_all();
  // Both records die, the source because nothing roots the returned value and the view because its
  // root was removed; neither may count as a free.
  EXPECT_EQ(finalised_seen, 2);
  EXPECT_EQ(frees_seen, 0);
}

// ---------------------------------------------------------------------------
// Blit and fill.

value blit_fill_body()
{
  value src = VESK_UNIT, dst = VESK_UNIT, x = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots3(&roots, &src, &dst, &x);
  // Large enough for both to let signals run meanwhile.
  src = create(call_kind, 0, {call_index});
  // Made after the array and kept in a root, so an allocation by either call cannot leave a stale
  // value for the fill.
  x = make_for(call_kind, call_x);
  vesk_ba_fill(src, x);
  // Signed bytes are copied into a char array to show that blit asks for equal element sizes and
  // dimensions, not for equal kinds.
  dst = create(call_kind == VESK_BA_SINT8 ? VESK_BA_CHAR : call_kind, 0, {call_index});
  vesk_ba_blit(src, dst);
  const unsigned char *d = static_cast<unsigned char *>(VESK_BA_DATA_VAL(dst));
  call_bytes.assign(d, d + vesk_ba_byte_size(VESK_BA_ARRAY_VAL(dst)));
  vesk_pop_local_roots(&roots);
  return VESK_UNIT;
}

TEST_F(BigarrayTest, FillStoresOneConvertedValueAndBlitCopiesIt)
{
  struct row {
    int kind, n;
    double x;
    std::vector<unsigned char> element;
  };
  // The expected element is the converted value: 258 in a byte keeps 2 and 65537 in 16 bits keeps
  // 1. The row with no elements expects no bytes, so fill and blit must accept an empty array.
  const row rows[] = {
      {VESK_BA_SINT8, 5, -1, {0xFF}},  // blitted into a char array: same element size
      {VESK_BA_SINT8, 20000, 258, {2}},
      {VESK_BA_UINT16, 3, 65537, le(1, 2)},
      {VESK_BA_INT32, 5000, -2, le(0xFFFFFFFE, 4)},
      {VESK_BA_INT64, 3, -2, le(~uint64_t(1), 8)},
      {VESK_BA_FLOAT32, 4096, 0.1, bytes_of_float(0.1f)},
      {VESK_BA_FLOAT64, 1, 0.1, bytes_of_double(0.1)},
      {VESK_BA_INT, 7, -5, le(uint32_t(-5), 4)},
      {VESK_BA_NATIVE, 0, 3, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << r.kind << " n " << r.n);
    call_kind = r.kind;
    call_index = r.n;
    call_x = r.x;
    ASSERT_EQ(run_call(blit_fill_body).exn, "");
    std::vector<unsigned char> expected;
    for (int i = 0; i < r.n; i++) expected.insert(expected.end(), r.element.begin(), r.element.end());
    EXPECT_EQ(call_bytes, expected);
  }
}

value complex_fill_body()
{
  value b = VESK_UNIT, x = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &b, &x);
  b = create(VESK_BA_COMPLEX32, 0, {2, 3});
  x = vesk_alloc(4, TAG_DOUBLE_ARRAY);
  vesk_store_double_flat_field(x, 0, 1.5);
  vesk_store_double_flat_field(x, 1, -0.25);
  vesk_ba_fill(b, x);
  const unsigned char *d = static_cast<unsigned char *>(VESK_BA_DATA_VAL(b));
  // 2 × 3 elements of two 4-byte floats are 48 bytes.
  call_bytes.assign(d, d + 48);
  vesk_pop_local_roots(&roots);
  return VESK_UNIT;
}

TEST_F(BigarrayTest, FillOfComplexStoresBothParts)
{
  ASSERT_EQ(run_call(complex_fill_body).exn, "");
  std::vector<unsigned char> expected;
  for (int i = 0; i < 6; i++) {
    auto re = bytes_of_float(1.5f), im = bytes_of_float(-0.25f);
    expected.insert(expected.end(), re.begin(), re.end());
    expected.insert(expected.end(), im.begin(), im.end());
  }
  EXPECT_EQ(call_bytes, expected);
}

// ---------------------------------------------------------------------------
// Comparison and hashing.

// A bigarray that does not move while the test looks at it: external data
// copied from bytes.
struct fixed_array {
  std::vector<unsigned char> storage;
  value v = VESK_UNIT;
  // The caller must give at least as many bytes as the kind and dimensions call for; nothing
  // checks it here.
  fixed_array(int flags, std::vector<long> dims, std::vector<unsigned char> bytes) : storage(std::move(bytes))
  {
    std::vector<vesk_intnat> d(dims.begin(), dims.end());
    v = vesk_ba_alloc(flags, int(d.size()), storage.data(), d.data());
    vesk_register_global_root(&v);
  }
  ~fixed_array() { vesk_remove_global_root(&v); }
};

// The values' bytes in the machine's own order, as the array's storage would hold them:
// raw<int16_t>({-1}) is two bytes 0xFF.
template <typename T>
std::vector<unsigned char> raw(std::initializer_list<T> xs)
{
  std::vector<unsigned char> r(xs.size() * sizeof(T));
  size_t i = 0;
  for (T x : xs) memcpy(r.data() + sizeof(T) * i++, &x, sizeof x);
  return r;
}

TEST_F(BigarrayTest, ComparisonOrdersFlagsDimensionsThenElements)
{
  struct row {
    const char *name;
    int f1;
    std::vector<long> d1;
    std::vector<unsigned char> e1;
    int f2;
    std::vector<long> d2;
    std::vector<unsigned char> e2;
    int expected;
    bool unordered;
  };
  const double nan = std::nan("");
  // Flags and the number of dimensions are compared second minus first, so the array with more
  // dimensions is the smaller. DimValue has 2 elements on both sides and is decided by 2 against 1
  // in the first dimension, before any element. In TwoNansGoOn the pair of NaNs counts as equal
  // but marks the result unordered, and 1 against 2 decides.
  const row rows[] = {
      {"KindsFirst", VESK_BA_FLOAT64, {1}, raw<double>({-5}), VESK_BA_FLOAT32, {1}, raw<float>({7}), -1, false},
      {"LayoutBit", VESK_BA_UINT8, {1}, {1}, VESK_BA_UINT8 | VESK_BA_COLUMN_MAJOR, {1}, {1}, 0x100, false},
      {"OwnershipIgnored", VESK_BA_UINT8 | VESK_BA_MAPPED, {1}, {1}, VESK_BA_UINT8, {1}, {1}, 0, false},
      {"DimCount", VESK_BA_UINT8, {1}, {1}, VESK_BA_UINT8, {1, 1}, {1}, 1, false},
      {"DimValue", VESK_BA_UINT8, {2, 1}, {9, 9}, VESK_BA_UINT8, {1, 2}, {0, 0}, 1, false},
      {"Unsigned8", VESK_BA_UINT8, {2}, {1, 200}, VESK_BA_UINT8, {2}, {1, 100}, 1, false},
      {"Signed8", VESK_BA_SINT8, {2}, {1, 200}, VESK_BA_SINT8, {2}, {1, 100}, -1, false},
      {"Char", VESK_BA_CHAR, {1}, {255}, VESK_BA_CHAR, {1}, {0}, 1, false},
      {"Signed16", VESK_BA_SINT16, {1}, raw<int16_t>({-1}), VESK_BA_SINT16, {1}, raw<int16_t>({1}), -1, false},
      {"Unsigned16", VESK_BA_UINT16, {1}, raw<uint16_t>({65535}), VESK_BA_UINT16, {1}, raw<uint16_t>({1}), 1, false},
      {"Int64", VESK_BA_INT64, {2}, raw<int64_t>({3, INT64_MIN}), VESK_BA_INT64, {2}, raw<int64_t>({3, 0}), -1, false},
      {"IntSigned", VESK_BA_INT, {1}, raw<int32_t>({-1}), VESK_BA_INT, {1}, raw<int32_t>({0}), -1, false},
      {"Equal", VESK_BA_INT32, {2}, raw<int32_t>({1, 2}), VESK_BA_INT32, {2}, raw<int32_t>({1, 2}), 0, false},
      {"NanAfterNumbers", VESK_BA_FLOAT64, {1}, raw<double>({nan}), VESK_BA_FLOAT64, {1}, raw<double>({1}), -1, true},
      {"NumberBeforeNan", VESK_BA_FLOAT32, {1}, raw<float>({1}), VESK_BA_FLOAT32, {1}, raw<float>({float(nan)}), 1, true},
      {"TwoNansGoOn", VESK_BA_FLOAT64, {2}, raw<double>({nan, 1}), VESK_BA_FLOAT64, {2}, raw<double>({nan, 2}), -1, true},
      {"ImaginaryParts", VESK_BA_COMPLEX64, {1}, raw<double>({1, 3}), VESK_BA_COMPLEX64, {1}, raw<double>({1, 2}), 1, false},
      {"EmptyEqual", VESK_BA_FLOAT64, {0}, {}, VESK_BA_FLOAT64, {0}, {}, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fixed_array a(r.f1, r.d1, r.e1), b(r.f2, r.d2, r.e2);
    // Cleared before each comparison, so that a mark left by an earlier row is not taken for this
    // one's.
    Vesk_state->compare_unordered = 0;
    const int c = vesk_ba_compare(a.v, b.v);
    // Only the sign is compared here, since the size of a non-zero answer has a meaning just for
    // the flag step.
    EXPECT_EQ((c > 0) - (c < 0), (r.expected > 0) - (r.expected < 0));
    // The flag step answers the difference of the flags, second minus first.
    if (r.expected != (r.expected > 0) - (r.expected < 0) || std::string(r.name) == "KindsFirst") {
      EXPECT_EQ(c, r.expected);
    }
    EXPECT_EQ(Vesk_state->compare_unordered != 0, r.unordered);
  }
}

TEST_F(BigarrayTest, HashDependsOnTheLeadingElementsOnly)
{
  struct row {
    const char *name;
    int kind;
    long n;
    long counted;  // elements that take part in the hash
  };
  // For every kind the limit amounts to 256 bytes: 256 elements of 1 byte, 128 of 2, 64 of 4, 32
  // of 8 or 16 of 16. The two short rows stay below it, so all their elements count.
  const row rows[] = {
      {"Bytes", VESK_BA_UINT8, 300, 256},   {"ShortBytes", VESK_BA_CHAR, 7, 7},
      {"Shorts", VESK_BA_SINT16, 200, 128}, {"OddShorts", VESK_BA_UINT16, 5, 5},
      {"Int32", VESK_BA_INT32, 100, 64},    {"Native", VESK_BA_NATIVE, 100, 64},
      {"Int64", VESK_BA_INT64, 40, 32},     {"Float32", VESK_BA_FLOAT32, 70, 64},
      {"Complex32", VESK_BA_COMPLEX32, 40, 32}, {"Float64", VESK_BA_FLOAT64, 40, 32},
      {"Complex64", VESK_BA_COMPLEX64, 20, 16},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const size_t es = size_t(vesk_ba_element_size[r.kind]);
    std::vector<unsigned char> bytes(es * size_t(r.n));
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (unsigned char)(i * 7 + 3);
    fixed_array base(r.kind, {r.n}, bytes);
    const vesk_intnat h = vesk_ba_hash(base.v);
    // Every counted element changes the hash; past them nothing does.
    for (long e : {0L, r.counted - 1, r.counted}) {
      if (e >= r.n) continue;
      std::vector<unsigned char> changed(bytes);
      changed[size_t(e) * es] ^= 0x10;
      fixed_array other(r.kind, {r.n}, changed);
      if (e < r.counted) {
        EXPECT_NE(vesk_ba_hash(other.v), h) << "element " << e;
      } else {
        EXPECT_EQ(vesk_ba_hash(other.v), h) << "element " << e;
      }
    }
    // The same bytes in another shape hash alike: no dimension is mixed in.
    fixed_array reshaped(r.kind, {1, r.n}, bytes);
    EXPECT_EQ(vesk_ba_hash(reshaped.v), h);
  }
}

TEST_F(BigarrayTest, HashOfBytesIsTheirLittleEndianWords)
{
  const std::vector<unsigned char> bytes = {1, 2, 3, 4, 5, 6};
  fixed_array a(VESK_BA_UINT8, {6}, bytes);
  // Four bytes at a time form a word with the first byte lowest, and the two left over form the
  // short word 0x0605. The words are mixed in order, starting from 0.
  const uint32_t expected = vesk_hash_mix_uint32(vesk_hash_mix_uint32(0, 0x04030201), 0x0605);
  EXPECT_EQ(uint32_t(vesk_ba_hash(a.v)), expected);
}

// ---------------------------------------------------------------------------
// Marshalling.

std::string be(uint64_t v, int n)
{
  std::string s;
  for (int i = n - 1; i >= 0; i--) s += char((v >> (8 * i)) & 0xFF);
  return s;
}

std::string call_text;
std::string call_written;
// The reader works directly on call_text's buffer, so the string must not change until the run is
// over.
value read_text() { return vesk_input_value_from_block(call_text.data(), vesk_intnat(call_text.size())); }

// Writes the array made by kind_body's inputs and reads it back.
value roundtrip_body()
{
  value b = VESK_UNIT, r = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &b, &r);
  b = create(call_kind, call_layout, call_dims);
  unsigned char *d = static_cast<unsigned char *>(VESK_BA_DATA_VAL(b));
  const vesk_uintnat n = vesk_ba_byte_size(VESK_BA_ARRAY_VAL(b));
  for (vesk_uintnat i = 0; i < n; i++) d[i] = (unsigned char)(i * 13 + 1);
  char *buf = nullptr;
  vesk_intnat len = 0;
  vesk_output_value_to_malloc(b, VESK_INT(0), &buf, &len);
  call_written.assign(buf, size_t(len));
  // The buffer is freed right after the read and before the checks below, because a failing check
  // raises and would skip the release.
  r = vesk_input_value_from_block(buf, len);
  vesk_stat_free(buf);
  if (vesk_ba_compare(b, r) != 0) vesk_failwith("read back differs");
  // Compared separately because the comparison above ignores how the storage is owned, and the
  // copy must be managed like the original.
  if (VESK_BA_ARRAY_VAL(r)->flags != (VESK_BA_ARRAY_VAL(b)->flags)) vesk_failwith("flags differ");
  if (VESK_CUSTOM_OPS_VAL(r) != &vesk_ba_ops) vesk_failwith("operations differ");
  vesk_pop_local_roots(&roots);
  return r;
}

TEST_F(BigarrayTest, EveryKindRoundTripsThroughTheMarshalledForm)
{
  // Relies on the kinds being numbered from 0 without gaps and on VESK_BA_CHAR being the highest;
  // the next number, 13, is what the refusal test uses as a bad kind.
  for (int kind = 0; kind <= VESK_BA_CHAR; kind++) {
    for (int layout : {0, 1}) {
      for (const std::vector<long> &dims : {std::vector<long>{}, {0}, {3, 5}, {2, 1, 3}}) {
        SCOPED_TRACE(testing::Message() << "kind " << kind << " layout " << layout << " ndims " << dims.size());
        call_kind = kind;
        call_layout = layout;
        call_dims = dims;
        EXPECT_EQ(run_call(roundtrip_body).exn, "");
      }
    }
  }
}

TEST_F(BigarrayTest, LongDimensionsAreWrittenInEightBytes)
{
  call_kind = VESK_BA_CHAR;
  call_layout = 0;
  call_dims = {70000};
  ASSERT_EQ(run_call(roundtrip_body).exn, "");
  // The payload is the number of dimensions, the flags and then each dimension, in two bytes when
  // it is small. From 65535 on the two bytes hold the marker 0xFFFF and eight bytes follow. The
  // flags are written without the managed mark.
  const std::string payload = be(1, 4) + be(VESK_BA_CHAR, 4) + be(0xFFFF, 2) + be(70000, 8);
  EXPECT_NE(call_written.find(payload, call_written.find("_bigarr02")), std::string::npos);
  // A dimension of 65534 still takes two bytes.
  call_dims = {65534};
  ASSERT_EQ(run_call(roundtrip_body).exn, "");
  // The two bytes after the dimension are the first elements, 0 * 13 + 1 = 1 and 1 * 13 + 1 = 14,
  // which shows that no eight-byte dimension was put in between.
  EXPECT_NE(call_written.find(be(1, 4) + be(VESK_BA_CHAR, 4) + be(65534, 2) + "\x01\x0E",
                              call_written.find("_bigarr02")),
            std::string::npos);
}

// A marshalled bigarray item: the sized custom form with the given size.
std::string item(const std::string &payload, uint32_t size_32)
{
  // The length 11 is given explicitly so that the zero byte ending the identifier becomes part of
  // the string. The size is recorded twice, first in four bytes and then doubled in eight, of
  // which the upper four are zero.
  return std::string("\x18_bigarr02\0", 11) + be(size_32, 4) + be(0, 4) + be(size_32 * 2, 4) + payload;
}

std::string message(const std::string &data, uint32_t size_32)
{
  // The 20-byte header: the magic number, the length of the data, one object, and the room to
  // reserve in words, followed by a zero field. The room is up to the caller, so a test can
  // announce less than the item needs.
  return std::string("\x84\x95\xA6\xBE", 4) + be(data.size(), 4) + be(1, 4) + be(size_32, 4) + be(0, 4) + data;
}

TEST_F(BigarrayTest, ReaderRefusesMalformedPayloads)
{
  struct row {
    const char *name;
    std::string payload;
    uint32_t size_32;
    std::string exn;
  };
  // Every refusal of the reader is a Failure with this beginning, so the rows only add what tells
  // them apart.
  const std::string f = "Failure: input_value: ";
  // The recorded size is that of the record with 4-byte words: 16 bytes of fields and 4 for each
  // dimension, so 20 for one, 24 for two and 84 for seventeen. It must be right in the rows that
  // test something else. ShortData announces three 4-byte elements and supplies one.
  const row rows[] = {
      {"Good", be(1, 4) + be(VESK_BA_UINT8, 4) + be(2, 2) + "ab", 20, ""},
      {"Dims17", be(17, 4) + be(VESK_BA_UINT8, 4), 84, f + "wrong number of bigarray dimensions"},
      {"BadKind", be(1, 4) + be(13, 4) + be(1, 2) + "a", 20, f + "bad bigarray kind"},
      {"CountOverflow", be(2, 4) + be(VESK_BA_UINT8, 4) + be(0xFFFF, 2) + be(65536, 8) + be(0xFFFF, 2) + be(65536, 8),
       24, f + "size overflow for bigarray"},
      {"ByteOverflow", be(1, 4) + be(VESK_BA_FLOAT64, 4) + be(0xFFFF, 2) + be(0x20000000, 8), 20,
       f + "size overflow for bigarray"},
      // From a 64-bit writer: would be cut to its low 32 bits (here 1).
      {"DimensionAbove2To31", be(1, 4) + be(VESK_BA_UINT8, 4) + be(0xFFFF, 2) + be(0x100000001, 8) + "a", 20,
       f + "size overflow for bigarray"},
      {"DimensionOf2To31", be(1, 4) + be(VESK_BA_UINT8, 4) + be(0xFFFF, 2) + be(0x80000000, 8), 20,
       f + "size overflow for bigarray"},
      {"SixtyFourBitInts", be(1, 4) + be(VESK_BA_INT, 4) + be(1, 2) + "\x01" + be(0, 8), 20,
       f + "cannot read bigarray with 64-bit Lorv ints"},
      {"SixtyFourBitNatives", be(1, 4) + be(VESK_BA_NATIVE, 4) + be(1, 2) + "\x01" + be(0, 8), 20,
       f + "cannot read bigarray with 64-bit Lorv ints"},
      {"ShortData", be(1, 4) + be(VESK_BA_INT32, 4) + be(3, 2) + be(1, 4), 20, f + "ill-formed message"},
      {"RecordedSizeWrong", be(1, 4) + be(VESK_BA_UINT8, 4) + be(2, 2) + "ab", 24,
       f + "incorrect length of serialized custom block"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The room in words is the block's header, the word for the operations and the recorded size
    // rounded up to words: a size of 20 gives 2 + 5 = 7.
    call_text = message(item(r.payload, r.size_32), 2 + (r.size_32 + 3) / 4);
    EXPECT_EQ(run_call(read_text).exn, r.exn);
  }
}

// A message that reserves less room than the bigarray record its item
// describes is refused before the record is written: nothing past the
// reservation changes. The record of one dimension takes 20 bytes.
TEST_F(BigarrayTest, TooLittleRoomWritesNothingPastTheReservation)
{
  const std::string payload = be(1, 4) + be(VESK_BA_UINT8, 4) + be(2, 2) + "ab";
  // A well-formed message comes first, so that whatever run_call sets up on its first use is
  // allocated before the neighbour and not between it and the reservation.
  call_text = message(item(payload, 20), 7);
  ASSERT_EQ(run_call(read_text).exn, "") << "the bytecode around the read is in place before the neighbour";
  struct row {
    const char *name;
    std::string data;
    uint32_t size_32;
  };
  // Seven words would be right for this record. The first row reserves 3, which agrees with its
  // false size of 4 (header, operations, one word); the second reserves 2 and has no size in the
  // item to contradict them.
  const row rows[] = {
      // The sized form understating the record: 4 bytes recorded.
      {"SizedAs4", item(payload, 4), 3},
      // The older form records no size: only the header's total bounds it.
      {"Unsized", std::string("\x12_bigarr02\0", 11) + payload, 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Allocated last before the read, so that it borders on the space the reader reserves; its
    // header and both fields are known, and a record written too far would change them.
    value neighbour = vesk_alloc_small(2, 0);
    VESK_FIELD(neighbour, 0) = VESK_INT(11);
    VESK_FIELD(neighbour, 1) = VESK_INT(22);
    header_t neighbour_header = VESK_HD_VAL(neighbour);
    local_root_frame roots;
    // This frame belongs to the test and not to a body, so the raise does not cross it: the
    // exception ends inside the interpreter's run and the pop below is reached.
    vesk_push_local_roots1(&roots, &neighbour);
    call_text = message(r.data, r.size_32);
    EXPECT_EQ(run_call(read_text).exn, "Failure: input_value: ill-formed message");
    EXPECT_EQ(VESK_HD_VAL(neighbour), neighbour_header);
    EXPECT_EQ(VESK_FIELD(neighbour, 0), VESK_INT(11));
    EXPECT_EQ(VESK_FIELD(neighbour, 1), VESK_INT(22));
    vesk_pop_local_roots(&roots);
  }
}

TEST_F(BigarrayTest, ReaderKeepsOnlyKindAndLayoutBits)
{
  // Mapped, managed and stray high bits in the input: the array is managed.
  call_text = message(item(be(1, 4) + be(0xFFFF0700 | VESK_BA_SINT16, 4) + be(1, 2) + be(0x8001, 2), 20), 7);
  outcome o = run_call(read_text);
  ASSERT_EQ(o.exn, "");
  // Of the input flags only the kind and the column-major bit survive; ownership is decided by the
  // reader, which has just allocated the storage.
  EXPECT_EQ(VESK_BA_ARRAY_VAL(o.v)->flags, VESK_BA_SINT16 | VESK_BA_COLUMN_MAJOR | VESK_BA_MANAGED);
  // The element arrives with its high byte first and must be stored in the machine's order, so
  // reading it as an int16_t gives 0x8001, that is -32767.
  EXPECT_EQ(*static_cast<int16_t *>(VESK_BA_DATA_VAL(o.v)), int16_t(0x8001));
}

}  // namespace

namespace {

// The reader's fuzz seeds of bigarrays are well-formed, so that mutations
// start inside the payload reader rather than at its first refusal.
TEST_F(BigarrayTest, FuzzSeedsOfBigarraysAreRead)
{
  const char *seeds[] = {"bigarray_f64_fortran.bin", "bigarray_u8_long_dim.bin", "bigarray_int_no_dim.bin",
                         "bigarray_c32.bin"};
  for (const char *seed : seeds) {
    SCOPED_TRACE(seed);
    FILE *f = fopen((std::string(LORV_FUZZ_CORPUS_DIR) + "/" + seed).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Only the first 512 bytes of a seed are read, so a seed for this test has to fit in them.
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    call_text.assign(buf, n);
    outcome o = run_call(read_text);
    ASSERT_EQ(o.exn, "");
    EXPECT_EQ(VESK_CUSTOM_OPS_VAL(o.v), &vesk_ba_ops);
  }
}

}  // namespace

namespace {

// The C interface: general access with a count of arguments, and the sizes.
int32_t c_storage[6];
int call_count;
value c_access_body()
{
  value b = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots1(&roots, &b);
  b = vesk_ba_alloc_dims(VESK_BA_INT32, 2, c_storage, vesk_intnat(2), vesk_intnat(3));
  // The indices come first and the new element last, so a store takes one argument more than a
  // read. The read below passes a count of 2 and thereby leaves out the third entry.
  value args[3] = {VESK_INT(1), VESK_INT(2), VESK_UNIT};
  args[2] = vesk_copy_int32(-9);
  // Row 1, column 2 of the 2×3 array is offset 1 * 3 + 2 = 5, the last element of c_storage.
  vesk_ba_set_N(b, args, 3);
  value got = vesk_ba_get_N(b, args, 2);
  if (vesk_int32_val(got) != -9) vesk_failwith("read back differs");
  // The count under test.
  if (call_count >= 0) vesk_ba_set_N(b, args, call_count);
  else vesk_ba_get_N(b, args, -call_count);
  vesk_pop_local_roots(&roots);
  return VESK_UNIT;
}

TEST_F(BigarrayTest, CInterfaceAccessCountsItsArguments)
{
  struct row {
    int count;  // negative: a get with -count indices
    std::string exn;
  };
  const row rows[] = {
      {3, ""},
      {2, "Invalid_argument: Bigarray.set: wrong number of indices"},
      {0, "Invalid_argument: Bigarray.set: wrong number of indices"},
      {-2, ""},
      {-1, "Invalid_argument: Bigarray.get: wrong number of indices"},
      {-3, "Invalid_argument: Bigarray.get: wrong number of indices"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.count);
    memset(c_storage, 0, sizeof c_storage);
    call_count = r.count;
    EXPECT_EQ(run_call(c_access_body).exn, r.exn);
    // Holds for the refused counts as well, because the body has stored -9 with the right count
    // before it tries the one under test; the memset above keeps an earlier row from supplying it.
    EXPECT_EQ(c_storage[5], -9) << "(1, 2) of 2x3 is the last element";
  }
}

TEST_F(BigarrayTest, SizesOfTheRecord)
{
  struct row {
    int kind;
    std::vector<long> dims;
    vesk_uintnat elts, bytes;
  };
  // The count is the product of the dimensions, so no dimension gives 1 and a single 0 gives 0
  // whatever the others are. The byte size multiplies it by the element size: 6 elements of 8
  // bytes are 48, and 5 native integers of 4 bytes are 20.
  const row rows[] = {
      {VESK_BA_COMPLEX64, {}, 1, 16}, {VESK_BA_FLOAT32, {3, 0, 2}, 0, 0},
      {VESK_BA_INT64, {2, 3}, 6, 48}, {VESK_BA_CHAR, {7}, 7, 7},
      {VESK_BA_NATIVE, {1, 1, 5}, 5, 20},
  };
  unsigned char storage[64];
  for (const row &r : rows) {
    SCOPED_TRACE(r.kind);
    std::vector<vesk_intnat> d(r.dims.begin(), r.dims.end());
    // The storage is only an address for the record to hold; no element is read. The record itself
    // is not rooted, which is enough because nothing allocates on the language's heap before the
    // checks are done.
    value b = vesk_ba_alloc(r.kind, int(d.size()), storage, d.data());
    EXPECT_EQ(VESK_WOSIZE_VAL(b), 1 + 4 + d.size()) << "operations, four fields, the dimensions";
    EXPECT_EQ(vesk_ba_num_elts(VESK_BA_ARRAY_VAL(b)), r.elts);
    EXPECT_EQ(vesk_ba_byte_size(VESK_BA_ARRAY_VAL(b)), r.bytes);
  }
}

}  // namespace
