# Read by cpack once per generator: the .deb installs under /usr, the archive unpacks to a
# folder of its own (bin/velmor, share/doc/velmor/).
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
endif()
