# System commands: machine identity, processes, broadcasts, folders,
# network interfaces and power management.
target_sources(trovia_agent_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pwr_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sys_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net_cmd.cpp
)
