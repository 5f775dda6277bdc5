# What `cmake --install BUILD --prefix P` puts under P, and the Debian package
# of the same files (`cpack -G DEB`, run in the build directory):
#   bin/                 the tools (lorv_install_tool below)
#   include/vesk/        the public headers
#   lib/liblorv.a        the runtime as a static library, for embedding
#   lib/lorv/            libraries of primitives (lorvrun searches it last)
#   lib/pkgconfig/lorv.pc
#   share/lorv/          the bytecode standard library (lib/*.s) and shared data
#                        (the event trace's CTF metadata, installed by runtime/)
#   share/man/man1/      a man page for each tool
#   share/doc/lorv/      the sample program and the extension example
# The launcher's search path names VESK_INSTALLED_LIB_DIR, fixed from
# CMAKE_INSTALL_PREFIX when the build is configured; installing elsewhere
# with --prefix leaves that name as it was.

set(VESK_MAN_DIR ${CMAKE_SOURCE_DIR}/docs/man)

# lorv_install_tool(TARGET): installs the executable TARGET in bin/ and its
# man page docs/man/TARGET.1, which every installed tool must have.
function(lorv_install_tool target)
  if(NOT EXISTS ${VESK_MAN_DIR}/${target}.1)
    message(FATAL_ERROR "the tool ${target} has no man page ${VESK_MAN_DIR}/${target}.1")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION bin)
  # The page's header carries the version (@PROJECT_VERSION@ in the source).
  configure_file(${VESK_MAN_DIR}/${target}.1 ${CMAKE_BINARY_DIR}/packaging/man/${target}.1 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/man/${target}.1 DESTINATION share/man/man1)
endfunction()

lorv_install_tool(lorvrun)
lorv_install_tool(lorvas)
lorv_install_tool(lorvdis)
lorv_install_tool(lorvlink)
lorv_install_tool(lorvtrace)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/runtime/include/vesk DESTINATION include FILES_MATCHING PATTERN "*.h")
install(FILES $<TARGET_FILE:vesk_runtime> DESTINATION lib RENAME liblorv.a)
install(DIRECTORY DESTINATION lib/lorv)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/lib/ DESTINATION share/lorv FILES_MATCHING PATTERN "*.s")
install(FILES ${CMAKE_SOURCE_DIR}/examples/answer.s DESTINATION share/doc/lorv/examples)
# demo.env serves the build tree's own run of the example only.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ext DESTINATION share/doc/lorv/examples PATTERN demo.env EXCLUDE)

string(REPLACE ";" " " VESK_EMBED_LIBS_TEXT "${VESK_EMBED_LIBS}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/lorv.pc.in ${CMAKE_BINARY_DIR}/packaging/lorv.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/lorv.pc DESTINATION lib/pkgconfig)

# The Debian package. Its binaries are 32-bit x86 programs for amd64
# systems: they need the 32-bit C library, libgcc, libstdc++ (the tools)
# and, in a sanitizer build, the sanitizers' 32-bit libraries. Building
# libraries of primitives, embedding and lorvlink need a 32-bit C compiler,
# pkg-config and make.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lorv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lorv bytecode runtime, assembler and tools")
set(CPACK_PACKAGE_DESCRIPTION "The launcher lorvrun, which runs Lorv bytecode executables, the assembler and disassembler, lorvlink for native executables, and the headers, static runtime and pkg-config file for libraries of primitives and embedding.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The lorvrun developers")
set(CPACK_DEBIAN_PACKAGE_SECTION interpreters)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(deb_depends "libc6-i386 (>= 2.36), lib32gcc-s1 (>= 12), lib32stdc++6 (>= 12)")
if(VESK_SANITIZE OR VESK_FUZZ)
  string(APPEND deb_depends ", lib32asan8, lib32ubsan1")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${deb_depends}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gcc-multilib, pkgconf, make")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package installs where the launcher's built-in paths point.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
lorv_install_tool(lorvdbg)
