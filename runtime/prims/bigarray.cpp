// Bigarrays: the custom operations of "_bigarr02", creation, element access,
// views, blit and fill (vesk/bigarray.h).
//
// Sizes: the number of elements and the byte size of new storage are
// products checked in unsigned 32-bit arithmetic, so every array the runtime
// allocates or reads back has a byte size that fits a word; offsets computed
// from in-bound indices are then below the element count and cannot wrap.
//
// Storage ownership: a managed storage without a proxy belongs to its one
// array. The first view of it creates a proxy holding the storage's base
// and a count of the arrays that share it; each finalised array drops the
// count, and the last one frees storage and proxy. A view is made over the
// source's data without new storage, so it is charged no outside memory.
// External storage is never shared through a proxy: it is not ours to free.
//
// A slice bound-checks the indices it is given and no others, so that a
// slice whose kept dimensions are empty is a valid empty view. The unsafe
// accessors (for native code, not builtin primitives) check the number of
// indices but not their ranges.
//
// Blit requires equal dimensions and equal element sizes, so that the bytes
// copied fit the destination whatever kinds the two arrays carry; the
// marshalled payload's reader keeps only the kind and layout bits it can
// have written and refuses dimensions that do not fit a signed word.
//
// The interpreter reads and writes float64 arrays of row-major layout in one
// and two dimensions in place for vesk_ba_get_1/_2 and vesk_ba_set_1/_2
// (interp/interp.cpp) when the indices are in bounds, and calls these
// primitives for every other case: the record's layout and what those four
// compute are shared with it.
//
// Nothing here keeps a C++ object across a call that may raise: the
// dimension buffers are plain arrays.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "memory/primitives.h"
#include "vesk/alloc.h"
#include "vesk/bigarray.h"
#include "vesk/custom.h"
#include "vesk/fail.h"
#include "vesk/hash.h"
#include "vesk/intext.h"
#include "vesk/signals.h"
#include "vesk/state.h"

