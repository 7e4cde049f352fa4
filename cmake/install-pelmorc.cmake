# Install step for the sample system startup file: PREFIX/etc/pelmorc. A file already there
# that sets something is the administrator's and stays as it is.
include(${CMAKE_CURRENT_LIST_DIR}/pelmorc-settings.cmake)
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/etc/pelmorc")
if(EXISTS "${target}")
  pelmo_sets_something("${target}" edited)
  if(edited)
    message(STATUS "Keeping: ${target} (it sets something; the new sample is ${pelmo_sample})")
    return()
  endif()
  # An unedited sample is replaced whatever its time stamp says: file(INSTALL) would keep a
  # file whose time matches the new sample's.
  file(REMOVE "${target}")
endif()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/etc" TYPE FILE FILES "${pelmo_sample}")
