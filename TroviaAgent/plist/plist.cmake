# The `plist` command: property lists (binary, XML and the old text form)
# read into JSON values.
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)

target_sources(trovia_agent_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/plist_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plist_xml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plist_bin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plist_text.cpp
)
target_link_libraries(trovia_agent_core PUBLIC PkgConfig::LIBXML2)