namespace {

constexpr int num_kinds = 13;
// Byte counts and element counts from which blit and fill let signals run.
constexpr vesk_uintnat blocking_blit_bytes = 16383;
constexpr vesk_uintnat blocking_fill_elements = 4095;

using record = vesk_ba_record;

record *rec(value v) { return VESK_BA_ARRAY_VAL(v); }
int kind_of(const record *b) { return int(b->flags & VESK_BA_KIND_MASK); }
bool column_major(const record *b) { return (b->flags & VESK_BA_LAYOUT_MASK) != 0; }
int element_size(const record *b)
{
  int k = kind_of(b);
  return k < num_kinds ? vesk_ba_element_size[k] : vesk_ba_element_size[VESK_BA_FLOAT32];
}

// a * b in 32 bits, or false when it overflows.
bool mul32(vesk_uintnat a, vesk_uintnat b, vesk_uintnat *res)
{
  uint64_t p = uint64_t(uint32_t(a)) * uint64_t(uint32_t(b));
  if (p > UINT32_MAX) return false;
  *res = vesk_uintnat(p);
  return true;
}

// The block only: data is used as is and the caller decides the charge.
value make_block(vesk_intnat flags, int ndims, void *data, const vesk_intnat *dims, vesk_uintnat mem)
{
  vesk_intnat dimcopy[VESK_BA_MAX_NUM_DIMS];
  for (int i = 0; i < ndims; i++) dimcopy[i] = dims[i];
  value v = vesk_alloc_custom_mem(&vesk_ba_ops, (4 + vesk_uintnat(ndims)) * sizeof(value), mem);
  record *b = rec(v);
  b->data = data;
  b->ndims = ndims;
  b->flags = flags;
  b->proxy = nullptr;
  for (int i = 0; i < ndims; i++) b->dims[i] = dimcopy[i];
  return v;
}

// The offset in elements of the element at the untagged indices, or a bound
// error.
vesk_uintnat offset_of(const record *b, const vesk_intnat *index)
{
  vesk_uintnat offset = 0;
  if (!column_major(b)) {
    for (vesk_intnat i = 0; i < b->ndims; i++) {
      if (vesk_uintnat(index[i]) >= vesk_uintnat(b->dims[i])) vesk_array_bound_error();
      offset = offset * vesk_uintnat(b->dims[i]) + vesk_uintnat(index[i]);
    }
  } else {
    for (vesk_intnat i = b->ndims - 1; i >= 0; i--) {
      if (vesk_uintnat(index[i]) - 1 >= vesk_uintnat(b->dims[i])) vesk_array_bound_error();
      offset = offset * vesk_uintnat(b->dims[i]) + (vesk_uintnat(index[i]) - 1);
    }
  }
  return offset;
}

// The same without bound tests, for the unsafe accessors.
vesk_uintnat offset_unchecked(const record *b, const vesk_intnat *index)
{
  vesk_uintnat offset = 0;
  if (!column_major(b)) {
    for (vesk_intnat i = 0; i < b->ndims; i++) offset = offset * vesk_uintnat(b->dims[i]) + vesk_uintnat(index[i]);
  } else {
    for (vesk_intnat i = b->ndims - 1; i >= 0; i--)
      offset = offset * vesk_uintnat(b->dims[i]) + (vesk_uintnat(index[i]) - 1);
  }
  return offset;
}

// The offset of the tagged indices (i1, i2) of a 2-dimensional array.
inline vesk_uintnat offset2_unchecked(const record *b, value i1, value i2)
{
  const vesk_uintnat x = vesk_uintnat(VESK_INTVAL(i1)), y = vesk_uintnat(VESK_INTVAL(i2));
  if (!column_major(b)) return x * vesk_uintnat(b->dims[1]) + y;
  return (y - 1) * vesk_uintnat(b->dims[0]) + (x - 1);
}

template <typename T>
T load(const void *data, vesk_uintnat i)
{
  T x;
  memcpy(&x, static_cast<const char *>(data) + i * sizeof(T), sizeof x);
  return x;
}

template <typename T>
void store(void *data, vesk_uintnat i, T x)
{
  memcpy(static_cast<char *>(data) + i * sizeof(T), &x, sizeof x);
}

value copy_complex(double re, double im)
{
  value v = vesk_alloc_small(2 * 2, TAG_DOUBLE_ARRAY);
  vesk_store_double_flat_field(v, 0, re);
  vesk_store_double_flat_field(v, 1, im);
  return v;
}

// The element at offset as a value of the language. Reads before it
// allocates.
value read_element(const record *b, vesk_uintnat ofs)
{
  void *d = b->data;
  switch (kind_of(b)) {
  default:
  case VESK_BA_FLOAT32: return vesk_copy_double(double(load<float>(d, ofs)));
  case VESK_BA_FLOAT64: return vesk_copy_double(load<double>(d, ofs));
  case VESK_BA_SINT8: return VESK_INT(load<int8_t>(d, ofs));
  case VESK_BA_UINT8:
  case VESK_BA_CHAR: return VESK_INT(load<uint8_t>(d, ofs));
  case VESK_BA_SINT16: return VESK_INT(load<int16_t>(d, ofs));
  case VESK_BA_UINT16: return VESK_INT(load<uint16_t>(d, ofs));
  case VESK_BA_INT32: return vesk_copy_int32(load<int32_t>(d, ofs));
  case VESK_BA_INT64: return vesk_copy_int64(load<int64_t>(d, ofs));
  case VESK_BA_INT: return VESK_INT(load<vesk_intnat>(d, ofs));
  case VESK_BA_NATIVE: return vesk_copy_nativeint(load<vesk_intnat>(d, ofs));
  case VESK_BA_COMPLEX32:
    return copy_complex(double(load<float>(d, 2 * ofs)), double(load<float>(d, 2 * ofs + 1)));
  case VESK_BA_COMPLEX64: return copy_complex(load<double>(d, 2 * ofs), load<double>(d, 2 * ofs + 1));
  }
}

void write_element(const record *b, vesk_uintnat ofs, value v)
{
  void *d = b->data;
  switch (kind_of(b)) {
  default:
  case VESK_BA_FLOAT32: store<float>(d, ofs, float(vesk_double_val(v))); break;
  case VESK_BA_FLOAT64: store<double>(d, ofs, vesk_double_val(v)); break;
  case VESK_BA_SINT8:
  case VESK_BA_UINT8:
  case VESK_BA_CHAR: store<uint8_t>(d, ofs, uint8_t(VESK_INTVAL(v))); break;
  case VESK_BA_SINT16:
  case VESK_BA_UINT16: store<uint16_t>(d, ofs, uint16_t(VESK_INTVAL(v))); break;
  case VESK_BA_INT32: store<int32_t>(d, ofs, vesk_int32_val(v)); break;
  case VESK_BA_INT64: store<int64_t>(d, ofs, vesk_int64_val(v)); break;
  case VESK_BA_INT: store<vesk_intnat>(d, ofs, VESK_INTVAL(v)); break;
  case VESK_BA_NATIVE: store<vesk_intnat>(d, ofs, vesk_nativeint_val(v)); break;
  case VESK_BA_COMPLEX32:
    store<float>(d, 2 * ofs, float(vesk_double_flat_field(v, 0)));
    store<float>(d, 2 * ofs + 1, float(vesk_double_flat_field(v, 1)));
    break;
  case VESK_BA_COMPLEX64:
    store<double>(d, 2 * ofs, vesk_double_flat_field(v, 0));
    store<double>(d, 2 * ofs + 1, vesk_double_flat_field(v, 1));
    break;
  }
}

value get_checked(value vb, const value *vind, int nind)
{
  const record *b = rec(vb);
  if (nind != b->ndims) vesk_invalid_argument("Bigarray.get: wrong number of indices");
  vesk_intnat index[VESK_BA_MAX_NUM_DIMS];
  for (int i = 0; i < nind; i++) index[i] = VESK_INTVAL(vind[i]);
  return read_element(b, offset_of(b, index));
}

value set_checked(value vb, const value *vind, int nind, value v)
{
  const record *b = rec(vb);
  if (nind != b->ndims) vesk_invalid_argument("Bigarray.set: wrong number of indices");
  vesk_intnat index[VESK_BA_MAX_NUM_DIMS];
  for (int i = 0; i < nind; i++) index[i] = VESK_INTVAL(vind[i]);
  write_element(b, offset_of(b, index), v);
  return VESK_UNIT;
}

// The unsafe accessors leave out the bound tests, as compiled loops over
// indices they have proved in range do; the index count is still checked.
value get_unchecked(value vb, const value *vind, int nind)
{
  const record *b = rec(vb);
  if (nind != b->ndims) vesk_invalid_argument("Bigarray.get: wrong number of indices");
  vesk_intnat index[VESK_BA_MAX_NUM_DIMS];
  for (int i = 0; i < nind; i++) index[i] = VESK_INTVAL(vind[i]);
  return read_element(b, offset_unchecked(b, index));
}

value set_unchecked(value vb, const value *vind, int nind, value v)
{
  const record *b = rec(vb);
  if (nind != b->ndims) vesk_invalid_argument("Bigarray.set: wrong number of indices");
  vesk_intnat index[VESK_BA_MAX_NUM_DIMS];
  for (int i = 0; i < nind; i++) index[i] = VESK_INTVAL(vind[i]);
  write_element(b, offset_unchecked(b, index), v);
  return VESK_UNIT;
}

// The untagged dimensions of a language array of at most max entries.
// Returns the count.
int dims_of_array(value vdims, vesk_intnat *dims, const char *too_many, const char *negative)
{
  mlsize_t n = VESK_WOSIZE_VAL(vdims);
  if (n > VESK_BA_MAX_NUM_DIMS) vesk_invalid_argument(too_many);
  for (mlsize_t i = 0; i < n; i++) {
    dims[i] = VESK_INTVAL(VESK_FIELD(vdims, i));
    if (dims[i] < 0) vesk_invalid_argument(negative);
  }
  return int(n);
}

// Shares the storage of vsrc with the new view vview (both rooted by the
// caller).
void share_proxy(value vsrc, value vview)
{
  record *src = rec(vsrc);
  record *view = rec(vview);
  if ((src->flags & VESK_BA_OWNERSHIP_MASK) == VESK_BA_EXTERNAL) return;
  if (src->proxy != nullptr) {
    src->proxy->share_count++;
    view->proxy = src->proxy;
    return;
  }
  vesk_ba_proxy *proxy = static_cast<vesk_ba_proxy *>(malloc(sizeof(vesk_ba_proxy)));
  if (proxy == nullptr) {
    // The view must not free the source's storage when it is finalised.
    view->flags &= ~vesk_intnat(VESK_BA_OWNERSHIP_MASK);
    vesk_raise_out_of_memory();
  }
  proxy->share_count = 2;
  proxy->base = src->data;
  proxy->mapped_size = (src->flags & VESK_BA_OWNERSHIP_MASK) == VESK_BA_MAPPED ? vesk_ba_byte_size(src) : 0;
  src->proxy = proxy;
  view->proxy = proxy;
}

// A view of vb over data with other dimensions and flags, sharing vb's
// storage and custom operations.
value make_view(value vb, vesk_intnat flags, int ndims, void *data, const vesk_intnat *dims)
{
  value view = VESK_UNIT;
  local_root_frame roots;
  vesk_push_local_roots2(&roots, &vb, &view);
  view = make_block(flags, ndims, data, dims, 0);
  VESK_CUSTOM_OPS_VAL(view) = VESK_CUSTOM_OPS_VAL(vb);
  share_proxy(vb, view);
  vesk_pop_local_roots(&roots);
  return view;
}

// The value v in the representation of b's kind, for fill.
struct converted {
  double re, im;
  int64_t i;
};

converted convert_for_fill(const record *b, value v)
{
  converted c{0, 0, 0};
  switch (kind_of(b)) {
  default:
  case VESK_BA_FLOAT32:
  case VESK_BA_FLOAT64: c.re = vesk_double_val(v); break;
  case VESK_BA_SINT8:
  case VESK_BA_UINT8:
  case VESK_BA_CHAR:
  case VESK_BA_SINT16:
  case VESK_BA_UINT16:
  case VESK_BA_INT: c.i = VESK_INTVAL(v); break;
  case VESK_BA_INT32: c.i = vesk_int32_val(v); break;
  case VESK_BA_INT64: c.i = vesk_int64_val(v); break;
  case VESK_BA_NATIVE: c.i = vesk_nativeint_val(v); break;
  case VESK_BA_COMPLEX32:
  case VESK_BA_COMPLEX64:
    c.re = vesk_double_flat_field(v, 0);
    c.im = vesk_double_flat_field(v, 1);
    break;
  }
  return c;
}

template <typename T>
void fill_with(void *data, vesk_uintnat n, T x)
{
  for (vesk_uintnat i = 0; i < n; i++) store<T>(data, i, x);
}

void fill_storage(const record *b, vesk_uintnat n, converted c)
{
  void *d = b->data;
  switch (kind_of(b)) {
  default:
  case VESK_BA_FLOAT32: fill_with<float>(d, n, float(c.re)); break;
  case VESK_BA_FLOAT64: fill_with<double>(d, n, c.re); break;
  case VESK_BA_SINT8:
  case VESK_BA_UINT8:
  case VESK_BA_CHAR:
    if (n > 0) memset(d, int(uint8_t(c.i)), n);
    break;
  case VESK_BA_SINT16:
  case VESK_BA_UINT16: fill_with<uint16_t>(d, n, uint16_t(c.i)); break;
  case VESK_BA_INT32: fill_with<int32_t>(d, n, int32_t(c.i)); break;
  case VESK_BA_INT64: fill_with<int64_t>(d, n, c.i); break;
  case VESK_BA_INT:
  case VESK_BA_NATIVE: fill_with<vesk_intnat>(d, n, vesk_intnat(c.i)); break;
  case VESK_BA_COMPLEX32:
    for (vesk_uintnat i = 0; i < n; i++) {
      store<float>(d, 2 * i, float(c.re));
      store<float>(d, 2 * i + 1, float(c.im));
    }
    break;
  case VESK_BA_COMPLEX64:
    for (vesk_uintnat i = 0; i < n; i++) {
      store<double>(d, 2 * i, c.re);
      store<double>(d, 2 * i + 1, c.im);
    }
    break;
  }
}

// -1, 0 or 1 by the order of T.
template <typename T>
int compare_elements(const void *d1, const void *d2, vesk_uintnat n)
{
  for (vesk_uintnat i = 0; i < n; i++) {
    T a = load<T>(d1, i), b = load<T>(d2, i);
    if (a < b) return -1;
    if (a > b) return 1;
  }
  return 0;
}

// Floats: NaN after every number, two NaNs equal; any NaN met is reported
// through the unordered flag.
template <typename T>
int compare_floats(const void *d1, const void *d2, vesk_uintnat n)
{
  for (vesk_uintnat i = 0; i < n; i++) {
    T a = load<T>(d1, i), b = load<T>(d2, i);
    if (a < b) return -1;
    if (a > b) return 1;
    if (a != b) {
      Vesk_state->compare_unordered = 1;
      if (a == a) return 1;
      if (b == b) return -1;
    }
  }
  return 0;
}

// Bytes as little-endian 4-byte words, the tail zero-extended.
uint32_t hash_bytes(uint32_t h, const unsigned char *p, vesk_uintnat n)
{
  vesk_uintnat i = 0;
  for (; i + 4 <= n; i += 4)
    h = vesk_hash_mix_uint32(h, uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]) << 16 |
                                    uint32_t(p[i + 3]) << 24);
  if (i < n) {
    uint32_t w = 0;
    for (int k = 0; i < n; i++, k++) w |= uint32_t(p[i]) << (8 * k);
    h = vesk_hash_mix_uint32(h, w);
  }
  return h;
}

