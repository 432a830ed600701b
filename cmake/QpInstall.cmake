# The program folder: executable and libraries at the top, then config/,
# config/usr/, config/lang/ and utilities/dep/ (map pages, geofences).
install(DIRECTORY DESTINATION config/usr)
install(DIRECTORY DESTINATION config/lang)
install(DIRECTORY DESTINATION utilities/dep/geofence)
if(EXISTS ${PROJECT_SOURCE_DIR}/config)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/config/ DESTINATION config)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/resources/dep)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/dep/ DESTINATION utilities/dep)
endif()
