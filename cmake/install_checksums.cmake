# Run by `cmake --install` after every file is installed: writes, for each
# installed file, its SHA-256 and its path (as install_manifest.txt gives
# it) to TICKTRACK_CHECKSUMS_FILE, so that uninstall.cmake removes only the
# files that still hold what this install wrote.
set(lines)
foreach(f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  set(path "${f}")
  if(DEFINED ENV{DESTDIR} AND NOT "$ENV{DESTDIR}" STREQUAL "")
    string(FIND "${f}" "$ENV{DESTDIR}/" at)
    if(NOT at EQUAL 0)
      set(path "$ENV{DESTDIR}${f}")
    endif()
  endif()
  file(SHA256 "${path}" sum)
  list(APPEND lines "${sum} ${f}")
endforeach()
list(JOIN lines "\n" text)
file(WRITE ${TICKTRACK_CHECKSUMS_FILE} "${text}\n")