vesk_uintnat min_of(vesk_uintnat a, vesk_uintnat b) { return a < b ? a : b; }

// The storage of a bigarray whose read is in progress or failed midway.
void *storage_of_failed_read = nullptr;

}  // namespace

extern "C" {

extern const int vesk_ba_element_size[] = {4, 8, 1, 1, 2, 2, 4, 8, sizeof(vesk_intnat), sizeof(vesk_intnat), 8, 16, 1};

VESK_API struct custom_operations vesk_ba_ops = {"_bigarr02",       vesk_ba_finalize,    vesk_ba_compare,
                                                 vesk_ba_hash,      vesk_ba_serialize,   vesk_ba_deserialize,
                                                 nullptr,           nullptr};

VESK_API vesk_uintnat vesk_ba_num_elts(const struct vesk_ba_record *b)
{
  vesk_uintnat n = 1;
  for (vesk_intnat i = 0; i < b->ndims; i++) n *= vesk_uintnat(b->dims[i]);
  return n;
}

VESK_API vesk_uintnat vesk_ba_byte_size(const struct vesk_ba_record *b)
{
  return vesk_ba_num_elts(b) * vesk_uintnat(element_size(b));
}

VESK_API value vesk_ba_alloc(int flags, int ndims, void *data, const vesk_intnat *dims)
{
  if (ndims < 0 || ndims > VESK_BA_MAX_NUM_DIMS) vesk_invalid_argument("Bigarray.create: bad number of dimensions");
  vesk_intnat dimcopy[VESK_BA_MAX_NUM_DIMS];
  for (int i = 0; i < ndims; i++) dimcopy[i] = dims[i];
  vesk_uintnat mem = 0;
  if (data == nullptr) {
    int kind = flags & VESK_BA_KIND_MASK;
    vesk_uintnat num_elts = 1;
    for (int i = 0; i < ndims; i++)
      if (dimcopy[i] < 0 || !mul32(num_elts, vesk_uintnat(dimcopy[i]), &num_elts)) vesk_raise_out_of_memory();
    vesk_uintnat size;
    int esize = kind < num_kinds ? vesk_ba_element_size[kind] : vesk_ba_element_size[VESK_BA_FLOAT32];
    if (!mul32(num_elts, vesk_uintnat(esize), &size)) vesk_raise_out_of_memory();
    data = malloc(size);
    if (data == nullptr && size != 0) vesk_raise_out_of_memory();
    flags |= VESK_BA_MANAGED;
    mem = size;
  }
  return make_block(flags, ndims, data, dimcopy, mem);
}

VESK_API value vesk_ba_alloc_dims(int flags, int ndims, void *data, ...)
{
  if (ndims < 0 || ndims > VESK_BA_MAX_NUM_DIMS) vesk_invalid_argument("Bigarray.create: bad number of dimensions");
  vesk_intnat dims[VESK_BA_MAX_NUM_DIMS];
  va_list ap;
  va_start(ap, data);
  for (int i = 0; i < ndims; i++) dims[i] = va_arg(ap, vesk_intnat);
  va_end(ap);
  return vesk_ba_alloc(flags, ndims, data, dims);
}

VESK_API void vesk_ba_finalize(value v)
{
  record *b = rec(v);
  if ((b->flags & VESK_BA_OWNERSHIP_MASK) != VESK_BA_MANAGED) return;
  if (b->proxy == nullptr) {
    free(b->data);
  } else if (--b->proxy->share_count == 0) {
    free(b->proxy->base);
    free(b->proxy);
  }
}

VESK_API int vesk_ba_compare(value v1, value v2)
{
  const record *b1 = rec(v1), *b2 = rec(v2);
  vesk_intnat f1 = b1->flags & (VESK_BA_KIND_MASK | VESK_BA_LAYOUT_MASK);
  vesk_intnat f2 = b2->flags & (VESK_BA_KIND_MASK | VESK_BA_LAYOUT_MASK);
  if (f1 != f2) return int(f2 - f1);
  if (b1->ndims != b2->ndims) return int(b2->ndims - b1->ndims);
  for (vesk_intnat i = 0; i < b1->ndims; i++)
    if (b1->dims[i] != b2->dims[i]) return b1->dims[i] < b2->dims[i] ? -1 : 1;
  vesk_uintnat n = vesk_ba_num_elts(b1);
  const void *d1 = b1->data, *d2 = b2->data;
  switch (kind_of(b1)) {
  case VESK_BA_COMPLEX32: n *= 2; [[fallthrough]];
  case VESK_BA_FLOAT32: return compare_floats<float>(d1, d2, n);
  case VESK_BA_COMPLEX64: n *= 2; [[fallthrough]];
  case VESK_BA_FLOAT64: return compare_floats<double>(d1, d2, n);
  case VESK_BA_SINT8: return compare_elements<int8_t>(d1, d2, n);
  case VESK_BA_UINT8:
  case VESK_BA_CHAR: return compare_elements<uint8_t>(d1, d2, n);
  case VESK_BA_SINT16: return compare_elements<int16_t>(d1, d2, n);
  case VESK_BA_UINT16: return compare_elements<uint16_t>(d1, d2, n);
  case VESK_BA_INT32: return compare_elements<int32_t>(d1, d2, n);
  case VESK_BA_INT64: return compare_elements<int64_t>(d1, d2, n);
  case VESK_BA_INT:
  case VESK_BA_NATIVE: return compare_elements<vesk_intnat>(d1, d2, n);
  default: return 0;
  }
}

VESK_API vesk_intnat vesk_ba_hash(value v)
{
  const record *b = rec(v);
  const vesk_uintnat n = vesk_ba_num_elts(b);
  const void *d = b->data;
  uint32_t h = 0;
  switch (kind_of(b)) {
  case VESK_BA_SINT8:
  case VESK_BA_UINT8:
  case VESK_BA_CHAR: h = hash_bytes(h, static_cast<const unsigned char *>(d), min_of(n, 256)); break;
  case VESK_BA_SINT16:
  case VESK_BA_UINT16: {
    vesk_uintnat m = min_of(n, 128), i = 0;
    for (; i + 2 <= m; i += 2) h = vesk_hash_mix_uint32(h, load<uint16_t>(d, i) | uint32_t(load<uint16_t>(d, i + 1)) << 16);
    if (i < m) h = vesk_hash_mix_uint32(h, load<uint16_t>(d, i));
    break;
  }
  case VESK_BA_INT32:
    for (vesk_uintnat i = 0, m = min_of(n, 64); i < m; i++) h = vesk_hash_mix_uint32(h, uint32_t(load<int32_t>(d, i)));
    break;
  case VESK_BA_INT:
  case VESK_BA_NATIVE:
    for (vesk_uintnat i = 0, m = min_of(n, 64); i < m; i++) h = vesk_hash_mix_intnat(h, load<vesk_intnat>(d, i));
    break;
  case VESK_BA_INT64:
    for (vesk_uintnat i = 0, m = min_of(n, 32); i < m; i++) h = vesk_hash_mix_int64(h, load<int64_t>(d, i));
    break;
  case VESK_BA_FLOAT32:
  case VESK_BA_COMPLEX32: {
    vesk_uintnat count = kind_of(b) == VESK_BA_COMPLEX32 ? 2 * n : n;
    for (vesk_uintnat i = 0, m = min_of(count, 64); i < m; i++) h = vesk_hash_mix_float(h, load<float>(d, i));
    break;
  }
  case VESK_BA_FLOAT64:
  case VESK_BA_COMPLEX64: {
    vesk_uintnat count = kind_of(b) == VESK_BA_COMPLEX64 ? 2 * n : n;
    for (vesk_uintnat i = 0, m = min_of(count, 32); i < m; i++) h = vesk_hash_mix_double(h, load<double>(d, i));
    break;
  }
  default: break;
  }
  return vesk_intnat(h);
}

VESK_API void vesk_ba_serialize(value v, vesk_uintnat *bsize_32, vesk_uintnat *bsize_64)
{
  const record *b = rec(v);
  vesk_serialize_int_4(int32_t(b->ndims));
  vesk_serialize_int_4(int32_t(b->flags & (VESK_BA_KIND_MASK | VESK_BA_LAYOUT_MASK)));
  for (vesk_intnat i = 0; i < b->ndims; i++) {
    vesk_intnat dim = b->dims[i];
    if (dim < 0xFFFF) {
      vesk_serialize_int_2(int(dim));
    } else {
      vesk_serialize_int_2(0xFFFF);
      vesk_serialize_int_8(dim);
    }
  }
  const vesk_intnat n = vesk_intnat(vesk_ba_num_elts(b));
  const void *d = b->data;
  switch (kind_of(b)) {
  case VESK_BA_SINT8:
  case VESK_BA_UINT8:
  case VESK_BA_CHAR: vesk_serialize_block_1(d, n); break;
  case VESK_BA_SINT16:
  case VESK_BA_UINT16: vesk_serialize_block_2(d, n); break;
  case VESK_BA_FLOAT32:
  case VESK_BA_INT32: vesk_serialize_block_4(d, n); break;
  case VESK_BA_FLOAT64:
  case VESK_BA_INT64: vesk_serialize_block_8(d, n); break;
  case VESK_BA_COMPLEX32: vesk_serialize_block_4(d, 2 * n); break;
  case VESK_BA_COMPLEX64: vesk_serialize_block_8(d, 2 * n); break;
  case VESK_BA_INT:
  case VESK_BA_NATIVE:
    vesk_serialize_int_1(0);
    vesk_serialize_block_4(d, n);
    break;
  default: break;
  }
  *bsize_32 = (4 + vesk_uintnat(b->ndims)) * 4;
  *bsize_64 = (4 + vesk_uintnat(b->ndims)) * 8;
}

VESK_API vesk_uintnat vesk_ba_deserialize(void *dst)
{
  record *b = static_cast<record *>(dst);
  uint32_t ndims = vesk_deserialize_uint_4();
  if (ndims > VESK_BA_MAX_NUM_DIMS) vesk_deserialize_error("input_value: wrong number of bigarray dimensions");
  // The record's size follows from the input: a message that reserved less
  // room for it is refused before anything is written.
  if ((4 + vesk_uintnat(ndims)) * 4 > vesk_deserialize_room()) vesk_deserialize_error("input_value: ill-formed message");
  // Only the kind and layout are written; whatever else the input holds is
  // not ours to believe.
  vesk_intnat flags = vesk_intnat(vesk_deserialize_uint_4() & (VESK_BA_KIND_MASK | VESK_BA_LAYOUT_MASK));
  vesk_intnat dims[VESK_BA_MAX_NUM_DIMS];
  for (uint32_t i = 0; i < ndims; i++) {
    uint64_t dim = uint64_t(vesk_deserialize_uint_2());
    if (dim == 0xFFFF) {
      dim = vesk_deserialize_uint_8();
      if (dim > uint64_t(INT32_MAX)) vesk_deserialize_error("input_value: size overflow for bigarray");
    }
    dims[i] = vesk_intnat(dim);
  }
  vesk_uintnat num_elts = 1;
  for (uint32_t i = 0; i < ndims; i++)
    if (!mul32(num_elts, vesk_uintnat(dims[i]), &num_elts))
      vesk_deserialize_error("input_value: size overflow for bigarray");
  const int kind = int(flags & VESK_BA_KIND_MASK);
  if (kind >= num_kinds) vesk_deserialize_error("input_value: bad bigarray kind");
  vesk_uintnat size;
  if (!mul32(num_elts, vesk_uintnat(vesk_ba_element_size[kind]), &size))
    vesk_deserialize_error("input_value: size overflow for bigarray");
  // A read that fails within the elements abandons the storage: it is kept
  // here and freed by the next read of a bigarray, so that at most one is
  // held at a time.
  free(storage_of_failed_read);
  storage_of_failed_read = nullptr;
  void *data = malloc(size == 0 ? 1 : size);
  if (data == nullptr) vesk_deserialize_error("input_value: out of memory for bigarray");
  storage_of_failed_read = data;
  b->data = data;
  b->ndims = vesk_intnat(ndims);
  b->flags = flags | VESK_BA_MANAGED;
  b->proxy = nullptr;
  for (uint32_t i = 0; i < ndims; i++) b->dims[i] = dims[i];
  const vesk_intnat n = vesk_intnat(num_elts);
  switch (kind) {
  case VESK_BA_SINT8:
  case VESK_BA_UINT8:
  case VESK_BA_CHAR: vesk_deserialize_block_1(data, n); break;
  case VESK_BA_SINT16:
  case VESK_BA_UINT16: vesk_deserialize_block_2(data, n); break;
  case VESK_BA_FLOAT32:
  case VESK_BA_INT32: vesk_deserialize_block_4(data, n); break;
  case VESK_BA_FLOAT64:
  case VESK_BA_INT64: vesk_deserialize_block_8(data, n); break;
  case VESK_BA_COMPLEX32: vesk_deserialize_block_4(data, 2 * n); break;
  case VESK_BA_COMPLEX64: vesk_deserialize_block_8(data, 2 * n); break;
  case VESK_BA_INT:
  case VESK_BA_NATIVE:
    if (vesk_deserialize_uint_1() != 0) vesk_deserialize_error("input_value: cannot read bigarray with 64-bit Lorv ints");
    vesk_deserialize_block_4(data, n);
    break;
  default: break;
  }
  storage_of_failed_read = nullptr;
  return (4 + vesk_uintnat(ndims)) * 4;
}

VESK_API value vesk_ba_get_N(value b, value *indices, int count) { return get_checked(b, indices, count); }

VESK_API value vesk_ba_set_N(value b, value *arguments, int count)
{
  // The new value is the last argument: there must be one.
  if (count < 1) vesk_invalid_argument("Bigarray.set: wrong number of indices");
  return set_checked(b, arguments, count - 1, arguments[count - 1]);
}

}  // extern "C"

