# Builds the two parallel tables of builtin primitives from their definitions.
#
# A builtin primitive is defined in a runtime source on one line that starts
#   VESK_PRIM value vesk_<name>(<parameters>)
# (or VESK_PRIM int64_t, for the few registered operations on raw 64-bit integers)
# and this script collects every such line, sorts the names in increasing byte
# order and writes OUT with vesk_builtin_cprim and vesk_names_of_builtin_cprim.
#
# Usage: cmake -DOUT=<file.cpp> -DSOURCE_LIST=<file listing sources> -P gen_primitives.cmake
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${SOURCE_LIST}" sources)
set(names "")
foreach(src IN LISTS sources)
  file(STRINGS "${src}" lines REGEX "^VESK_PRIM[ \t]+(value|int64_t)[ \t]+vesk_[A-Za-z0-9_]+[ \t]*\\(")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^VESK_PRIM[ \t]+((value|int64_t)[ \t]+(vesk_[A-Za-z0-9_]+)[ \t]*\\([^)]*\\))")
      message(FATAL_ERROR "${src}: primitive definition must keep its parameters on one line: ${line}")
    endif()
    set(name "${CMAKE_MATCH_3}")
    set(signature "${CMAKE_MATCH_1}")
    if(DEFINED "sig_${name}")
      message(FATAL_ERROR "${src}: primitive ${name} is defined twice")
    endif()
    set("sig_${name}" "${signature}")
    list(APPEND names "${name}")
  endforeach()
endforeach()

# Names are identifiers, so CMake's string order is their byte order.
list(SORT names COMPARE STRING)
list(LENGTH names count)

set(text "// Generated from the VESK_PRIM definitions of the runtime sources; do not edit.\n")
string(APPEND text "#include \"vesk/startup.h\"\n\n")
foreach(name IN LISTS names)
  string(APPEND text "extern \"C\" VESK_API ${sig_${name}};\n")
endforeach()
string(APPEND text "\nextern \"C\" {\n\nconst vesk_primitive vesk_builtin_cprim[${count} + 1] = {\n")
foreach(name IN LISTS names)
  string(APPEND text "  reinterpret_cast<vesk_primitive>(&${name}),\n")
endforeach()
string(APPEND text "  nullptr,\n};\n\nconst char *const vesk_names_of_builtin_cprim[${count} + 1] = {\n")
foreach(name IN LISTS names)
  string(APPEND text "  \"${name}\",\n")
endforeach()
string(APPEND text "  nullptr,\n};\n\n}\n")

# Rewrite only on change, so an unrelated edit does not rebuild the tables' users.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
