# Run by `cmake --install` before any file is installed: adds to the
# build's install_directories.txt each directory that this install is
# about to make (a destination directory or one of its parents that does
# not exist yet), so that uninstall.cmake can remove them again and leave
# those that were there before. The paths hold DESTDIR, so that a staged
# install is not taken for one into the system. TICKTRACK_INSTALL_DIRS and TICKTRACK_DIRECTORIES_FILE
# are set by the install code before it.
set(made)
if(EXISTS ${TICKTRACK_DIRECTORIES_FILE})
  file(STRINGS ${TICKTRACK_DIRECTORIES_FILE} made)
endif()
foreach(dir IN LISTS TICKTRACK_INSTALL_DIRS)
  if(NOT IS_ABSOLUTE ${dir})
    set(dir ${CMAKE_INSTALL_PREFIX}/${dir})
  endif()
  while(NOT EXISTS "$ENV{DESTDIR}${dir}" AND NOT dir STREQUAL "/")
    list(APPEND made "$ENV{DESTDIR}${dir}")
    get_filename_component(dir ${dir} DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES made)
list(SORT made)
list(JOIN made "\n" text)
file(WRITE ${TICKTRACK_DIRECTORIES_FILE} "${text}\n")
