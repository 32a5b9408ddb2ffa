# Removes every file that the last install listed in install_manifest.txt,
# under $DESTDIR where one is set; run as cmake --build build --target
# uninstall.
if(NOT EXISTS install_manifest.txt)
  message(FATAL_ERROR "Nothing to uninstall: no install_manifest.txt in the build tree.")
endif()
file(STRINGS install_manifest.txt installed)
foreach(file IN LISTS installed)
  set(path "$ENV{DESTDIR}${file}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
  endif()
endforeach()
