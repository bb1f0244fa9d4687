# The `helper` command: relays commands to the helper daemon over the system bus.
target_sources(trovia_agent_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/helper_cmd.cpp)
target_link_libraries(trovia_agent_core PUBLIC trovia_helper_client)
