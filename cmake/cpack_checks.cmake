# Read by cpack before it builds a package. A Debian package whose
# dependencies cannot be computed (dpkg-shlibdeps reads the binary's needs,
# and CPack finds the binary with file) is not built at all, rather than
# built with an empty Depends.
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(tool IN ITEMS dpkg-shlibdeps file)
    find_program(TICKTRACK_${tool} ${tool})
    if(NOT TICKTRACK_${tool})
      message(FATAL_ERROR "cpack -G DEB needs ${tool} to compute the package's dependencies: "
                          "install the packages dpkg-dev and file")
    endif()
  endforeach()
endif()

# The archive's times: those of the release (see CMakeLists.txt), unless
# SOURCE_DATE_EPOCH says otherwise, which CPack reads for them.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_TICKTRACK_SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_TICKTRACK_SOURCE_DATE_EPOCH}")
endif()
