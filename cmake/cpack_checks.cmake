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