VESK_PRIM value vesk_ba_create(value vkind, value vlayout, value vdims)
{
  vesk_intnat dims[VESK_BA_MAX_NUM_DIMS];
  int ndims = dims_of_array(vdims, dims, "Bigarray.create: bad number of dimensions", "Bigarray.create: negative dimension");
  int flags = (int(VESK_INTVAL(vkind)) & VESK_BA_KIND_MASK) | int(VESK_INTVAL(vlayout) != 0 ? VESK_BA_COLUMN_MAJOR : VESK_BA_ROW_MAJOR);
  return vesk_ba_alloc(flags, ndims, nullptr, dims);
}

VESK_PRIM value vesk_ba_num_dims(value vb) { return VESK_INT(rec(vb)->ndims); }
VESK_PRIM value vesk_ba_kind(value vb) { return VESK_INT(kind_of(rec(vb))); }
VESK_PRIM value vesk_ba_layout(value vb) { return VESK_INT(column_major(rec(vb)) ? 1 : 0); }

VESK_PRIM value vesk_ba_dim(value vb, value vn)
{
  const record *b = rec(vb);
  vesk_intnat n = VESK_INTVAL(vn);
  if (n < 0 || n >= b->ndims) vesk_invalid_argument("Bigarray.dim");
  return VESK_INT(b->dims[n]);
}

