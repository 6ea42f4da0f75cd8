# Run by `cmake --install` before any file is installed: stops the install
# when a file it would write is there already and belongs to a Debian
# package, which the install would damage (its file overwritten, and then
# removed by uninstall.cmake). With DESTDIR, the package database asked is
# the one under it, where there is one. TICKTRACK_INSTALL_FILES is set by
# the install code before it.
find_program(TICKTRACK_DPKG_QUERY dpkg-query)
if(NOT TICKTRACK_DPKG_QUERY)
  return()
endif()
set(admin /var/lib/dpkg)
if(DEFINED ENV{DESTDIR} AND NOT "$ENV{DESTDIR}" STREQUAL "")
  set(admin "$ENV{DESTDIR}/var/lib/dpkg")
  if(NOT EXISTS "${admin}/status")
    return()
  endif()
endif()
set(owned)
foreach(f IN LISTS TICKTRACK_INSTALL_FILES)
  if(NOT IS_ABSOLUTE ${f})
    set(f ${CMAKE_INSTALL_PREFIX}/${f})
  endif()
  if(NOT EXISTS "$ENV{DESTDIR}${f}" AND NOT IS_SYMLINK "$ENV{DESTDIR}${f}")
    continue()
  endif()
  execute_process(COMMAND ${TICKTRACK_DPKG_QUERY} --admindir=${admin} -S ${f}
                  OUTPUT_VARIABLE who OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE status)
  if(status EQUAL 0)
    string(REGEX REPLACE ":.*" "" who "${who}")
    list(APPEND owned "${f} (package ${who})")
  endif()
endforeach()
if(owned)
  list(JOIN owned "\n  " text)
  message(FATAL_ERROR "Not installed: these files belong to a package, which the install would "
                      "overwrite:\n  ${text}\nInstall into another prefix (--prefix), or remove "
                      "the package first.")
endif()
