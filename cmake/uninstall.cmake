# Removes every file that the last install listed in install_manifest.txt,
# under $DESTDIR where one is set; run as cmake --build build --target
# uninstall.
# A script runs under CMake's oldest policies otherwise, where if() takes
# TRUE or a quoted string for a variable's name.
cmake_minimum_required(VERSION 3.20)
if(NOT EXISTS install_manifest.txt)
  message(FATAL_ERROR "Nothing to uninstall: no install_manifest.txt in the build tree.")
endif()
file(STRINGS install_manifest.txt installed)
# The manifest lists files only. A folder named after the project (the
# documentation's) is the install's own, so it goes too once empty; shared
# ones such as bin or share/man/man1 were there before on a real system and
# stay.
file(STRINGS CMakeCache.txt project REGEX "^CMAKE_PROJECT_NAME:")
string(REGEX REPLACE "^[^=]*=" "" project "${project}")
set(folders "")
foreach(file IN LISTS installed)
  set(path "$ENV{DESTDIR}${file}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
  endif()
  get_filename_component(folder "${path}" DIRECTORY)
  get_filename_component(name "${folder}" NAME)
  if(NOT project STREQUAL "" AND name STREQUAL project)
    list(APPEND folders "${folder}")
  endif()
endforeach()
list(REMOVE_DUPLICATES folders)
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
    # Anything left in it, a user's file say, keeps it.
    file(GLOB left LIST_DIRECTORIES true "${folder}/*")
    if(left STREQUAL "")
      message(STATUS "Removing ${folder}")
      file(REMOVE_RECURSE "${folder}")
    endif()
  endif()
endforeach()
