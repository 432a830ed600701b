# The program folder: executable and libraries at the top, then config/,
# config/usr/, config/lang/ and utilities/dep/ (map pages, geofences).
install(DIRECTORY DESTINATION config/usr)
install(DIRECTORY DESTINATION config/lang)
install(DIRECTORY DESTINATION utilities/dep/geofence)
# Commented sample settings (config/AppConfig.ini, config/usr/GroupIdMgr.ini
# with a demo group): each is installed only where the program folder has no
# such file yet, so an operator's own settings are never overwritten. They
# hold passwords, hence owner-only modes.
file(GLOB_RECURSE qp_sample_settings RELATIVE ${PROJECT_SOURCE_DIR}/config ${PROJECT_SOURCE_DIR}/config/*)
foreach(sample IN LISTS qp_sample_settings)
  get_filename_component(sample_dir "config/${sample}" DIRECTORY)
  install(CODE "
    if(EXISTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/config/${sample}\")
      message(STATUS \"Kept the program folder's own config/${sample}\")
    else()
      file(INSTALL \"${PROJECT_SOURCE_DIR}/config/${sample}\"
           DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${sample_dir}\"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
    endif()")
endforeach()
if(EXISTS ${PROJECT_SOURCE_DIR}/resources/dep)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/dep/ DESTINATION utilities/dep)
endif()
