// The mathematical functions of the C library's libm that the runtime
// calls, bound in lorvrun at the first call of any of them instead of when
// the process starts. Most programs never call one, and a library named by
// the executable costs every start-up: the dynamic loader opens, maps and
// relocates it with a dozen system calls.
//
// Each function below has the C library's name and signature and hidden
// visibility: the runtime's calls bind to it when lorvrun is linked, so
// lorvrun needs libm only through these definitions, which open it on first
// use (the C library's own libm, with RTLD_GLOBAL as if it had been loaded
// at start-up) and then call its function through a pointer. The results,
// errno and the floating-point environment are libm's own. A library of
// primitives is opened after libm (vesk_load_libm, called by the runtime's
// dynlink.cpp), so that one that calls libm without naming it still finds it.
//
// Only lorvrun: a program that embeds the runtime may link shared libraries
// that call libm, and a hidden definition of a name such a library uses
// does not link. It names libm, and the runtime finds no vesk_load_libm.
//
// This file is compiled without the compiler's knowledge of these names
// (-fno-builtin, and no <math.h>), so that it neither rewrites a body into
// the builtin it defines nor sees the library's declarations.
#include <dlfcn.h>
#include <gnu/lib-names.h>

#include "vesk/config.h"
#include "vesk/misc.h"

extern "C" VESK_INTERNAL void vesk_load_libm(void);

namespace {

void *libm = nullptr;

void *libm_function(const char *name)
{
  vesk_load_libm();
  void *f = dlsym(libm, name);
  if (f == nullptr) vesk_fatal_error("%s has no function %s", LIBM_SO, name);
  return f;
}

// The function's pointer, found on its first call.
template <class F> F *bound(F *&slot, const char *name)
{
  if (slot == nullptr) [[unlikely]]
    slot = reinterpret_cast<F *>(libm_function(name));
  return slot;
}

}  // namespace

extern "C" VESK_INTERNAL void vesk_load_libm(void)
{
  if (libm != nullptr) return;
  libm = dlopen(LIBM_SO, RTLD_NOW | RTLD_GLOBAL);
  if (libm == nullptr) vesk_fatal_error("cannot load %s: %s", LIBM_SO, dlerror());
}

#define VESK_LIBM_1(name)                                                                                   \
  extern "C" VESK_INTERNAL double name(double x)                                                            \
  {                                                                                                         \
    static double (*f)(double);                                                                             \
    return bound(f, #name)(x);                                                                              \
  }
#define VESK_LIBM_2(name)                                                                                   \
  extern "C" VESK_INTERNAL double name(double x, double y)                                                  \
  {                                                                                                         \
    static double (*f)(double, double);                                                                     \
    return bound(f, #name)(x, y);                                                                           \
  }

VESK_LIBM_1(acos)
VESK_LIBM_1(acosh)
VESK_LIBM_1(asin)
VESK_LIBM_1(asinh)
VESK_LIBM_1(atan)
VESK_LIBM_1(atanh)
VESK_LIBM_1(cbrt)
VESK_LIBM_1(cos)
VESK_LIBM_1(cosh)
VESK_LIBM_1(erf)
VESK_LIBM_1(erfc)
VESK_LIBM_1(exp)
VESK_LIBM_1(exp2)
VESK_LIBM_1(expm1)
VESK_LIBM_1(log)
VESK_LIBM_1(log10)
VESK_LIBM_1(log1p)
VESK_LIBM_1(log2)
VESK_LIBM_1(round)
VESK_LIBM_1(sin)
VESK_LIBM_1(sinh)
VESK_LIBM_1(sqrt)
VESK_LIBM_1(tan)
VESK_LIBM_1(tanh)
VESK_LIBM_2(atan2)
VESK_LIBM_2(fmod)
VESK_LIBM_2(hypot)
VESK_LIBM_2(nextafter)
VESK_LIBM_2(pow)

extern "C" VESK_INTERNAL double fma(double x, double y, double z)
{
  static double (*f)(double, double, double);
  return bound(f, "fma")(x, y, z);
}

extern "C" VESK_INTERNAL double frexp(double x, int *exponent)
{
  static double (*f)(double, int *);
  return bound(f, "frexp")(x, exponent);
}

extern "C" VESK_INTERNAL double ldexp(double x, int exponent)
{
  static double (*f)(double, int);
  return bound(f, "ldexp")(x, exponent);
}

extern "C" VESK_INTERNAL double modf(double x, double *integral)
{
  static double (*f)(double, double *);
  return bound(f, "modf")(x, integral);
}
