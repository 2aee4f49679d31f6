# Read by cpack for each generator: the .tar.gz unpacks into one folder and also carries its
# README; the .deb has the player-facing files only, at their system places.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL launcher portable)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_COMPONENTS_ALL launcher)
endif()