VESK_PRIM value vesk_ba_dim_1(value vb) { return vesk_ba_dim(vb, VESK_INT(0)); }
VESK_PRIM value vesk_ba_dim_2(value vb) { return vesk_ba_dim(vb, VESK_INT(1)); }
VESK_PRIM value vesk_ba_dim_3(value vb) { return vesk_ba_dim(vb, VESK_INT(2)); }

VESK_PRIM value vesk_ba_get_1(value vb, value i1) { return get_checked(vb, &i1, 1); }

VESK_PRIM value vesk_ba_get_2(value vb, value i1, value i2)
{
  value ind[2] = {i1, i2};
  return get_checked(vb, ind, 2);
}

VESK_PRIM value vesk_ba_get_3(value vb, value i1, value i2, value i3)
{
  value ind[3] = {i1, i2, i3};
  return get_checked(vb, ind, 3);
}

VESK_PRIM value vesk_ba_get_generic(value vb, value vind)
{
  mlsize_t n = VESK_WOSIZE_VAL(vind);
  if (n > VESK_BA_MAX_NUM_DIMS) vesk_invalid_argument("Bigarray.get: wrong number of indices");
  value ind[VESK_BA_MAX_NUM_DIMS];
  for (mlsize_t i = 0; i < n; i++) ind[i] = VESK_FIELD(vind, i);
  return get_checked(vb, ind, int(n));
}

