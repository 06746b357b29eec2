# Read by cpack before it packs: a .deb whose dependencies cannot be found is not made at all.
# A program counts when it may be run, as CPackDeb looks for it, not when it may only be read.
cmake_policy(SET CMP0109 NEW)
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(tool dpkg-shlibdeps file)
    find_program(DORVALE_FOUND_${tool} ${tool})
    if(NOT DORVALE_FOUND_${tool})
      message(FATAL_ERROR "cpack: ${tool} is missing, and without it the .deb would depend "
                          "on nothing (Debian: apt-get install dpkg-dev file, or "
                          "tools/setup.sh build)")
    endif()
  endforeach()
endif()
