# Read by cpack before it packs: a .deb whose dependencies cannot be found is not made at all.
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