VESK_PRIM value vesk_ba_set_1(value vb, value i1, value v) { return set_checked(vb, &i1, 1, v); }

VESK_PRIM value vesk_ba_set_2(value vb, value i1, value i2, value v)
{
  value ind[2] = {i1, i2};
  return set_checked(vb, ind, 2, v);
}

VESK_PRIM value vesk_ba_set_3(value vb, value i1, value i2, value i3, value v)
{
  value ind[3] = {i1, i2, i3};
  return set_checked(vb, ind, 3, v);
}

VESK_PRIM value vesk_ba_set_generic(value vb, value vind, value v)
{
  mlsize_t n = VESK_WOSIZE_VAL(vind);
  if (n > VESK_BA_MAX_NUM_DIMS) vesk_invalid_argument("Bigarray.set: wrong number of indices");
  value ind[VESK_BA_MAX_NUM_DIMS];
  for (mlsize_t i = 0; i < n; i++) ind[i] = VESK_FIELD(vind, i);
  return set_checked(vb, ind, int(n), v);
}

// The unchecked accessors: the index count is checked, the ranges are not.
// They are for native code that has proved its indices, not builtin
// primitives: the builtin table holds exactly the language's names.
extern "C" VESK_INTERNAL value vesk_ba_unsafe_get_1(value vb, value i1) { return get_unchecked(vb, &i1, 1); }

