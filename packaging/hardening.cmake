# Release builds (the package's) are hardened with Debian's flags, as
# dpkg-buildflags gives them with every hardening feature on: the stack
# protector, _FORTIFY_SOURCE and format checks, full RELRO with immediate
# binding, and position independent executables. The optimisation and
# debug levels stay those of CMake's Release build. Other build types (the
# sanitizer build of the tests among them) are left as they are.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all "${DPKG_BUILDFLAGS}" --get ${kind}
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      list(FILTER flags EXCLUDE REGEX "^-(O[0-9s]?|g)$")
      set(TROVIA_HARDENING_${kind} ${flags})
    endforeach()
  else()
    message(WARNING "dpkg-buildflags not found (package dpkg-dev): using the same hardening flags written out")
    set(TROVIA_HARDENING_CPPFLAGS -D_FORTIFY_SOURCE=2)
    set(TROVIA_HARDENING_CFLAGS -fstack-protector-strong -Wformat -Werror=format-security)
    set(TROVIA_HARDENING_CXXFLAGS ${TROVIA_HARDENING_CFLAGS})
    set(TROVIA_HARDENING_LDFLAGS -Wl,-z,relro -Wl,-z,now)
  endif()
  message(STATUS "Hardening: ${TROVIA_HARDENING_CPPFLAGS} ${TROVIA_HARDENING_CXXFLAGS} ${TROVIA_HARDENING_LDFLAGS}")
  add_compile_options(${TROVIA_HARDENING_CPPFLAGS}
    "$<$<COMPILE_LANGUAGE:C>:${TROVIA_HARDENING_CFLAGS}>"
    "$<$<COMPILE_LANGUAGE:CXX>:${TROVIA_HARDENING_CXXFLAGS}>")
  add_link_options(${TROVIA_HARDENING_LDFLAGS})
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
