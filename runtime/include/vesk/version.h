/* vesk/version.h: the runtime's version and the magic of the executables it
   runs. This is the only place either is written: the build takes the
   version from here, lorvas writes this magic, and the tests compare with
   both. Changing the magic makes every executable written before unloadable. */
#ifndef VESK_VERSION_H
#define VESK_VERSION_H

#define VESK_VERSION "4.13.1"
/* The last 12 bytes of every bytecode executable. */
#define VESK_EXEC_MAGIC "Vesk1999X030"

#endif