// Two indices are the common case of compiled matrix loops: the offset is
// computed without an index buffer.
extern "C" VESK_INTERNAL value vesk_ba_unsafe_get_2(value vb, value i1, value i2)
{
  const record *b = rec(vb);
  if (b->ndims != 2) [[unlikely]] {
    value ind[2] = {i1, i2};
    return get_unchecked(vb, ind, 2);
  }
  return read_element(b, offset2_unchecked(b, i1, i2));
}

extern "C" VESK_INTERNAL value vesk_ba_unsafe_get_3(value vb, value i1, value i2, value i3)
{
  value ind[3] = {i1, i2, i3};
  return get_unchecked(vb, ind, 3);
}

extern "C" VESK_INTERNAL value vesk_ba_unsafe_set_1(value vb, value i1, value v) { return set_unchecked(vb, &i1, 1, v); }

extern "C" VESK_INTERNAL value vesk_ba_unsafe_set_2(value vb, value i1, value i2, value v)
{
  const record *b = rec(vb);
  if (b->ndims != 2) [[unlikely]] {
    value ind[2] = {i1, i2};
    return set_unchecked(vb, ind, 2, v);
  }
  write_element(b, offset2_unchecked(b, i1, i2), v);
  return VESK_UNIT;
}

extern "C" VESK_INTERNAL value vesk_ba_unsafe_set_3(value vb, value i1, value i2, value i3, value v)
{
  value ind[3] = {i1, i2, i3};
  return set_unchecked(vb, ind, 3, v);
}

namespace {

// The first of width bytes at the tagged index of a byte bigarray, or a
// bound error: signed, so that a first dimension below the width fails.
unsigned char *byte_word(value vb, value vi, vesk_intnat width)
{
  const record *b = rec(vb);
  vesk_intnat i = VESK_INTVAL(vi);
  vesk_intnat len = b->ndims > 0 ? b->dims[0] : 1;
  if (i < 0 || i >= len - (width - 1)) vesk_array_bound_error();
  return static_cast<unsigned char *>(b->data) + i;
}

uint64_t load_le(const unsigned char *p, int width)
{
  uint64_t w = 0;
  for (int k = width - 1; k >= 0; k--) w = w << 8 | p[k];
  return w;
}

void store_le(unsigned char *p, int width, uint64_t w)
{
  for (int k = 0; k < width; k++) p[k] = static_cast<unsigned char>(w >> (8 * k));
}

}  // namespace

VESK_PRIM value vesk_ba_uint8_get16(value vb, value vi) { return VESK_INT(vesk_intnat(load_le(byte_word(vb, vi, 2), 2))); }
VESK_PRIM value vesk_ba_uint8_get32(value vb, value vi) { return vesk_copy_int32(int32_t(uint32_t(load_le(byte_word(vb, vi, 4), 4)))); }
VESK_PRIM value vesk_ba_uint8_get64(value vb, value vi) { return vesk_copy_int64(int64_t(load_le(byte_word(vb, vi, 8), 8))); }

VESK_PRIM value vesk_ba_uint8_set16(value vb, value vi, value v)
{
  store_le(byte_word(vb, vi, 2), 2, uint64_t(VESK_INTVAL(v)));
  return VESK_UNIT;
}

VESK_PRIM value vesk_ba_uint8_set32(value vb, value vi, value v)
{
  store_le(byte_word(vb, vi, 4), 4, uint32_t(vesk_int32_val(v)));
  return VESK_UNIT;
}

VESK_PRIM value vesk_ba_uint8_set64(value vb, value vi, value v)
{
  store_le(byte_word(vb, vi, 8), 8, uint64_t(vesk_int64_val(v)));
  return VESK_UNIT;
}

VESK_PRIM value vesk_ba_slice(value vb, value vind)
{
  const record *b = rec(vb);
  mlsize_t n = VESK_WOSIZE_VAL(vind);
  if (n > mlsize_t(b->ndims)) vesk_invalid_argument("Bigarray.slice: too many indices");
  const int num_inds = int(n);
  const int ndims = int(b->ndims);
  // Only the given indices are tested: the dimensions the view keeps may be
  // empty, and the view then starts where its first element would be.
  vesk_uintnat offset = 0, stride = 1;
  const vesk_intnat *sub_dims;
  if (!column_major(b)) {
    for (int i = 0; i < num_inds; i++) {
      vesk_intnat k = VESK_INTVAL(VESK_FIELD(vind, i));
      if (vesk_uintnat(k) >= vesk_uintnat(b->dims[i])) vesk_array_bound_error();
      offset = offset * vesk_uintnat(b->dims[i]) + vesk_uintnat(k);
    }
    for (int i = num_inds; i < ndims; i++) stride *= vesk_uintnat(b->dims[i]);
    sub_dims = b->dims + num_inds;
  } else {
    for (int i = num_inds - 1; i >= 0; i--) {
      const int d = ndims - num_inds + i;
      vesk_intnat k = VESK_INTVAL(VESK_FIELD(vind, i));
      if (vesk_uintnat(k) - 1 >= vesk_uintnat(b->dims[d])) vesk_array_bound_error();
      offset = offset * vesk_uintnat(b->dims[d]) + (vesk_uintnat(k) - 1);
    }
    for (int i = 0; i < ndims - num_inds; i++) stride *= vesk_uintnat(b->dims[i]);
    sub_dims = b->dims;
  }
  char *data = static_cast<char *>(b->data) + offset * stride * vesk_uintnat(element_size(b));
  vesk_intnat dims[VESK_BA_MAX_NUM_DIMS];
  for (int i = 0; i < ndims - num_inds; i++) dims[i] = sub_dims[i];
  return make_view(vb, b->flags, ndims - num_inds, data, dims);
}

