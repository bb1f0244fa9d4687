# System commands: machine identity, processes, broadcasts, folders,
# network interfaces, power management and property lists.
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)

target_sources(trovia_agent_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pwr_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sys_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plist_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plist_xml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plist_bin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plist_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net_cmd.cpp
)
target_link_libraries(trovia_agent_core PUBLIC PkgConfig::LIBXML2)