VESK_PRIM value vesk_ba_sub(value vb, value vofs, value vlen)
{
  const record *b = rec(vb);
  vesk_intnat ofs = VESK_INTVAL(vofs), len = VESK_INTVAL(vlen);
  // An array of no dimension has none to restrict.
  if (b->ndims == 0) vesk_invalid_argument("Bigarray.sub: bad sub-array");
  vesk_uintnat stride = 1;
  int changed;
  if (!column_major(b)) {
    for (vesk_intnat i = 1; i < b->ndims; i++) stride *= vesk_uintnat(b->dims[i]);
    changed = 0;
  } else {
    for (vesk_intnat i = 0; i < b->ndims - 1; i++) stride *= vesk_uintnat(b->dims[i]);
    changed = int(b->ndims - 1);
    ofs--;
  }
  if (ofs < 0 || len < 0 || ofs > b->dims[changed] - len) vesk_invalid_argument("Bigarray.sub: bad sub-array");
  char *data = static_cast<char *>(b->data) + vesk_uintnat(ofs) * stride * vesk_uintnat(element_size(b));
  vesk_intnat dims[VESK_BA_MAX_NUM_DIMS];
  for (vesk_intnat i = 0; i < b->ndims; i++) dims[i] = b->dims[i];
  dims[changed] = len;
  return make_view(vb, b->flags, int(b->ndims), data, dims);
}

VESK_PRIM value vesk_ba_blit(value vsrc, value vdst)
{
  const record *src = rec(vsrc), *dst = rec(vdst);
  if (src->ndims != dst->ndims) vesk_invalid_argument("Bigarray.blit: dimension mismatch");
  for (vesk_intnat i = 0; i < src->ndims; i++)
    if (src->dims[i] != dst->dims[i]) vesk_invalid_argument("Bigarray.blit: dimension mismatch");
  // Equal dimensions of kinds of other sizes would copy past the destination.
  if (element_size(src) != element_size(dst)) vesk_invalid_argument("Bigarray.blit: dimension mismatch");
  const vesk_uintnat bytes = vesk_ba_byte_size(src);
  void *to = dst->data;
  const void *from = src->data;
  const bool block = bytes > blocking_blit_bytes || (src->flags & VESK_BA_OWNERSHIP_MASK) == VESK_BA_MAPPED ||
                     (dst->flags & VESK_BA_OWNERSHIP_MASK) == VESK_BA_MAPPED;
  if (block) {
    local_root_frame roots;
    vesk_push_local_roots2(&roots, &vsrc, &vdst);
    vesk_enter_blocking_section();
    memmove(to, from, bytes);
    vesk_leave_blocking_section();
    vesk_pop_local_roots(&roots);
  } else if (bytes > 0) {
    memmove(to, from, bytes);
  }
  return VESK_UNIT;
}

VESK_PRIM value vesk_ba_fill(value vb, value v)
{
  const record *b = rec(vb);
  const converted c = convert_for_fill(b, v);
  const vesk_uintnat n = vesk_ba_num_elts(b);
  if (n > blocking_fill_elements || (b->flags & VESK_BA_OWNERSHIP_MASK) == VESK_BA_MAPPED) {
    // The record is in the heap and may move while signals run: copy it.
    record copy = *b;
    local_root_frame roots;
    vesk_push_local_roots2(&roots, &vb, &v);
    vesk_enter_blocking_section();
    fill_storage(&copy, n, c);
    vesk_leave_blocking_section();
    vesk_pop_local_roots(&roots);
  } else {
    fill_storage(b, n, c);
  }
  return VESK_UNIT;
}

VESK_PRIM value vesk_ba_reshape(value vb, value vdims)
{
  vesk_intnat dims[VESK_BA_MAX_NUM_DIMS];
  int ndims =
      dims_of_array(vdims, dims, "Bigarray.reshape: bad number of dimensions", "Bigarray.reshape: negative dimension");
  const record *b = rec(vb);
  uint64_t num_elts = 1;
  for (int i = 0; i < ndims; i++) {
    num_elts *= uint64_t(dims[i]);
    // A product past any array's count cannot come back down to it.
    if (num_elts > UINT32_MAX) vesk_invalid_argument("Bigarray.reshape: size mismatch");
  }
  if (num_elts != uint64_t(vesk_ba_num_elts(b))) vesk_invalid_argument("Bigarray.reshape: size mismatch");
  return make_view(vb, b->flags, ndims, b->data, dims);
}

VESK_PRIM value vesk_ba_change_layout(value vb, value vlayout)
{
  const record *b = rec(vb);
  const vesk_intnat layout = VESK_INTVAL(vlayout) != 0 ? VESK_BA_COLUMN_MAJOR : VESK_BA_ROW_MAJOR;
  if ((b->flags & VESK_BA_LAYOUT_MASK) == layout) return vb;
  const vesk_intnat flags = (b->flags & (VESK_BA_KIND_MASK | VESK_BA_OWNERSHIP_MASK)) | layout;
  vesk_intnat dims[VESK_BA_MAX_NUM_DIMS];
  for (vesk_intnat i = 0; i < b->ndims; i++) dims[i] = b->dims[b->ndims - 1 - i];
  return make_view(vb, flags, int(b->ndims), b->data, dims);
}
